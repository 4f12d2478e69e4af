#include "qorvex/native/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorvex/native/random.hpp"

namespace qorvex::native {

namespace {

// repr() of a plain path text: single quotes unless the text holds one and
// no double quote.
std::string quoted(const std::string& s) {
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  int release_close() { int rc = ::close(fd_); fd_ = -1; return rc; }
 private:
  int fd_;
};

// Writes all of `bytes`; the kernel may take less than asked on a full disk.
std::optional<FileError> write_all(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t put = ::write(fd, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      return FileError{errno, path};
    }
    if (put == 0) return FileError{ENOSPC, path};
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  return std::nullopt;
}

constexpr std::size_t kTemporaryHexDigits = 12;

// "." + base + "." + 12 lower-case hex digits + ".tmp": a temporary file of a
// replacement of `base`.
bool is_temporary_of(std::string_view name, std::string_view base) {
  const std::size_t fixed = 1 + base.size() + 1;
  if (name.size() != fixed + kTemporaryHexDigits + 4) return false;
  if (name[0] != '.' || name.substr(1, base.size()) != base || name[fixed - 1] != '.') return false;
  for (unsigned char c : name.substr(fixed, kTemporaryHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(fixed + kTemporaryHexDigits) == ".tmp";
}

// Removes the temporary files of earlier replacements of `base` in `dir`
// that no writer holds any more (their writer was killed before it could
// rename or remove them). A writer holds its temporary file locked (flock)
// from creation to rename, so a file that cannot be locked is in use and
// stays; so does anything that is not a regular file, or that cannot be
// opened or locked at all.
void remove_leftover_temporaries(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!is_temporary_of(e->d_name, base)) continue;
    Fd fd(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name (not replaced meanwhile).
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Locks a fresh temporary file for its writer. False when another
// replacement's clean-up got to it first (it is locked elsewhere, or no
// longer under its name): the writer then takes another name. A file system
// without locks is no failure.
bool hold_temporary(int fd, const std::string& tmp) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0) return true;
  return ::lstat(tmp.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

}  // namespace

std::string FileError::text() const {
  std::string out = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
  if (!filename.empty()) out += ": " + quoted(filename);
  return out;
}

std::optional<FileError> read_whole_file(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileError{errno, path};
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return FileError{EISDIR, path};
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileError{errno, path};
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

std::optional<FileError> replace_file_atomically(const std::string& path, std::string_view bytes) {
  const std::string dir = directory_of(path);
  const std::string base = base_name_of(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char r[kTemporaryHexDigits / 2];
    random_bytes(r, sizeof r);
    static const char* hex = "0123456789abcdef";
    std::string suffix;
    for (unsigned char c : r) { suffix += hex[c >> 4]; suffix += hex[c & 0xF]; }
    tmp = (dir == "." && path.find('/') == std::string::npos ? std::string() : dir + "/") + "." + base + "." +
          suffix + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return FileError{errno, path};
    if (fd >= 0 && !hold_temporary(fd, tmp)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return FileError{EEXIST, tmp};
  Fd guard(fd);
  // A file that exists keeps its permission bits, as a rewrite in place would.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return FileError{err, path};
  };
  if (auto err = write_all(fd, bytes, path)) return fail(err->error_number);
  if (::fsync(fd) != 0) return fail(errno);
  // The file stays open (and locked) until it has its final name.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  guard.release_close();  // the bytes are on disk: a late close error changes nothing
  // Make the rename itself durable; a failure here no longer affects what a
  // reader sees.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  remove_leftover_temporaries(dir, base);
  return std::nullopt;
}

// The steps of Path.mkdir(parents=True, exist_ok=True): make the folder; when
// its parent is missing, make the parent first and try again; an error on a
// folder that then exists is no error.
std::optional<FileError> make_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
  int err = errno;
  if (err == ENOENT) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string parent = directory_of(trimmed);
    if (parent != trimmed) {
      if (auto perr = make_directories(parent)) return perr;
      if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return FileError{err, path};
}

std::optional<FileError> append_to_file(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return FileError{errno, path};
  // The record normally goes out in one write. When the kernel takes only a
  // part of it (a full disk, a file size limit) and then refuses the rest,
  // the part is cut off again: the file ends where it ended before and the
  // next record starts on a line of its own. The record's start is where the
  // first write put it (the offset after it, less what it wrote).
  off_t start = -1;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t put = ::write(fd.get(), p, left);
    if (put > 0) {
      if (start < 0) start = ::lseek(fd.get(), 0, SEEK_CUR) - put;
      p += put;
      left -= static_cast<std::size_t>(put);
      continue;
    }
    int err = put < 0 ? errno : ENOSPC;
    if (err == EINTR) continue;
    if (start >= 0 && ::ftruncate(fd.get(), start) != 0) {
      // The error of the write is the one reported.
    }
    return FileError{err, path};
  }
  if (fd.release_close() != 0) return FileError{errno, path};
  return std::nullopt;
}

std::optional<FileError> create_file_if_missing(const std::string& path, std::string_view bytes, bool& created) {
  created = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return std::nullopt;  // made by someone else meanwhile
    return FileError{errno, path};
  }
  created = true;
  if (auto err = write_all(fd.get(), bytes, path)) return err;
  if (fd.release_close() != 0) return FileError{errno, path};
  return std::nullopt;
}

}  // namespace qorvex::native
