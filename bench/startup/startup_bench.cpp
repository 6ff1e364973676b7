// Kalvora against the least a GTK + WebKitGTK program needs, run beside it on the same machine,
// printed as ratios (absolute times move with the machine's load; ratios of interleaved runs
// much less). Three modes:
//
//   (default)  start-up: runs of Kalvora and of bench_minimal_webview, interleaved; per app the
//              median time from exec to the page's first bridge call, to the first answer and
//              to the window shown with its content, and the process tree's PSS once up.
//   --hidden   a start to the tray (--autostart, agreement stored) beside bench_tray_anchor (a
//              GTK program with a tray item), both idle for --idle-secs: tree PSS, anonymous
//              memory, threads, CPU and wake-ups per second, and whether a web context exists.
//   --idle     the shown window beside the minimal page, both idle for --idle-secs: CPU and
//              wake-ups.
//
// usage: bench_startup [--hidden | --idle] [--binary PATH | --demo] [--consent] [--runs N]
//                      [--settle-ms MS] [--idle-secs S] [-- app arguments]
//
// Each run gets its own HOME and XDG folders, so it is a first start; --consent stores an
// agreement there first, so the window opens on its tabs rather than on the consent screen
// (--hidden and --idle always store one). Run under a display and a session bus, e.g.
// dbus-run-session -- xvfb-run -a build/bench/startup/bench_startup --consent. The apps report
// their marks through the file named by TOLVIK_BENCH_MARKS.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/startup/proc_stats.hpp"
#include "config/build_settings.hpp"
#include "platform/process.hpp"
#include "webdriver.hpp"

namespace {

using kvbench::TreeStats;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<long long> mark(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string key;
  long long value;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// An agreement as the app stores it, in the data folder the app picks first.
void store_consent(const std::string& config_home) {
  std::string folder = config_home + "/" + std::string(config::build_settings().identifier_prefix) + "kalvora";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/consent.json")
      << "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"bench\",\n  \"locale\": \"en\"\n}\n";
}

struct App {
  std::string label;
  std::string binary;
  std::vector<std::string> args;
  bool consent = false;
};

// One started app in its private folders.
struct Started {
  pid_t pid = -1;
  long long exec_ms = 0;
  std::string dir, marks, error;
};

Started start(const App& app) {
  Started s;
  s.dir = kvtest::make_temp_dir("kv-bench");
  if (s.dir.empty()) {
    s.error = "no temporary folder";
    return s;
  }
  s.marks = s.dir + "/marks";
  plat::SpawnOptions options;
  options.env = kvtest::private_environment(s.dir);
  options.env.emplace_back("TOLVIK_BENCH_MARKS", s.marks);
  // The test build's updater waits only moments; its checks are no part of a start.
  options.env.emplace_back("TOLVIK_UPDATE_OFF", "1");
  options.quiet = true;
  if (app.consent) store_consent(s.dir + "/home/.config");
  std::vector<std::string> argv{app.binary};
  argv.insert(argv.end(), app.args.begin(), app.args.end());
  s.exec_ms = now_ms();
  auto child = plat::spawn_process(argv, options);
  if (!child.ok()) s.error = child.error;
  s.pid = child.pid;
  return s;
}

void stop(Started& s) {
  if (s.pid > 0) {
    auto tree = kvbench::tree_of(s.pid);
    for (pid_t pid : tree) plat::kill_process(pid, SIGTERM);
    if (plat::wait_process(s.pid, 5000).kind == plat::ExitStatus::Kind::TimedOut) {
      for (pid_t pid : tree) plat::kill_process(pid, SIGKILL);
      plat::wait_process(s.pid, 5000);
    }
    for (pid_t pid : tree)
      if (pid != s.pid && !plat::wait_for_pid_exit(pid, 2000)) plat::kill_process(pid, SIGKILL);
  }
  std::error_code ec;
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir, ec);
  s.pid = -1;
}

// Waits for the mark; none when the app ended or 30 s passed.
std::optional<long long> wait_mark(const Started& s, const char* name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto m = mark(s.marks, name)) return m;
    if (plat::wait_for_pid_exit(s.pid, 0)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// The median; of an even count, the mean of the middle two.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

struct StartRun {
  double first_call = 0, first_reply = 0, shown = 0, pss_mb = 0;
};

std::optional<StartRun> start_once(const App& app, int settle_ms) {
  Started s = start(app);
  StartRun r;
  std::optional<long long> call, reply, shown;
  if (s.error.empty()) {
    reply = wait_mark(s, "first-reply");
    shown = reply ? wait_mark(s, "window-shown") : std::nullopt;
    call = mark(s.marks, "first-call");
  }
  if (!reply || !shown) {
    std::printf("  %s: failed: %s\n", app.label.c_str(),
                s.error.empty() ? "no answer or no window in 30 s" : s.error.c_str());
    stop(s);
    return std::nullopt;
  }
  r.first_call = call ? static_cast<double>(*call - s.exec_ms) : 0;
  r.first_reply = static_cast<double>(*reply - s.exec_ms);
  r.shown = static_cast<double>(*shown - s.exec_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  TreeStats t = kvbench::read_tree({s.pid});
  r.pss_mb = t.pss_kb / 1024.0;
  std::printf("  %-8s exec -> first call %4.0f ms, first reply %4.0f ms, window shown %4.0f ms; PSS %.1f MB (%s)\n",
              app.label.c_str(), r.first_call, r.first_reply, r.shown, r.pss_mb, t.breakdown.c_str());
  stop(s);
  return r;
}

int start_mode(const App& app, const App& anchor, int runs, int settle_ms) {
  std::vector<StartRun> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    std::printf("round %d\n", i + 1);
    // Alternating who goes first keeps a warming cache or a busy neighbour from favouring one.
    const App* order[2] = {&app, &anchor};
    if (i % 2) std::swap(order[0], order[1]);
    std::optional<StartRun> got[2];
    for (int k = 0; k < 2; ++k) got[k] = start_once(*order[k], settle_ms);
    if (!got[0] || !got[1]) continue;
    ours.push_back(i % 2 ? *got[1] : *got[0]);
    theirs.push_back(i % 2 ? *got[0] : *got[1]);
  }
  if (ours.empty()) return 1;
  auto med = [](const std::vector<StartRun>& v, double StartRun::*field) {
    std::vector<double> values;
    for (const auto& r : v) values.push_back(r.*field);
    return median(values);
  };
  const double reply = med(ours, &StartRun::first_reply), anchor_reply = med(theirs, &StartRun::first_reply);
  const double shown = med(ours, &StartRun::shown), anchor_shown = med(theirs, &StartRun::shown);
  const double pss = med(ours, &StartRun::pss_mb), anchor_pss = med(theirs, &StartRun::pss_mb);
  std::printf("\nmedians of %zu interleaved pairs (%s against %s):\n", ours.size(), app.label.c_str(),
              anchor.label.c_str());
  std::printf("  exec -> first reply:   %.0f ms against %.0f ms: %.2fx\n", reply, anchor_reply,
              ratio(reply, anchor_reply));
  std::printf("  exec -> window shown:  %.0f ms against %.0f ms: %.2fx; %.0f ms after its first reply\n", shown,
              anchor_shown, ratio(shown, anchor_shown), shown - reply);
  std::printf("  tree PSS:              %.1f MB against %.1f MB: %.2fx\n", pss, anchor_pss, ratio(pss, anchor_pss));
  return 0;
}

// Both apps idle side by side; counts over the same seconds.
int idle_mode(const App& app, const App& anchor, bool hidden, int settle_ms, int idle_secs) {
  Started ours = start(app), theirs = start(anchor);
  if (!ours.error.empty() || !theirs.error.empty()) {
    std::printf("failed to start: %s%s\n", ours.error.c_str(), theirs.error.c_str());
    stop(ours);
    stop(theirs);
    return 1;
  }
  if (!hidden && (!wait_mark(ours, "window-shown") || !wait_mark(theirs, "window-shown"))) {
    std::printf("a window was not shown within 30 s\n");
    stop(ours);
    stop(theirs);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  TreeStats a0 = kvbench::read_tree({ours.pid}), b0 = kvbench::read_tree({theirs.pid});
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  TreeStats a1 = kvbench::read_tree({ours.pid}), b1 = kvbench::read_tree({theirs.pid});

  int webkit = 0;
  for (pid_t pid : kvbench::tree_of(ours.pid)) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    if (name.rfind("WebKit", 0) == 0) ++webkit;
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(ours.pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("PressureMonitor", 0) == 0) ++webkit;
  }
  stop(ours);
  stop(theirs);

  const double secs = idle_secs;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto wakeups = [&](const TreeStats& s0, const TreeStats& s1) { return kvbench::switches_between(s0, s1) / secs; };
  auto cpu_ms = [&](const TreeStats& s0, const TreeStats& s1) { return (s1.cpu_ticks - s0.cpu_ticks) * 1000.0 / tick; };
  std::printf("%s, %s against %s, idle for %d s after %d ms:\n", hidden ? "hidden start" : "shown and idle",
              app.label.c_str(), anchor.label.c_str(), idle_secs, settle_ms);
  std::printf("  %-8s %s\n  %-8s %s\n", app.label.c_str(), a1.breakdown.c_str(), anchor.label.c_str(),
              b1.breakdown.c_str());
  std::printf("  tree PSS:          %.1f MB against %.1f MB: %.2fx\n", a1.pss_kb / 1024.0, b1.pss_kb / 1024.0,
              ratio(a1.pss_kb, b1.pss_kb));
  std::printf("  anonymous memory:  %.1f MB against %.1f MB: %.2fx\n", a1.anon_kb / 1024.0, b1.anon_kb / 1024.0,
              ratio(a1.anon_kb, b1.anon_kb));
  std::printf("  threads:           %d against %d: %.2fx\n", a1.threads, b1.threads, ratio(a1.threads, b1.threads));
  std::printf("  CPU:               %.0f ms against %.0f ms: %.2fx\n", cpu_ms(a0, a1), cpu_ms(b0, b1),
              ratio(cpu_ms(a0, a1), cpu_ms(b0, b1)));
  std::printf("  wake-ups:          %.3f/s against %.3f/s: %.2fx\n", wakeups(a0, a1), wakeups(b0, b1),
              ratio(wakeups(a0, a1), wakeups(b0, b1)));
  if (hidden) std::printf("  web context:       %s\n", webkit ? "present" : "none");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  App app{"Kalvora", KALVORA_BINARY, {}, false};
  enum class Mode { Start, Hidden, Idle } mode = Mode::Start;
  int runs = 6;
  int settle_ms = -1;
  int idle_secs = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) {
      app.binary = argv[++i];
      app.label = std::filesystem::path(app.binary).filename().string();
    } else if (a == "--demo") {
      app = {"fw_demo", FW_DEMO_BINARY, {}, false};
    } else if (a == "--hidden") {
      mode = Mode::Hidden;
    } else if (a == "--idle") {
      mode = Mode::Idle;
    } else if (a == "--consent") {
      app.consent = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--settle-ms" && i + 1 < argc) {
      settle_ms = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--idle-secs" && i + 1 < argc) {
      idle_secs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--") {
      app.args.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--hidden | --idle] [--binary PATH | --demo] [--consent] [--runs N] [--settle-ms MS]"
                   " [--idle-secs S] [-- app arguments]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display: run under xvfb-run or a desktop session\n");
    return 2;
  }
  if (app.binary.empty() || app.binary[0] != '/') app.binary = std::filesystem::absolute(app.binary).string();
  std::printf("binary: %s\n", app.binary.c_str());

  if (mode == Mode::Start)
    return start_mode(app, {"minimal", MINIMAL_WEBVIEW_BINARY, {}, false}, runs, settle_ms < 0 ? 1500 : settle_ms);

  // Both tray items need a watcher on the bus; the desktop's, or the test one for a bare session.
  std::optional<plat::Spawned> watcher;
  {
    plat::SpawnOptions options;
    options.quiet = true;
    auto spawned = plat::spawn_process({FAKE_WATCHER_BINARY}, options);
    if (spawned.ok()) watcher = spawned;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  app.consent = true;
  int code = 0;
  if (mode == Mode::Hidden) {
    app.args.insert(app.args.begin(), "--autostart");
    code = idle_mode(app, {"tray", TRAY_ANCHOR_BINARY, {}, false}, true, settle_ms < 0 ? 5000 : settle_ms, idle_secs);
  } else {
    code = idle_mode(app, {"minimal", MINIMAL_WEBVIEW_BINARY, {}, false}, false, settle_ms < 0 ? 5000 : settle_ms,
                     idle_secs);
  }
  if (watcher) {
    plat::kill_process(watcher->pid, SIGTERM);
    plat::wait_process(watcher->pid, 5000);
  }
  return code;
}
