#pragma once
// File names across the boundary: a path object (str, bytes or os.PathLike)
// as the bytes the system calls take, and those bytes back as the host's str.
// Both need the GIL.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// os.fsencode(os.fspath(path)): a str is encoded as the host encodes file
// names (UTF-8 with surrogateescape on Linux), bytes are taken as they are.
// TypeError for anything that is not a path.
QORVEX_NATIVE_API std::string fs_path(py::handle path);

// fs_path for a name that goes to a system call: a name holding a NUL would
// be cut short there and name another file, so it is refused with the host's
// ValueError("embedded null byte"), as the host's own file functions refuse it.
QORVEX_NATIVE_API std::string os_path(py::handle path);

// os.fsdecode(bytes): the host's str of a file name.
QORVEX_NATIVE_API py::str fs_text(std::string_view bytes);

// ---- identifiers that become names in a folder ----------------------------------

// What an identifier (a bot, user or session identifier) becomes inside its
// folder: a folder of its own, a file, or a part of a file's name.
enum class NameUse { folder, file, file_part };

// The check of such an identifier: a str whose UTF-8 bytes pass
// is_single_name (paths.hpp: not "." or "..", no "/", no NUL), so that the
// name it becomes stays one entry of its folder. TypeError "<what> must be a
// str, not <type>" for anything that is not a str; ValueError
//   folder:    "<what> must name a single folder (not '.' or '..', without '/' or NUL characters): <repr>"
//   file:      "<what> must name a single file (not '.' or '..', without '/' or NUL characters): <repr>"
//   file_part: "<what> must not contain a path separator or a NUL character, nor be '.' or '..': <repr>"
// The empty text passes: the modules that take it allow it.
QORVEX_NATIVE_API void check_name_in_folder(py::handle id, const char* what, NameUse use);

}  // namespace qorvex::native
