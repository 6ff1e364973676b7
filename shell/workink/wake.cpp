/*
 * Carries signals from any thread to the waiting worker through atomic flags and one woken flag
 * under a mutex. Each sender sets its own flag before it wakes, so a worker that returns from its
 * wait finds the news when it reads the flags.
 */
#include "shell/workink/wake.hpp"

#include <condition_variable>
#include <mutex>

namespace tolvik::workink {

std::atomic<bool> consent_wake_sent{false};
std::atomic<bool> sharing_wake_sent{false};
std::atomic<bool> confirmation_event_seen{false};

namespace {

struct ConfirmationWake {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

// Leaked: threads may still wake it while the process ends.
ConfirmationWake& confirmation_wake() {
  static auto* wake = new ConfirmationWake;
  return *wake;
}

}  // namespace

void wake_install_confirmation() {
  auto& wake = confirmation_wake();
  {
    std::lock_guard lock(wake.mutex);
    wake.woken = true;
  }
  wake.cv.notify_all();
}

void send_consent_wake() {
  if (!consent_wake_sent.exchange(true)) wake_install_confirmation();
}

bool send_sharing_wake() {
  if (sharing_wake_sent.exchange(true)) return false;
  wake_install_confirmation();
  return true;
}

void note_confirmation_event() {
  confirmation_event_seen.store(true);
  wake_install_confirmation();
}

void wait_for_confirmation_wake(std::chrono::seconds limit) {
  auto& wake = confirmation_wake();
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(wake.mutex);
  // The predicate sends spurious wake-ups back to waiting.
  wake.cv.wait_until(lock, deadline, [&] { return wake.woken; });
  // Cleared while the lock is held again, so a wake sent from here on counts for the next wait.
  wake.woken = false;
}

}  // namespace tolvik::workink
