import contextlib
import io
import logging

from qorvex import _native


def test_print_line_goes_through_the_current_stdout(capsys):
    _native._print_line("cycle 1")
    print("cycle 2")
    assert capsys.readouterr().out == "cycle 1\ncycle 2\n"
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        _native._print_line("redirected", flush=True)
    assert buffer.getvalue() == "redirected\n"


def test_log_records_reach_caplog(caplog):
    caplog.set_level(logging.INFO, logger="qorvex.data.cache.kv_cache")
    _native._log("qorvex.data.cache.kv_cache", logging.DEBUG, "hidden")
    _native._log("qorvex.data.cache.kv_cache", logging.WARNING, "cache miss for %s")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("qorvex.data.cache.kv_cache", "WARNING", "cache miss for %s")]


def test_log_exception_has_the_traceback(caplog):
    def fail():
        raise ValueError("no price")

    _native._log_exception("qorvex.test", "cycle failed", fail)
    (record,) = caplog.records
    assert record.levelname == "ERROR" and record.exc_info[0] is ValueError
    assert "in fail" in caplog.text and "ValueError: no price" in caplog.text
