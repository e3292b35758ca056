#!/usr/bin/python3
"""Dask's overhead on an ensemble: the same ensemble made by kiv.dask.ensemble on a LocalCluster
of two worker processes of one thread each, and by kiv.ensemble on two threads, rounds
alternating so that both see the same load. Wall time; medians over the rounds and their ratio
(the goal: Dask within 1.25 times the local call), and the CPU seconds each way takes (of the
client, the scheduler and the workers for Dask), which a machine shared with other work
disturbs less. The cluster is started once, before the rounds, as a cluster is in use.

    PYTHONPATH=build/release/python bench/bench_dask.py [--runs 100000] [--rounds 3]
"""

import argparse
import os
import resource
import statistics
import sys
import time

import kiv

VARY = {"R_0": "uniform:2:3", "mean": "normal:4.8:0.5"}


def cpu_seconds():
    """User and system seconds of this process so far, all its threads."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cluster_cpu_seconds(client):
    """CPU seconds of the client, the scheduler (when it is a process of its own; a LocalCluster
    keeps it in the client's) and every worker process so far."""
    scheduler = 0.0
    if client.run_on_scheduler(os.getpid) != os.getpid():
        scheduler = client.run_on_scheduler(cpu_seconds)
    return cpu_seconds() + scheduler + sum(client.run(cpu_seconds).values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--partitions", type=int, default=None,
                        help="tasks (by default kiv.dask.ensemble's: one per worker thread)")
    parser.add_argument("--quick", action="store_true", help="a few runs, to check the script")
    args = parser.parse_args()
    if args.quick:
        args.runs, args.rounds = 200, 1
    try:
        import distributed
    except ImportError:
        print("skipped: distributed is not installed (Debian: python3-distributed)")
        return 0
    import kiv.dask

    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
    local_times, dask_times = [], []
    local_cpu, dask_cpu = [], []
    with cluster, distributed.Client(cluster) as client:
        # The workers import kiv once before the rounds, as they would have in use.
        kiv.dask.ensemble(client, vary=VARY, runs=8, seed=0)
        for round_ in range(args.rounds):
            cpu = cpu_seconds()
            start = time.perf_counter()
            local = kiv.ensemble(vary=VARY, runs=args.runs, threads=2, seed=round_ + 1)
            local_times.append(time.perf_counter() - start)
            local_cpu.append(cpu_seconds() - cpu)
            cpu = cluster_cpu_seconds(client)
            start = time.perf_counter()
            remote = kiv.dask.ensemble(client, vary=VARY, runs=args.runs, seed=round_ + 1,
                                       partitions=args.partitions)
            dask_times.append(time.perf_counter() - start)
            dask_cpu.append(cluster_cpu_seconds(client) - cpu)
            if remote.to_json() != local.to_json():
                print("kiv.dask.ensemble and kiv.ensemble differ", file=sys.stderr)
                return 1
            print(f"round {round_ + 1}: kiv.ensemble {local_times[-1]:.2f} s "
                  f"({local_cpu[-1]:.2f} s CPU), kiv.dask.ensemble {dask_times[-1]:.2f} s "
                  f"({dask_cpu[-1]:.2f} s CPU of the client, scheduler and workers)", flush=True)
    local_median = statistics.median(local_times)
    dask_median = statistics.median(dask_times)
    # The ratio of each round's pair as well: on a shared machine whose load drifts, the pairs
    # see the same load where the medians of the two lists may not.
    paired = statistics.median(d / l for d, l in zip(dask_times, local_times))
    print(f"{args.runs} runs, {args.rounds} rounds: median kiv.ensemble (2 threads) "
          f"{local_median:.2f} s, kiv.dask.ensemble (2 workers) {dask_median:.2f} s, "
          f"ratio {dask_median / local_median:.3f}, median of the rounds' ratios {paired:.3f}; "
          f"CPU seconds {statistics.median(local_cpu):.2f} and "
          f"{statistics.median(dask_cpu):.2f}, ratio "
          f"{statistics.median(dask_cpu) / statistics.median(local_cpu):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
