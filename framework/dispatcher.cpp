/*
 * Turns one JSON message from a page into a command call and its reply. A message passes the size
 * and depth limits and the parser, then goes to the app's handler, the built-in event plugin or a
 * registered plugin; a refusal on the way rejects the reply and ends the call. Plugin commands
 * need the permission check to agree, while the app's own commands need a local caller instead.
 * Subscriptions live in EventRegistry, whose methods take its mutex before touching the shared
 * map.
 */
#include "framework/dispatcher.hpp"

#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "platform/strict_json.hpp"

namespace fw {

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto authority_start = scheme_end + 3;
  auto authority_end = uri.find_first_of("/?#", authority_start);
  auto authority =
      uri.substr(authority_start,
                 authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
  // Credentials never belong to an origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return {};
  std::string out;
  for (char c : uri.substr(0, scheme_end)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out += "://";
  for (char c : authority) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool subframe_load_allowed(std::string_view page_origin, std::string_view frame_uri) {
  if (page_origin != kAssetOrigin) return true;  // a foreign page gets no plugin command anyway
  if (frame_uri == "about:blank" || frame_uri == "about:srcdoc") return true;
  // A URI without an origin, such as a data: one, gives an empty string here and is therefore
  // refused.
  return origin_of(frame_uri) == kAssetOrigin;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast is needed because isalnum has undefined behaviour for negative values, which a
    // plain char can hold for non-ASCII bytes.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::uint64_t EventRegistry::listen(const std::string& webview, const std::string& event) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not reused after unlisten or forget, so a stale id cannot hit a
  // newer subscription.
  auto id = next_id_++;
  entries_.emplace(id, Entry{webview, event});
  return id;
}

bool EventRegistry::unlisten(const std::string& webview, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A page may only drop its own subscriptions.
  if (it == entries_.end() || it->second.webview != webview) return false;
  entries_.erase(it);
  return true;
}

void EventRegistry::forget(const std::string& webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.webview == webview; });
}

std::vector<std::string> EventRegistry::targets(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.event != event) continue;
    // A view is listed once however many listeners it has, because the bridge script passes one
    // event to all matching handlers in the page; a second entry would run them twice.
    if (std::find(out.begin(), out.end(), entry.webview) == out.end()) out.push_back(entry.webview);
  }
  return out;
}

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// command is the bare name used for routing, while call.command still holds the full one for the
// error texts.
void handle_event_plugin(EventRegistry& events, const Invoke& call, const std::string& command, Responder& reply) {
  if (command == "listen") {
    auto it = call.args.find("event");
    if (it == call.args.end() || !it->is_string() || !is_valid_event_name(it->get_ref<const std::string&>())) {
      reply.reject(fmt::format("invalid args for command {}: `event` must be an event name", call.command));
      return;
    }
    reply.resolve(events.listen(call.webview_label, it->get<std::string>()));
    return;
  }
  if (command == "unlisten") {
    auto it = call.args.find("id");
    // Negative and fractional numbers such as -1 or 1.5 are refused here, so the read as a 64-bit
    // unsigned value below cannot wrap.
    if (it == call.args.end() || !it->is_number_unsigned()) {
      reply.reject(fmt::format("invalid args for command {}: `id` must be a listener id", call.command));
      return;
    }
    // The result is ignored on purpose of the reply: an unknown id, or one of another view,
    // changes nothing and still resolves with null.
    events.unlisten(call.webview_label, it->get<std::uint64_t>());
    reply.resolve(nullptr);
    return;
  }
  reply.reject(fmt::format("command {} not found", call.command));
}

// A page message is refused before it is parsed when it is larger or deeper than any call of
// the app's: the parser's tree, its copies and the reply writer would otherwise recurse through
// whatever a page built.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
constexpr int kMaxMessageDepth = 64;

// The handler receives its own copy of the Responder and may answer later; the one held here
// remains for the reject below.
void run_handler(const CommandHandler& handler, AppHandle& app, const Invoke& call, Responder& reply) {
  try {
    handler(app, call, reply);
  } catch (const std::exception& e) {
    // Exceptions never cross into the web view's callback; the page learns the call failed.
    reply.reject(fmt::format("command {} failed: {}", call.command, e.what()));
  }
}

}  // namespace

void Dispatcher::dispatch(AppHandle& app, std::string_view message, const Caller& caller, Responder reply) const {
  // The length is checked first because it also bounds the work of the depth scan that follows.
  if (message.size() > kMaxMessageBytes) {
    reply.reject(fmt::format("invalid IPC message: larger than {} bytes", kMaxMessageBytes));
    return;
  }
  if (plat::nests_deeper_than(message, kMaxMessageDepth)) {
    reply.reject(fmt::format("invalid IPC message: nested deeper than {} levels", kMaxMessageDepth));
    return;
  }
  Json parsed = Json::parse(message.begin(), message.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    reply.reject("invalid IPC message: not a JSON object");
    return;
  }
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    reply.reject("invalid IPC message: missing command name");
    return;
  }
  Invoke call;
  call.command = cmd->get<std::string>();
  call.window_label = caller.window_label;
  call.webview_label = caller.webview_label;
  call.origin = caller.origin;

  // Missing args become an empty object, so handlers can look up keys without testing for null; an
  // explicit null or array is refused.
  auto args = parsed.find("args");
  if (args == parsed.end()) {
    call.args = Json::object();
  } else if (!args->is_object()) {
    reply.reject(fmt::format("invalid args for command {}: expected a JSON object", call.command));
    return;
  } else {
    call.args = std::move(*args);
  }

  // The frame reports its own origin; a frame that is not the page's own origin is not local.
  bool local = config::is_local_origin(caller.origin);
  // The frame's claim can only take local status away, never grant it. A message without an origin
  // keeps the verdict on the caller's origin.
  if (auto frame = parsed.find("origin"); frame != parsed.end()) {
    if (!frame->is_string() || frame->get_ref<const std::string&>() != caller.origin) local = false;
  }

  if (!call.command.starts_with(kPluginPrefix)) {
    // The app's own commands carry no permission entry: they go straight to its handler, but
    // only from the app's own pages.
    if (!local) {
      reply.reject(fmt::format("Command {} not allowed by ACL", call.command));
      return;
    }
    if (!app_handler_) {
      reply.reject(fmt::format("command {} not found", call.command));
      return;
    }
    run_handler(app_handler_, app, call, reply);
    return;
  }

  config::CheckInput input{call.command, caller.window_label, caller.webview_label, local};
  // Without a check function every plugin command is refused.
  auto checked = check_ ? check_(input) : plat::fail(fmt::format("Command {} not allowed by ACL", call.command));
  if (!checked) {
    reply.reject(checked.error());
    return;
  }

  // "plugin:event|listen" leaves "event|listen", which splits into "event" and "listen". Only the
  // first bar splits; later ones stay in the command.
  auto rest = std::string_view(call.command).substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    reply.reject(fmt::format("command {} not found", call.command));
    return;
  }
  // Both parts are copied because rest is a view into call.command, which is overwritten before
  // the handler runs.
  std::string plugin(rest.substr(0, bar));
  std::string command(rest.substr(bar + 1));

  // Handled before the plugin map is searched, so a plugin registered as "event" is never reached.
  if (plugin == "event") {
    handle_event_plugin(events_, call, command, reply);
    return;
  }
  auto handler = plugins_.find(plugin);
  if (handler == plugins_.end() || !handler->second) {
    reply.reject(fmt::format("command {} not found", call.command));
    return;
  }
  // Shortened only now, since the permission check and the refusals above use the full name.
  call.command = std::move(command);
  run_handler(handler->second, app, call, reply);
}

}  // namespace fw
