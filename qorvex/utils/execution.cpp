// qorvex.utils.execution: a self-contained market-order fill simulation with
// slippage, spread, a flat commission and a simulated latency.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/random.hpp"
#include "qorvex/native/fastcall.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

constexpr const char* kModuleName = "qorvex.utils.execution";

// --- arithmetic with the host's number kinds --------------------------------

using Op = qn::HostOp;

// Operands and result stay Python objects, so prices and quantities are not forced into a C++
// double on the way.
py::object arith(py::handle a, Op op, py::handle b) { return qn::host_arith(a.ptr(), op, b.ptr()); }

// --- sides ----------------------------------------------------------------

enum class Side { buy, sell, other };

// side.lower() compared with "buy" and "sell"; a side that is not text is
// the host's TypeError. No character but the ASCII letters lower-cases to
// the letters of these words.
Side side_of(py::handle side) {
  // Checked first because the character access below is valid only for a str object.
  if (!PyUnicode_Check(side.ptr()))
    qn::raise_type_error(std::string("descriptor 'lower' for 'str' objects doesn't apply to a '") +
                         Py_TYPE(side.ptr())->tp_name + "' object");
  PyObject* t = side.ptr();
  Py_ssize_t n = PyUnicode_GET_LENGTH(t);
  // Only lengths 3 and 4 can match, and the limit also keeps the loop inside `low`, which has room
  // for four characters and a closing zero. Surrounding blanks are not stripped: "buy " has length
  // 4 and ends as other.
  if (n != 3 && n != 4) return Side::other;
  char low[5] = {0, 0, 0, 0, 0};
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(t, i);
    // Folds ASCII capitals only: 'B' is 0x42, and adding 0x20 gives 0x62, 'b'.
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c > 0x7F) return Side::other;
    low[i] = static_cast<char>(c);
  }
  if (std::string_view(low) == "buy") return Side::buy;
  if (std::string_view(low) == "sell") return Side::sell;
  return Side::other;
}

// --- collaborators from the currency module, looked up at call time ---------

qn::PatchPoint format_pkr_point;
// Both points are bound when the module is initialised. Every rounding here goes through them, so
// a replacement set on this module changes prices, fees and totals alike.
qn::PatchPoint format_price_point;
py::object format_pkr(py::handle v) { return format_pkr_point(v); }
py::object format_price(py::handle v) { return format_price_point(v); }

// --- the random latency -----------------------------------------------------

std::mt19937_64& generator() {
  // Each thread has its own engine, seeded once at its first draw, so no lock is needed. Seeding
  // Python's random module has no influence on it.
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed[4];
    qn::random_bytes(seed, sizeof seed);
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  return gen;
}

// An argument of randrange() as the host reads it: an index, or a float that
// is integral (with the host's deprecation warning); `what` names it in the
// error.
std::int64_t randrange_arg(py::handle v, const char* what) {
  // Integers, and objects that offer an index, pass here; a float raises TypeError and takes the
  // branch below.
  PyObject* idx = PyNumber_Index(v.ptr());
  if (!idx) {
    // Only a TypeError means "not an index"; an error raised inside the object's own __index__ is
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object as_int = qn::steal(PyNumber_Long(v.ptr()));
    // Comparing the truncated value with the original finds a lost fraction: 100.0 gives 100 and
    // is accepted, 100.5 gives 100 and is refused.
    int ne = PyObject_RichCompareBool(as_int.ptr(), v.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    if (ne) {
      // A negative result means that the warning filters turned the warning into an exception,
      // which then replaces the ValueError.
      if (PyErr_WarnEx(PyExc_DeprecationWarning, "randrange() will raise TypeError in the future", 1) < 0)
        throw py::error_already_set();
      qn::raise_value_error(std::string("non-integer ") + what + " for randrange()");
    }
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "non-integer arguments to randrange() have been deprecated since Python 3.10 and will be "
                     "removed in a subsequent version",
                     1) < 0)
      throw py::error_already_set();
    // Ownership moves to the raw pointer, so that `held` below takes over exactly one reference on
    // either path.
    idx = as_int.release().ptr();
  }
  py::object held = qn::steal(idx);
  long long out = PyLong_AsLongLong(idx);
  // -1 is also a legitimate value, so the error indicator decides. An integer beyond 64 bits
  // raises OverflowError here.
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// randint(min_ms, max_ms) / 1000.0, as random.randint draws it.
double execution_delay(py::handle min_ms, py::handle max_ms) {
  // The upper bound is made exclusive by adding 1 in Python arithmetic, so a float bound stays a
  // float until randrange_arg judges it.
  py::object stop_obj = arith(max_ms, Op::add, py::int_(1));
  std::int64_t start = randrange_arg(min_ms, "arg 1");
  std::int64_t stop = randrange_arg(stop_obj, "stop");
  std::int64_t width = stop - start;
  // Reached when max_ms lies below min_ms. Equal bounds give a width of 1 and always return that
  // one value.
  if (width <= 0)
    qn::raise_value_error("empty range for randrange() (" + std::to_string(start) + ", " + std::to_string(stop) +
                          ", " + std::to_string(width) + ")");
  // The distribution includes both ends, hence the minus 1: bounds of 100 and 500 give stop 501,
  // width 401 and draws from 0 to 400, so the delay runs from 0.1 to 0.5 seconds.
  std::uniform_int_distribution<std::uint64_t> dist(0, static_cast<std::uint64_t>(width) - 1);
  std::int64_t delay_ms = start + static_cast<std::int64_t>(dist(generator()));
  return static_cast<double>(delay_ms) / 1000.0;
}

// --- the module's functions ------------------------------------------------

py::object execution_price(py::handle base_price, py::handle side, py::handle slippage_pct, py::handle spread_pct) {
  // Slippage and spread are added, not compounded: 0.001 and 0.001 make 0.002. A base price of 100
  // then becomes 100.2 for a buy (factor 1.002) and 99.8 for a sell (factor 0.998).
  py::object total = arith(slippage_pct, Op::add, spread_pct);
  py::object factor;
  switch (side_of(side)) {
    case Side::buy: factor = arith(py::int_(1), Op::add, total); break;
    case Side::sell: factor = arith(py::int_(1), Op::sub, total); break;
    case Side::other:
      // The side is shown as it was given, before any lower-casing.
      qn::raise_value_error("Invalid side: " + py::str(side).cast<std::string>() + ". Must be 'buy' or 'sell'");
  }
  return format_price(arith(base_price, Op::mul, factor));
}

py::object commission(py::handle /*order_value*/, py::handle commission_per_trade) {
  return format_pkr(commission_per_trade);
}

// Calls the quote's own get method, so a dict lacking the key yields None and any object with a
// similar get also serves.
py::object quote_get(py::handle quote, const char* key) {
  return py::reinterpret_borrow<py::object>(quote).attr("get")(key);
}

// Calls the C++ functions of this unit directly, so replacing calculate_execution_price on the
// module does not alter it, while replaced format_pkr and format_price do take effect.
py::object execute_market_order(py::handle quote, py::handle side, py::handle qty, py::handle slippage_pct,
                                py::handle commission_per_trade, py::handle delay_bounds) {
  // A side that is not text raises here. Any other text counts as not a buy and reads the bid for
  // now; execution_price then refuses it, provided that the quote has a price.
  bool buy = side_of(side) == Side::buy;
  py::object base = quote_get(quote, buy ? "ask" : "bid");
  // The test is for a false value, so a bid or ask of 0 is replaced by last_price just as a
  // missing one is.
  if (!qn::is_truthy(base)) base = quote_get(quote, "last_price");
  if (base.is_none()) qn::raise_value_error("Quote must contain 'last_price', 'bid', or 'ask'");

  // The spread is fixed for this function; only the slippage is the caller's choice.
  py::object exec_price = execution_price(base, side, slippage_pct, py::float_(0.001));
  // Uses the price already rounded: an ask of 100 with a slippage of 0.001 fills at 100.2, and 50
  // shares make 5010.
  py::object order_value = arith(exec_price, Op::mul, qty);
  py::object fee = commission(order_value, commission_per_trade);
  // The fee works against the trader on both sides: with a fee of 20, a buy worth 5010 costs 5030,
  // and a sell worth 4990 brings in 4970.
  py::object total_cost = arith(order_value, buy ? Op::add : Op::sub, fee);
  py::object bounds = py::reinterpret_borrow<py::object>(delay_bounds);
  // Any sequence will do, and items after the second are ignored. The call returns a new
  // reference, which steal takes over.
  py::object lo = qn::steal(PySequence_GetItem(bounds.ptr(), 0));
  py::object hi = qn::steal(PySequence_GetItem(bounds.ptr(), 1));
  // Drawn after the pricing, so an unusable side or quote is reported before an unusable delay
  // range. The delay is only returned; nothing sleeps.
  double delay = execution_delay(lo, hi);

  py::dict result;
  result["execution_price"] = exec_price;
  // This is the fraction passed in, not an amount of money, and it leaves out the spread.
  result["slippage_applied"] = slippage_pct;
  result["commission"] = fee;
  // Rounded only for the result; the sum above used the unrounded order value and the rounded fee.
  result["total_cost"] = format_pkr(total_cost);
  result["execution_delay"] = delay;
  result["base_price"] = base;
  result["order_value"] = format_pkr(order_value);
  return result;
}

}  // namespace

PYBIND11_MODULE(execution, m) {
  m.doc() = "Market order execution simulation with slippage and fees.";
  // Both points have to be bound before any function below can be called, since pricing and fees
  // go through them.
  format_pkr_point = qn::PatchPoint::bind(m, "format_pkr", "qorvex.utils.currency");
  format_price_point = qn::PatchPoint::bind(m, "format_price", "qorvex.utils.currency");
  const std::string mod = kModuleName;
  m.attr("calculate_execution_price") = qn::function(
      "calculate_execution_price", "(base_price, side, slippage_pct=0.001, spread_pct=0.001)",
      execution_price,
      "The base price moved against the trader by slippage and spread, rounded to 2 decimals.\n\n"
      "base_price: the quoted price, PKR.\n"
      "side: \"buy\" or \"sell\" (any case): a buy pays more, a sell gets less.\n"
      "slippage_pct: the slippage as a fraction of the price (0.001 for 0.1 %).\n"
      "spread_pct: the spread as a fraction of the price, added to the slippage.", mod);
  m.attr("simulate_execution_delay") = qn::function(
      "simulate_execution_delay", "(min_ms=100, max_ms=500)",
      execution_delay,
      "A random latency in seconds, drawn uniformly in whole milliseconds; nothing waits for it.\n\n"
      "min_ms: the shortest latency, milliseconds.\n"
      "max_ms: the longest latency, milliseconds.", mod);
  m.attr("calculate_commission") = qn::function(
      "calculate_commission", "(order_value, commission_per_trade=0.0)",
      commission,
      "The flat commission of one order, rounded to 2 decimals (PKR).\n\n"
      "order_value: the order's value, PKR; a flat commission does not depend on it.\n"
      "commission_per_trade: the commission of one order, PKR.", mod);
  m.attr("execute_market_order") = qn::function(
      "execute_market_order",
      "(quote, side, qty, slippage_pct=0.001, commission_per_trade=0.0, execution_delay_ms=(100, 500))",
      execute_market_order,
      "Simulates the fill of one market order from a quote: a dict with the execution price, the "
      "slippage, the commission, the simulated delay and the base price.\n\n"
      "quote: a dict with 'bid' and 'ask' (PKR), or at least 'last_price'.\n"
      "side: \"buy\" (fills at the ask) or \"sell\" (at the bid), any case.\n"
      "qty: the shares to trade.\n"
      "slippage_pct: the slippage as a fraction of the price (0.001 for 0.1 %); a spread of 0.001 is "
      "added.\n"
      "commission_per_trade: the flat commission of the order, PKR.\n"
      "execution_delay_ms: (shortest, longest) simulated latency in milliseconds.", mod);
}
