// The decision half of the page bridge: parses one message from a page, refuses what is
// malformed or not permitted, and routes the rest. No GTK here; the web view only delivers the
// message text and sends the answer back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_allow_list.hpp"
#include "framework/app_handle.hpp"
#include "framework/builder.hpp"
#include "framework/invoke.hpp"
#include "platform/result.hpp"

namespace fw {

// Scheme and origin of the app's own assets.
inline constexpr std::string_view kAssetScheme = "kalvora";
inline constexpr std::string_view kAssetOrigin = config::kLocalOrigin;

// What the native side knows of the sender; never taken from the page alone.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string origin;  // scheme://host[:port] of the document the view last committed
};

// "scheme://host[:port]" of a URI; empty when it has none (about:blank, data:).
std::string origin_of(std::string_view uri);

// Whether a frame inside a page of page_origin may load frame_uri. Frames of the app's own pages
// stay on the asset origin (about:blank and srcdoc frames share their parent's), so no other
// origin ever runs inside a page that the permission check treats as local.
bool subframe_load_allowed(std::string_view page_origin, std::string_view frame_uri);

// Event names pages may subscribe to: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// Subscriptions of the pages, per web view. A reload forgets the view's subscriptions.
class EventRegistry {
 public:
  std::uint64_t listen(const std::string& webview, const std::string& event);
  bool unlisten(const std::string& webview, std::uint64_t id);
  void forget(const std::string& webview);
  // The web views with at least one listener for the event.
  std::vector<std::string> targets(const std::string& event) const;

 private:
  struct Entry {
    std::string webview, event;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// Allowed, or refused with the text the page receives.
using AclCheck = std::function<plat::Status<>(const config::CheckInput&)>;

class Dispatcher {
 public:
  Dispatcher(AclCheck check, EventRegistry& events) : check_(std::move(check)), events_(events) {}

  void set_app_handler(CommandHandler handler) { app_handler_ = std::move(handler); }
  void add_plugin(const std::string& name, CommandHandler handler) { plugins_[name] = std::move(handler); }

  // message: the JSON text {"cmd": "<name>", "args": {...}, "origin": "<frame origin>"} posted
  // by the bridge. The reply is answered exactly once, here or later by the handler.
  // A frame origin that differs from the caller's page origin makes the call non-local.
  void dispatch(AppHandle& app, std::string_view message, const Caller& caller, Responder reply) const;

 private:
  AclCheck check_;
  EventRegistry& events_;
  CommandHandler app_handler_;
  std::map<std::string, CommandHandler> plugins_;
};

}  // namespace fw
