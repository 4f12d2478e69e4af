/*
 * Holds the version text that the _native module publishes as __version__.
 */
#include "qorvex/native/version.hpp"

namespace qorvex::native {

const char* version() { return "0.1.0"; }

}  // namespace qorvex::native
