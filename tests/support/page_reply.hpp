// Reads a command's answer as the page does: the Responder hands out the reply envelope text,
// and the test sees its parts, ok and the value or the error text.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "framework/invoke.hpp"

namespace kvtest {

// A Responder whose answer reaches on_answer as (ok, value) read back from the envelope; an
// envelope that is no JSON object reaches it as (false, the raw text).
inline fw::Responder page_reply(std::function<void(bool ok, const fw::Json& value_or_error)> on_answer) {
  return fw::Responder([on_answer = std::move(on_answer)](std::string envelope) {
    fw::Json read = fw::Json::parse(envelope, nullptr, /*allow_exceptions=*/false);
    if (!read.is_object() || !read.contains("ok") || !read["ok"].is_boolean()) {
      on_answer(false, fw::Json(envelope));
      return;
    }
    const bool ok = read["ok"].get<bool>();
    on_answer(ok, read.value(ok ? "value" : "error", fw::Json()));
  });
}

}  // namespace kvtest
