// Sheet names against the host's pathlib as the oracle.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "qorvex/native/sheet_paths.hpp"

namespace py = pybind11;

TEST(SheetPaths, PositionsSheetLiesBesideTheMetricsSheetNamedAfterItsStem) {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  py::exec(R"(
from pathlib import Path, PurePosixPath
given = ["metrics.csv", "out/run.csv", "/var/a.b.csv", "noext", "dir.d/", "", ".hidden", "d/\udcff\u00e9.csv",
         Path("x/y/z.tsv"), PurePosixPath("p/q.csv")]
expected = [Path(p).parent / (Path(p).stem + "_positions.csv") for p in given]
)",
           ns);
  const py::list given = ns["given"], expected = ns["expected"];
  for (std::size_t i = 0; i < given.size(); ++i) {
    const py::object got = qorvex::native::positions_sheet_path(given[i]);
    // Checked for str and PurePosixPath inputs too: the result is a concrete Path whatever came
    // in.
    EXPECT_TRUE(py::isinstance(got, py::module_::import("pathlib").attr("Path")));
    EXPECT_TRUE(got.equal(expected[i])) << py::repr(given[i]).cast<std::string>() << " gave "
                                         << py::repr(got).cast<std::string>();
  }
  // Not a path: the host's own TypeError.
  EXPECT_THROW(qorvex::native::positions_sheet_path(py::none()), py::error_already_set);
}
