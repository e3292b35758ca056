#!/usr/bin/python3
"""Speed of the Python module beside the C++ it binds, measured side by side, rounds
alternating so that both see the same load:

  run    kiv.run() of the default scenario against bench_core's default run
         (BM_run_simulation/steps:800/mode:0/log:0), CPU and wall time per run;
  sweep  a 10^4-run kiv.sweep against kiv-run --sweep of the same axes with the same threads,
         wall time.

Medians over the rounds, and their ratios. Needs a build with the module, bench_core and
kiv-run:
    PYTHONPATH=build/release/python bench/bench_python.py --build build/release
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import kiv

RUN_BENCHMARK = "BM_run_simulation/steps:800/mode:0/log:0"
SWEEP_AXES = {"R_0": (1, 5.995, 0.005), "mean": (3, 3.9, 0.1)}  # 1000 × 10 runs
SWEEP_OPTIONS = ["--sweep", "R_0=1:5.995:0.005", "--sweep", "mean=3:3.9:0.1"]


def python_run(calls):
    """Seconds per kiv.run() (CPU, wall) over `calls` calls."""
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(calls):
        kiv.run()
    return (time.process_time() - cpu) / calls, (time.perf_counter() - wall) / calls


def core_run(bench_core, min_time):
    """Seconds per run of bench_core's default run (CPU, wall)."""
    done = subprocess.run([bench_core, f"--benchmark_filter=^{RUN_BENCHMARK}$",
                           f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
                          capture_output=True, text=True, check=True)
    row = json.loads(done.stdout)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[row["time_unit"]]
    return row["cpu_time"] * scale, row["real_time"] * scale


def python_sweep(threads):
    start = time.perf_counter()
    table = kiv.sweep(None, SWEEP_AXES, threads=threads)
    elapsed = time.perf_counter() - start
    assert len(table) == 10_000 and table.failed == 0
    return elapsed


def cli_sweep(kiv_run, threads):
    start = time.perf_counter()
    subprocess.run([kiv_run, *SWEEP_OPTIONS, "--threads", str(threads), "--sweep-csv",
                    os.devnull], check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/release", help="the build directory")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each measurement")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="threads of both sweeps")
    parser.add_argument("--quick", action="store_true",
                        help="one short round of each, to show the script works")
    args = parser.parse_args()
    bench_core = os.path.join(args.build, "bench", "bench_core")
    kiv_run = os.path.join(args.build, "kiv-run")
    rounds = 1 if args.quick else args.rounds
    calls, min_time = (20, 0.01) if args.quick else (2000, 0.5)

    kiv.run()  # the first run of a thread makes its model state
    py_cpu, py_wall, core_cpu, core_wall = [], [], [], []
    for _ in range(rounds):
        c, w = python_run(calls)
        py_cpu.append(c)
        py_wall.append(w)
        c, w = core_run(bench_core, min_time)
        core_cpu.append(c)
        core_wall.append(w)
    m = statistics.median
    print(f"default run   kiv.run {m(py_cpu) * 1e6:7.1f} us CPU {m(py_wall) * 1e6:7.1f} us wall"
          f"   bench_core {m(core_cpu) * 1e6:7.1f} us CPU {m(core_wall) * 1e6:7.1f} us wall"
          f"   ratio {m(py_cpu) / m(core_cpu):.2f} CPU, {m(py_wall) / m(core_wall):.2f} wall"
          f"   (goal: at most 1.5)")

    if args.quick:
        return 0
    py_sweep, cli = [], []
    for _ in range(rounds):
        py_sweep.append(python_sweep(args.threads))
        cli.append(cli_sweep(kiv_run, args.threads))
    print(f"10^4-run sweep, {args.threads} threads   kiv.sweep {m(py_sweep):.3f} s"
          f"   kiv-run --sweep {m(cli):.3f} s   ratio {m(py_sweep) / m(cli):.2f}"
          f"   (goal: at most 1.1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
