// The overview record of one market index, found through a fixed table of
// index aliases in the answer of the instance's own get_indices.
#include <utility>
#include <vector>

#include "service.hpp"

namespace qorvex::data::qorvex_service {

namespace {

py::object upper_stripped(py::handle text) { return upper(text).attr("strip")(); }

// `part in text`
bool contains(py::handle text, py::handle part) {
  int r = PySequence_Contains(text.ptr(), part.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The request itself, then all aliases (upper-cased) of the first entry of
// the table that lists it.
py::list candidates(py::handle search) {
  py::list out;
  out.append(search);
  py::object aliases = qorvex_names().index_aliases.get();
  for (auto entry : aliases.attr("values")()) {
    py::list names;
    for (auto alias : entry) names.append(upper(alias));
    if (!contains(names, search)) continue;
    for (auto name : names) out.append(name);
    break;
  }
  return out;
}

py::object get_index_overview(py::handle self, py::handle index_symbol) {
  py::object all_indices = obj(self).attr("get_indices")();
  py::list possible = candidates(upper_stripped(index_symbol));
  if (!PyList_Check(all_indices.ptr())) return py::dict();
  for (auto record : py::list(all_indices)) {
    py::object get = obj(record).attr("get");
    py::object idx_symbol = upper_stripped(py::str(get("symbol", "")));
    py::object idx_name = upper_stripped(py::str(get("NAME", get("Name", get("name", "")))));
    for (auto candidate : possible) {
      // An empty symbol is part of every candidate.
      if (equal(candidate, idx_symbol) || contains(idx_name, candidate) || contains(candidate, idx_symbol)) {
        return obj(record);
      }
    }
  }
  return py::dict();
}

}  // namespace

void add_index_aliases(py::module_& m) {
  const std::pair<const char*, std::vector<const char*>> table[] = {
      {"KSE100", {"KSE100", "KSE 100", "KSE-100", "KSE100INDEX"}},
      {"KSE30", {"KSE30", "KSE 30", "KSE-30", "KMI30"}},
      {"ALLSHR", {"ALLSHR", "ALL SHARE", "KMIALLSHR", "KMI ALLSHR", "KMI ALLSHARE"}},
      {"OGTI", {"OGTI", "OGT", "OGTI INDEX"}},
  };
  py::dict aliases;
  for (const auto& [key, names] : table) {
    py::list list;
    for (const char* name : names) list.append(name);
    aliases[key] = list;
  }
  m.attr("INDEX_ALIASES") = aliases;
  qorvex_names().index_aliases = nv::PatchPoint(m, "INDEX_ALIASES");
}

void add_index_overview(nv::ClassBuilder& cls) {
  cls.method("get_index_overview", "(self, index_symbol)", get_index_overview,
             "The first record of get_indices() that matches the index or one of its aliases, or {}.\n\n"
             "index_symbol: the index name (\"KSE100\", \"KSE-100\", ...), any case.");
}

}  // namespace qorvex::data::qorvex_service
