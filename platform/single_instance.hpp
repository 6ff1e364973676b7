// One running copy per user: the first process holds a flock'ed lock file and listens on a Unix
// socket beside it; a later process hands its arguments and working folder over that socket.
// Only peers of our own uid are heard (SO_PEERCRED).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace plat {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The first instance's side: owns the lock and the socket until destroyed.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts the listening thread; on_message runs on that thread, once per accepted message.
  Status<> start(std::function<void(InstanceMessage)> on_message);
  void stop();

  struct Impl;
  explicit InstanceServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceClaim {
  enum class Role { Primary, Secondary, Failed };
  Role role = Role::Failed;
  std::unique_ptr<InstanceServer> server;  // set for Primary
  std::string error;                       // set for Failed
};

// dir/<name>.lock and dir/<name>.sock. Primary when the lock was free.
InstanceClaim claim_instance(const std::string& dir, const std::string& name);

// Sends the message to the primary and waits for its acknowledgement (retrying while the primary
// is still binding its socket, up to timeout_ms), or fails with the reason.
Status<> forward_to_primary(const std::string& dir, const std::string& name, const InstanceMessage& message,
                            int timeout_ms = 3000);

// The framing used on the socket (exposed for tests): 4-byte big-endian length, then JSON
// {"args":[...],"cwd":"..."}. decode fails on anything else.
std::string encode_instance_message(const InstanceMessage& message);
bool decode_instance_message(const std::string& json, InstanceMessage* out);

}  // namespace plat
