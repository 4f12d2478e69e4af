#pragma once
#include "qorvex/native/export.hpp"

namespace qorvex::native {

// Version text of the native foundation; modules check it to be sure they
// were built against the library that is loaded.
QORVEX_NATIVE_API const char* version();

}  // namespace qorvex::native
