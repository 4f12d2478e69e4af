// Parameter lists and the one argument binder of the native layer.
//
// Binding follows CPython's own argument handling for Python functions
// (positional copy, then keywords in call order, then the count check, then
// missing positional and keyword-only arguments), so every TypeError comes in
// the same order and with the same text as for a `def` of that signature.
#include <pybind11/eval.h>

#include "qorvex/native/signature.hpp"

#include "qorvex/native/errors.hpp"

#include <cstring>
#include <stdexcept>

namespace qorvex::native {

namespace {

std::string quoted(std::string_view name) {
  // repr() of a parameter name (an identifier) is the name in single quotes.
  std::string s;
  s.reserve(name.size() + 2);
  s += '\'';
  s += name;
  s += '\'';
  return s;
}

}  // namespace

// --- message texts ---------------------------------------------------------

std::string missing_arguments_message(std::string_view qualname, const std::vector<std::string>& names,
                                      bool keyword_only) {
  // names must not be empty, because the last branch reads the last two entries. Three names give
  // 'a', 'b', and 'c': the loop writes all but the last two, and the line after it adds those.
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(quoted(n));
  std::string list;
  if (q.size() == 1) {
    list = q[0];
  } else if (q.size() == 2) {
    list = q[0] + " and " + q[1];
  } else {
    for (size_t i = 0; i + 2 < q.size(); ++i) {
      if (i) list += ", ";
      list += q[i];
    }
    list += ", " + q[q.size() - 2] + ", and " + q.back();
  }
  std::string s(qualname);
  s += "() missing " + std::to_string(names.size()) + " required " + (keyword_only ? "keyword-only" : "positional") +
       " argument" + (names.size() == 1 ? "" : "s") + ": " + list;
  return s;
}

std::string too_many_positional_message(std::string_view qualname, size_t at_least, size_t at_most, size_t given,
                                        size_t keyword_only_given) {
  std::string sig;
  bool plural;
  // With defaults the count is a range, as in "from 1 to 3", and the noun is plural whatever the
  // numbers; without them only a count of 1 is singular.
  if (at_least != at_most) {
    plural = true;
    sig = "from " + std::to_string(at_least) + " to " + std::to_string(at_most);
  } else {
    plural = at_most != 1;
    sig = std::to_string(at_most);
  }
  std::string kw;
  // Given keyword-only arguments change the wording to, for example, "takes 1 positional argument
  // but 2 positional arguments (and 1 keyword-only argument) were given".
  if (keyword_only_given) {
    kw = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " + std::to_string(keyword_only_given) +
         " keyword-only argument" + (keyword_only_given != 1 ? "s" : "") + ")";
  }
  std::string s(qualname);
  s += "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " + std::to_string(given) + kw + " " +
       (given == 1 && !keyword_only_given ? "was" : "were") + " given";
  return s;
}

std::string unexpected_keyword_message(std::string_view qualname, std::string_view keyword) {
  return std::string(qualname) + "() got an unexpected keyword argument " + quoted(keyword);
}

std::string multiple_values_message(std::string_view qualname, std::string_view name) {
  return std::string(qualname) + "() got multiple values for argument " + quoted(name);
}

std::string positional_only_as_keyword_message(std::string_view qualname, const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  // One pair of quotes encloses the whole list, as in 'a, b', unlike the other messages, which
  // quote each name.
  return std::string(qualname) + "() got some positional-only arguments passed as keyword arguments: '" + joined + "'";
}

// --- Args --------------------------------------------------------------------

py::handle Args::operator[](std::string_view name) const {
  // A linear search by name on each access; the index found is the parameter's place in the
  // signature, which is also its place in values_.
  int i = sig_->index_of(name);
  if (i < 0) throw std::out_of_range("no parameter named " + std::string(name));
  return values_[static_cast<size_t>(i)];
}

// --- Signature -----------------------------------------------------------------

Signature::Signature(std::string qualname, std::vector<Param> params, py::object return_annotation)
    : qualname_(std::move(qualname)), params_(std::move(params)), return_annotation_(std::move(return_annotation)) {
  // Must come last: it reads the members initialised above and derives from them the tables that
  // bind() uses.
  index();
}

// Checks the parameter list and derives the counts, positions and name tables in one pass. A list
// that Python would refuse throws ValueError here, so bind() can rely on the order without testing
// it again.
void Signature::index() {
  // Python's order: positional-only, positional-or-keyword, *args,
  // keyword-only, **kwargs; positional defaults form a suffix.
  int stage = 0;
  bool seen_default = false;
  first_positional_default_ = 0;
  for (size_t i = 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    int s = static_cast<int>(p.kind);
    // The comparison needs the numeric values of ParamKind to follow Python's order. An equal
    // stage is fine except for a second *args or **kwargs.
    if (s < stage || (s == stage && (p.kind == ParamKind::var_positional || p.kind == ParamKind::var_keyword))) {
      throw py::value_error("parameters of " + qualname_ + " are out of order at '" + p.name + "'");
    }
    stage = s;
    switch (p.kind) {
      case ParamKind::positional_only:
      case ParamKind::positional_or_keyword:
        if (p.kind == ParamKind::positional_only) ++posonly_;
        if (p.default_value) {
          // argcount_ has not been raised for this parameter yet, so it is the parameter's own
          // index: for (a, b=1, c=2) the result is 1.
          if (!seen_default) first_positional_default_ = argcount_;
          seen_default = true;
        } else if (seen_default) {
          throw py::value_error("non-default argument '" + p.name + "' follows default argument in " + qualname_);
        }
        ++argcount_;
        break;
      case ParamKind::var_positional:
        varargs_ = static_cast<int>(i);
        break;
      case ParamKind::keyword_only:
        ++kwonly_;
        break;
      case ParamKind::var_keyword:
        varkw_ = static_cast<int>(i);
        break;
    }
    for (size_t j = 0; j < i; ++j) {
      if (params_[j].name == p.name) throw py::value_error("duplicate parameter '" + p.name + "' in " + qualname_);
    }
    // Interned names let bind() match most keywords by comparing pointers.
    names_.push_back(PyUnicode_InternFromString(p.name.c_str()));
    if (!names_.back()) throw py::error_already_set();
    // A plain pointer, null when there is no default; params_ keeps the object alive.
    defaults_.push_back(p.default_value ? p.default_value.ptr() : nullptr);
    if (p.kind == ParamKind::keyword_only && !p.default_value) kwonly_defaulted_ = false;
    if (p.kind == ParamKind::positional_or_keyword || p.kind == ParamKind::keyword_only) {
      // The two lists run in parallel: entry k names a keyword and gives its slot. For (a, /, b,
      // *, c) the slots are 1 and 2, since a cannot be passed by name.
      keyword_params_.push_back(i);
      keyword_names_.push_back(names_.back());
    }
  }
  // With no default, every positional parameter is required, so the required range ends at
  // argcount_.
  if (!seen_default) first_positional_default_ = argcount_;
  total_ = params_.size();
  // Marks signatures where a call that gives exactly all positional parameters, and no keywords,
  // can miss nothing and needs no tuple or dict.
  plain_ = kwonly_defaulted_ && varargs_ < 0 && varkw_ < 0;
}

int Signature::index_of(std::string_view name) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Returns a new dict for each call, so names that parse() adds for one signature do not show up in
// another.
py::dict annotation_globals() {
  py::dict g;
  g["__builtins__"] = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  for (const char* n : {"Any", "Optional", "Union", "List", "Dict", "Tuple", "Sequence", "Mapping", "Callable",
                        "Iterable", "ClassVar"}) {
    g[n] = typing.attr(n);
  }
  return g;
}

// Lets Python itself read the parameter list: params is the text from the opening parenthesis on,
// with an optional return annotation, so "(a, b=1) -> int" becomes "def __sig(a, b=1) -> int:
// pass". Defaults are evaluated here, once, and the names they use must be builtins, the typing
// names above or in extra_globals.
Signature Signature::parse(std::string qualname, std::string_view params, py::dict extra_globals) {
  py::dict g = annotation_globals();
  // Added second, so a caller's name replaces a typing name of the same spelling.
  for (auto item : extra_globals) g[item.first] = item.second;
  py::dict l;
  std::string src = "def __sig";
  src += params;
  src += ": pass\n";
  py::exec(py::str(src), g, l);
  py::object sig = py::module_::import("inspect").attr("signature")(l["__sig"]);
  py::object P = py::module_::import("inspect").attr("Parameter");
  py::object empty = P.attr("empty");
  std::vector<Param> out;
  for (auto p : sig.attr("parameters").attr("values")()) {
    Param q(p.attr("name").cast<std::string>());
    int kind = p.attr("kind").attr("value").cast<int>();
    // The cast relies on ParamKind having the same numbers as inspect's kinds, which run from 0
    // for positional-only to 4 for **kwargs.
    q.kind = static_cast<ParamKind>(kind);
    py::object d = p.attr("default");
    // Compared by identity with inspect's marker, so a default of None is kept as a real default,
    // while no default leaves the member null.
    if (!d.is(empty)) q.default_value = d;
    py::object a = p.attr("annotation");
    if (!a.is(empty)) q.annotation = a;
    out.push_back(std::move(q));
  }
  py::object ra = sig.attr("return_annotation");
  return Signature(std::move(qualname), std::move(out), ra.is(empty) ? py::object() : ra);
}

// The TypeErrors of a call that does not fit, apart from the binder so that
// its common path stays small. Each sets the error and returns false.
namespace {

[[gnu::cold]] bool type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace

// Picks the error for a keyword that matched no parameter: first a key that is not a string, then
// positional-only names passed by keyword, then an unexpected name. A failed comparison or
// encoding leaves its own Python error set instead.
bool Signature::keyword_error(PyObject* key, PyObject* kwnames) const {
  if (!PyUnicode_Check(key)) return type_error(qualname_ + "() keywords must be strings");
  if (posonly_) {
    std::vector<std::string> conflicts;
    // Collects every conflict in the call, not just key, and lists them in parameter order.
    for (size_t p = 0; p < posonly_; ++p) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        const int cmp = PyObject_RichCompareBool(names_[p], PyTuple_GET_ITEM(kwnames, i), Py_EQ);
        if (cmp < 0) return false;
        if (cmp > 0) {
          conflicts.push_back(params_[p].name);
          break;
        }
      }
    }
    if (!conflicts.empty()) return type_error(positional_only_as_keyword_message(qualname_, conflicts));
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &len);
  if (!text) return false;
  return type_error(unexpected_keyword_message(qualname_, std::string_view(text, static_cast<size_t>(len))));
}

bool Signature::multiple_values_error(size_t param) const {
  return type_error(multiple_values_message(qualname_, params_[param].name));
}

bool Signature::too_many_error(size_t nargs, PyObject* const* slots) const {
  const size_t kwonly_begin = argcount_ + (varargs_ >= 0 ? 1 : 0);
  size_t kwonly_given = 0;
  // Runs after the keywords are placed and before defaults are filled in, so a slot that is not
  // null was given by the caller.
  for (size_t p = kwonly_begin; p < kwonly_begin + kwonly_; ++p) kwonly_given += slots[p] ? 1 : 0;
  return type_error(too_many_positional_message(qualname_, first_positional_default_, argcount_, nargs, kwonly_given));
}

bool Signature::missing_error(PyObject* const* slots, size_t from, size_t to, bool keyword_only) const {
  std::vector<std::string> missing;
  // Names all empty slots of the range in one message; the caller has already found at least one.
  for (size_t p = from; p < to; ++p)
    if (!slots[p]) missing.push_back(params_[p].name);
  return type_error(missing_arguments_message(qualname_, missing, keyword_only));
}

// A call fills a few slots: plain loops, not calls of memcpy and memset.
[[gnu::optimize("no-tree-loop-distribute-patterns")]]
bool Signature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots,
                     VarArgs* extra) const {
  // args holds nargs positional values, then one value for each name in kwnames. The slots receive
  // borrowed pointers, one for each parameter, and extra owns the tuple and dict made for *args
  // and **kwargs, so both it and the arguments must outlive the use of the slots. On false a
  // Python error is set and the slots may be partly filled.
  const size_t total = total_;
  if (!kwnames && nargs == argcount_ && plain_) {
    // Every positional parameter given, by position: the rest are defaults.
    for (size_t j = 0; j < argcount_; ++j) slots[j] = args[j];
    for (size_t j = argcount_; j < total; ++j) slots[j] = defaults_[j];
    return true;
  }
  const size_t n = nargs < argcount_ ? nargs : argcount_;
  for (size_t j = 0; j < n; ++j) slots[j] = args[j];
  // Null means "not given"; the duplicate, missing and default steps below all depend on it.
  for (size_t j = n; j < total; ++j) slots[j] = nullptr;
  PyObject* kwdict = nullptr;
  if (varargs_ >= 0) {
    // For (a, *args) called with three values n is 1, and the tuple takes the other two; with no
    // surplus it is empty. PyTuple_SET_ITEM steals a reference, hence the Py_NewRef.
    extra->args = PyTuple_New(static_cast<Py_ssize_t>(nargs - n));
    if (!extra->args) return false;
    for (size_t j = n; j < nargs; ++j) PyTuple_SET_ITEM(extra->args, static_cast<Py_ssize_t>(j - n), Py_NewRef(args[j]));
    slots[varargs_] = extra->args;
  }
  if (varkw_ >= 0) {
    kwdict = extra->kwargs = PyDict_New();
    if (!kwdict) return false;
    slots[varkw_] = kwdict;
  }

  const Py_ssize_t kwcount = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const size_t named = keyword_names_.size();
  PyObject* const* names = keyword_names_.data();
  for (Py_ssize_t i = 0; i < kwcount; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    PyObject* value = args[nargs + static_cast<size_t>(i)];
    // Tries pointer identity first, which settles interned names cheaply; only a key that misses
    // is compared by value below, for instance a string built at run time.
    size_t k = 0;
    while (k < named && names[k] != key) ++k;
    if (k == named) {
      if (!PyUnicode_Check(key)) return keyword_error(key, kwnames);
      for (k = 0; k < named; ++k) {
        const int cmp = PyObject_RichCompareBool(key, names[k], Py_EQ);
        if (cmp < 0) return false;
        if (cmp > 0) break;
      }
      if (k == named) {
        // With **kwargs an unmatched name is simply stored, even if it is the name of a
        // positional-only parameter; only without it is the name an error.
        if (!kwdict) return keyword_error(key, kwnames);
        if (PyDict_SetItem(kwdict, key, value) < 0) return false;
        continue;
      }
    }
    const size_t p = keyword_params_[k];
    // The slot was filled by position or by an earlier keyword.
    if (slots[p]) return multiple_values_error(p);
    slots[p] = value;
  }

  // Tested after the keywords, so a bad keyword is reported before a surplus of positional
  // arguments, and the message can count the keyword-only ones given.
  if (nargs > argcount_ && varargs_ < 0) return too_many_error(nargs, slots);
  if (nargs < argcount_) {
    // Starts at n because the slots before it were filled by position. For (a, b, c=1) called with
    // one value and no keywords, only b is tested, and it is missing.
    for (size_t p = n; p < first_positional_default_; ++p)
      if (!slots[p]) return missing_error(slots, 0, first_positional_default_, false);
    for (size_t p = first_positional_default_; p < argcount_; ++p)
      if (!slots[p]) slots[p] = defaults_[p];
  }
  if (kwonly_) {
    const size_t kwonly_begin = argcount_ + (varargs_ >= 0 ? 1 : 0);
    const size_t kwonly_end = kwonly_begin + kwonly_;
    bool missing = false;
    for (size_t p = kwonly_begin; p < kwonly_end; ++p) {
      if (slots[p]) continue;
      // Goes through the whole range before failing, so that one error names all missing
      // keyword-only arguments.
      if (defaults_[p])
        slots[p] = defaults_[p];
      else
        missing = true;
    }
    if (missing) return missing_error(slots, kwonly_begin, kwonly_end, true);
  }
  return true;
}

Args Signature::bind_vector(py::handle self, py::handle args, py::handle kwargs) const {
  // Lays `self`, `args` and the keyword dict out as a vectorcall argument vector.
  std::vector<PyObject*> items;
  // self counts as the first positional argument, also in the numbers that the error messages
  // give.
  if (self) items.push_back(self.ptr());
  if (args) {
    if (!PyTuple_Check(args.ptr())) throw py::type_error("positional arguments must be a tuple");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) items.push_back(PyTuple_GET_ITEM(args.ptr(), i));
  }
  const size_t nargs = items.size();
  py::object kwnames;
  if (kwargs && !kwargs.is_none()) {
    if (!PyDict_Check(kwargs.ptr())) throw py::type_error("keyword arguments must be a dict");
    if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
      kwnames = py::reinterpret_steal<py::object>(PyTuple_New(PyDict_GET_SIZE(kwargs.ptr())));
      if (!kwnames) throw py::error_already_set();
      Py_ssize_t pos = 0, i = 0;
      PyObject *key, *value;
      // Key and value are added in the same step, so name i of kwnames belongs to items[nargs +
      // i], as bind() expects. The values are borrowed from the dict.
      while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.ptr(), i++, Py_NewRef(key));
        items.push_back(value);
      }
    }
  }
  std::vector<PyObject*> slots(params_.size());
  VarArgs extra;
  // kwnames is a null pointer when there are no keywords, which leaves the short path of bind()
  // open.
  if (!bind(items.data(), nargs, kwnames.ptr(), slots.data(), &extra)) throw py::error_already_set();
  std::vector<py::object> values;
  values.reserve(slots.size());
  // Each value gets its own reference, because the slots only borrow from the arguments, the
  // defaults and extra.
  for (PyObject* v : slots) values.push_back(py::reinterpret_borrow<py::object>(v));
  return Args(*this, std::move(values));
}

// The empty handle stands for no self, so nothing is put before args.
Args Signature::bind(py::handle args, py::handle kwargs) const { return bind_vector({}, args, kwargs); }

Args Signature::bind_method(py::handle self, py::handle args, py::handle kwargs) const {
  return bind_vector(self, args, kwargs);
}

py::object Signature::to_inspect(bool drop_first) const {
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  // Indexed by the value of ParamKind, so the order must match the numbers used in parse().
  py::object kinds[] = {P.attr("POSITIONAL_ONLY"), P.attr("POSITIONAL_OR_KEYWORD"), P.attr("VAR_POSITIONAL"),
                        P.attr("KEYWORD_ONLY"), P.attr("VAR_KEYWORD")};
  py::list params;
  // drop_first leaves out the first parameter, such as self of a method; an empty list is left as
  // it is.
  for (size_t i = drop_first && !params_.empty() ? 1 : 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    py::dict kw;
    // Set only when present, so that inspect otherwise uses its own marker for "empty" and None
    // stays a real default.
    if (p.default_value) kw["default"] = p.default_value;
    if (p.annotation) kw["annotation"] = p.annotation;
    params.append(P(p.name, kinds[static_cast<int>(p.kind)], **kw));
  }
  py::dict kw;
  if (return_annotation_) kw["return_annotation"] = return_annotation_;
  return inspect.attr("Signature")(params, **kw);
}

void set_signature(py::handle target, const Signature& sig, bool drop_first) {
  // inspect.signature() reports this attribute for an object that has one.
  py::setattr(target, "__signature__", sig.to_inspect(drop_first));
}

}  // namespace qorvex::native
