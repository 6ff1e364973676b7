// Minisign signatures (Ed25519, libsodium): the public-key file and the signature file as the
// minisign tool writes them, each handed over as the standard base64 of the whole file.
// Accepts both the prehashed ("ED", BLAKE2b-512 of the file) and the legacy ("Ed") form.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/update/update_error.hpp"

namespace fw::update {

using MinisignKeyId = std::array<unsigned char, 8>;

// The key id of a base64-encoded public-key or signature file: bytes 2..9 of its second line's
// decoded bytes. None when any step fails or the line has fewer than 10 bytes.
std::optional<MinisignKeyId> minisign_key_id(std::string_view base64_file);

// Checks bytes against the signature with the key, in this order: both files' form, the
// signature's key id against the key's, the signature, then the global signature over the
// trusted comment. Gives the trusted comment (without its "trusted comment: " prefix).
std::variant<std::string, UpdateError> verify_minisign(std::string_view pubkey_base64,
                                                       std::string_view signature_base64, std::string_view bytes);

// Our rule for signatures that name their version: the trusted comment carries tab-separated
// "key:value" fields, one of them "version:<version>". Another version is always refused; no
// version field is refused when required.
std::optional<UpdateError> check_signed_version(std::string_view trusted_comment, std::string_view version,
                                                bool required);

}  // namespace fw::update
