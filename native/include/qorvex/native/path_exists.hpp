#pragma once
// Path.exists() of the host, without Python: a file, folder or other entry
// is there when stat() (following links) succeeds. The errors that mean
// "not there" (ENOENT, ENOTDIR, EBADF, ELOOP) answer false, as the host's
// pathlib ignores them; any other failure (EACCES on a folder on the way, ...)
// is returned, as the host raises it.
#include <optional>
#include <string>

#include "qorvex/native/export.hpp"
#include "qorvex/native/files.hpp"

namespace qorvex::native {

QORVEX_NATIVE_API std::optional<FileError> path_exists(const std::string& path, bool& exists);

}  // namespace qorvex::native
