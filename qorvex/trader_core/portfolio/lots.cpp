// qorvex.trader_core.portfolio.lots: first-in-first-out tax lots of one
// symbol, shared by the backtester and the backend's paper trading.
#include "lots.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/random.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;
using qorvex::trader_core::portfolio::lots::Num;

namespace {

// ---------------------------------------------------------------------------
// Numbers at the boundary

// A host int or float as a Num; false for anything else.
bool as_num(py::handle o, Num& out) {
  // The checks accept subclasses, so a bool counts as an int and True becomes the whole number 1.
  PyObject* p = o.ptr();
  if (PyFloat_Check(p)) {
    out = Num::of_float(PyFloat_AS_DOUBLE(p));
    return true;
  }
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    // -1 is also a legitimate value, so only a pending Python error marks a failed conversion.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Beyond 64 bits the conversion also yields -1 but sets no Python error, so the flag is the
    // one sign of it. Throwing avoids carrying on with a wrong number.
    if (overflow) throw qorvex::trader_core::portfolio::lots::NumOverflow();
    out = Num::of_int(v);
    return true;
  }
  return false;
}

// Words the error as Python would for the same operands, for example "unsupported operand type(s)
// for +: 'int' and 'str'". The comparison flag picks the other wording, the one used for < and >.
[[noreturn]] void raise_operand_error(const char* op, py::handle left, py::handle right, bool comparison) {
  std::string l = Py_TYPE(left.ptr())->tp_name, r = Py_TYPE(right.ptr())->tp_name;
  if (comparison)
    qn::raise_type_error(std::string("'") + op + "' not supported between instances of '" + l + "' and '" + r + "'");
  qn::raise_type_error(std::string("unsupported operand type(s) for ") + op + ": '" + l + "' and '" + r + "'");
}

// `o` as a Num, or the host's TypeError for `left op right`.
Num num_of(py::handle o, const char* op, py::handle left, py::handle right, bool comparison = false) {
  // The operator and the two operands serve just the error text; no arithmetic happens here.
  Num n;
  if (as_num(o, n)) return n;
  raise_operand_error(op, left, right, comparison);
}

// Keeps the number's kind: a whole 5 goes back as 5 and a real 5.0 as 5.0.
py::object to_host(Num n) {
  if (n.is_int) return qn::steal(PyLong_FromLongLong(n.i));
  return py::float_(n.d);
}

std::string num_text(Num n) { return n.is_int ? qn::int_repr(n.i) : qn::float_repr(n.d); }

// The figures of every lot of the caller's list, in list order. A cost or fee
// that is not a number only fails when the algorithm reaches it, as the
// arithmetic on it would.
struct LotList {
  // Holds a reference to the sequence, which in turn keeps alive the lots that at() hands out as
  // borrowed handles. For a list or tuple it is the caller's own object, not a copy.
  py::object seq;  // a list or tuple view of the caller's sequence
  std::vector<qorvex::trader_core::portfolio::lots::LotFigures> figures;
  // Runs parallel to figures. False means that the cost or the fee could not be read as a number,
  // so the figures stored for that lot must not be used in a result.
  std::vector<bool> prices_ok;
  std::size_t size() const { return figures.size(); }
  py::handle at(std::size_t k) const { return PySequence_Fast_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(k)); }
};

LotList read_lots(py::handle lots, bool with_prices) {
  LotList out;
  // The text becomes the TypeError raised for an argument that cannot be iterated.
  PyObject* seq = PySequence_Fast(lots.ptr(), "lots must be a sequence of Lot");
  if (!seq) throw py::error_already_set();
  out.seq = py::reinterpret_steal<py::object>(seq);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.figures.reserve(static_cast<std::size_t>(n));
  // Stands for the int 0 that the sum of quantities starts from, so a bad quantity is reported as
  // a failed addition to an int.
  py::int_ zero(0);
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::handle lot = PySequence_Fast_GET_ITEM(seq, k);
    qorvex::trader_core::portfolio::lots::LotFigures f;
    py::object remaining = lot.attr("quantity_remaining");
    // Unlike prices, a bad quantity fails at once, because the sum of open shares runs over every
    // lot.
    f.quantity_remaining = num_of(remaining, "+", zero, remaining);
    // Stays true when prices are not requested, since then they are not read at all.
    bool ok = true;
    if (with_prices)
      ok = as_num(lot.attr("cost_per_share"), f.cost_per_share) &&
           as_num(lot.attr("entry_fee_per_share"), f.entry_fee_per_share);
    out.figures.push_back(f);
    out.prices_ok.push_back(ok);
  }
  return out;
}

// Raises the host's error for a lot whose cost or fee is not a number.
void check_prices(const LotList& list, std::size_t k, py::handle price) {
  if (list.prices_ok[k]) return;
  py::handle lot = list.at(k);
  py::object cost = lot.attr("cost_per_share");
  Num n;
  // The stored flag does not say which of the two figures was bad, so the cost is read again. If
  // it is a number, the fee must be the culprit, and the next line reports that.
  if (!as_num(cost, n)) raise_operand_error("-", price, cost, false);
  raise_operand_error("*", lot.attr("entry_fee_per_share"), lot.attr("quantity_remaining"), false);
}

// The record classes as the module holds them now.
qn::PatchPoint lot_class;
// Like lot_class, this is bound during module load. The operations call get() each time they build
// a record.
qn::PatchPoint matched_sale_class;

// ---------------------------------------------------------------------------
// The operations

py::object apply_buy(py::handle lots, py::handle quantity, py::handle price, py::handle acquired_at,
                     py::handle order_id, py::handle id_factory, py::handle entry_fee_per_share) {
  Num q;
  if (as_num(quantity, q)) {
    // Rejects 0 and -5 and accepts 0.5; fractional quantities are allowed.
    if (!qorvex::trader_core::portfolio::lots::valid_buy_quantity(q)) qn::raise_value_error("Invalid lot quantity: " + num_text(q));
  } else {
    // Other numeric types, such as Decimal, are judged by their own comparison with 0.
    int le = PyObject_RichCompareBool(quantity.ptr(), py::int_(0).ptr(), Py_LE);
    if (le < 0) throw py::error_already_set();
    if (le) qn::raise_value_error("Invalid lot quantity: " + py::str(quantity).cast<std::string>());
  }
  // Called after the quantity check, so a rejected buy uses up no id.
  py::object lot_id = py::reinterpret_borrow<py::object>(id_factory)();
  // The caller's own objects go into the record, not converted numbers, so their types survive.
  // Both quantities start out equal, and a sell later lowers the remaining one.
  py::object lot = lot_class.get()(py::arg("id") = lot_id, py::arg("quantity_original") = quantity,
                                              py::arg("quantity_remaining") = quantity,
                                              py::arg("cost_per_share") = price, py::arg("acquired_at") = acquired_at,
                                              py::arg("linked_buy_order_id") = order_id,
                                              py::arg("entry_fee_per_share") = entry_fee_per_share);
  // Appending last leaves the caller's list untouched when the id factory or the constructor
  // raises.
  py::reinterpret_borrow<py::object>(lots).attr("append")(lot);
  return lot;
}

py::object apply_sell(py::handle lots, py::handle quantity, py::handle price) {
  // Reading the lots before the quantity fixes which error is seen: a broken lot is reported ahead
  // of a bad sell quantity.
  LotList list = read_lots(lots, true);
  Num q = num_of(quantity, ">", quantity, py::float_(0.0), true);
  Num p;
  // A bad price does not fail yet. The plan is computed with a placeholder 0.0, and the match loop
  // raises before any result from it is used. A sell of 0 matches no lot, so its price is not
  // questioned.
  bool price_ok = as_num(price, p);
  qorvex::trader_core::portfolio::lots::SellPlan plan;
  try {
    // Lots of 100 at 10 and 50 at 12, sold 120 at 15, give two matches: 100 shares with a profit
    // of 500 and 20 shares with a profit of 60. The first lot is used up and the second keeps 30.
    plan = qorvex::trader_core::portfolio::lots::plan_sell(list.figures, q, p);
  } catch (const qorvex::trader_core::portfolio::lots::InsufficientQuantity& e) {
    qn::raise_value_error("Insufficient lot quantity to sell: requested=" + num_text(e.requested) +
                          ", available=" + num_text(e.available));
  }
  py::object matched_sale = matched_sale_class.get();
  // dataclasses.replace builds a new record, so the lots passed in keep their old remaining
  // quantity.
  py::object replace = py::module_::import("dataclasses").attr("replace");

  py::list matches;
  for (const auto& m : plan.matches) {
    py::handle lot = list.at(m.lot_index);
    // The price is checked before the lot's own figures because it is the left operand of price
    // minus cost.
    if (!price_ok) raise_operand_error("-", price, lot.attr("cost_per_share"), false);
    // Runs just for matched lots, so a non-numeric cost in a lot that the sell does not reach goes
    // unnoticed.
    check_prices(list, m.lot_index, price);
    matches.append(matched_sale(py::arg("lot_id") = lot.attr("id"), py::arg("buy_price") = lot.attr("cost_per_share"),
                                py::arg("sell_price") = price, py::arg("quantity") = to_host(m.quantity),
                                py::arg("realized_pnl") = to_host(m.realized_pnl),
                                py::arg("acquired_at") = lot.attr("acquired_at"),
                                py::arg("entry_fee_paid") = to_host(m.entry_fee_paid)));
  }
  py::list updated;
  for (std::size_t k = 0; k < list.size(); ++k) {
    // Drops each lot with no more than the 1e-9 tolerance left. This includes lots that were
    // already empty and that the sell skipped.
    if (!plan.keep[k]) continue;
    py::handle lot = list.at(k);
    // A partly sold lot is replaced by a copy with the new quantity, while an untouched one goes
    // into the result as the same object.
    if (plan.touched[k])
      updated.append(replace(lot, py::arg("quantity_remaining") = to_host(plan.remaining[k])));
    else
      updated.append(lot);
  }
  // The caller's list is not changed, unlike in apply_buy, so the caller has to store the returned
  // list for the sell to take effect.
  return py::make_tuple(updated, matches);
}

py::object weighted_avg_cost(py::handle lots) {
  LotList list = read_lots(lots, true);
  // With no more than the tolerance open, the average is 0.0 whatever the costs are, so the price
  // check below is skipped.
  bool open = qorvex::trader_core::portfolio::lots::open_quantity(list.figures) > Num::of_float(qorvex::trader_core::portfolio::lots::kQtyTolerance);
  for (std::size_t k = 0; open && k < list.size(); ++k)
    if (!list.prices_ok[k]) {
      py::handle lot = list.at(k);
      raise_operand_error("*", lot.attr("quantity_remaining"), lot.attr("cost_per_share"), false);
    }
  // For 100 shares at 10 and 50 at 12 this is 1600 / 150, about 10.67. Entry fees are not part of
  // the average.
  return py::float_(qorvex::trader_core::portfolio::lots::weighted_avg_cost(list.figures));
}

// Skips the price fields, so the lots need no more than quantity_remaining here. An empty list
// gives the int 0, not 0.0.
py::object open_quantity(py::handle lots) { return to_host(qorvex::trader_core::portfolio::lots::open_quantity(read_lots(lots, false).figures)); }

}  // namespace

PYBIND11_MODULE(lots, m) {
  m.doc() = "First-in-first-out tax lots of a position in one symbol.";
  py::object datetime = py::module_::import("datetime").attr("datetime");

  // Field order is the positional order of the constructor, and the fields with defaults must come
  // last, as a dataclass requires.
  m.attr("Lot") = qn::DataclassBuilder(m, "Lot")
                      .doc("One open (or partly sold) tax lot.")
                      .field("id", "str")
                      .field("quantity_original", "float")
                      .field("quantity_remaining", "float")
                      .field("cost_per_share", "float")
                      .field("acquired_at", datetime)
                      .field("linked_buy_order_id", "Optional[str]", py::none())
                      .field("entry_fee_per_share", "float", 0.0)
                      .build();
  m.attr("MatchedSale") = qn::DataclassBuilder(m, "MatchedSale")
                              .doc("The part of one sell fill that consumed one lot.")
                              .field("lot_id", "str")
                              .field("buy_price", "float")
                              .field("sell_price", "float")
                              .field("quantity", "float")
                              .field("realized_pnl", "float")
                              .field("acquired_at", datetime)
                              .field("entry_fee_paid", "float", 0.0)
                              .build();

  // Bound once both classes are module attributes, under the same names.
  lot_class = qn::PatchPoint(m, "Lot");
  matched_sale_class = qn::PatchPoint(m, "MatchedSale");

  py::object id_factory = qn::function("_default_id_factory", "()", qn::uuid4_text,
                                       "A fresh random UUID version 4 in its canonical text form.", m.attr("__name__").cast<std::string>());
  m.attr("_default_id_factory") = id_factory;

  // The signature text below names _default_id_factory as a default value, and this dict supplies
  // the object behind that name.
  py::dict defaults;
  defaults["_default_id_factory"] = id_factory;
  // The parameters after the star are keyword-only. Their order in the signature text is the order
  // of the C++ function's handles, so a change to one needs the same change in the other.
  m.attr("apply_buy") = qn::function(
      "apply_buy",
      "(lots, *, quantity, price, acquired_at, order_id=None, id_factory=_default_id_factory, "
      "entry_fee_per_share=0.0)",
      apply_buy,
      "Opens a lot for a buy fill and appends it to `lots`; returns the new Lot.\n\n"
      "lots: the symbol's open Lot records, oldest first (a list, changed in place).\n"
      "quantity: the shares bought.\n"
      "price: the fill price per share, in PKR (the lot's cost_per_share).\n"
      "acquired_at: when the fill happened (a datetime).\n"
      "order_id: the order the fill belongs to; None for none.\n"
      "id_factory: a function of no arguments giving the new lot's id (default: a random UUID text).\n"
      "entry_fee_per_share: the buy's fees spread over its shares, in PKR per share.", m.attr("__name__").cast<std::string>(), defaults);
  m.attr("apply_sell") = qn::function(
      "apply_sell", "(lots, *, quantity, price)", apply_sell,
      "Consumes lots oldest first; returns (updated lots, matched sales).\n\n"
      "lots: the symbol's open Lot records, oldest first.\n"
      "quantity: the shares sold.\n"
      "price: the fill price per share, in PKR; each MatchedSale carries its realised profit against "
      "the lot's cost.", m.attr("__name__").cast<std::string>());
  m.attr("weighted_avg_cost") = qn::function(
      "weighted_avg_cost", "(lots)", weighted_avg_cost,
      "Average cost per open share (PKR); 0.0 when nothing is open.\n\n"
      "lots: the symbol's open Lot records.", m.attr("__name__").cast<std::string>());
  m.attr("open_quantity") = qn::function(
      "open_quantity", "(lots)", open_quantity, "Total open shares.\n\n"
                                         "lots: the symbol's open Lot records.",
      m.attr("__name__").cast<std::string>());

  py::list all;
  // Lists the public names; _default_id_factory is left out, so a star import does not bring it
  // in.
  for (const char* name : {"Lot", "MatchedSale", "apply_buy", "apply_sell", "weighted_avg_cost", "open_quantity"})
    all.append(name);
  m.attr("__all__") = all;
}
