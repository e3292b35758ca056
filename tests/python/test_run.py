"""kiv.run against kiv-run: the same rows to the bit, the same summary, the same failures."""

import json
import math

import numpy as np
import pytest

import kiv

# Scenarios as keyword settings and as kiv-run's options.
SCENARIOS = {
    "defaults": ({}, []),
    "R_0 3, gamma": ({"R_0": 3, "distribution": "gamma"},
                     ["--R_0", "3", "--distribution", "gamma"]),
    "one-time windows": ({"mode": "onetime", "windows": {1: (0.6, 20, 50), 2: (0.3, 60, 90)}},
                         ["--mode", "onetime", "--window", "1=0.6,20,50", "--window", "2=0.3,60,90"]),
    "intermittent, removal": ({"mode": "intermittent", "gamma0": 0.05, "T_max": 365.7},
                              ["--mode", "intermittent", "--gamma0", "0.05", "--T_max", "365.7"]),
    "seir, few infected": ({"distribution": "seir", "I_init": 0.01, "R_init": 500},
                           ["--distribution", "seir", "--I_init", "0.01", "--R_init", "500"]),
}


def hex_rows(rows):
    return [[float(v).hex() for v in row] for row in rows]


@pytest.mark.parametrize("name", SCENARIOS)
def test_rows_are_kiv_runs_csv_to_the_bit(kiv_run, name):
    settings, options = SCENARIOS[name]
    r = kiv.run(**settings)
    text = kiv_run(*options, "--csv", "-")
    assert r.to_csv() == text
    lines = text.splitlines()
    assert lines[0] == "time,S,I,R,daily_infected"
    expected = [[float(x) for x in line.split(",")] for line in lines[1:]]
    got = np.column_stack([r.t, r.S, r.I, r.R, r.daily])
    assert hex_rows(got) == hex_rows(expected)


@pytest.mark.parametrize("name", SCENARIOS)
def test_summary_is_kiv_runs_json(kiv_run, name):
    settings, options = SCENARIOS[name]
    r = kiv.run(**settings)
    text = kiv_run(*options, "--summary", "-", "--summary-format", "json")
    assert r.summary_json == text
    assert r.summary == json.loads(text)


def test_rows_round_to_the_run_logs(kiv_run):
    r = kiv.run(mode="onetime", windows=[(0.5, 10, 20), (0.2, 30, 31)])
    log = kiv_run("--mode", "onetime", "--window", "1=0.5,10,20", "--window", "2=0.2,30,31",
                  "--log", "-")
    # i, t, on_flag, B, S, I, R, N: the log's rows are ours, rounded.
    rows = [line.split() for line in log.splitlines() if not line.startswith("%")]
    assert len(rows) == len(r)
    for j, (i, t, flag, B, S, I, R, _) in enumerate(rows):
        assert (int(i), int(flag)) == (j, r.on_flag[j])
        assert (t, S, I, R) == (f"{r.t[j]:.3f}", f"{r.S[j]:.3f}", f"{r.I[j]:.3f}",
                                f"{r.R[j]:.3f}")
        if j > 0:
            assert B == f"{r.daily[j]:.5f}"
    assert set(np.unique(r.on_flag)) == {0, 1, 2}


def test_run_repeats_from_its_scenario():
    r = kiv.run(R_0=2.8, T_max=100.3, mode="intermittent")
    again = kiv.run(r.scenario)
    assert r.scenario.T_max == 100.0
    assert len(r) == 401
    assert hex_rows([r.I]) == hex_rows([again.I])


def test_kernel_is_a_density_of_the_runs_mean():
    r = kiv.run(mean=6, sd=2)
    ages = np.arange(len(r.kernel)) * r.d_age
    assert math.isclose(r.kernel.sum() * r.d_age, 1.0, rel_tol=1e-6)
    assert math.isclose((ages * r.kernel).sum() * r.d_age, r.summary["kernel_mean"],
                        rel_tol=1e-12)


# Runs that cannot be made: the status and kiv-run's reason.
FAILURES = [
    ({"R_0": 30, "mean": 0.5, "sd": 0.1}, ["--R_0", "30", "--mean", "0.5", "--sd", "0.1"],
     "not_converged"),
    ({"mean": 300, "sd": 0.1}, ["--mean", "300", "--sd", "0.1"], None),
    ({"R_0": 1e300, "I_init": 5000}, ["--R_0", "1e300", "--I_init", "5000"], None),
]


@pytest.mark.parametrize("settings,options,status", FAILURES)
def test_a_failed_run_raises_with_kiv_runs_reason(kiv_run, settings, options, status):
    with pytest.raises(kiv.RunError) as error:
        kiv.run(**settings)
    done = kiv_run(*options, check=False)
    assert done.returncode == 1
    assert done.stderr == f"kiv-run: the run could not be made: {error.value}\n"
    if status:
        assert error.value.status == status
    r = kiv.run(**settings, check=False)
    assert not r.ok and r.summary is None and r.reason == str(error.value)
    assert r.status == error.value.status != "complete"


def test_a_failed_run_keeps_the_rows_it_made():
    r = kiv.run(R_0=30, mean=0.5, sd=0.1, check=False)
    assert len(r) == 801
    assert np.isnan(r.I[1:]).all() or np.isnan(r.I[-1])
    assert r.I[0] == 1.0


def test_overrides_change_a_copy():
    s = kiv.Scenario(R_0=2)
    r = kiv.run(s, R_0=4)
    assert s.R_0 == 2 and r.scenario.R_0 == 4


def test_results_do_not_depend_on_the_locale():
    import locale
    try:
        previous = locale.setlocale(locale.LC_ALL)
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("the locale de_DE.UTF-8 is not installed")
    try:
        text = kiv.run(R_0=2.5).to_csv()
        scenario = kiv.Scenario.from_toml("R_0 = 1.5\n")
    finally:
        locale.setlocale(locale.LC_ALL, previous)
    assert text == kiv.run(R_0=2.5).to_csv() and "0.25," in text
    assert scenario.R_0 == 1.5
