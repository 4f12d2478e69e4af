"""The command-line paper runner qorvex-paper: its steps in-process, then the
program through scripts/qorvex-paper in child processes."""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from qorvex.cli import paper_sim
from qorvex.strategy_finder import BUILTIN_STRATEGIES
from qorvex.trader import Trader
from support.unprivileged import as_root, give_away, run_python, shared_tmp  # noqa: F401

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / os.environ.get("QORVEX_BUILD", "build")
LAUNCHER = ROOT / "scripts" / "qorvex-paper"
KEYS = sorted(BUILTIN_STRATEGIES)
BASE = ["--strategy", "sma_momentum", "--symbols", "OGDC", "--token", "t0ken-on-the-line"]


@pytest.fixture(autouse=True)
def no_credential_in_environment(monkeypatch):
    monkeypatch.delenv("QORVEX_API_KEY_ID", raising=False)
    monkeypatch.delenv("VELQUIN_ALLOW_FAST_CYCLE", raising=False)


class Recording(Trader):
    """The facade with its session replaced: records the hand-over."""

    sessions = []

    def run_paper_sim(self, **kwargs):
        Recording.sessions.append((self, kwargs))


@pytest.fixture
def recording(monkeypatch, tmp_path):
    monkeypatch.setattr(paper_sim, "Trader", Recording)
    monkeypatch.chdir(tmp_path)
    Recording.sessions = []
    return Recording.sessions


# --- symbols -------------------------------------------------------------------------

@pytest.mark.parametrize("raw, expected", [
    ("ogdc, hbl  mebl", ["OGDC", "HBL", "MEBL"]),
    ("OGDC,ogdc", ["OGDC", "OGDC"]),
    ("  luck\tefert\n", ["LUCK", "EFERT"]),
    (",,ppl,", ["PPL"]),
])
def test_symbols(raw, expected):
    assert paper_sim._parse_symbols(raw) == expected


@pytest.mark.parametrize("raw", ["", " , ,, ", "\t"])
def test_no_symbol_is_an_argument_type_error(raw):
    with pytest.raises(argparse.ArgumentTypeError, match=r"^At least one symbol must be provided\.$"):
        paper_sim._parse_symbols(raw)


# --- configuration -------------------------------------------------------------------

def test_configuration_texts_and_files(tmp_path):
    cfg = tmp_path / "cfg.json"
    cfg.write_text('{"period": 10}', encoding="utf-8")
    for arg, expected in [
        (None, {}),
        ("", {}),
        ('{"period": 10}', {"period": 10}),
        (f"  {cfg}  ", {"period": 10}),    # blanks around an existing file's name
        ("null", None),                    # any JSON value; the strategy step refuses what is no object
        ("[1, 2]", [1, 2]),
    ]:
        assert paper_sim._load_strategy_config(arg) == expected, arg


def test_configuration_refusals(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("{oops", encoding="utf-8")
    (tmp_path / "folder").mkdir()
    undecodable = tmp_path / "latin.json"
    undecodable.write_bytes(b'{"a": "\xe9"}')
    for arg, prefix, cause in [
        ("   ", "Invalid JSON config string: ", json.JSONDecodeError),
        (str(tmp_path / "folder"), "Invalid JSON config string: ", json.JSONDecodeError),
        ("{period: 1}", "Invalid JSON config string: ", json.JSONDecodeError),
        (str(bad), "Invalid JSON in config file: ", json.JSONDecodeError),
        (str(undecodable), "Unable to read config file: ", UnicodeDecodeError),
        ("~/cfg.json", "Invalid JSON config string: ", json.JSONDecodeError),  # no "~" expansion here
    ]:
        with pytest.raises(argparse.ArgumentTypeError) as info:
            paper_sim._load_strategy_config(arg)
        assert str(info.value).startswith(prefix), arg
        assert isinstance(info.value.__cause__, cause), arg
        assert str(info.value) == prefix + str(info.value.__cause__)
    with pytest.raises(argparse.ArgumentTypeError) as info:
        paper_sim._load_strategy_config("{oops")
    assert str(info.value) == "Invalid JSON config string: Expecting property name enclosed in double quotes: " \
                              "line 1 column 2 (char 1)"


def test_a_configuration_file_that_cannot_be_read(shared_tmp):  # noqa: F811
    cfg = shared_tmp / "cfg.json"
    cfg.write_text("{}", encoding="utf-8")
    cfg.chmod(0o200)
    give_away(cfg)
    done = run_python(
        "import sys, argparse\n"
        "from qorvex.cli.paper_sim import _load_strategy_config\n"
        "try:\n"
        "    _load_strategy_config(sys.argv[1])\n"
        "except argparse.ArgumentTypeError as e:\n"
        "    print(type(e.__cause__).__name__, e)\n", cfg)
    assert done.stdout == f"PermissionError Unable to read config file: [Errno 13] Permission denied: '{cfg}'\n"


# --- strategy ------------------------------------------------------------------------

def test_building_a_strategy():
    assert paper_sim._build_strategy("rsi_momentum", {"period": 10}).period == 10
    assert type(paper_sim._build_strategy(" SMA_Momentum ", {})) is BUILTIN_STRATEGIES["sma_momentum"]
    config = {"ma_period": 5}
    paper_sim._build_strategy("sma_momentum", config)
    assert config == {"ma_period": 5}


@pytest.mark.parametrize("config, detail", [
    ({"nope": 1}, "SMAMomentumStrategy.__init__() got an unexpected keyword argument 'nope'"),
    (None, "configuration must be a JSON object, not null"),
    ([], "configuration must be a JSON object, not array"),
    ("", "configuration must be a JSON object, not string"),
    (3.5, "configuration must be a JSON object, not number"),
    (True, "configuration must be a JSON object, not boolean"),
])
def test_a_refused_configuration_stops_the_program(capsys, config, detail):
    with pytest.raises(SystemExit) as info:
        paper_sim._build_strategy("Sma_Momentum", config)
    assert info.value.code == 1
    assert capsys.readouterr() == ("", f"Invalid configuration for 'Sma_Momentum': {detail}\n")


def test_an_unknown_strategy_stops_the_program_with_the_sorted_keys(capsys):
    with pytest.raises(SystemExit) as info:
        paper_sim._build_strategy("nope", {})
    assert info.value.code == 1
    assert capsys.readouterr().err == "Unknown strategy 'nope'. Available templates: " + ", ".join(KEYS) + "\n"


def test_a_constructors_own_check_passes_uncaught(capsys):
    with pytest.raises(ValueError, match="^fast_period must be < slow_period$"):
        paper_sim._build_strategy("dual_sma_momentum", {"fast_period": 30, "slow_period": 10})
    assert capsys.readouterr() == ("", "")


def test_registry_and_facade_are_read_at_each_use(monkeypatch, capsys):
    class Probe:
        def __init__(self, **kwargs):
            self.kwargs = kwargs
    monkeypatch.setattr(paper_sim, "BUILTIN_STRATEGIES", {"zeta": Probe, "alpha": Probe})
    assert paper_sim._build_strategy("ZETA", {"a": 1}).kwargs == {"a": 1}
    with pytest.raises(SystemExit):
        paper_sim._build_strategy("x", {})
    assert capsys.readouterr().err.endswith("Available templates: alpha, zeta\n")
    (strategy,) = [a for a in paper_sim.build_parser()._actions if a.dest == "strategy"]
    assert strategy.choices == ["alpha", "zeta"]


# --- sheet paths ---------------------------------------------------------------------

def test_default_sheet_names_on_the_pinned_clock(clock, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    at = datetime(2024, 3, 4, 10, 20, 30).astimezone()  # a local wall time
    clock(at)
    metrics = paper_sim._resolve_log_path(None, "metrics.csv", "paper-sma_momentum")
    clock(at.timestamp() + 1)  # a second boundary passes between the two
    trades = paper_sim._resolve_log_path("", "trades.csv", "paper-sma_momentum")
    assert metrics == Path("logs/paper_cli/paper-sma_momentum-20240304-102030-metrics.csv")
    assert trades == Path("logs/paper_cli/paper-sma_momentum-20240304-102031-trades.csv")
    assert (tmp_path / "logs" / "paper_cli").is_dir() and not any((tmp_path / "logs" / "paper_cli").iterdir())


def test_given_sheet_paths(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    path = paper_sim._resolve_log_path("~/runs/m.csv", "metrics.csv", "ignored")
    assert path == tmp_path / "home" / "runs" / "m.csv" and path.parent.is_dir() and not path.exists()
    assert paper_sim._resolve_log_path("out/deep/t.csv", "trades.csv", "b") == Path("out/deep/t.csv")
    assert (tmp_path / "out" / "deep").is_dir()
    assert paper_sim._resolve_log_path("t.csv", "trades.csv", "b") == Path("t.csv")
    assert not (tmp_path / "logs").exists()


def test_a_sheet_folder_that_cannot_be_made(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError, match=r"^\[Errno 17\] File exists: 'file'$"):
        paper_sim._resolve_log_path("file/m.csv", "metrics.csv", "b")
    with pytest.raises(NotADirectoryError):
        paper_sim._resolve_log_path("file/deeper/m.csv", "metrics.csv", "b")


# --- parser --------------------------------------------------------------------------

HELP = {
    "strategy": "Strategy template name (e.g., sma_momentum, dual_sma_momentum, vwap_reversion).",
    "symbols": "Comma or space separated list of PSX symbols (e.g., OGDC, HBL, MEBL).",
    "config": "Strategy configuration as JSON string or path to JSON file.",
    "token": "API token for Qorvex data access (kept locally, never sent to cloud).",
    "capital": "Initial virtual cash for the portfolio (default: 1,000,000).",
    "position_notional": "Target notional allocated per trade (default: 100,000).",
    "cycle_minutes": "Polling cycle duration in minutes (default: 15).",
    "max_cycles": "Optional limit on cycles to run before exiting (default: run indefinitely).",
    "bot_id": "Optional identifier used for log filenames. Defaults to strategy name.",
    "metrics_path": "Optional path for metrics CSV output. Defaults to logs/paper_cli/<bot>_metrics.csv.",
    "trades_path": "Optional path for trades CSV output. Defaults to logs/paper_cli/<bot>_trades.csv.",
    "warm_start": "Replay from market open using previously saved state (explicit opt-in).",
    "cold_start": "(Deprecated) Force cold start. Cold start is now the default.",
    "detailed": "Enable verbose per-cycle logging in the terminal.",
    "log_dir": "Directory for additional log artifacts (default: logs/).",
}


def test_parser_options_in_order():
    parser = paper_sim.build_parser()
    assert parser.prog == "qorvex-paper"
    assert parser.description == "Local terminal-only paper trading runner for Qorvex strategies."
    actions = [a for a in parser._actions if a.dest != "help"]
    assert [a.dest for a in actions] == list(HELP)
    assert {a.dest: a.help for a in actions} == HELP
    assert [a.option_strings for a in actions] == [["--" + d.replace("_", "-")] for d in HELP]
    assert [a.dest for a in actions if a.required] == ["strategy", "symbols", "token"]
    assert next(a for a in actions if a.dest == "strategy").choices == KEYS
    args = parser.parse_args(BASE)
    assert vars(args) == {
        "strategy": "sma_momentum", "symbols": "OGDC", "config": None, "token": "t0ken-on-the-line",
        "capital": 1000000.0, "position_notional": 100000.0, "cycle_minutes": 15, "max_cycles": None,
        "bot_id": None, "metrics_path": None, "trades_path": None, "warm_start": False, "cold_start": False,
        "detailed": False, "log_dir": None}
    args = parser.parse_args(BASE + ["--capital", "5e5", "--position-notional", "0", "--cycle-minutes", "30",
                                     "--max-cycles", "3", "--warm-start", "--detailed"])
    assert (args.capital, args.position_notional, args.cycle_minutes, args.max_cycles) == (5e5, 0.0, 30, 3)
    assert args.warm_start and args.detailed and not args.cold_start


def test_help_output():
    text = paper_sim.build_parser().format_help()
    assert text.startswith("usage: qorvex-paper ")
    assert "Local terminal-only paper trading runner for Qorvex strategies." in text
    flat = " ".join(text.split())
    for help_text in HELP.values():
        assert help_text in flat
    assert "{" + ",".join(KEYS) + "}" in text


def test_the_token_may_come_from_the_environment(monkeypatch):
    monkeypatch.setenv("QORVEX_API_KEY_ID", "from-env")
    parser = paper_sim.build_parser()
    args = parser.parse_args(["--strategy", "cci", "--symbols", "OGDC"])
    assert args.token is None
    assert next(a for a in parser._actions if a.dest == "token").help == HELP["token"]
    monkeypatch.setenv("QORVEX_API_KEY_ID", "")
    with pytest.raises(SystemExit):
        paper_sim.build_parser().parse_args(["--strategy", "cci", "--symbols", "OGDC"])


# --- main with a recording facade ----------------------------------------------------

def test_the_hand_over(recording, tmp_path, clock):
    at = datetime(2024, 3, 4, 10, 20, 30).astimezone()
    clock(at)
    assert paper_sim.main(["--strategy", "rsi_momentum", "--symbols", "ogdc,hbl", "--token", "tk",
                           "--config", '{"period": 7}', "--capital", "250000", "--position-notional", "5000",
                           "--cycle-minutes", "30", "--max-cycles", "2", "--detailed"]) == 0
    ((trader, kwargs),) = recording
    assert trader.symbols == ["OGDC", "HBL"] and trader.bot_id == "paper-rsi_momentum"
    assert trader._strategy.period == 7
    assert trader._config["cycle_minutes"] == 30 and trader._config["initial_cash"] == 250000.0
    assert trader._config["position_notional"] == 5000.0
    stem = "logs/paper_cli/paper-rsi_momentum-20240304-102030-"
    assert kwargs == {"api_token": "tk", "warm_start": False, "max_cycles": 2,
                      "metrics_path": Path(stem + "metrics.csv"), "trades_path": Path(stem + "trades.csv"),
                      "log_dir": Path("logs"), "detailed_logs": True}
    assert (tmp_path / "logs").is_dir()


@pytest.mark.parametrize("flags, warm", [([], False), (["--warm-start"], True), (["--cold-start"], False),
                                         (["--warm-start", "--cold-start"], False)])
def test_warm_start(recording, flags, warm):
    assert paper_sim.main(BASE + flags) == 0
    assert recording[-1][1]["warm_start"] is warm


@pytest.mark.parametrize("given, expected", [(None, "paper-sma_momentum"), ("", "paper-sma_momentum"),
                                             ("desk one", "desk one"), ("x.y", "x.y")])
def test_bot_identifier(recording, given, expected):
    assert paper_sim.main(BASE + ([] if given is None else ["--bot-id", given])) == 0
    trader, kwargs = recording[-1]
    assert trader.bot_id == expected and kwargs["metrics_path"].name.startswith(expected + "-")


@pytest.mark.parametrize("bot_id", [".", "..", "a/b", "/abs", "a\0b"])
def test_a_bot_identifier_that_is_no_single_name_is_refused_before_any_folder(recording, tmp_path, bot_id):
    with pytest.raises(ValueError) as info:
        paper_sim.main(BASE + ["--bot-id", bot_id, "--metrics-path", "m/m.csv"])
    assert str(info.value) == ("bot_id must name a single folder (not '.' or '..', without '/' or NUL "
                               f"characters): {bot_id!r}")
    assert recording == [] and list(tmp_path.iterdir()) == []


def test_given_paths_and_the_token_from_the_environment(recording, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("QORVEX_API_KEY_ID", "env-token")
    assert paper_sim.main(["--strategy", "cci", "--symbols", "OGDC", "--metrics-path", "~/m/m.csv",
                           "--trades-path", "t.csv", "--log-dir", "~/logs"]) == 0
    kwargs = recording[-1][1]
    assert kwargs["api_token"] is None  # the facade takes the variable itself
    assert kwargs["metrics_path"] == tmp_path / "home" / "m" / "m.csv" and kwargs["trades_path"] == Path("t.csv")
    assert kwargs["log_dir"] == tmp_path / "home" / "logs" and kwargs["log_dir"].is_dir()
    assert not (tmp_path / "logs").exists()


class Interrupted(Recording):
    def run_paper_sim(self, **kwargs):
        raise KeyboardInterrupt


class Failing(Recording):
    def run_paper_sim(self, **kwargs):
        raise RuntimeError("the backend went away")


class Exiting(Recording):
    def run_paper_sim(self, **kwargs):
        raise SystemExit(7)


def test_the_guarded_run(recording, monkeypatch, capsys, tmp_path):
    monkeypatch.setattr(paper_sim, "Trader", Interrupted)
    assert paper_sim.main(BASE) == 0
    assert capsys.readouterr() == ("\nPaper trading stopped by user.\n", "")
    monkeypatch.setattr(paper_sim, "Trader", Failing)
    assert paper_sim.main(BASE) == 1
    assert capsys.readouterr() == ("", "Paper trading failed: the backend went away\n")
    monkeypatch.setattr(paper_sim, "Trader", Exiting)
    with pytest.raises(SystemExit):
        paper_sim.main(BASE)
    monkeypatch.setattr(paper_sim, "Trader", Recording)
    (tmp_path / "file").write_text("")
    assert paper_sim.main(BASE + ["--log-dir", "file/logs"]) == 1
    assert capsys.readouterr().err == "Paper trading failed: [Errno 20] Not a directory: 'file/logs'\n"
    assert recording == []


def test_refusals_before_the_session_escape_main(recording, capsys):
    with pytest.raises(argparse.ArgumentTypeError, match="At least one symbol"):
        paper_sim.main(["--strategy", "cci", "--symbols", ",", "--token", "t"])
    with pytest.raises(ValueError, match=r"^cycle_minutes=5 is shorter than the PSX bar interval"):
        paper_sim.main(BASE + ["--cycle-minutes", "5"])
    assert recording == [] and capsys.readouterr() == ("", "")


# --- the program ---------------------------------------------------------------------

def program(cwd, *args, env=None, **kwargs):
    full_env = {k: v for k, v in os.environ.items() if k not in ("QORVEX_API_KEY_ID", "VELQUIN_ALLOW_FAST_CYCLE")}
    full_env.update(PYTHONPATH=str(BUILD / "package"), **(env or {}))
    return subprocess.run([sys.executable, str(LAUNCHER), *args], cwd=cwd, env=full_env, capture_output=True, text=True,
                          timeout=60, **kwargs)


@pytest.mark.parametrize("args, error", [
    (["--symbols", "OGDC", "--token", "t"], "the following arguments are required: --strategy"),
    (["--strategy", "cci", "--token", "t"], "the following arguments are required: --symbols"),
    (["--strategy", "cci", "--symbols", "OGDC"], "the following arguments are required: --token"),
    (["--strategy", "CCI", "--symbols", "OGDC", "--token", "t"], "argument --strategy: invalid choice: 'CCI'"),
    (BASE + ["--capital", "lots"], "argument --capital: invalid float value: 'lots'"),
    (BASE + ["--position-notional", "x"], "argument --position-notional: invalid float value: 'x'"),
    (BASE + ["--capital", "nan"], "argument --capital: must be a finite number not below 0: 'nan'"),
    (BASE + ["--position-notional", "Infinity"],
     "argument --position-notional: must be a finite number not below 0: 'Infinity'"),
    (BASE + ["--capital=-inf"], "argument --capital: must be a finite number not below 0: '-inf'"),
    (BASE + ["--position-notional", "-1"],
     "argument --position-notional: must be a finite number not below 0: '-1'"),
    (BASE + ["--cycle-minutes", "1.5"], "argument --cycle-minutes: invalid int value: '1.5'"),
    (BASE + ["--max-cycles", "many"], "argument --max-cycles: invalid int value: 'many'"),
    (BASE + ["--dashboard"], "unrecognized arguments: --dashboard"),
])
def test_option_errors_exit_2_with_the_usage_line(tmp_path, args, error):
    done = program(tmp_path, *args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: qorvex-paper ")
    assert done.stderr.splitlines()[-1].startswith("qorvex-paper: error: " + error)
    assert list(tmp_path.iterdir()) == []


def test_help_on_standard_output(tmp_path):
    done = program(tmp_path, "--help")
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: qorvex-paper [-h] --strategy")
    flat = " ".join(done.stdout.split())
    assert all(text in flat for text in [paper_sim.build_parser().description, *HELP.values()])


@pytest.mark.parametrize("args, message", [
    (["--strategy", "cci", "--symbols", " ,, ", "--token", "t"], "At least one symbol must be provided."),
    (BASE + ["--config", "{x"],
     "Invalid JSON config string: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (BASE + ["--config", "cfg.json"],
     "Invalid JSON in config file: Expecting value: line 1 column 1 (char 0)"),
    (BASE + ["--config", "[]"], "Invalid configuration for 'sma_momentum': configuration must be a JSON object, "
                                "not array"),
    (BASE + ["--config", '{"period": 3}'],
     "Invalid configuration for 'sma_momentum': SMAMomentumStrategy.__init__() got an unexpected keyword "
     "argument 'period'"),
    (["--strategy", "dual_sma_momentum", "--symbols", "A", "--token", "t", "--config",
      '{"fast_period": 9, "slow_period": 3}'], "fast_period must be < slow_period"),
    (BASE + ["--cycle-minutes", "5"],
     "cycle_minutes=5 is shorter than the PSX bar interval (15m). Set VELQUIN_ALLOW_FAST_CYCLE=1 if you really "
     "need sub-interval testing."),
    (BASE + ["--bot-id", "../escape"],
     "bot_id must name a single folder (not '.' or '..', without '/' or NUL characters): '../escape'"),
])
def test_refusals_exit_1_with_their_message_alone(tmp_path, args, message):
    (tmp_path / "cfg.json").write_text("", encoding="utf-8")
    done = program(tmp_path, *args)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", message + "\n")


def test_install_package_installs_the_launcher(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "install-package"), "--package",
                           str(BUILD / "package"), "--prefix", str(tmp_path)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    installed = tmp_path / "bin" / "qorvex-paper"
    assert installed.read_bytes() == LAUNCHER.read_bytes() and os.access(installed, os.X_OK)


# --- sessions --------------------------------------------------------------------------

# The launcher run in a child with the facade's session replaced by one that
# waits to be interrupted (the interrupt reaches the runner through the call).
WAITING_SESSION = """
import runpy, sys, time
from qorvex.cli import paper_sim
from qorvex.trader import Trader

ready, launcher = sys.argv[1], sys.argv[2]

class Waiting(Trader):
    def run_paper_sim(self, **kwargs):
        open(ready, "w").close()
        while True:  # short sleeps: a signal that came before one began is seen at the next turn
            time.sleep(0.05)

paper_sim.Trader = Waiting
sys.argv = [launcher, *sys.argv[3:]]
runpy.run_path(launcher, run_name="__main__")
"""


def test_an_interrupt_through_the_call_prints_the_runners_message(tmp_path):
    from support.children import interrupt_child

    ready = tmp_path / "ready"
    done = interrupt_child(WAITING_SESSION, ready, LAUNCHER, *BASE, "--log-dir", tmp_path / "logs",
                           "--metrics-path", tmp_path / "m.csv", "--trades-path", tmp_path / "t.csv",
                           ready=ready.exists)
    assert (done.returncode, done.stdout, done.stderr) == (0, "\nPaper trading stopped by user.\n", "")


needs_session = pytest.mark.skipif(not hasattr(Trader, "run_paper_sim"),
                                   reason="the facade's paper session is not built yet")

# The launcher run in a child with a facade that keeps its instance; after the
# session the engine's configuration is printed as one JSON line on stderr.
KEEPING_SESSION = """
import json, runpy, sys
from qorvex.cli import paper_sim
from qorvex.trader import Trader

class Keeping(Trader):
    made = []
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        Keeping.made.append(self)

paper_sim.Trader = Keeping
launcher = sys.argv[1]
sys.argv = [launcher, *sys.argv[2:]]
try:
    runpy.run_path(launcher, run_name="__main__")
finally:
    config = Keeping.made[0]._engine.config
    print(json.dumps({name: getattr(config, name) for name in
                      ("metrics_path", "trades_path", "log_dir", "detailed_logs", "warm_start", "api_token")},
                     default=str), file=sys.stderr)
"""


def session_child(code, tmp_path, market_sim, *args, env=None):
    from support.children import interrupt_child

    os.environ.update(QORVEX_BACKEND_URL=market_sim.url, **(env or {}))
    try:
        return interrupt_child(code, *args, ready=lambda: market_sim.backend.requests_to(), timeout=30)
    finally:
        for name in ["QORVEX_BACKEND_URL", *(env or {})]:
            os.environ.pop(name, None)


@needs_session
def test_a_session_against_the_simulator_ended_by_sigint(tmp_path, market_sim):
    args = ["--strategy", "sma_momentum", "--symbols", "OGDC,HBL", "--token", "sim-token", "--detailed",
            "--warm-start", "--log-dir", tmp_path / "logs", "--metrics-path", tmp_path / "m" / "m.csv",
            "--trades-path", tmp_path / "t.csv"]
    done = session_child(KEEPING_SESSION, tmp_path, market_sim, LAUNCHER, *args)
    assert done.returncode == 0, done.stderr
    assert "Paper trading failed" not in done.stderr
    if "Paper trading stopped by user." in done.stdout:
        assert done.stdout.endswith("\nPaper trading stopped by user.\n")
    config = json.loads(done.stderr.splitlines()[-1])
    assert config == {"metrics_path": str(tmp_path / "m" / "m.csv"), "trades_path": str(tmp_path / "t.csv"),
                      "log_dir": str(tmp_path / "logs"), "detailed_logs": True, "warm_start": True,
                      "api_token": "sim-token"}


@needs_session
def test_the_token_from_the_environment_is_written_nowhere(tmp_path, market_sim):
    token = "env-only-token-5c1e"
    args = ["--strategy", "cci", "--symbols", "OGDC", "--log-dir", tmp_path / "logs"]
    done = session_child(KEEPING_SESSION, tmp_path, market_sim, LAUNCHER, *args,
                         env={"QORVEX_API_KEY_ID": token})
    assert done.returncode == 0, done.stderr
    *output, config = done.stderr.splitlines()
    assert json.loads(config)["api_token"] == token  # the facade took the variable
    assert token not in done.stdout and token not in "\n".join(output)
    for path in tmp_path.rglob("*"):
        if path.is_file():
            assert token.encode() not in path.read_bytes(), path


@needs_session
def test_a_session_with_nothing_listening_fails(tmp_path):
    done = program(tmp_path, *BASE, "--log-dir", tmp_path / "logs", env={"QORVEX_BACKEND_URL": "http://127.0.0.1:1"})
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith("Paper trading failed: ")
