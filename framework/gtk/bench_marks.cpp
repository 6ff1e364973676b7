/*
 * Appends each start-up mark to the file at most once per process, with one atomic flag per mark
 * so that racing threads cannot write it twice.
 */
#include "framework/gtk/bench_marks.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/regular_file.hpp"

namespace fw::gtk {
namespace {

void append_mark(const char* mark) {
  // Read on the first mark that gets here and then kept, so later changes to the environment have
  // no effect.
  static const char* path = std::getenv("TOLVIK_BENCH_MARKS");
  if (!path || !*path) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto opened = plat::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  // A failed open drops the mark for good, since its flag is already cleared.
  if (!opened.ok()) return;
  std::string line = std::string(mark) + " " + std::to_string(ms) + "\n";
  (void)plat::write_fully(opened.value().get(), line.data(), line.size());
}

std::atomic<bool> g_first_call{true};
std::atomic<bool> g_first_reply{true};
std::atomic<bool> g_first_shown{true};

}  // namespace

void bench_mark_once(BenchMark mark) {
  switch (mark) {
    case BenchMark::FirstCall:
      if (g_first_call.exchange(false)) append_mark("first-call");
      return;
    case BenchMark::FirstReply:
      if (g_first_reply.exchange(false)) append_mark("first-reply");
      return;
    case BenchMark::WindowShown:
      if (g_first_shown.exchange(false)) append_mark("window-shown");
      return;
  }
}

}  // namespace fw::gtk
