"""kiv.sweep against kiv-run --sweep: the same rows, failed runs as data, shards, threads."""

import threading

import numpy as np
import pytest

import kiv

AXES = {"R_0": (-0.5, 3, 0.5), "mean": "4:6:1"}
OPTIONS = ["--sweep", "R_0=-0.5:3:0.5", "--sweep", "mean=4:6:1"]


def test_rows_are_kiv_runs_sweep_csv(kiv_run):
    base = kiv.Scenario(T_max=120, mode="onetime")
    table = kiv.sweep(base, AXES, threads=2)
    text = kiv_run("--T_max", "120", "--mode", "onetime", *OPTIONS, "--threads", "2")
    assert table.to_csv() == text
    assert len(table) == 24 and table.total == 24
    # Negative R_0 cannot be run: rows with their result, NaN figures.
    assert table.failed == 3
    failed = table["result"] != "complete"
    assert set(table["result"][failed]) == {"not_converged"}
    assert np.isnan(table["peak_day"][failed]).all()
    # The columns are the table's, by name and in order.
    lines = text.splitlines()
    assert list(table.columns) == lines[0].split(",")
    for i, line in enumerate(lines[1:]):
        for name, field in zip(table.columns, line.split(",")):
            value = table[name][i]
            if name == "result":
                assert value == field
            elif field == "":
                assert np.isnan(value)
            else:
                assert float(field).hex() == float(value).hex(), (i, name)


def test_a_sweep_row_is_the_summary_of_its_run():
    table = kiv.sweep(None, {"R_0": (1.5, 2.5, 0.5)}, threads=1)
    for i, R_0 in enumerate(table["R_0"]):
        summary = kiv.run(R_0=R_0).summary
        assert table["final_size"][i] == summary["final_size"]
        assert table["peak_day"][i] == summary["peak_day"]


@pytest.mark.parametrize("shard", [(1, 3), "2/3", (3, 3)])
def test_shards_concatenate_to_the_whole(kiv_run, shard):
    whole = kiv.sweep(None, AXES, threads=2)
    part = kiv.sweep(None, AXES, shard=shard, threads=2)
    k, n = (shard if isinstance(shard, tuple) else tuple(map(int, shard.split("/"))))
    assert part.to_csv() == kiv_run(*OPTIONS, "--shard", f"{k}/{n}")
    first, last = 24 * (k - 1) // n, 24 * k // n
    assert list(part.index) == list(range(first, last))
    assert list(part["mean"]) == list(whole["mean"][first:last])


BAD = [
    ({"R_00": (1, 2, 0.5)}, {}, "R_00"),
    ({"R_0": (1, 2, 0)}, {}, "STEP"),
    ({"R_0": (1, 2)}, {}, "R_0: expected (FROM, TO, STEP)"),
    ({"R_0": "1:2"}, {}, "R_0=1:2"),
    ({"R_0": (1, 2, 1), "mean": (1, 2, 1), "sd": (1, 1, 1)}, {"shard": (4, 3)}, "shard 4/3: expected"),
    ({"R_0": (1, 2, 1)}, {"shard": "0/2"}, "shard '0/2'"),
    ({"R_0": (1, 2, 1)}, {"threads": 0}, "threads 0: expected a whole number from 1 to 1024"),
]


@pytest.mark.parametrize("axes,options,message", BAD, ids=[m for _, _, m in BAD])
def test_bad_axes_shards_and_threads_are_refused(axes, options, message):
    with pytest.raises(ValueError) as error:
        kiv.sweep(None, axes, **options)
    assert message in str(error.value)


def test_results_do_not_depend_on_the_threads():
    axes = {"R_0": (1, 4, 0.25), "sd": (1, 3, 1)}
    assert kiv.sweep(None, axes, threads=1).to_csv() == kiv.sweep(None, axes, threads=3).to_csv()


def test_two_python_threads_sweep_at_once():
    """Sweeps release the GIL: two of them run together from two Python threads, each giving
    its own table, while this thread keeps running Python."""
    # Large enough that the sweeps outlast many turns of this thread on any machine.
    jobs = {"a": (kiv.Scenario(mean=5), {"R_0": (1, 3.9, 0.005)}),
            "b": (kiv.Scenario(mode="intermittent"), {"reduction": (0.1, 0.9, 0.1), "R_0": "2:3:0.5"})}
    expected = {name: kiv.sweep(base, axes, threads=2).to_csv() for name, (base, axes) in jobs.items()}
    results = {}
    started = threading.Barrier(3)

    def work(name):
        started.wait()
        base, axes = jobs[name]
        results[name] = kiv.sweep(base, axes, threads=2).to_csv()

    threads = [threading.Thread(target=work, args=(name,)) for name in jobs]
    for t in threads:
        t.start()
    started.wait()
    turns = 0
    while any(t.is_alive() for t in threads):
        turns += 1
        threading.Event().wait(0.001)
    for t in threads:
        t.join()
    assert results == expected
    assert turns >= 2, "this thread did not run while the sweeps ran"
