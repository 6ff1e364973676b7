/*
 * Plays both the first and the second instance of an application within one process.
 * claim_instance decides the role for a directory and an id, a primary starts its server with a
 * callback, and forward_to_primary hands it a command line and a working directory. Inbox collects
 * what the callback receives, so a test can wait for a delivery. The message format is also
 * checked directly, without a socket.
 */
#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/process.hpp"

namespace {

// The tests declare this before the claim, so the claim is destroyed first and the directory is
// removed last.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kv-si-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Asks for the error text only when the status is a failure; success gives an empty string.
std::string why(const plat::Status<>& status) { return status.ok() ? std::string() : status.error(); }

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<plat::InstanceMessage> got;
  // Stores the message under the same mutex that the waiting test holds while it checks the list,
  // so neither sees a half-changed vector.
  void push(plat::InstanceMessage msg) {
    std::lock_guard l(m);
    got.push_back(std::move(msg));
    cv.notify_all();
  }
};

TEST(SingleInstance, SecondInstanceForwardsArgsAndCwd) {
  TempDir dir;
  auto first = plat::claim_instance(dir.path, "org.example.app-sim");
  ASSERT_EQ(first.role, plat::InstanceClaim::Role::Primary) << first.error;
  Inbox inbox;
  auto started = first.server->start([&](plat::InstanceMessage m) { inbox.push(std::move(m)); });
  ASSERT_TRUE(started) << why(started);

  auto second = plat::claim_instance(dir.path, "org.example.app-sim");
  // Both claims come from the same process and the second still loses. POSIX fcntl record locks
  // would not do for this, as they never conflict within one process.
  EXPECT_EQ(second.role, plat::InstanceClaim::Role::Secondary);
  EXPECT_FALSE(second.server);

  plat::InstanceMessage msg{{"/usr/bin/kalvora", "--autostart", "ünï code"}, "/home/u"};
  auto sent = plat::forward_to_primary(dir.path, "org.example.app-sim", msg);
  ASSERT_TRUE(sent) << why(sent);
  // The acknowledgement comes before the callback, so wait for it.
  std::unique_lock l(inbox.m);
  ASSERT_TRUE(inbox.cv.wait_for(l, std::chrono::seconds(5), [&] { return !inbox.got.empty(); }));
  EXPECT_EQ(inbox.got[0].args, msg.args);
  EXPECT_EQ(inbox.got[0].cwd, "/home/u");
}

TEST(SingleInstance, LockIsFreedWhenTheHolderGoes) {
  TempDir dir;
  {
    // The inner scope ends the claim; nothing else releases the lock before the second claim.
    auto first = plat::claim_instance(dir.path, "x-sim");
    ASSERT_EQ(first.role, plat::InstanceClaim::Role::Primary);
  }
  auto again = plat::claim_instance(dir.path, "x-sim");
  EXPECT_EQ(again.role, plat::InstanceClaim::Role::Primary);
}

TEST(SingleInstance, ForwardFailsWithoutAPrimary) {
  // No one has claimed this directory, so there is no server to reach and the forward has to
  // report that.
  TempDir dir;
  auto sent = plat::forward_to_primary(dir.path, "none-sim", {{"a"}, "/"}, 100);
  EXPECT_FALSE(sent);
  EXPECT_NE(why(sent).find("cannot reach"), std::string::npos);
}

TEST(SingleInstance, GarbageOnTheSocketIsDropped) {
  TempDir dir;
  auto first = plat::claim_instance(dir.path, "g-sim");
  ASSERT_EQ(first.role, plat::InstanceClaim::Role::Primary);
  Inbox inbox;
  ASSERT_TRUE(first.server->start([&](plat::InstanceMessage m) { inbox.push(std::move(m)); }));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Repeats the server's naming scheme, the id plus ".sock" inside the directory; the two must
  // change together.
  std::string path = dir.path + "/g-sim.sock";
  // The extra byte copies the terminating NUL of the path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The explicit length 4 is needed because the literal begins with a NUL byte and would otherwise
  // give an empty string. The header announces 5 bytes and "[1,2]" is 5 bytes long, so the frame
  // is complete and only its content, an array instead of an object, is wrong.
  std::string junk = std::string("\x00\x00\x00\x05", 4) + "[1,2]";
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed without an acknowledgement
  ::close(fd);

  // The server still serves a proper message afterwards, and that is the only one delivered.
  auto sent = plat::forward_to_primary(dir.path, "g-sim", {{"ok"}, "/"});
  ASSERT_TRUE(sent) << why(sent);
  std::unique_lock l(inbox.m);
  ASSERT_TRUE(inbox.cv.wait_for(l, std::chrono::seconds(5), [&] { return !inbox.got.empty(); }));
  // The junk was sent first, so it would appear here as a second entry had it been delivered.
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"ok"});
}

TEST(SingleInstance, MessageCodec) {
  plat::InstanceMessage m;
  // Three ways to be invalid: broken JSON, an argument that is not a string, and a missing cwd.
  EXPECT_FALSE(plat::decode_instance_message("{", &m));
  EXPECT_FALSE(plat::decode_instance_message(R"({"args":[1],"cwd":"/"})", &m));
  EXPECT_FALSE(plat::decode_instance_message(R"({"args":["a"]})", &m));
  auto framed = plat::encode_instance_message({{"a", "b"}, "/c"});
  ASSERT_GT(framed.size(), 4u);
  // The length is a four-byte number with the highest byte first. This payload is shorter than 256
  // bytes, so the last byte holds the whole value; the cast to unsigned char keeps 128 and above
  // from turning negative.
  EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(framed[3])), framed.size() - 4);
  // The decoder takes the bare payload, so the four length bytes are cut off first.
  ASSERT_TRUE(plat::decode_instance_message(framed.substr(4), &m));
  EXPECT_EQ(m.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.cwd, "/c");
}

TEST(SingleInstance, OwnCommandLineStartsWithTheProgram) {
  auto args = plat::own_command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("test_framework"), std::string::npos);
}

}  // namespace
