// A JSON reader that refuses what nlohmann's DOM parser lets through quietly: a key given twice
// in one object (the DOM parser keeps the last one) and text after the value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace plat {

// Deeper documents are refused (the outermost array or object is depth 1): the writer and the
// destructor recurse, and none of our files nests more than a few levels.
inline constexpr int kMaxJsonDepth = 256;

// Whether the JSON text opens more than max_depth arrays or objects inside one another. A linear
// scan without recursion, for text from outside before it reaches a parser, a copy or a writer
// (all of which recurse).
bool nests_deeper_than(std::string_view text, int max_depth);

// Parses exactly one JSON value in one pass, white space allowed around it; documents nested more
// than kMaxJsonDepth levels are refused. Fails with a one-line description (the parser's own
// text, or "duplicate key \"k\""). A byte-order mark is not skipped here; callers strip it first.
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace plat
