#include "framework/bridge_script.hpp"

#include <fmt/format.h>

namespace fw {

// Handlers are kept here, in the page; the native side only knows which views listen to which
// event, so an emit reaches just those views. The transport is captured before any page script
// runs, so a page cannot swap it.
const char* bridge_script() {
  return R"JS((function () {
  "use strict";
  if (window.__KV__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kv;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, origin: location.origin });
    } catch (e) {
      return Promise.reject("invalid args for command " + cmd + ": " + (e && e.message));
    }
    return post(message).then(function (reply) {
      var envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, function (e) {
      throw String(e && e.message !== undefined ? e.message : e);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen: handler must be a function");
    return invoke("plugin:event|listen", { event: event }).then(function (id) {
      listeners.set(id, { event: String(event), handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke("plugin:event|unlisten", { event: String(event), id: id });
      };
    });
  }

  function emit(event, payload) {
    listeners.forEach(function (entry) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, "__KV__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
}

std::string event_script(const std::string& event, const Json& payload) {
  return fmt::format("window.__KV__ && window.__KV__.__emit({}, {});", page_json_text(Json(event)),
                     page_json_text(payload));
}

}  // namespace fw
