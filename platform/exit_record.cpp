#include "platform/exit_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "platform/text.hpp"

namespace plat {
namespace {

// Fixed when the record is installed, so that exit() needs no look-ups. Never destroyed: the exit
// handler and the fault handler may run after exit() has begun tearing down statics.
std::string& g_record_path = *new std::string;
std::string& g_reader_argument = *new std::string;
std::uint64_t g_own_start_time = 0;

void write_record_to(const std::string& path, const std::string& reader_argument, std::uint64_t start_time, int code) {
  if (path.empty()) return;
  if (!process_with_argument_running(fmt::format("{}{}", reader_argument, ::getpid()))) return;
  std::string tmp = path + ".tmp";
  bool ok = false;
  {
    auto opened = open_regular_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened.ok()) return;
    std::string text = fmt::format("{} {}\n", start_time, code);
    ok = write_fully(opened.value().get(), text.data(), text.size());
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void on_process_exit(int status, void*) {
  write_record_to(g_record_path, g_reader_argument, g_own_start_time, status & 0xFF);
}

// Prepared at install time: the handler makes only async-signal-safe calls.
std::string& g_fault_record_text = *new std::string;
std::string& g_fault_record_tmp = *new std::string;

void on_fault(int signal) {
  int fd = ::open(g_fault_record_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) {
    bool ok = ::write(fd, g_fault_record_text.data(), g_fault_record_text.size()) ==
              static_cast<ssize_t>(g_fault_record_text.size());
    ::close(fd);
    if (ok) ::rename(g_fault_record_tmp.c_str(), g_record_path.c_str());
  }
  // The default action now ends the process as the fault would, whichever handler ran first.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

void install_fault_record() {
  g_fault_record_text = fmt::format("{} {}\n", g_own_start_time, kAccessViolationCode);
  g_fault_record_tmp = g_record_path + ".tmp";
  struct sigaction action {};
  action.sa_handler = on_fault;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace

std::filesystem::path exit_record_path(pid_t pid) {
  return runtime_dir().value_or(nowhere_dir()) / fmt::format("tolvik-exit-{}", pid);
}

void install_exit_record(std::string reader_argument) {
  // Per process: a forked child inherits the parent's record path and must name its own.
  static pid_t installed_for = 0;
  if (installed_for == ::getpid()) return;
  bool handler_registered = installed_for != 0;
  installed_for = ::getpid();
  g_reader_argument = std::move(reader_argument);
  g_record_path = exit_record_path(::getpid()).string();
  g_own_start_time = process_start_time(::getpid()).value_or(0);
  ::unlink(g_record_path.c_str());
  if (!handler_registered) ::on_exit(on_process_exit, nullptr);
  install_fault_record();
}

void write_exit_record(int code, const std::string& reader_argument) {
  if (g_record_path.empty()) {
    write_record_to(exit_record_path(::getpid()).string(), reader_argument, process_start_time(::getpid()).value_or(0),
                    code);
    return;
  }
  write_record_to(g_record_path, reader_argument, g_own_start_time, code);
}

std::optional<std::uint32_t> take_exit_record(pid_t pid, std::uint64_t start_time) {
  auto path = exit_record_path(pid);
  auto text = read_regular_file(path, 256);
  if (!text.ok()) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // "<start time> <code>\n"; the code is an exit code or the code of a fault.
  std::string_view line = trim_space(text.value());
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto recorded_start = parse_unsigned_decimal(line.substr(0, blank));
  auto code = parse_unsigned_decimal(trim_space(line.substr(blank + 1)));
  if (!recorded_start || !code || *code > 0xFFFFFFFFu || *recorded_start != start_time) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

}  // namespace plat
