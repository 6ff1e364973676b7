// Starts an app on the framework under the current display and reports, per run and as the
// median: the time from exec to the page's first bridge call (its first script has run) and to
// the first answer sent back, and the proportional memory (PSS) of the whole process tree (the
// app and its WebKit processes) once the window is up.
//
// usage: bench_startup [--binary PATH | --demo] [--consent] [--runs N] [--settle-ms MS]
//                      [-- app arguments]
//
// The app is Kalvora unless --binary or --demo names another. Each run gets its own HOME and XDG
// folders, so it is a first start; --consent stores an agreement there first, so the app's
// window opens on its tabs rather than on the consent screen. The rest of the environment
// (TOLVIK_FAKE_BATTERY, WEBKIT_*) is passed on. The app reports its marks through the file named
// by TOLVIK_BENCH_MARKS.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_settings.hpp"
#include "platform/process.hpp"
#include "webdriver.hpp"

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The app and every process it started (its WebKit processes).
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out = plat::descendant_processes(root);
  out.insert(out.begin(), root);
  return out;
}

// PSS in kB from /proc/<pid>/smaps_rollup; none when unreadable.
std::optional<long> pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return std::nullopt;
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

struct Run {
  long long first_call_ms = -1, first_reply_ms = -1;
  long pss_kb = 0;
  std::size_t processes = 0;
  std::string breakdown;  // "name MB, ..." per process
  std::string error;
};

std::vector<std::pair<std::string, std::string>> private_env(const std::string& dir, const std::string& marks) {
  auto env = kvtest::private_environment(dir);
  env.emplace_back("TOLVIK_BENCH_MARKS", marks);
  // The test build's updater waits only moments; its checks are no part of a start.
  env.emplace_back("TOLVIK_UPDATE_OFF", "1");
  return env;
}

// An agreement as the app stores it, in the data folder the app picks first.
void store_consent(const std::string& config_home) {
  std::string folder = config_home + "/" + std::string(config::build_settings().identifier_prefix) + "kalvora";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/consent.json")
      << "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"bench\",\n  \"locale\": \"en\"\n}\n";
}

Run run_once(const std::string& binary, const std::vector<std::string>& args, bool consent, int settle_ms) {
  Run run;
  char tmpl[] = "/tmp/kv-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    run.error = "no temporary folder";
    return run;
  }
  std::string dir = tmpl;
  std::string marks = dir + "/marks";
  plat::SpawnOptions options;
  options.env = private_env(dir, marks);
  if (consent) store_consent(dir + "/home/.config");
  options.quiet = true;
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());

  long long start = now_ms();
  auto child = plat::spawn_process(argv, options);
  if (!child.ok()) {
    run.error = child.error;
    std::filesystem::remove_all(dir);
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<long long> call, reply;
  while (std::chrono::steady_clock::now() < deadline) {
    call = mark(marks, "first-call");
    reply = mark(marks, "first-reply");
    if (reply) break;
    if (plat::wait_for_pid_exit(child.pid, 0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reply) {
    run.error = "the app sent no answer within 30 s (or ended)";
  } else {
    run.first_call_ms = call ? *call - start : -1;
    run.first_reply_ms = *reply - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    for (pid_t pid : tree_of(child.pid)) {
      if (auto kb = pss_kb(pid)) {
        run.pss_kb += *kb;
        ++run.processes;
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.1f", run.breakdown.empty() ? "" : ", ", name.c_str(), *kb / 1024.0);
        run.breakdown += part;
      }
    }
  }
  auto tree = tree_of(child.pid);
  for (pid_t pid : tree) plat::kill_process(pid, SIGTERM);
  if (plat::wait_process(child.pid, 5000).kind == plat::ExitStatus::Kind::TimedOut) {
    for (pid_t pid : tree) plat::kill_process(pid, SIGKILL);
    plat::wait_process(child.pid, 5000);
  }
  for (pid_t pid : tree)
    if (pid != child.pid && !plat::wait_for_pid_exit(pid, 2000)) plat::kill_process(pid, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = KALVORA_BINARY;
  bool consent = false;
  int runs = 5;
  int settle_ms = 1500;
  std::vector<std::string> app_args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else if (a == "--demo") {
      binary = FW_DEMO_BINARY;
    } else if (a == "--consent") {
      consent = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--settle-ms" && i + 1 < argc) {
      settle_ms = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--") {
      app_args.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--binary PATH | --demo] [--consent] [--runs N] [--settle-ms MS] [-- app arguments]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display: run under xvfb-run or a desktop session\n");
    return 2;
  }
  if (binary.empty() || binary[0] != '/') binary = std::filesystem::absolute(binary).string();

  std::printf("binary: %s\n", binary.c_str());
  std::vector<long long> calls, replies;
  std::vector<long> pss;
  for (int i = 0; i < runs; ++i) {
    Run r = run_once(binary, app_args, consent, settle_ms);
    if (!r.error.empty()) {
      std::printf("run %d: failed: %s\n", i + 1, r.error.c_str());
      continue;
    }
    std::printf("run %d: exec -> first script %lld ms, -> first reply %lld ms, PSS %.1f MB in %zu processes (%s)\n",
                i + 1, r.first_call_ms, r.first_reply_ms, r.pss_kb / 1024.0, r.processes, r.breakdown.c_str());
    calls.push_back(r.first_call_ms);
    replies.push_back(r.first_reply_ms);
    pss.push_back(r.pss_kb);
  }
  if (calls.empty()) return 1;
  std::printf("median of %zu: exec -> first script %lld ms, -> first reply %lld ms, PSS %.1f MB\n", calls.size(),
              median(calls), median(replies), median(pss) / 1024.0);
  return 0;
}
