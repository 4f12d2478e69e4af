#pragma once
// The host's `from module import name` for C++ code that binds names of
// another module at load. Needs the GIL.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "qorvex/native/export.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::native {

namespace py = pybind11;

// `from <module> import <name>` on an imported module object: the attribute;
// else the submodule "<module>.<name>" when it is already loaded; else the
// host's ImportError ("cannot import name 'X' from 'm' (path)", with its
// `name` and `path`), as the interpreter's own statement raises it. An error
// other than AttributeError while reading the attribute reaches the caller.
QORVEX_NATIVE_API py::object import_from(py::handle module, const std::string& name);

// One line of a module's load table: `from <module> import <name>`, bound in
// the loading module and kept as a patch point in its record of names.
template <class Names>
struct Collaborator {
  const char* module;
  const char* name;
  PatchPoint Names::*slot;
};

// Binds the table's names in its order; the first import that fails fails
// the load.
template <class Names, std::size_t N>
void bind_collaborators(py::module_& m, Names& names, const Collaborator<Names> (&table)[N]) {
  for (const Collaborator<Names>& c : table) {
    m.attr(c.name) = import_from(py::module_::import(c.module), c.name);
    names.*c.slot = PatchPoint(m, c.name);
  }
}

}  // namespace qorvex::native
