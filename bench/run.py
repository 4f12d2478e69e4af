#!/usr/bin/env python3
"""Runs every benchmark beside its plain Python version and prints both.

A benchmark is a file bench/<name>.py with a function `cases()` that yields
dicts:
    name      what is measured
    data      the input, built once, handed to every contender
    native    {label: fn(data)}: the native paths
    peer      fn(data): the plain Python (or pandas) version from bench/peers/
    items     how many items one call handles (for a per-item figure)
    same      optional fn(native_result, peer_result) -> bool (default ==)
    floor     optional fn(data): the least the work can cost (raw SQLite through
              its C API, say); it may return the seconds of its own loop, which
              then stand for its time. Each native path's cost is shown as a
              multiple of it.
    rounds    optional: at most this many rounds for the case (a peer that
              takes minutes a round)
Each contender runs on the same data in this process, best of a few rounds
taken in turns;
the native answers must equal the peer's. A wrong answer is printed as
MISMATCH, and nothing here fails the build: the runner always exits 0.
Afterwards the Google Benchmark binary of the build runs when it exists.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Python puts this folder first on the path; bench/numbers.py would then stand
# in for the standard library's `numbers` (which numpy imports). It goes last.
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]

import argparse  # noqa: E402
import gc  # noqa: E402
import importlib.util  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402


def _best_time(fn, data, rounds):
    best = None
    result = None
    for _ in range(rounds):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = fn(data)
            elapsed = time.perf_counter() - start
        finally:
            gc.enable()
        best = elapsed if best is None or elapsed < best else best
    return best, result


def _figure(seconds, items):
    if items:
        per = seconds / items * 1e9
        return f"{seconds * 1e3:9.1f} ms  {per:8.1f} ns/item"
    return f"{seconds * 1e3:9.1f} ms"


def _discover(names):
    for entry in sorted(os.listdir(HERE)):
        if not entry.endswith(".py") or entry == "run.py" or entry.startswith("_"):
            continue
        stem = entry[:-3]
        if names and stem not in names:
            continue
        spec = importlib.util.spec_from_file_location(f"bench_{stem}", os.path.join(HERE, entry))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        if hasattr(module, "cases"):
            yield stem, module


def run_case(case, rounds):
    rounds = min(rounds, case.get("rounds", rounds))
    items = case.get("items")
    same = case.get("same") or (lambda a, b: a == b)
    print(f"\n== {case['name']}")
    # The contenders take turns, round by round, so that a change in the
    # machine's load falls on all of them alike; each keeps its best round.
    contenders = [("peer", case["peer"])]
    if case.get("floor"):
        contenders.append(("floor", case["floor"]))
    contenders += list(case["native"].items())
    best, answers = {}, {}
    for _ in range(rounds):
        for label, fn in contenders:
            seconds, result = _best_time(fn, case["data"], 1)
            if label == "floor" and isinstance(result, float):
                seconds = result  # the floor timed its own loop
            best[label] = seconds if label not in best else min(best[label], seconds)
            answers[label] = result
    peer_time = best["peer"]
    floor_time = best.get("floor")
    print(f"   {'python (peer)':<22}{_figure(peer_time, items)}")
    if floor_time:
        print(f"   {'floor':<22}{_figure(floor_time, items)}")
    for label in case["native"]:
        native_time = best[label]
        ratio = peer_time / native_time if native_time else float("inf")
        verdict = "same answer" if same(answers[label], answers["peer"]) else "MISMATCH: the answers differ"
        cost = f"  {native_time / floor_time:5.2f}x the floor's cost" if floor_time else ""
        print(f"   {label:<22}{_figure(native_time, items)}  {ratio:6.2f}x the peer's speed{cost}  [{verdict}]")
        if not verdict.startswith("same"):
            print("   " + "!" * 60)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build directory")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per contender (best is kept)")
    parser.add_argument("names", nargs="*", help="benchmark files to run (default: all)")
    args = parser.parse_args(argv)

    sys.path.insert(0, os.path.abspath(os.path.join(args.build, "package")))
    sys.path.append(HERE)
    sys.path.append(os.path.dirname(HERE))  # bench.peers
    print(f"python {sys.version.split()[0]} ({sys.executable})")
    for stem, module in _discover(args.names):
        try:
            for case in module.cases():
                try:
                    run_case(case, args.rounds)
                except Exception:  # a broken benchmark is reported, never fatal
                    print(f"   ERROR in {case.get('name', stem)}:")
                    traceback.print_exc(file=sys.stdout)
        except Exception:
            print(f"\n== ERROR loading the benchmarks of {stem}:")
            traceback.print_exc(file=sys.stdout)

    binary = os.path.join(args.build, "qorvex_native_bench")
    if os.path.exists(binary) and not args.names:
        print(f"\n== {binary}")
        sys.stdout.flush()
        try:
            subprocess.run([binary], check=False)
        except OSError as exc:
            print(f"   could not run it: {exc}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
