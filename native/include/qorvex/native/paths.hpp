#pragma once
// Path texts as the host's os.path (posixpath) handles them, on the bytes of
// a file name (fspath.hpp turns a path object into those bytes), and the rule
// for a name that becomes one entry of a folder. No Python needed.
#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

// os.path.dirname(path): everything before the last "/", with trailing
// slashes dropped unless only slashes remain ("/a/b" -> "/a", "a" -> "",
// "//x" -> "//").
QORVEX_NATIVE_API std::string path_dirname(std::string_view path);

// os.path.join(head, tail): `tail` alone when it is absolute, else the two
// with one "/" between them unless `head` is empty or already ends in one.
QORVEX_NATIVE_API std::string path_join(std::string_view head, std::string_view tail);

// A name chosen by a caller that becomes a file or folder name (a bot or
// session identifier) names exactly one entry inside its folder: it is not
// "." or "..", and holds no separator and no NUL (a system call would cut the
// name short there and reach another file).
QORVEX_NATIVE_API bool is_single_name(std::string_view name);

}  // namespace qorvex::native
