// qorvex.utils.cleanup: deletes generated files by wildcard patterns.
//
// The expansion follows the host's glob.glob(pattern, recursive=True): the
// same split of a pattern into folder part and last component, the same
// wildcard language (fnmatch on the code points of names), "**" for any
// number of folder levels, hidden names left out unless the component itself
// begins with a dot, and results in the order the folder walk meets them.
//
// One difference, on purpose: folders reached through a wildcard, a "**" or a
// literal component after one are real folders, never symbolic links to
// folders, so a link inside the tree cannot lead the clean-up outside it. Only
// the pattern's literal leading part (the folder the caller named) is taken as
// the operating system resolves it. Only regular files are deleted; a link to
// a regular file is removed itself, its target stays.
#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/gil.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/utf8.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// --- the logic -------------------------------------------------------------------

// Names and patterns are compared as the host compares them: as code points of
// the file-system decoding (UTF-8, each undecodable byte one code point of its
// own, as surrogateescape makes it).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    if (nv::decode_utf8(s, i, cp)) {
      out.push_back(cp);
    } else {
      out.push_back(0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

// One component pattern of the fnmatch language, compiled.
class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern) { compile(code_points(pattern)); }

  bool matches(std::string_view name) const {
    std::u32string s = code_points(name);
    return match_from(0, s, 0);
  }

 private:
  struct CharSet {
    bool negate = false;
    bool never = false;  // an empty set: matches nothing
    bool any = false;    // a negated empty set: matches any character
    std::u32string singles;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const {
      if (never) return false;
      if (any) return true;
      bool in = singles.find(c) != std::u32string::npos;
      for (const auto& r : ranges) in = in || (r.first <= c && c <= r.second);
      return in != negate;
    }
  };
  enum class Kind { literal, any_one, any_run, set };
  struct Token {
    Kind kind;
    char32_t ch = 0;
    size_t set = 0;
  };

  // fnmatch.translate's reading of a bracket expression: an initial '!'
  // negates, a ']' right after '[' (or "[!") is a member, '-' between two
  // members makes a range, a range whose ends are reversed is dropped
  // together with both ends, a '-' at either end is a member; an unclosed
  // '[' is a literal.
  void compile(const std::u32string& pat) {
    size_t i = 0, n = pat.size();
    while (i < n) {
      char32_t c = pat[i++];
      if (c == U'*') {
        if (tokens_.empty() || tokens_.back().kind != Kind::any_run) tokens_.push_back({Kind::any_run});
      } else if (c == U'?') {
        tokens_.push_back({Kind::any_one});
      } else if (c == U'[') {
        size_t j = i;
        if (j < n && pat[j] == U'!') ++j;
        if (j < n && pat[j] == U']') ++j;
        while (j < n && pat[j] != U']') ++j;
        if (j >= n) {
          tokens_.push_back({Kind::literal, U'['});
          continue;
        }
        std::vector<std::u32string> chunks;
        size_t start = i;
        size_t k = pat[i] == U'!' ? i + 2 : i + 1;
        while (true) {
          size_t dash = std::u32string::npos;
          for (size_t q = k; q < j; ++q)
            if (pat[q] == U'-') {
              dash = q;
              break;
            }
          if (dash == std::u32string::npos || k >= j) break;
          chunks.push_back(pat.substr(start, dash - start));
          start = dash + 1;
          k = dash + 3;
        }
        std::u32string last = pat.substr(start, j - start);
        if (!last.empty()) {
          chunks.push_back(last);
        } else if (!chunks.empty()) {
          chunks.back() += U'-';
        } else {
          chunks.push_back(U"-");
        }
        for (size_t q = chunks.size() - 1; q > 0; --q) {
          if (!chunks[q - 1].empty() && !chunks[q].empty() && chunks[q - 1].back() > chunks[q].front()) {
            chunks[q - 1] = chunks[q - 1].substr(0, chunks[q - 1].size() - 1) + chunks[q].substr(1);
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(q));
          }
        }
        CharSet set;
        std::u32string stuff;
        for (size_t q = 0; q < chunks.size(); ++q) {
          if (q > 0) stuff += U'-';
          stuff += chunks[q];
        }
        i = j + 1;
        if (stuff.empty()) {
          set.never = true;
        } else if (stuff == U"!") {
          set.any = true;
        } else {
          // Members: every character of every chunk; the last character of a
          // chunk and the first of the next one span a range.
          size_t first = 0;
          if (chunks[0][0] == U'!') {
            set.negate = true;
            first = 1;
          }
          for (size_t q = 0; q < chunks.size(); ++q) {
            const std::u32string& ch = chunks[q];
            size_t from = q == 0 ? first : 1;
            size_t to = ch.size();
            if (q + 1 < chunks.size()) --to;  // the last one opens a range
            for (size_t r = from; r < to; ++r) set.singles += ch[r];
            if (q + 1 < chunks.size()) {
              char32_t lo = ch.empty() || (q == 0 && ch.size() <= first) ? U'-' : ch.back();
              set.ranges.emplace_back(lo, chunks[q + 1].front());
            }
          }
        }
        sets_.push_back(std::move(set));
        tokens_.push_back({Kind::set, 0, sets_.size() - 1});
      } else {
        tokens_.push_back({Kind::literal, c});
      }
    }
  }

  bool match_one(const Token& t, char32_t c) const {
    switch (t.kind) {
      case Kind::literal: return t.ch == c;
      case Kind::any_one: return true;
      case Kind::set: return sets_[t.set].contains(c);
      default: return false;
    }
  }

  // Wildcard matching with the last '*' as the only backtracking point.
  bool match_from(size_t ti, const std::u32string& s, size_t si) const {
    size_t star_t = std::string::npos, star_s = 0;
    while (si < s.size()) {
      if (ti < tokens_.size() && tokens_[ti].kind == Kind::any_run) {
        star_t = ti++;
        star_s = si;
      } else if (ti < tokens_.size() && match_one(tokens_[ti], s[si])) {
        ++ti;
        ++si;
      } else if (star_t != std::string::npos) {
        ti = star_t + 1;
        si = ++star_s;
      } else {
        return false;
      }
    }
    while (ti < tokens_.size() && tokens_[ti].kind == Kind::any_run) ++ti;
    return ti == tokens_.size();
  }

  std::vector<Token> tokens_;
  std::vector<CharSet> sets_;
};

bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }
bool is_hidden(std::string_view name) { return !name.empty() && name[0] == '.'; }
bool is_recursive(std::string_view component) { return component == "**"; }

// os.path.split.
std::pair<std::string, std::string> split_path(const std::string& p) {
  size_t i = p.rfind('/');
  i = i == std::string::npos ? 0 : i + 1;
  std::string head = p.substr(0, i), tail = p.substr(i);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

// os.path.join of two parts.
std::string join_path(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.empty() ? "." : p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dir_followed(const std::string& p) {
  struct stat st {};
  return ::stat(p.empty() ? "." : p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A found path; `follow` marks a folder that lies on the pattern's literal
// leading part, the only place where a link to a folder is gone through.
struct Hit {
  std::string path;
  bool follow;
};

struct Entry {
  std::string name;
  bool real_dir;
};

// The entries of a folder in the order the system lists them. A folder that
// cannot be opened or read gives none. Unless `follow`, a folder that is a
// symbolic link is not opened.
std::vector<Entry> list_dir(const std::string& dir, bool follow, bool dirs_only) {
  std::vector<Entry> out;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), flags);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool real_dir = false;
    if (e->d_type == DT_DIR) {
      real_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      real_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dirs_only && !real_dir) continue;
    out.push_back({std::string(name), real_dir});
  }
  ::closedir(d);
  return out;
}

class Expander {
 public:
  std::vector<std::string> expand(const std::string& pattern) {
    std::vector<Hit> hits = iglob(pattern, false);
    std::vector<std::string> out;
    out.reserve(hits.size());
    // A pattern beginning with "**" gives its zero-level match first, the
    // empty path, which glob leaves out.
    bool skip_empty = pattern.empty() || is_recursive(pattern.substr(0, 2));
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i == 0 && skip_empty && hits[i].path.empty()) continue;
      out.push_back(std::move(hits[i].path));
    }
    return out;
  }

 private:
  std::vector<Hit> iglob(const std::string& pathname, bool dirs_only) {
    auto [dirname, basename] = split_path(pathname);
    std::vector<Hit> out;
    if (!has_magic(pathname)) {
      if (!basename.empty()) {
        if (lexists(pathname)) out.push_back({pathname, true});
      } else if (is_dir_followed(dirname)) {
        out.push_back({pathname, true});
      }
      return out;
    }
    if (dirname.empty()) {
      for (auto& h : glob_in_dir("", true, basename, dirs_only)) out.push_back(std::move(h));
      return out;
    }
    std::vector<Hit> dirs;
    if (dirname != pathname && has_magic(dirname)) {
      dirs = iglob(dirname, true);
    } else {
      dirs.push_back({dirname, true});
    }
    for (const Hit& d : dirs) {
      for (Hit& name : glob_in_dir(d.path, d.follow, basename, dirs_only)) {
        out.push_back({join_path(d.path, name.path), name.follow});
      }
    }
    return out;
  }

  std::vector<Hit> glob_in_dir(const std::string& dir, bool follow, const std::string& basename, bool dirs_only) {
    if (has_magic(basename)) {
      if (is_recursive(basename)) return glob_recursive(dir, follow, dirs_only);
      return glob_one(dir, follow, basename, dirs_only);
    }
    return glob_literal(dir, follow, basename, dirs_only);
  }

  std::vector<Hit> glob_one(const std::string& dir, bool follow, const std::string& pattern, bool dirs_only) {
    std::vector<Hit> out;
    NamePattern matcher(pattern);
    bool hidden_ok = is_hidden(pattern);
    for (Entry& e : list_dir(dir, follow, dirs_only)) {
      if (!hidden_ok && is_hidden(e.name)) continue;
      if (matcher.matches(e.name)) out.push_back({std::move(e.name), false});
    }
    return out;
  }

  // A literal component after a wildcard one: a folder must be a real folder.
  std::vector<Hit> glob_literal(const std::string& dir, bool follow, const std::string& basename, bool dirs_only) {
    std::vector<Hit> out;
    if (!basename.empty()) {
      std::string p = join_path(dir, basename);
      if (dirs_only ? is_real_dir(p) : lexists(p)) out.push_back({basename, false});
    } else if (follow ? is_dir_followed(dir) : is_real_dir(dir)) {
      out.push_back({basename, follow});
    }
    return out;
  }

  std::vector<Hit> glob_recursive(const std::string& dir, bool follow, bool dirs_only) {
    std::vector<Hit> out;
    out.push_back({"", follow});
    walk(dir, follow, dirs_only, "", out);
    return out;
  }

  void walk(const std::string& dir, bool follow, bool dirs_only, const std::string& prefix, std::vector<Hit>& out) {
    for (Entry& e : list_dir(dir, follow, dirs_only)) {
      if (is_hidden(e.name)) continue;
      std::string rel = prefix.empty() ? e.name : join_path(prefix, e.name);
      out.push_back({rel, false});
      if (e.real_dir) walk(dir.empty() ? e.name : join_path(dir, e.name), false, dirs_only, rel, out);
    }
  }
};

// Deletes `path` when it names a regular file (through a link: the link
// goes); any failure leaves it out.
bool remove_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

std::vector<std::string> remove_globs(const std::vector<std::string>& patterns) {
  std::vector<std::string> removed;
  for (const std::string& pattern : patterns) {
    for (const std::string& path : Expander().expand(pattern)) {
      if (remove_regular_file(path)) removed.push_back(path);
    }
  }
  return removed;
}

const std::vector<std::string>& default_patterns() {
  static const std::vector<std::string> patterns = {
      "logs/**/*.csv", "**/*.tmp", "**/*.cache", "**/__pycache__/**", "data/*.csv", "data/*.json",
  };
  return patterns;
}

// --- the Python face -------------------------------------------------------------

// Reads the pattern list: an iterable of str or path-like objects (bytes give
// bytes results, as with glob). A lone text is refused: iterating it would
// make a pattern of every character, and "*" would empty the folder. A
// pattern holding a NUL is refused before anything is deleted.
std::vector<std::string> patterns_from_py(py::handle patterns, bool& as_bytes) {
  if (PyUnicode_Check(patterns.ptr()) || PyBytes_Check(patterns.ptr()) || PyByteArray_Check(patterns.ptr())) {
    nv::raise_type_error("patterns must be a list of pattern texts, not a single " +
                         std::string(Py_TYPE(patterns.ptr())->tp_name));
  }
  std::vector<std::string> out;
  as_bytes = false;
  bool any_text = false;
  for (py::handle item : py::iter(patterns)) {
    py::object path = nv::steal(PyOS_FSPath(item.ptr()));
    if (PyBytes_Check(path.ptr())) {
      as_bytes = true;
    } else {
      any_text = true;
    }
    out.push_back(nv::os_path(path));
  }
  if (as_bytes && any_text) nv::raise_type_error("patterns must be all texts or all bytes, not a mix");
  return out;
}

py::list paths_to_py(const std::vector<std::string>& paths, bool as_bytes) {
  py::list out;
  for (const std::string& p : paths) {
    if (as_bytes) {
      out.append(py::bytes(p));
    } else {
      out.append(nv::fs_text(p));
    }
  }
  return out;
}

py::list remove_globs_py(py::handle patterns) {
  bool as_bytes = false;
  std::vector<std::string> list = patterns_from_py(patterns, as_bytes);
  std::vector<std::string> removed;
  {
    nv::WithoutGil nogil;
    removed = remove_globs(list);
  }
  return paths_to_py(removed, as_bytes);
}

}  // namespace

PYBIND11_MODULE(cleanup, m) {
  m.doc() = "Clean-up of generated files by wildcard patterns.";
  const std::string mod = "qorvex.utils.cleanup";
  m.attr("remove_globs") = nv::function(
      "remove_globs", "(patterns: List[str]) -> List[str]", remove_globs_py,
      "Delete the regular files matched by the patterns (recursive '**' allowed) and return their paths,\n"
      "in pattern order. Folders are never removed; links to folders are not followed.", mod);
  m.attr("run_default_cleanup") = nv::function(
      "run_default_cleanup", "() -> List[str]",
      []() {
        std::vector<std::string> removed;
        {
          nv::WithoutGil nogil;
          removed = remove_globs(default_patterns());
        }
        return paths_to_py(removed, false);
      },
      "Remove the generated files of the default patterns: CSV files under logs/, *.tmp and *.cache files,\n"
      "the contents of every __pycache__ folder, and CSV and JSON files directly in data/.", mod);
  py::list all;
  all.append("remove_globs");
  all.append("run_default_cleanup");
  m.attr("__all__") = all;
}
