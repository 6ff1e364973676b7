// Temporary bodies for the shell's entry points whose own files have not landed yet.
// Each owner deletes its function from here when its real one lands.
#include "shell/commands.hpp"
#include "shell/second_instance.hpp"

namespace tolvik {

void handle_shell_command(fw::AppHandle&, const fw::Invoke& call, fw::Responder reply) {
  reply.reject("command " + call.command + " not found");
}

void on_second_instance(fw::AppHandle&, const std::vector<std::string>&, const std::string&) {}

}  // namespace tolvik
