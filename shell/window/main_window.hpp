// The one window "main": built hidden on a thread of its own, shown on `ready` or after 3 s,
// placed near the tray, hidden (never destroyed) on close, minimise and focus loss.
//
// show_main_window waits for the main thread and must never run on it: callers are the
// tolvik-ui worker, command tasks and the fallback thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"

namespace tolvik {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kTrayHintShownKey = "shell.trayHintShown";
inline constexpr const char* kNoAutohideEnv = "TOLVIK_NO_AUTOHIDE";

// Show, place and focus "main", building it when missing. reason: "launch", "second_launch",
// "tray_menu", "tray_icon", or none for a show that is not reported.
void show_main_window(fw::AppHandle& app, const std::optional<std::string>& reason);

// Starts building "main" unless it exists or a build is running.
void ensure_main_window(fw::AppHandle& app);

// Shows "main" when a show is owed (the `ready` command and the 3 s fallback).
void show_if_pending(fw::AppHandle& app);

// Hides "main" and, once after consent, shows the still-running hint.
void hide_to_tray(fw::AppHandle& app);

// tolvik-ui job after a minimise: unminimise and hide to the tray.
void hide_if_minimized(fw::AppHandle& app);

// The window-event listener of "main" (main thread; only queues jobs).
void on_main_window_event(fw::AppHandle& app, fw::WindowEvent event);

// Counts the opening and reports window_opened {source, consented}.
void track_window_opened(fw::AppHandle& app, const std::string& reason);

// True when the Shell exists and holds a current consent; false before the Shell is managed.
bool has_current_consent(fw::AppHandle& app);

// Shows a desktop notification on a short thread of its own, without waiting for it.
void notify_async(fw::AppHandle& app, const std::string& title, const std::string& body);

// The monotonic clock of the window and tray reactions (last hide, tray click instants).
std::chrono::steady_clock::time_point ui_now();
// Tests replace that clock; nullptr restores the real one.
void set_ui_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// Tests replace the 3 s sleep of the fallback thread; nullptr restores the real sleep.
void set_show_fallback_sleep_for_tests(std::function<void(std::chrono::milliseconds)> sleep);
// Waits until the short threads (window build, show fallback, notifications) have ended, so a
// test's application handle outlives them; false when the limit passed first.
bool wait_for_short_threads_for_tests(std::chrono::milliseconds limit);

}  // namespace tolvik
