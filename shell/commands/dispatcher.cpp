/*
 * Routes the page's commands to the functions that carry them out. A call is first checked against
 * the list of known names, then run either at once or on a spawned task; in both cases the same
 * function decodes the arguments, calls the body and hands back one result, which is sent as a
 * resolve or a reject. Decoding collects the first error instead of stopping, so each branch with
 * arguments reads them all, checks once, and only then acts.
 */
#include "shell/commands/dispatcher.hpp"

#include <fmt/format.h>

#include "framework/runtime.hpp"
#include "shell/autostart.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/window/main_window.hpp"

namespace tolvik {
namespace {

// Arguments are read as a sorted map: `track` walks the keys of `props` in byte order.
using Json = nlohmann::json;

// Argument decoding: every check runs before any effect of the body.
class Args {
 public:
  // Keeps a reference to the arguments, so the JSON passed in must outlive this object; the
  // command name is copied.
  Args(const std::string& command, const Json& args) : command_(command), args_(args) {}
  const std::optional<std::string>& error() const { return error_; }

  std::string text(const char* key) {
    const Json* v = find(key);
    // On failure the accessors record an error and return a placeholder, here an empty text.
    // Callers must look at error() before they use any value.
    if (!v) return fail(key, "a text is required"), std::string();
    if (!v->is_string()) return fail(key, "expected a text"), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(const char* key) {
    const Json* v = find(key);
    // An explicit null means the same as a missing key; another type is still an error.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(key, "expected a text or null"), std::nullopt;
    return v->get<std::string>();
  }
  bool boolean(const char* key) {
    const Json* v = find(key);
    if (!v) return fail(key, "a boolean is required"), false;
    if (!v->is_boolean()) return fail(key, "expected a boolean"), false;
    return v->get<bool>();
  }
  // Requires the key but accepts any value under it, null included, unlike optional_any, which
  // turns null into no value.
  Json any(const char* key) {
    const Json* v = find(key);
    if (!v) return fail(key, "a value is required"), Json();
    return *v;
  }
  std::optional<Json> optional_any(const char* key) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }

 private:
  const Json* find(const char* key) {
    if (!args_.is_object()) {
      // Recorded here so that optional arguments report it too. A required accessor then calls
      // fail as well, but the first error stays.
      if (!error_) error_ = fmt::format("invalid args for command `{}`: the arguments must be a JSON object", command_);
      return nullptr;
    }
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  void fail(const char* key, const char* what) {
    // Only the first problem is kept: if both "key" and "value" are missing, the reply names
    // "key", which is read first.
    if (!error_) error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, what);
  }

  std::string command_;
  const Json& args_;
  std::optional<std::string> error_;
};

// The reply keeps the key order its builder gave it (ShellInfo's fixed order reaches the page).
void send(fw::Responder& reply, const CommandResult& result) {
  if (result.error) reply.reject(*result.error);
  else reply.resolve(result.value);
}

// Decodes, then runs the body; an argument error is the reply and nothing else happens.
CommandResult run(fw::AppHandle& app, const std::string& name, const Json& raw) {
  Args a(name, raw);
  // Each branch with arguments calls this after its last accessor and before its body; a later
  // accessor's error would go unnoticed.
  auto check = [&]() -> std::optional<CommandResult> {
    if (a.error()) return CommandResult::fail(*a.error());
    return std::nullopt;
  };
  if (name == "track") {
    auto event = a.text("event");
    auto props = a.optional_any("props");
    if (auto e = check()) return *e;
    return track_command(event, props);
  }
  if (name == "get_setting") {
    auto key = a.text("key");
    if (auto e = check()) return *e;
    return get_setting_command(app, key);
  }
  // Commands without arguments never look at raw, so they run whatever the page passed along.
  if (name == "web_analytics") return web_analytics_command(app);
  if (name == "info") return CommandResult::ok(build_shell_info(app));
  if (name == "accept_consent") {
    bool autostart = a.boolean("autostart");
    auto text = a.optional_text("consentText");
    auto locale = a.optional_text("locale");
    if (auto e = check()) return *e;
    return accept_consent(app, autostart, text, locale);
  }
  if (name == "revoke_consent") return revoke_consent(app);
  if (name == "decline") return decline_consent(app);
  if (name == "set_autostart") {
    bool enabled = a.boolean("enabled");
    if (auto e = check()) return *e;
    auto outcome = apply_autostart(app, enabled, "settings");
    if (!outcome.ok()) return CommandResult::fail(outcome.error);
    // Replies with the state the entry ended up in, which can be false although true was asked
    // for.
    return CommandResult::ok(outcome.on);
  }
  if (name == "set_setting") {
    auto key = a.text("key");
    auto value = a.any("value");
    if (auto e = check()) return *e;
    return set_setting_command(app, key, value);
  }
  if (name == "hide_window") {
    hide_to_tray(app);
    return CommandResult::ok();
  }
  if (name == "quit") return quit_command(app);
  if (name == "open_url") {
    auto url = a.text("url");
    if (auto e = check()) return *e;
    return open_url_command(app, url);
  }
  if (name == "ready") {
    show_if_pending(app);
    return CommandResult::ok();
  }
  if (name == "uninstall") return uninstall_command(app);
  if (name == "open_installed_apps") return open_installed_apps_command(app);
  if (name == "set_language") {
    auto lang = a.text("lang");
    if (auto e = check()) return *e;
    return set_language_command(app, lang);
  }
  // Reached only if a name is added to is_known without a branch here.
  return CommandResult::fail(fmt::format("command {} not found", name));
}

// Must list the same names as the branches in run: a command missing here is rejected before run
// sees it.
bool is_known(const std::string& name) {
  static const char* const kNames[] = {
      "info",        "accept_consent", "revoke_consent",      "decline", "set_autostart",
      "get_setting", "set_setting",    "hide_window",         "quit",    "open_url",
      "ready",       "uninstall",      "open_installed_apps", "track",   "web_analytics",
      "set_language"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

void handle_shell_command(fw::AppHandle& app, const fw::Invoke& call, fw::Responder reply) {
  const std::string& name = call.command;
  if (!is_known(name)) {
    reply.reject(fmt::format("command plugin:tolvik|{} not found", name));
    return;
  }
  // These three are answered on the calling thread, before this function returns. Their bodies
  // should therefore stay short.
  if (name == "track" || name == "get_setting" || name == "web_analytics") {
    send(reply, run(app, name, call.args));
    return;
  }
  fw::AppHandle* a = &app;
  // The task may run after this call has returned, so the name, arguments and reply are copied
  // into it; app is held by pointer and must outlive the task. The lambda is mutable because send
  // takes the reply by non-const reference.
  fw::spawn_task([a, name, args = call.args, reply]() mutable { send(reply, run(*a, name, args)); });
}

}  // namespace tolvik
