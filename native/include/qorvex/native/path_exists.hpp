#pragma once
// Path.exists() of the host, without Python: a file, folder or other entry
// is there when stat() (following links) succeeds. The errors that mean
// "not there" (ENOENT, ENOTDIR, EBADF, ELOOP) answer false, as the host's
// pathlib ignores them; any other failure (EACCES on a folder on the way, ...)
// is returned, as the host raises it.
#include <cstddef>
#include <optional>
#include <string>

#include "qorvex/native/export.hpp"
#include "qorvex/native/files.hpp"

namespace qorvex::native {

// `size`, when given, receives the size in bytes of what is there (0 when
// nothing is), for a caller that reads it next.
QORVEX_NATIVE_API std::optional<FileError> path_exists(const std::string& path, bool& exists,
                                                      std::size_t* size = nullptr);

}  // namespace qorvex::native
