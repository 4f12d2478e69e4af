// qorvex.data.qorvex_service: QorvexService, the deprecated service over the
// delayed-data library qorvex_toolkit, with every answer kept for a lifetime
// in the key/value cache.
//
// Loading, in this order: the library folders near the module go to the
// front of the module search path, the library is bound, the cache class and
// the errors are imported, the logger is made, the lifetimes are read.
#include <pybind11/pybind11.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "service.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/imports.hpp"
#include "qorvex/native/paths.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::data::qorvex_service {

namespace {

const nv::Logger& load_logger() {
  static const nv::Logger logger(kQorvexModule);
  return logger;
}

// ---- 1. the library folders -----------------------------------------------------------------

constexpr const char* kLibraryFolder = "qorvex_toolkit";
constexpr int kFoldersVisited = 6;  // the module's folder and the five above it

// The file this module was loaded from, resolved (links and relative parts).
std::string resolved_module_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&resolved_module_file), &info) == 0 || info.dli_fname == nullptr) {
    nv::raise_runtime_error("qorvex_service: cannot tell the file the module was loaded from");
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) nv::raise_os_error(errno, std::string(info.dli_fname));
  return resolved;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Code may be imported from a folder only when nobody else can change it:
// owned by the current user or root, not writable by group or others.
bool is_trusted_folder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  bool owner_ok = st.st_uid == geteuid() || st.st_uid == 0;
  return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The "qorvex_toolkit" folders of the module's folder and its parents, nearest first.
std::vector<std::string> library_folders() {
  std::vector<std::string> found;
  std::string folder = nv::path_dirname(resolved_module_file());
  for (int i = 0; i < kFoldersVisited; ++i) {
    std::string candidate = nv::path_join(folder, kLibraryFolder);
    if (is_folder(candidate)) found.push_back(candidate);
    std::string parent = nv::path_dirname(folder);
    if (parent == folder) break;  // the root has no parent to visit
    folder = std::move(parent);
  }
  return found;
}

// ---- 2. the module search path ---------------------------------------------------------------

// Each found folder goes to the front of sys.path, in finding order, so that
// the one found farthest up ends first; a folder already listed stays where it is.
void extend_search_path() {
  py::list search_path = py::module_::import("sys").attr("path");
  for (const std::string& folder : library_folders()) {
    if (!is_folder(folder)) continue;
    py::str text = nv::fs_text(folder);
    if (search_path.contains(text)) continue;
    if (!is_trusted_folder(folder)) {
      load_logger().warning("Ignoring qorvex_toolkit folder " + text.cast<std::string>() +
                            ": not owned by the current user or writable by others");
      continue;
    }
    search_path.insert(0, text);
  }
}

// ---- 3. the library binding -------------------------------------------------------------------

// `import qorvex_toolkit` and `from qorvex_toolkit import <the nine>`; nothing
// when the library or one of the names is missing (an ImportError); any other
// failure of the import fails the loading.
std::optional<std::vector<py::object>> import_library(py::object& library) {
  try {
    library = py::module_::import(kLibraryFolder);
    std::vector<py::object> functions;
    for (int i = 0; i < kLibFunctions; ++i) {
      functions.push_back(nv::import_from(library, lib_name(static_cast<Lib>(i))));
    }
    return functions;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return std::nullopt;
  }
}

void bind_library(py::module_& m) {
  py::object library;
  std::optional<std::vector<py::object>> functions = import_library(library);
  if (!functions) {
    load_logger().warning("Could not import qorvex_toolkit library. Ensure it is installed.");
    library = py::none();
    functions.emplace(kLibFunctions, py::none());
  }
  m.attr("qorvex_toolkit") = library;
  qorvex_names().library = nv::PatchPoint(m, "qorvex_toolkit");
  for (int i = 0; i < kLibFunctions; ++i) {
    std::string local = std::string("lib_") + lib_name(static_cast<Lib>(i));
    m.attr(local.c_str()) = (*functions)[i];
    qorvex_names().lib[i] = nv::PatchPoint(m, local);
  }
}

// ---- 6. the lifetimes -------------------------------------------------------------------------

// Each lifetime is read once, from the environment or its default text, as a
// whole number in decimal; any other text (the empty one too) fails the loading.
void read_lifetimes(py::module_& m) {
  struct Lifetime {
    const char* constant;
    const char* variable;
    const char* default_text;
    nv::PatchPoint QorvexNames::*point;
  };
  const Lifetime lifetimes[] = {
      {"INTRADAY_TTL_SECONDS", "VELQUIN_INTRADAY_TTL", "600", &QorvexNames::intraday_ttl},
      {"HISTORICAL_TTL_SECONDS", "VELQUIN_HISTORICAL_TTL", "21600", &QorvexNames::historical_ttl},
      {"METADATA_TTL_SECONDS", "VELQUIN_METADATA_TTL", "86400", &QorvexNames::metadata_ttl},
      {"PRICES_TTL_SECONDS", "VELQUIN_PRICES_TTL", "60", &QorvexNames::prices_ttl},
      {"MARKET_WATCH_TTL_SECONDS", "VELQUIN_MARKET_WATCH_TTL", "30", &QorvexNames::market_watch_ttl},
  };
  py::object environ = py::module_::import("os").attr("environ");
  for (const Lifetime& l : lifetimes) {
    py::object text = environ.attr("get")(l.variable, l.default_text);
    m.attr(l.constant) = py::int_(nv::parse_int(nv::utf8_pass(text)));
    qorvex_names().*l.point = nv::PatchPoint(m, l.constant);
  }
}

}  // namespace

void load_module(py::module_& m) {
  extend_search_path();
  bind_library(m);
  qorvex_names().kv_cache = nv::PatchPoint::bind(m, "KvCache", "qorvex.data.cache.kv_cache");
  qorvex_names().data_provider_error = nv::PatchPoint::bind(m, "DataProviderError", "qorvex.utils.exceptions");
  nv::PatchPoint::bind(m, "SymbolNotFoundError", "qorvex.utils.exceptions");
  m.attr("logger") = load_logger().get();
  qorvex_names().logger = nv::PatchPoint(m, "logger");
  read_lifetimes(m);
}

}  // namespace qorvex::data::qorvex_service

namespace qd = qorvex::data::qorvex_service;
namespace py = pybind11;

PYBIND11_MODULE(qorvex_service, m) {
  py::module_::import("qorvex._native");
  m.doc() = "The deprecated delayed-data service over qorvex_toolkit, cached in the key/value cache.";
  qd::load_module(m);
  qd::add_cache_key(m);
  qd::add_index_aliases(m);
  qd::add_market_watch_settings(m);

  qd::nv::ClassBuilder cls(m, "QorvexService");
  cls.doc("Market, company and intraday data from the delayed-data library (15 minutes behind the exchange), "
          "each answer cached for a fixed lifetime. Deprecated: use TickvaneService for live and paper trading.");
  qd::add_construction(cls);
  qd::add_cached_call(cls);
  qd::add_index_lookups(cls);
  qd::add_index_overview(cls);
  qd::add_company_lookups(cls);
  qd::add_market_watch(cls);
  qd::add_intraday_lookup(cls);
  qd::add_history(cls);
  m.attr("QorvexService") = cls.build();
}
