/*
 * Asks stat, which follows links, whether a path exists and how large it is.
 */
#include "qorvex/native/path_exists.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qorvex::native {

std::optional<FileError> path_exists(const std::string& path, bool& exists, std::size_t* size) {
  struct stat st {};
  exists = false;
  if (size != nullptr) *size = 0;
  if (::stat(path.c_str(), &st) == 0) {
    exists = true;
    if (size != nullptr) *size = static_cast<std::size_t>(st.st_size);
    return std::nullopt;
  }
  const int err = errno;
  // These mean "not there", an ordinary answer; other failures, such as EACCES, are returned as an
  // error.
  if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return std::nullopt;
  return FileError{err, path};
}

}  // namespace qorvex::native
