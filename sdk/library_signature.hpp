// Detached minisign signatures of the native library ("<file>.minisig" beside every copy). A copy
// is kept, restored or loaded only when its signature verifies against the build's signing key
// and its trusted comment names the library file.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace sdk {

// The key may be the base64 key line of a minisign .pub file or the base64 of the whole file.
plat::Status<> verify_minisign(std::string_view bytes, std::string_view signature_text, std::string_view public_key,
                               std::string_view file_name);

}  // namespace sdk
