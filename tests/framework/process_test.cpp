/*
 * Drives the plat process functions with real programs such as sh, sleep and printf. The tests
 * spawn a child, then wait for it, signal it or look it up by its parent or its executable, and
 * check what the platform layer reports. Sleepers run for 30 seconds, far longer than the checks
 * need, so a test has to kill them and then collect them with wait_process. Files in a temporary
 * directory carry results from the children back to the test.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// mkdtemp overwrites the X characters in place, so the template must be a writable array. The
// returned pointer refers to that array and is copied into the string before the array goes away.
std::string temp_dir() {
  char tmpl[] = "/tmp/kv-proc-XXXXXX";
  return ::mkdtemp(tmpl);
}

// A file that cannot be opened reads as an empty string, which lets callers poll for a file that a
// child has yet to write.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Process, ExitCodesAndSignals) {
  auto ok = plat::spawn_process({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(ok.ok()) << ok.error;
  auto st = plat::wait_process(ok.pid, 5000);
  EXPECT_EQ(st.kind, plat::ExitStatus::Kind::Exited);
  EXPECT_EQ(st.code, 7);
  EXPECT_FALSE(st.success());

  auto sleeper = plat::spawn_process({"/bin/sleep", "30"});
  ASSERT_TRUE(sleeper.ok());
  // A timed-out wait must leave the child running and still waitable: the kill and the second wait
  // below depend on it.
  EXPECT_EQ(plat::wait_process(sleeper.pid, 20).kind, plat::ExitStatus::Kind::TimedOut);
  EXPECT_TRUE(plat::kill_process(sleeper.pid, SIGTERM));
  auto killed = plat::wait_process(sleeper.pid, 5000);
  EXPECT_EQ(killed.kind, plat::ExitStatus::Kind::Signaled);
  EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(Process, ArgumentsReachTheChildUnparsed) {
  auto dir = temp_dir();
  auto out = dir + "/out";
  // A shell would expand these; an argv array must hand them over as they are.
  plat::SpawnOptions in_dir;
  in_dir.cwd = dir;
  auto p = plat::spawn_process({"/usr/bin/printf", "%s|%s|", "$(touch " + dir + "/pwned)", "a b;c"}, in_dir);
  ASSERT_TRUE(p.ok());
  plat::wait_process(p.pid, 5000);
  // The file would exist only if a shell had carried out the $(touch ...) substitution.
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));

  plat::SpawnOptions with_env = in_dir;
  with_env.env = {{"KV_X", "1 2"}};
  with_env.unset_env = {"HOME"};
  // Here a shell is wanted, to print what the child sees. The relative name "out" lands in the
  // directory set by cwd, so reading it back checks cwd as well. ${HOME-unset} gives "unset" only
  // if HOME is missing, not if it is merely empty.
  auto q = plat::spawn_process({"/bin/sh", "-c", "printf '%s|' \"$PWD\" \"$KV_X\" \"${HOME-unset}\" > out"}, with_env);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(plat::wait_process(q.pid, 5000).success());
  EXPECT_EQ(slurp(out), dir + "|1 2|unset|");
  std::filesystem::remove_all(dir);
}

// A bare name, an empty argument list and a missing program all have to fail in spawn_process
// itself, not later as an exit code of the child.
TEST(Process, RefusesBareNamesUnlessAskedToSearch) {
  EXPECT_FALSE(plat::spawn_process({"true"}).ok());
  EXPECT_FALSE(plat::spawn_process({}).ok());
  EXPECT_FALSE(plat::spawn_process({"/nonexistent/program"}).ok());
  plat::SpawnOptions search;
  search.search_path = true;
  auto p = plat::spawn_process({"true"}, search);
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_TRUE(plat::wait_process(p.pid, 5000).success());
}

TEST(Process, ChildGetsNoInheritedDescriptors) {
  // Opened without O_CLOEXEC on purpose: a lock fd leaking into a relaunched copy must not happen.
  int fd = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which a child normally has anyway, so a lower number
  // would prove nothing.
  ASSERT_GE(fd, 3);
  // test -e exits with 0 if the descriptor is open in the child and with 1 if it is not, hence the
  // expected code 1.
  auto p = plat::spawn_process({"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(fd)});
  ASSERT_TRUE(p.ok());
  auto st = plat::wait_process(p.pid, 5000);
  ::close(fd);
  EXPECT_EQ(st.code, 1);
}

TEST(Process, WaitForPidExitIgnoresErrors) {
  // Pid 0 and a pid without a process both count as already gone, so a caller does not wait for
  // them.
  EXPECT_TRUE(plat::wait_for_pid_exit(0, 10));
  EXPECT_TRUE(plat::wait_for_pid_exit(0x3ffffff0, 10));  // no such process
  auto p = plat::spawn_process({"/bin/sleep", "30"});
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(plat::wait_for_pid_exit(p.pid, 20));
  plat::kill_process(p.pid);
  // This comes before wait_process collects the child, so noticing the exit must not depend on
  // that later call.
  EXPECT_TRUE(plat::wait_for_pid_exit(p.pid, 5000));
  plat::wait_process(p.pid, 5000);
}

TEST(Process, CurrentExecutableIsAbsolute) {
  auto exe = plat::current_executable();
  EXPECT_TRUE(exe.starts_with("/"));
  // The name of the test binary is part of this check; renaming the target breaks it.
  EXPECT_NE(exe.find("test_framework"), std::string::npos);
}

}  // namespace

namespace {

// The tree below a process reaches its grandchildren and nothing beside it.
TEST(Process, DescendantsReachGrandchildren) {
  std::string dir = temp_dir();
  // The script receives this path as $1, because the "sh" argument before it fills $0.
  std::string pids = dir + "/pids";
  // sh starts a subshell that starts a sleeper; both report their ids.
  auto root = plat::spawn_process(
      {"/bin/sh", "-c", "(sleep 30 & echo $! > \"$1.grandchild\"; wait) & echo $! > \"$1\"; wait", "sh", pids});
  ASSERT_TRUE(root.ok()) << root.error;
  auto bystander = plat::spawn_process({"/bin/sleep", "30"});
  ASSERT_TRUE(bystander.ok());
  // The ids are written at some point after the spawn, so poll for both files, at most 500 times
  // 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && (slurp(pids).empty() || slurp(pids + ".grandchild").empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // atoi stops at the newline that echo adds and gives 0 for an empty file, so a poll that ran out
  // ends at the assertions below.
  const pid_t child = std::atoi(slurp(pids).c_str());
  const pid_t grandchild = std::atoi(slurp(pids + ".grandchild").c_str());
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);

  auto tree = plat::descendant_processes(root.pid);
  EXPECT_NE(std::find(tree.begin(), tree.end(), child), tree.end());
  EXPECT_NE(std::find(tree.begin(), tree.end(), grandchild), tree.end());
  // The root is not part of its own tree, which is why it needs a kill of its own below.
  EXPECT_EQ(std::find(tree.begin(), tree.end(), root.pid), tree.end());
  EXPECT_EQ(std::find(tree.begin(), tree.end(), bystander.pid), tree.end());

  // The list was taken while the root was alive. Once a parent dies its children get a new parent
  // and can no longer be found from the root's pid.
  for (pid_t pid : tree) plat::kill_process(pid, SIGKILL);
  plat::kill_process(root.pid, SIGKILL);
  plat::kill_process(bystander.pid, SIGKILL);
  plat::wait_process(root.pid, 5000);
  plat::wait_process(bystander.pid, 5000);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(Process, RunningAnExecutableIsFoundByItsPath) {
  // Resolves symbolic links, such as a /bin that points to /usr/bin, so that the spawn and the
  // lookup use the same final path.
  const std::string exe = std::filesystem::canonical("/bin/sleep").string();
  auto sleeper = plat::spawn_process({exe, "30"});
  ASSERT_TRUE(sleeper.ok()) << sleeper.error;
  auto found = plat::processes_running(exe);
  EXPECT_NE(std::find(found.begin(), found.end(), sleeper.pid), found.end());
  // This process is never among them, even for its own executable.
  auto self = plat::processes_running(plat::current_executable());
  EXPECT_EQ(std::find(self.begin(), self.end(), ::getpid()), self.end());
  EXPECT_TRUE(plat::processes_running("/no/such/program").empty());
  plat::kill_process(sleeper.pid, SIGKILL);
  plat::wait_process(sleeper.pid, 5000);
}

}  // namespace
