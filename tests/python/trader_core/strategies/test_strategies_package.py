"""The strategies package re-exports the registry's classes and their base, nothing else."""

import pytest

from qorvex.trader_core import strategies
from qorvex.trader_core.strategies import band_reversal, base, intraday, momentum
from support.child import run_child

HOMES = {
    "BaseStrategy": base,
    "SMAMomentumStrategy": momentum,
    "DualSMAMomentumStrategy": momentum,
    "RSIMomentumStrategy": momentum,
    "MACDCrossoverStrategy": momentum,
    "BollingerBandReversalStrategy": band_reversal,
    "VWAPReversionStrategy": band_reversal,
    "StochasticStrategy": momentum,
    "WilliamsRStrategy": momentum,
    "CCIStrategy": momentum,
    "ATRBreakoutStrategy": momentum,
    "OBVMomentumStrategy": momentum,
    "OpeningRangeBreakoutStrategy": intraday,
    "GapStrategy": intraday,
    "VWAPIntradayStrategy": intraday,
    "TimeOfDayMomentumStrategy": intraday,
}


def test_the_sixteen_names_are_the_modules_own_classes():
    assert strategies.__all__ == list(HOMES)
    for name, home in HOMES.items():
        assert getattr(strategies, name) is getattr(home, name), name
    # Besides the names, only submodules (the ones imported so far, demobots too once loaded).
    others = {n: v for n, v in vars(strategies).items() if not n.startswith("_") and n not in HOMES}
    assert {"base", "momentum", "band_reversal", "intraday"} <= set(others)
    assert all(getattr(v, "__name__", None) == f"qorvex.trader_core.strategies.{n}" for n, v in others.items())


@pytest.mark.parametrize("module", ["base", "momentum", "band_reversal", "intraday", "demobots"])
def test_each_strategy_module_imports_first_in_a_fresh_process(module, tmp_path):
    # The package's file runs first and imports the three strategy modules, which import only base.
    code = (
        "import sys\n"
        f"import qorvex.trader_core.strategies.{module} as m\n"
        "import qorvex.trader_core.strategies as p\n"
        "print(all(getattr(p, n) is not None for n in p.__all__), m.__name__)\n"
        "print(int('qorvex.trader_core.strategies.demobots' in sys.modules))\n"
    )
    assert run_child(code, tmp_path).split() == ["True", f"qorvex.trader_core.strategies.{module}",
                                      "1" if module == "demobots" else "0"]
