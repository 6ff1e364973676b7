// Random bytes from the kernel (getrandom), for identifiers that must not repeat.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Fills the buffer; waits for the kernel's pool at early boot, never fails afterwards (a failing
// call panics: a predictable identifier is worse than none).
void random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace plat
