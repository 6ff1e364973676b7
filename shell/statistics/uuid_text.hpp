// Identifiers of usage statistics: random version-4 UUIDs and the text forms accepted on read.
#pragma once

#include <string>
#include <string_view>

namespace tolvik::statistics {

// A new random UUID, lower-case hyphenated (36 characters).
std::string new_uuid_v4();
// 32 hexadecimal digits, the hyphenated 36-character form, that form in braces, or it behind
// "urn:uuid:" (either case of the prefix and the digits).
bool is_uuid_text(std::string_view text);

}  // namespace tolvik::statistics
