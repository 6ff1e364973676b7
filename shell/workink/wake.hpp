// The install confirmation's process-wide signals: the two readiness flags (consent known, the
// sharing SDK started on this machine), the system-event flag, and the wake that ends the
// worker's current wait. Any thread may call any of these.
#pragma once

#include <atomic>
#include <chrono>

namespace tolvik::workink {

// Only ever set to true, each through its send_ function below.
extern std::atomic<bool> consent_wake_sent;
extern std::atomic<bool> sharing_wake_sent;
// Set on Resume and NetworkChange; the worker swaps it back to false.
extern std::atomic<bool> confirmation_event_seen;

// Marks woken and wakes every waiter; a wake with no waiter is kept for the next wait.
void wake_install_confirmation();
// The set-up (a current consent) and accept_consent: the first call wakes the worker.
void send_consent_wake();
// The sharing code once the sharing SDK has started on this machine (its own first local
// service start, or the owner's SDK seen started in delegated mode): the first call wakes and
// answers true.
bool send_sharing_wake();
// The system-event listener on Resume and NetworkChange: always wakes.
void note_confirmation_event();

// The worker's wait: returns when woken or after `limit` on a monotonic clock, and clears the
// wake. A wake that came before the wait ends it at once.
void wait_for_confirmation_wake(std::chrono::seconds limit);

}  // namespace tolvik::workink
