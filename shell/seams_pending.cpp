// Temporary bodies for the shell's entry points whose own files have not landed yet.
// Each owner deletes its function from here when its real one lands.
#include "shell/commands.hpp"

namespace tolvik {

void handle_shell_command(fw::AppHandle&, const fw::Invoke& call, fw::Responder reply) {
  reply.reject("command " + call.command + " not found");
}

}  // namespace tolvik
