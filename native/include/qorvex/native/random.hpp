#pragma once
// Randomness from the operating system (getrandom), as the host's os.urandom
// and uuid.uuid4 draw it.
#include <cstddef>
#include <string>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

// Fills `n` bytes from the kernel's random source; retries on EINTR and
// throws std::system_error when the source fails.
QORVEX_NATIVE_API void random_bytes(void* out, std::size_t n);

// A fresh random UUID version 4 in its canonical text form: 36 characters,
// lower-case hex in groups of 8-4-4-4-12 joined by '-'.
QORVEX_NATIVE_API std::string uuid4_text();

}  // namespace qorvex::native
