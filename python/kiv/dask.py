"""KiV's ensembles and sweeps on a Dask cluster.

    >>> from distributed import Client
    >>> import kiv, kiv.dask
    >>> client = Client("tcp://HOST:8786")
    >>> e = kiv.dask.ensemble(client, vary={"R_0": "uniform:2:3"}, runs=100_000)

The run indices are split into consecutive partitions, one Dask task each. A task makes the
partial summary of its runs on a worker (the plan travels pickled as the scenarios' TOML texts
and the draws' texts) and sends back its bytes; the client merges them in partition order.
Partials merge exactly, so the result is the same bits as kiv.ensemble on one machine, however
many workers there are and whichever of them made which partition. Dask places the tasks,
moves the tasks of a worker that is lost to the others, and shows them on its dashboard.

Every worker needs the same kiv module (the same build makes the same bits) importable.
"""

import numpy as np

import kiv

__all__ = ["SweepTable", "ensemble", "partitions", "sweep"]


def partitions(total, count):
    """The consecutive ranges [first, last) of `count` partitions of `total` runs, as kiv-run's
    --shard K/N slices them; empty ones are left out."""
    bounds = [total * i // count for i in range(count + 1)]
    return [(a, b) for a, b in zip(bounds, bounds[1:]) if b > a]


def _default_count(client, total, per_thread):
    """`per_thread` partitions per worker thread of the cluster, at most `total`."""
    threads = sum(client.nthreads().values()) or 1
    return max(1, min(total, per_thread * threads))


def _partial(plan, first, last, threads):
    return plan.partial(first, last, threads=threads)


def ensemble(client, base=None, vary=None, runs=1000, compare=None, *, seed=1, sampling="lhs",
             quantiles="5,25,50,75,95", partitions=None, threads=1, retries=None):
    """kiv.ensemble (same arguments and result, the same bits) with the runs made on the
    workers of a distributed.Client.

    partitions: how many tasks the runs are split into (by default one per worker thread:
    each task's partial summary costs its worker about as much as a few hundred runs, and the
    client reads and merges every one);
    threads: the threads each task runs on (1 for workers of one thread per task, Dask's
    usual way); retries: as Client.map (for tasks that raise; the tasks of a lost worker are
    moved to others by the scheduler in any case).
    """
    plan = kiv.ensemble_plan(base, vary, runs, compare, seed=seed, sampling=sampling)
    ranges = _ranges(plan.runs, partitions, client)
    # Keys name the plan and the range: the same partition of the same plan is the same bytes.
    keys = [f"kiv-ensemble-{plan.fingerprint}-{a}-{b}" for a, b in ranges]
    futures = client.map(_partial, [plan] * len(ranges), [a for a, _ in ranges],
                         [b for _, b in ranges], [threads] * len(ranges), key=keys,
                         retries=retries)
    parts = client.gather(futures)  # in partition order
    return kiv.merge(parts, quantiles=quantiles, plan=plan)


def _ranges(total, count, client):
    if count is None:
        count = _default_count(client, total, 1)
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        raise ValueError(f"partitions {count!r}: expected a whole number from 1")
    return partitions(total, count)


class SweepTable:
    """The table of a sweep made of shards: what kiv.Sweep offers (columns, index, failed,
    total, to_csv), its rows those of the local kiv.sweep in the same order."""

    def __init__(self, parts):
        self._parts = parts
        names = list(parts[0]["columns"])
        self.columns = {n: np.concatenate([p["columns"][n] for p in parts]) for n in names}
        self.index = np.concatenate([p["index"] for p in parts])
        self.failed = sum(p["failed"] for p in parts)
        self.total = parts[0]["total"]

    def __getitem__(self, name):
        return self.columns[name]

    def __len__(self):
        return len(self.index)

    def to_csv(self):
        """The table as kiv-run --sweep-csv writes it."""
        return "".join(p["csv"] for p in self._parts)

    def __repr__(self):
        return f"<kiv.dask.SweepTable {len(self)} runs, {self.failed} failed>"


def _sweep_shard(base, axes, k, n):
    s = kiv.sweep(base, axes, shard=(k, n), threads=1)
    return {"csv": s.to_csv(), "columns": s.columns, "index": s.index, "failed": s.failed,
            "total": s.total}


def sweep(client, base=None, axes=None, *, partitions=None, retries=None):
    """kiv.sweep over the workers of a distributed.Client: the runs split into `partitions`
    shards (by default two per worker thread), one task each. Returns a SweepTable whose
    columns and to_csv() are those of kiv.sweep(base, axes)."""
    axes = dict(axes or {})
    count = partitions if partitions is not None else _default_count(client, 1 << 30, 2)
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        raise ValueError(f"partitions {count!r}: expected a whole number from 1")
    # The whole sweep's size, and with it a bad axis (ValueError), from the first shard of many.
    total = kiv.sweep(base, axes, shard=(1, 1_000_000_000), threads=1).total
    count = min(count, total)
    futures = client.map(_sweep_shard, [base] * count, [axes] * count, range(1, count + 1),
                         [count] * count, pure=False, retries=retries)
    return SweepTable(client.gather(futures))
