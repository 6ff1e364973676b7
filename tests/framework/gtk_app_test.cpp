// The GTK side under a real display: run-event order, window operations carried to the main
// loop from another thread (visibility read without it), and close requests that leave the
// window alone.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "framework/builder.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "tests/support/eventually.hpp"

namespace {

// An empty DISPLAY counts as none, and each test here skips itself instead of failing when GTK
// could not open a display.
bool has_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

using kvtest::eventually;

// Lines are added from callbacks while another thread may be polling has, hence the lock in each
// method. get returns a copy, so the caller can compare it without holding the lock.
struct Log {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return lines;
  }
  bool has(const std::string& s) {
    std::lock_guard l(m);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
};

// There is no default case, so a compiler that warns about unhandled enumerators points out a
// RunEvent missing here.
const char* name_of(fw::RunEvent e) {
  switch (e) {
    case fw::RunEvent::Ready: return "ready";
    case fw::RunEvent::ExitRequested: return "exit-requested";
    case fw::RunEvent::Exit: return "exit";
  }
  return "?";
}

TEST(GtkApp, RunEventsComeInOrderAndExitCodeIsReturned) {
  if (!has_display()) GTEST_SKIP() << "no display";
  Log log;
  fw::Builder builder;
  for (const char* name : {"first", "second"}) {
    fw::Plugin p;
    p.name = name;
    // name is captured by value because the loop variable is gone when run calls this; log is
    // declared before the builder and outlives the call.
    p.setup = [&log, name](fw::AppHandle&) -> std::optional<std::string> {
      log.add(std::string("setup ") + name);
      return std::nullopt;
    };
    p.run_event = [&log, name](fw::AppHandle&, fw::RunEvent e) { log.add(std::string(name) + " " + name_of(e)); };
    builder.plugin(p);
  }
  builder.setup([&log](fw::AppHandle& app) -> std::optional<std::string> {
    log.add("app setup");
    // Exit is asked for from another thread, perhaps before the loop has started. The expected log
    // still wants ready ahead of exit-requested, and the 3 must come back from run.
    std::thread([&app] { app.exit(3); }).detach();
    return std::nullopt;
  });
  auto code = builder.run(config::AppContext{});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 3);
  // Plugin setups come first in the order they were added, then the app's own; after that each
  // event goes to both plugins before the next event starts.
  EXPECT_EQ(log.get(),
            (std::vector<std::string>{"setup first", "setup second", "app setup", "first ready", "second ready",
                                      "first exit-requested", "second exit-requested", "first exit", "second exit"}));
}

TEST(GtkApp, WindowOperationsFromAnotherThread) {
  if (!has_display()) GTEST_SKIP() << "no display";
  Log events;
  // Needs no lock: the worker alone adds to it, and its last act is app.exit, after which run
  // returns and this thread reads it.
  std::vector<std::string> failures;
  // run is called on this thread, so this is the id the loop's jobs should see.
  const auto loop_thread = std::this_thread::get_id();
  auto check = [&](bool ok, const char* what) {
    if (!ok) failures.push_back(what);
  };

  fw::Builder builder;
  builder.setup([&](fw::AppHandle& app) -> std::optional<std::string> {
    app.on_window_event([&events](const std::string& label, fw::WindowEvent e) {
      // Indexed by the numeric value of the event, so the names must follow the order of the
      // enumerators in fw::WindowEvent.
      const char* names[] = {"close", "focus", "unfocus", "minimize", "shown", "hidden", "destroyed"};
      events.add(label + " " + names[static_cast<int>(e)]);
    });
    // Window work from a worker thread, as the shell does it.
    std::thread([&] {
      fw::WindowOptions options;
      options.label = "w";
      options.url = "";
      options.width = 320;
      options.height = 240;
      auto created = app.create_window(options);
      auto w = created ? created.value() : nullptr;
      check(w != nullptr, "created");
      if (!w) {
        // The checks below need a window. Leaving without exit would keep the loop running for
        // good; with it, run returns 1 and the test fails.
        app.exit(1);
        return;
      }
      check(app.get_window("w") == w, "found by label");
      // The same options carry the same label, w, while the first window still exists.
      auto again = app.create_window(options);
      check(!again && again.error().find("already exists") != std::string::npos, "duplicate label refused");
      check(!w->is_visible(), "created hidden");

      auto monitors = w->monitors();
      check(!monitors.empty(), "monitors");
      auto primary = w->primary_monitor();
      // The emptiness test guards front, which may not be called on an empty vector.
      check(primary && !monitors.empty() && primary->name == monitors.front().name, "primary comes first");
      if (primary) {
        const auto& a = primary->area;
        const auto& wa = primary->work_area;
        // Compares the horizontal extent: on a monitor 1920 wide at x 0, a work area from 64 to
        // 1920 passes, as 64 + 1856 <= 1920.
        check(a.width > 0 && wa.width > 0 && wa.x >= a.x && wa.x + wa.width <= a.x + a.width, "work area inside");
      }
      check(w->current_monitor().has_value(), "current monitor");

      w->set_position(40, 50);
      w->show();
      check(w->is_visible(), "visible after show");

      // Asked while the main loop is busy: the answer must not wait for the loop.
      std::atomic<bool> loop_busy{false};
      // Set by the worker once it has read the visibility; the job below holds the main loop until
      // then or for five seconds.
      std::promise<void> answered;
      std::atomic<bool> loop_saw_answer{false};
      // The future is shared because the job is stored in a std::function, which needs a copyable
      // callable, and a plain std::future can only be moved.
      app.run_on_main([&loop_busy, &loop_saw_answer, done = answered.get_future().share()] {
        loop_busy = true;
        loop_saw_answer = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      });
      // The question must not be asked before the job has the loop, or it would prove nothing.
      check(eventually([&] { return loop_busy.load(); }), "loop busy");
      // If these reads needed the loop, they would be stuck behind the job until its wait timed
      // out, and loop_saw_answer would stay false.
      const bool visible_while_busy = w->is_visible(), minimized_while_busy = w->is_minimized();
      answered.set_value();
      // Also keeps the worker from moving on while the job still has to write to the flags it
      // holds by reference.
      check(eventually([&] { return loop_saw_answer.load(); }), "visibility read without the main loop");
      check(visible_while_busy && !minimized_while_busy, "visibility read while the loop is busy");
      check(eventually([&] { return events.has("w shown"); }), "shown event");
      check(eventually([&] {
              auto r = w->outer_rect();
              // Placement happens asynchronously, so it is polled. The size is a lower bound on
              // the 320 by 240 asked for, since an outer rectangle can include the frame.
              return r.x == 40 && r.y == 50 && r.width >= 320 && r.height >= 240;
            }),
            "outer rect");
      check(w->scale_factor() >= 1.0, "scale");

      // A close request is reported and the window stays.
      auto* native = dynamic_cast<fw::gtk::GtkAppWindow*>(w.get());
      // GTK calls belong on the main thread, so the close is posted. The raw pointer stays valid
      // because w holds the window.
      app.run_on_main([native] { gtk_window_close(GTK_WINDOW(native->widget())); });
      check(eventually([&] { return events.has("w close"); }), "close requested");
      check(w->is_visible() && app.get_window("w") != nullptr, "close leaves the window");

      w->hide();
      check(!w->is_visible(), "hidden");
      check(eventually([&] { return events.has("w hidden"); }), "hidden event");

      // A plain bool is enough: the job writes it before setting the atomic ran, and the check
      // below reads it after seeing ran as true.
      bool on_main = false;
      std::atomic<bool> ran{false};
      app.run_on_main([&] {
        on_main = std::this_thread::get_id() == loop_thread;
        ran = true;
      });
      check(eventually([&] { return ran.load(); }) && on_main, "run_on_main");
      app.exit(0);
    }).detach();
    return std::nullopt;
  });
  auto code = builder.run(config::AppContext{});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The one wait for the main loop: it runs the job while the loop runs, and once the loop has
// ended (the Exit event) another thread's wait gives up at once instead of waiting for good.
TEST(GtkApp, WaitingForTheMainLoopGivesUpOnceItHasEnded) {
  if (!has_display()) GTEST_SKIP() << "no display";
  std::atomic<bool> ran_while_running{false};
  std::atomic<int> after_exit{-1};  // -1: the waiting thread has not come back
  std::atomic<bool> ran_after_exit{false};
  fw::Builder builder;
  fw::Plugin p;
  p.name = "probe";
  p.run_event = [&](fw::AppHandle& app, fw::RunEvent e) {
    if (e != fw::RunEvent::Exit) return;
    // Exit is delivered on the loop's own thread, and join blocks that thread. A wait that still
    // counted on the loop would therefore hang here, and after_exit would stay -1.
    std::thread([&] { after_exit = app.run_on_main_and_wait([&] { ran_after_exit = true; }) ? 1 : 0; }).join();
  };
  builder.plugin(p);
  builder.setup([&](fw::AppHandle& app) -> std::optional<std::string> {
    std::thread([&] {
      // The result is stored before exit is called, so it is settled by the time run returns.
      ran_while_running = app.run_on_main_and_wait([] {});
      app.exit(0);
    }).detach();
    return std::nullopt;
  });
  auto code = builder.run(config::AppContext{});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(ran_while_running);
  EXPECT_EQ(after_exit, 0);
  // Giving up must also drop the job, not leave it to run later.
  EXPECT_FALSE(ran_after_exit);
}

// A thread that holds the app may still run after the loop has returned, while the process
// ends: what the app manages is still there for it.
TEST(GtkApp, TheAppAndItsStateOutliveTheLoopForThreadsThatHoldIt) {
  if (!has_display()) GTEST_SKIP() << "no display";
  struct Probe {
    std::atomic<bool>* destroyed;
    ~Probe() { *destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  fw::Builder builder;
  builder.setup([&](fw::AppHandle& app) -> std::optional<std::string> {
    // The test keeps no copy of the pointer, so the app's state is what holds the Probe and its
    // destructor shows when that state is torn down.
    app.state().manage(std::make_shared<Probe>(&destroyed));
    app.exit(0);
    return std::nullopt;
  });
  auto code = builder.run(config::AppContext{});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  // Read after run has returned, while the builder is still in scope.
  EXPECT_FALSE(destroyed);
}

}  // namespace
