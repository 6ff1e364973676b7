// Runs two copies of the test build side by side for --seconds (600 by default): one owns
// sharing and runs the signed library double, the other finds the election lock held (by this
// program) and only delegates. Prints the main process's PSS and CPU share of each and what
// owning adds. Needs a display and a session bus, like the whole-program tests.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/private_home.hpp"
#include "tests/support/tls_server.hpp"

namespace fs = std::filesystem;

namespace {

// Copies the stream to its end instead of asking for a size, since /proc files report 0. A file
// that cannot be opened gives an empty string, and NUL bytes are kept, which the environ search in
// main relies on.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives -1 if the process is gone or its file cannot be read, which host_pss's caller tells from a
// real figure.
long pss_kb(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    // Drops the rest of an unwanted line so that the next word read is again a key: after "Rss:"
    // this skips "5120 kB".
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// utime + stime in clock ticks.
long cpu_ticks(pid_t pid) {
  auto stat = plat::read_proc_stat(pid);
  return stat && stat->cpu_ticks ? static_cast<long>(*stat->cpu_ticks) : -1;
}

struct Copy {
  fs::path root;
  pid_t pid = -1;
  fs::path log() const { return root / "config" / "com.tolvik.kalvora" / "app.log"; }
};

// The agreement is written before the spawn so that the copy can find it as it starts. A failed
// spawn ends the whole benchmark, so a returned Copy has a pid.
Copy start(const fs::path& root) {
  Copy c{root};
  kvtest::make_private_home(root);
  fs::create_directories(root / "config" / "com.tolvik.kalvora");
  std::ofstream(root / "config" / "com.tolvik.kalvora" / "consent.json")
      << "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"Agreed\"\n}";
  plat::SpawnOptions o;
  o.quiet = true;
  o.env = kvtest::private_home_env(root, {{"TOLVIK_UPDATE_OFF", "1"}, {"TOLVIK_TEST_NO_EXIT_GUARD", "1"}});
  auto s = plat::spawn_process({KALVORA_BINARY, "--autostart"}, o);
  if (!s.ok()) {
    std::fprintf(stderr, "cannot start %s: %s\n", KALVORA_BINARY, s.error.c_str());
    std::exit(1);
  }
  c.pid = s.pid;
  return c;
}

// Rereads the whole log every 100 ms, so 60 seconds means 600 tries plus the reading time. A log
// not yet created reads as empty and counts as a miss.
bool wait_for_line(const Copy& c, const std::string& line, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (read_text(c.log()).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

// The library's own cost, apart from the program: this executable loading the double and
// serving (or only idling), measured the same way.
[[noreturn]] void host(bool serve) {
  if (serve) {
    void* lib = ::dlopen(KV_DOUBLE_SO, RTLD_NOW | RTLD_LOCAL);
    auto start_server = lib ? reinterpret_cast<char* (*)(int)>(::dlsym(lib, "StartGoServer_C")) : nullptr;
    if (start_server) start_server(47890);
  }
  // pause returns after a handled signal, hence the loop; host_pss ends the process with SIGKILL.
  for (;;) ::pause();
}

// Starts this same executable again with a flag that main hands to host, then gives it three
// seconds to settle. The memory must be read before the kill, as the figures vanish with the
// process.
long host_pss(bool serve) {
  plat::SpawnOptions o;
  o.quiet = true;
  auto s = plat::spawn_process({KV_BENCH_SELF, serve ? "--host-double" : "--host-none"}, o);
  if (!s.ok()) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long kb = pss_kb(s.pid);
  ::kill(s.pid, SIGKILL);
  plat::wait_process(s.pid, 5000);
  return kb;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--host-double") host(true);
  if (argc > 1 && std::string(argv[1]) == "--host-none") host(false);
  int seconds = 600;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--seconds=", 0) == 0) seconds = std::atoi(argv[i] + 10);
  std::string tmpl = (fs::temp_directory_path() / "kv-bench-sharing-XXXXXX").string();
  const fs::path base = ::mkdtemp(tmpl.data());

  kvtest::TlsServer consent_api;
  consent_api.server().Post("/v2/consent", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true})", "application/json");
  });
  if (!consent_api.start(47802)) return 1;

  const fs::path lib =
      base / "owner" / "data" / "Tolvik" / "sdk" / "native_libs_v2" / "linux_amd64" / "libcorravine.so";
  fs::create_directories(lib.parent_path());
  fs::copy_file(KV_DOUBLE_SO, lib);
  plat::SpawnOptions quiet;
  quiet.search_path = true;
  quiet.quiet = true;
  // The signature must be finished before the owner starts, hence the wait; minisign is looked up
  // on PATH and writes it beside the library.
  auto signer = plat::spawn_process(
      {"minisign", "-S", "-s", KV_SIGNING_KEY, "-m", lib.string(), "-t", "file:libcorravine.so version:2.3.4"}, quiet);
  if (!signer.ok() || !plat::wait_process(signer.pid, 30'000).success()) return 1;

  // The delegate's election lock, held by this program for the whole run.
  fs::create_directories(base / "delegate" / "data" / "Tolvik");
  // Taken before the delegate starts, or that copy could win the election itself. The descriptor
  // stays open until this program ends, and O_CLOEXEC keeps it, and the lock with it, from passing
  // to programs started later.
  int lock = ::open((base / "delegate" / "data" / "Tolvik" / "sharing-owner.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 1;

  Copy owner = start(base / "owner");
  Copy delegate = start(base / "delegate");
  if (!wait_for_line(owner, " sdk: start (new=true)\n", 60) ||
      !wait_for_line(delegate, " sdk: sharing is handled by", 60)) {
    std::fprintf(stderr, "the copies did not reach their roles\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long o0 = cpu_ticks(owner.pid), d0 = cpu_ticks(delegate.pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long o1 = cpu_ticks(owner.pid), d1 = cpu_ticks(delegate.pid);
  const long opss = pss_kb(owner.pid), dpss = pss_kb(delegate.pid);
  // Run after the last CPU reading so that these extra processes cannot disturb the window.
  const long serving = host_pss(true), idle = host_pss(false);
  // With 21000 kB serving and 3000 kB idle, the library accounts for 18000 kB. If either reading
  // failed this is 0, and the whole difference is then put down to the sharing machinery.
  const long library_kb = serving > 0 && idle > 0 ? serving - idle : 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Ticks become seconds, then a share of the measured wall time: 30 ticks at 100 per second over
  // 600 s are 0.05 %.
  const double ocpu = 100.0 * (o1 - o0) / tick / wall, dcpu = 100.0 * (d1 - d0) / tick / wall;
  std::printf("window            %.0f s\n", wall);
  std::printf("owner (sharing)   PSS %ld kB, CPU %.4f %% of one core\n", opss, ocpu);
  std::printf("delegate          PSS %ld kB, CPU %.4f %% of one core\n", dpss, dcpu);
  std::printf("owning adds       PSS %ld kB (%.3f of the delegate), CPU %.4f %% of one core\n", opss - dpss,
              dpss > 0 ? static_cast<double>(opss) / dpss : 0.0, ocpu - dcpu);
  std::printf(
      "of which the library double's own (measured loaded and serving on its own) %ld kB; the sharing machinery adds "
      "%ld kB\n",
      library_kb, opss - dpss - library_kb);
  std::printf("sharing is still %s\n",
              read_text(owner.log()).find("sdk: sharing -> ") == std::string::npos ? "on" : "changing");
  for (auto* c : {&owner, &delegate}) {
    ::kill(c->pid, SIGKILL);
    plat::wait_process(c->pid, 5000);
  }
  // The owner's watcher process, started with the same folders.
  const std::string marker = "XDG_DATA_HOME=" + (base / "owner" / "data").string() + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; this also keeps std::stoi below to numbers.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The marker ends in NUL, as entries in environ do, so a longer path that merely begins the
    // same does not match. A file that cannot be opened comes back empty and is passed over.
    if (read_text(entry.path() / "environ").find(marker) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
  fs::remove_all(base, ec);
  return 0;
}
