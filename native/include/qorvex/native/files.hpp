#pragma once
// Whole-file reads, crash-safe whole-file replacement, whole-record appends.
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
// and `path` is untouched. The temporary file is named ".<name>.<12 hex>.tmp"
// and held locked (flock) by its writer; after a successful replacement, such
// files of the same name that no writer holds any more (left by a writer that
// was killed) are removed.
QORVEX_NATIVE_API std::optional<FileError> replace_file_atomically(const std::string& path,
                                                                  std::string_view bytes);

// Path.mkdir(parents=True, exist_ok=True): makes the folder and any missing
// parents (mode 0777 less the umask); an existing folder is no error, an
// existing entry of another kind is (EEXIST, naming it).
QORVEX_NATIVE_API std::optional<FileError> make_directories(const std::string& path);

// Appends `bytes` to `path` (created with mode 0666 less the umask when
// missing) with one write on a descriptor opened for appending, so a record
// lands whole at the end even when other writers append to the same file.
// All or nothing: when only a part goes out (a full disk, a file size limit),
// the file is cut back to its length before the append and the write's error
// is returned (ENOSPC when the kernel gave none).
QORVEX_NATIVE_API std::optional<FileError> append_to_file(const std::string& path, std::string_view bytes);

// Creates `path` with `bytes` as its content when nothing exists there (no
// file, folder or link, dangling or not): `created` tells whether it did. An
// existing entry is left as it is and is no error.
QORVEX_NATIVE_API std::optional<FileError> create_file_if_missing(const std::string& path, std::string_view bytes,
                                                                 bool& created);

}  // namespace qorvex::native
