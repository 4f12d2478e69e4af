#pragma once
// Whole-file reads and crash-safe whole-file replacement.
#include <optional>
#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

// An operating-system failure on a file: the errno and the path it concerns.
struct FileError {
  int error_number = 0;
  std::string filename;
  // The host's str() of the matching OSError: "[Errno 2] No such file or
  // directory: 'path'".
  QORVEX_NATIVE_API std::string text() const;
};

// Reads the whole file into `out`.
QORVEX_NATIVE_API std::optional<FileError> read_whole_file(const std::string& path, std::string& out);

// Replaces the content of `path` with `bytes` so that a reader sees either the
// old file whole or the new one whole: the bytes go to a fresh temporary file
// in the same directory (created with mode 0666 less the umask, as open()
// would), are flushed to disk, and the temporary file is renamed over `path`;
// the directory entry is then synced. On failure the temporary file is removed
// and `path` is untouched.
QORVEX_NATIVE_API std::optional<FileError> replace_file_atomically(const std::string& path,
                                                                  std::string_view bytes);

}  // namespace qorvex::native
