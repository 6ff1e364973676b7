/*
 * Encodes bytes as padded base64 text through libsodium.
 */
#include "platform/base64.hpp"

#include <sodium.h>

namespace plat {

std::string base64_encode(std::string_view bytes) {
  // The length counts a terminating NUL: 3 bytes need 5 characters, 4 after the pop.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace plat
