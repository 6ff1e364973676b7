/*
 * Checks calls before they reach the back end: a badly named event is dropped silently, while a
 * refused link gives the caller an error.
 */
#include "framework/app_handle.hpp"

#include "framework/dispatcher.hpp"
#include "framework/link.hpp"

namespace fw {

void AppHandle::emit(const std::string& event, const Json& payload) {
  if (!is_valid_event_name(event)) return;
  emit_impl(event, payload);
}

void AppHandle::exit(int code) {
  // The atomic exchange lets just one of several racing threads through, so exit_impl runs at most
  // once.
  if (exit_requested_.exchange(true)) return;
  exit_impl(code);
}

plat::Status<> AppHandle::open_url(const std::string& url) {
  if (!is_openable_link(url)) return plat::fail("only https links can be opened");
  return open_url_impl(url);
}

const config::AppContext& AppHandle::context() const {
  static const config::AppContext empty{};
  return empty;
}

}  // namespace fw
