"""kiv.ensemble, kiv.merge and kiv.dask: the numbers of kiv-run ensemble and kiv-run merge, the
bands against exact quantiles of the same runs, and the same bits from a Dask cluster."""

import os
import pickle
import re
import signal
import threading
import time

import numpy as np
import pytest

import kiv

VARY = {"R_0": "uniform:1.8:3", "mean": ("normal", 4.8, 0.6)}
VARY_TEXTS = ["R_0=uniform:1.8:3", "mean=normal:4.8:0.6"]
COMPARE = """
[none]
[window]
mode = "onetime"
window.1 = { redct = 0.5, from = 20, to = 60 }
"""


def ensemble(runs=400, **options):
    options = {"vary": VARY, "runs": runs, "compare": COMPARE, "base": kiv.Scenario(T_max=120),
               **options}
    return kiv.ensemble(**options)


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return str(path)


@pytest.fixture(scope="module")
def reference():
    return ensemble(threads=2)


def test_same_outputs_as_kiv_run(tmp_path, kiv_run, reference):
    compare = write(tmp_path / "compare.toml", COMPARE)
    kiv_run("--T_max", 120, "ensemble", *sum((["--vary", v] for v in VARY_TEXTS), []),
            "--runs", 400, "--compare", compare, "--csv", tmp_path / "bands.csv",
            "--figures-csv", tmp_path / "figures.csv", "--json", tmp_path / "bands.json",
            "--summary", tmp_path / "summary.txt")
    for name, ours in [("bands.csv", reference.to_csv()),
                       ("figures.csv", reference.figures_csv()),
                       ("bands.json", reference.to_json()),
                       ("summary.txt", reference.summary())]:
        with open(tmp_path / name) as f:
            assert f.read() == ours, name


def test_arrays_are_the_numbers_of_the_tables(reference):
    assert reference.scenarios == ["none", "window"]
    assert reference.quantiles == ["q05", "q25", "q50", "q75", "q95"]
    np.testing.assert_array_equal(reference.levels, [0.05, 0.25, 0.5, 0.75, 0.95])
    rows = [line.split(",") for line in reference.to_csv().splitlines()[1:]]
    for scenario in reference.scenarios:
        for series, band in reference.series[scenario].items():
            table = np.array([[float(v) for v in r[3:]] for r in rows
                              if r[1] == series and r[2] == scenario])
            assert band.shape == (121, 5)
            np.testing.assert_array_equal(band, table)
    figures = {(r[0], r[1]): [float(v) for v in r[3:]]
               for r in (line.split(",") for line in reference.figures_csv().splitlines()[1:])}
    for scenario, bands in reference.figures.items():
        for name, band in bands.items():
            np.testing.assert_array_equal(band, figures[name, scenario])
    assert list(reference.differences) == ["window"]
    for name, band in reference.differences["window"].items():
        np.testing.assert_array_equal(band, figures[name, "window"])
    assert reference.complete == {"none": 400, "window": 400}
    assert reference.failed == {"none": {}, "window": {}}


def test_bands_do_not_depend_on_threads_or_partition(reference):
    one = ensemble(threads=1)
    assert one.to_json() == reference.to_json()
    plan = reference.plan
    parts = [plan.partial(a, b, threads=1) for a, b in [(250, 400), (0, 7), (7, 250)]]
    merged = kiv.merge(parts, plan=plan)
    assert merged.to_json() == reference.to_json()
    # A plan travels pickled (its scenarios as TOML) and makes the same partials.
    again = pickle.loads(pickle.dumps(plan))
    assert again.fingerprint == plan.fingerprint
    assert again.partial(0, 7, threads=1) == parts[1]


def test_a_table_of_draws_travels_as_its_text(tmp_path):
    table = write(tmp_path / "draws.csv", "R_0,mean\n2.1,4.5\n2.6,5.2\n3.0,4.9\n")
    plan = kiv.ensemble_plan(vary=[f"csv:{table}"], runs=12)
    text = pickle.dumps(plan)
    os.remove(table)
    again = pickle.loads(text)
    assert again.fingerprint == plan.fingerprint
    assert {tuple(again.draws(k).values()) for k in range(12)} == {(2.1, 4.5), (2.6, 5.2),
                                                                   (3.0, 4.9)}
    assert again.partial(0, 12, threads=1) == plan.partial(0, 12, threads=1)


def test_the_readme_examples_run(tmp_path, monkeypatch):
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    text = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    section = text[text.index("## Ensembles in Python, and on a Dask cluster"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"(<!-- readme-test: skip[^\n]*\n)?```python\n(.*?)```", section, re.S)
    runnable = [code for skip, code in blocks if not skip]
    assert len(blocks) == 2 and len(runnable) == 1
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(compile(runnable[0], "README.md", "exec"), names)
    e, again = names["e"], names["again"]
    assert e.series["window"]["I"].shape == (151, 5)
    assert again.summary["peak_day"] > 0


def test_partials_merge_with_kiv_run(tmp_path, kiv_run, reference):
    plan = reference.plan
    files = [write(tmp_path / f"part-{k}.json", plan.partial(a, b, threads=1))
             for k, (a, b) in enumerate([(0, 100), (100, 400)])]
    kiv_run("merge", *files, "--json", tmp_path / "merged.json")
    with open(tmp_path / "merged.json") as f:
        assert f.read() == reference.to_json()
    # And shards of kiv-run make the bands of kiv.merge.
    compare = write(tmp_path / "compare.toml", COMPARE)
    shards = []
    for k in (1, 2, 3):
        path = tmp_path / f"shard-{k}.json"
        kiv_run("--T_max", 120, "ensemble", *sum((["--vary", v] for v in VARY_TEXTS), []),
                "--runs", 400, "--compare", compare, "--shard", f"{k}/3", "--partial", path)
        with open(path, "rb") as f:
            shards.append(f.read())
    assert kiv.merge(shards).to_json() == reference.to_json()


@pytest.mark.parametrize("call, message", [
    (lambda: kiv.ensemble(vary={"R_9": "uniform:1:2"}), "R_9"),
    (lambda: kiv.ensemble(vary={"R_0": ("uniform", 3, 2)}), "R_0"),
    (lambda: kiv.ensemble(vary={"R_0": 3}), "R_0"),
    (lambda: kiv.ensemble(vary=["R_0=uniform:1:2", "R_0=uniform:2:3"]), "twice"),
    (lambda: kiv.ensemble(runs=0), "runs"),
    (lambda: kiv.ensemble(runs=2.5), "runs"),
    (lambda: kiv.ensemble(seed=-1), "seed"),
    (lambda: kiv.ensemble(sampling="grid"), "sampling"),
    (lambda: kiv.ensemble(runs=5, quantiles="50,5"), "quantiles"),
    (lambda: kiv.ensemble(compare={"a b": {}}), "a b"),
    (lambda: kiv.ensemble(compare=[("a", {}), ("a", {"R_0": 2})]), "twice"),
    (lambda: kiv.ensemble(compare={"a": {"R_9": 2}}), "R_9"),
    (lambda: kiv.ensemble(compare="[a]\nR_0 = 'x'"), "R_0"),
    (lambda: kiv.ensemble_plan(runs=10).draws(10), "run"),
    (lambda: kiv.ensemble_plan(runs=10).partial(5, 4), "last"),
    (lambda: kiv.merge([]), "partials"),
    (lambda: kiv.merge([b"{}"]), "partial 1"),
])
def test_bad_arguments_are_refused_by_name(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_partials_of_another_plan_or_the_same_runs_are_refused():
    plan = kiv.ensemble_plan(vary=VARY, runs=20)
    other = kiv.ensemble_plan(vary=VARY, runs=20, seed=2)
    part = plan.partial(0, 10, threads=1)
    with pytest.raises(ValueError, match="partial 2"):
        kiv.merge([part, other.partial(10, 20, threads=1)])
    with pytest.raises(ValueError, match="partial 2"):
        kiv.merge([part, plan.partial(5, 15, threads=1)])
    with pytest.raises(ValueError, match="another ensemble"):
        kiv.merge([part], plan=other)


def test_draws_are_those_the_runs_use():
    plan = kiv.ensemble_plan(vary=VARY, runs=50, compare={"a": {}, "b": {"reduction": 0.5}})
    r0 = []
    for k in range(50):
        draws = plan.draws(k)
        assert set(draws) == {"R_0", "mean"}
        for name in ("a", "b"):
            s = plan.scenario(k, name)
            assert (s.R_0, s.mean) == (draws["R_0"], draws["mean"])
        r0.append(draws["R_0"])
    # A Latin hypercube: one run in each fiftieth of R_0's range.
    strata = np.floor((np.array(r0) - 1.8) / 1.2 * 50)
    assert sorted(strata) == list(range(50))
    with pytest.raises(KeyError):
        plan.scenario(0, "c")


def test_bands_are_within_the_accuracy_of_exact_quantiles():
    """10,000 runs of 60 days each: every band value lies within 2^-9 (relative) of NumPy's
    inverted-CDF quantile of the same runs, each made again with kiv.run from its draw."""
    runs = 10_000
    base = kiv.Scenario(T_max=60)
    compare = {"none": {}, "window": {"mode": "onetime", "windows": {1: (0.6, 10, 40)}}}
    vary = {"R_0": "uniform:1.8:3", "mean": "triangular:4:4.8:6"}  # every run can be made
    e = kiv.ensemble(base, vary=vary, runs=runs, compare=compare, threads=2,
                     quantiles="2.5,5,25,50,75,95,97.5")
    plan = e.plan
    days = 61
    series = {name: {s: np.empty((runs, days)) for s in ("S", "I", "R", "daily_infected")}
              for name in compare}
    figures = {name: {f: np.empty(runs) for f in e.figures[name]} for name in compare}
    for k in range(runs):
        for name in compare:
            r = kiv.run(plan.scenario(k, name))
            rows = np.rint(np.arange(days) / r.t[1]).astype(int)
            for s, values in (("S", r.S), ("I", r.I), ("R", r.R), ("daily_infected", r.daily)):
                series[name][s][k] = values[rows]
            for f in figures[name]:
                figures[name][f][k] = float(r.summary[f])
    first, second = (figures[n] for n in compare)
    differences = {"infections_averted": first["final_size"] - second["final_size"],
                   "peak_lowered": first["peak_infectious"] - second["peak_infectious"],
                   "peak_delayed": second["peak_day"] - first["peak_day"]}

    def check(band, values, what):
        # The documented accuracy: 2^-9 relative; values below 2^-40 count as zeros.
        exact = np.quantile(values, e.levels, axis=0, method="inverted_cdf")
        bad = np.abs(band - exact) > np.abs(exact) * 2.0**-9 + 2.0**-40
        assert not bad.any(), f"{what}: {band[bad]} against exact {exact[bad]}"

    assert e.complete == {"none": runs, "window": runs}
    for name in compare:
        for s, values in series[name].items():
            check(e.series[name][s].T, values, f"{name} {s}")
        for f, values in figures[name].items():
            check(e.figures[name][f], values, f"{name} {f}")
    for f, values in differences.items():
        check(e.differences["window"][f], values, f"difference {f}")


# ---------------------------------------------------------------- Dask


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip(
        "distributed", reason="distributed is not installed (Debian: python3-distributed): "
                              "no test of kiv.dask")
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
    with cluster, distributed.Client(cluster) as c:
        yield c


def test_dask_gives_the_bits_of_the_local_call_and_of_kiv_run_merge(tmp_path, client, kiv_run):
    import kiv.dask

    runs = 2000
    local = ensemble(runs=runs, threads=2)
    remote = kiv.dask.ensemble(client, kiv.Scenario(T_max=120), VARY, runs, COMPARE,
                               partitions=5)
    assert remote.to_json() == local.to_json()
    for scenario in local.scenarios:
        for s, band in local.series[scenario].items():
            np.testing.assert_array_equal(remote.series[scenario][s], band)
    compare = write(tmp_path / "compare.toml", COMPARE)
    files = [tmp_path / f"shard-{k}.json" for k in range(1, 5)]
    for k, path in enumerate(files, 1):
        kiv_run("--T_max", 120, "ensemble", *sum((["--vary", v] for v in VARY_TEXTS), []),
                "--runs", runs, "--compare", compare, "--shard", f"{k}/4", "--partial", path,
                "--threads", 1)
    kiv_run("merge", *files, "--json", tmp_path / "merged.json")
    with open(tmp_path / "merged.json") as f:
        assert f.read() == remote.to_json()


def test_dask_survives_a_worker_killed_during_the_computation(client):
    import kiv.dask

    runs = 6000
    local = ensemble(runs=runs, seed=7, threads=2)
    killed = []

    def kill_a_busy_worker():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not killed:
            busy = [w for w, keys in client.processing().items()
                    if any(str(k).startswith("kiv-ensemble-") for k in keys)]
            if busy:
                pids = client.run(os.getpid, workers=[busy[0]])
                os.kill(pids[busy[0]], signal.SIGKILL)
                killed.append(busy[0])
            time.sleep(0.05)

    killer = threading.Thread(target=kill_a_busy_worker)
    killer.start()
    remote = kiv.dask.ensemble(client, kiv.Scenario(T_max=120), VARY, runs, COMPARE, seed=7,
                               partitions=12)
    killer.join()
    assert killed, "no worker was busy to be killed"
    assert remote.to_json() == local.to_json()


def test_dask_sweep_is_the_local_sweep(client):
    import kiv.dask

    base = kiv.Scenario(T_max=80)
    axes = {"R_0": (1.5, 3, 0.25), "reduction": "0:0.6:0.3"}
    local = kiv.sweep(base, axes, threads=1)
    remote = kiv.dask.sweep(client, base, axes, partitions=4)
    assert remote.to_csv() == local.to_csv()
    assert len(remote) == len(local) and remote.total == local.total
    assert remote.failed == local.failed
    np.testing.assert_array_equal(remote.index, local.index)
    for name, column in local.columns.items():
        np.testing.assert_array_equal(remote[name], column)
