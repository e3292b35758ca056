"""kiv.estimate_rt and kiv.fit against kiv-run rt and kiv-run fit."""

import json
import math

import numpy as np
import pytest

import kiv
from conftest import write_cases


def test_rt_is_kiv_runs(kiv_run, epidemic_cases):
    path, counts = epidemic_cases
    estimate = kiv.estimate_rt(path)
    text = kiv_run("rt", "--cases", path, "--csv", "-")
    assert estimate.to_csv() == text
    rows = [line.split(",") for line in text.splitlines()[1:]]
    assert list(estimate.t_start) == [int(r[0]) for r in rows]
    assert [float(m).hex() for m in estimate.mean] == [float(r[2]).hex() for r in rows]
    assert list(estimate.flagged) == [r[6] == "1" for r in rows]
    assert estimate.to_json() == kiv_run("rt", "--cases", path, "--json", "-")
    # Counts from Python, the first on day 1, are the file's.
    assert kiv.estimate_rt(counts, first_day=1).to_csv() == text


# Serial intervals as kiv.estimate_rt and kiv-run rt take them.
INTERVALS = [
    (("gamma", 5, 2), ["--si-distribution", "gamma", "--si-mean", "5", "--si-sd", "2"]),
    (kiv.Scenario(distribution="lognormal", mean=4), ["--distribution", "lognormal", "--mean", "4"]),
    ([0.2, 0.5, 0.3], ["--si-file", "SI"]),
]


@pytest.mark.parametrize("interval,options", INTERVALS, ids=["triple", "scenario", "weights"])
def test_rt_with_serial_intervals_and_windows(kiv_run, epidemic_cases, tmp_path, interval, options):
    path, _ = epidemic_cases
    si = tmp_path / "si.csv"
    si.write_text("day,weight\n1,0.2\n2,0.5\n3,0.3\n")
    options = [str(si) if o == "SI" else o for o in options]
    estimate = kiv.estimate_rt(path, serial_interval=interval, window_days=10)
    assert estimate.to_csv() == kiv_run("rt", "--cases", path, *options, "--window-days", "10",
                                        "--csv", "-")
    assert math.isclose(estimate.serial_interval.sum(), 1.0)
    # A family's interval keeps same-day transmission; weights from day 1 give day 0 none.
    assert (estimate.serial_interval[0] == 0) == isinstance(interval, list)
    if isinstance(interval, list):
        assert kiv.estimate_rt(path, serial_interval=si, window_days=10).to_csv() == estimate.to_csv()


def test_rt_of_a_constant_growth_finds_its_R():
    # Cases growing by the renewal equation with R = 1.5 and a one-day serial interval.
    counts = [100 * 1.5 ** d for d in range(20)]
    estimate = kiv.estimate_rt(counts, serial_interval=[1.0], window_days=5)
    assert np.allclose(estimate.mean[-5:], 1.5, rtol=1e-3)


BAD_RT = [
    ({"window_days": 0}, "window_days 0: expected a whole number of days from 1 to 365"),
    ({"window_days": 30}, "estimate_rt needs more days of cases than window_days (30)"),
    ({"cases": [1, 2, -3, 4, 5, 6, 7, 8, 9]}, "cases[2] = -3: a count below 0"),
    ({"cases": [[1, 2], [3, 4]]}, "cases: expected a CSV file's path or a sequence"),
    ({"cases": "/nonexistent/cases.csv"}, "case file /nonexistent/cases.csv: "),
    ({"serial_interval": ("gamma", 5, 0)},
     "serial_interval: no gamma serial interval fits mean 5 and s.d. 0"),
    ({"serial_interval": ("normal", 5, 1)}, 'distribution: no distribution named "normal"'),
    ({"serial_interval": [0, 0]}, "serial_interval: no weights"),
    # Counts beyond what a case file takes are refused as the file's would be.
    ({"cases": [1.7e308] * 30}, "cases[0] = 1.7e+308: a count above 1e+15"),
    ({"imported": [1.0] * 3}, "imported: expected as many counts as cases (20)"),
    ({"imported": [-1.0] * 20}, "imported[0] = -1: a count below 0"),
    ({"windows": [(0, 5)]}, "windows[0] 0 to 5: starts on the first day"),
    ({"windows": [(3, 30)]}, "windows[0] 3 to 30: outside the data (0 to 19)"),
    ({"windows": [5]}, "windows[0]: expected a pair (start, end)"),
    ({"quantiles": [0.5, 0.05]}, "quantiles: expected increasing fractions"),
    ({"prior_sd": 0}, "prior: expected a prior mean and s.d. above 0"),
    ({"si_uncertainty": (1, 2)}, "si_uncertainty: expected (mean_sd, mean_min"),
    ({"serial_interval": [0.5, 0.5], "si_uncertainty": (1, 2, 8, 1, 1, 3)},
     "si_uncertainty: draws a family's interval"),
    ({"delay": ("gamma", 5, 0)}, "delay: no gamma delay fits mean 5 and s.d. 0"),
    ({"days_per_count": 7, "imported": [1.0] * 20},
     "days_per_count: counts of several days are read without imported cases"),
]


@pytest.mark.parametrize("arguments,message", BAD_RT, ids=[m for _, m in BAD_RT])
def test_bad_rt_input_is_refused(arguments, message):
    arguments = {"cases": [5.0] * 20, **arguments}
    with pytest.raises(ValueError) as error:
        kiv.estimate_rt(**arguments)
    assert str(error.value).startswith(message)


# The options of kiv-run rt beside the cases, and estimate_rt's arguments for the same.
EXTENDED = [
    (["--quantiles", "5,50,95", "--prior-mean", "2", "--prior-sd", "1"],
     {"quantiles": [0.05, 0.5, 0.95], "prior_mean": 2, "prior_sd": 1}),
    (["--span", "10,20", "--span", "21,60", "--span-step", "3"],
     {"windows": [(10, 20), (21, 60)], "window_step": 3}),
    (["--si-distribution", "gamma", "--si-mean", "5", "--si-sd", "2", "--si-uncertain",
      "1,3,7,0.5,1,3", "--si-draws", "40,20", "--seed", "3"],
     {"serial_interval": ("gamma", 5, 2), "si_uncertainty": (1, 3, 7, 0.5, 1, 3),
      "si_draws": (40, 20), "seed": 3, "threads": 2}),
    (["--days-per-count", "4"], {"days_per_count": 4}),
    (["--delay-distribution", "lognormal", "--delay-mean", "3", "--delay-sd", "1.5"],
     {"delay": ("lognormal", 3, 1.5)}),
]


@pytest.mark.parametrize("options,arguments", EXTENDED,
                         ids=["quantiles_prior", "spans", "uncertain", "aggregated", "delay"])
def test_extended_rt_is_kiv_runs(kiv_run, epidemic_cases, options, arguments):
    path, _ = epidemic_cases
    estimate = kiv.estimate_rt(path, **arguments)
    assert estimate.to_csv() == kiv_run("rt", "--cases", path, *options, "--csv", "-")
    assert estimate.to_json() == kiv_run("rt", "--cases", path, *options, "--json", "-")
    assert len(estimate.sd) == len(estimate) and np.all(estimate.sd > 0)
    if "quantiles" in arguments:
        assert list(estimate.quantiles) == [0.05, 0.5, 0.95]
        assert np.array_equal(estimate.quantiles[0.5], estimate.median)
    if "delay" in arguments or "days_per_count" in arguments:
        assert estimate.incidence_kind in ("deconvolved", "reconstructed")
        assert len(estimate.incidence) > 0


def test_imported_cases_count_in_the_pressure_only():
    local = [0, 4, 6, 8, 9, 12, 15, 14, 16, 20]
    imported = [5, 0, 2, 0, 0, 0, 3, 0, 0, 0]
    both = kiv.estimate_rt(local, imported=imported, serial_interval=[0.5, 0.5], window_days=3)
    alone = kiv.estimate_rt(local, serial_interval=[0.5, 0.5], window_days=3)
    assert np.array_equal(both.shape, alone.shape)
    assert np.all(both.rate > alone.rate)


def test_fit_is_kiv_runs(kiv_run, epidemic_cases):
    path, counts = epidemic_cases
    base = kiv.Scenario(T_max=80)
    result = kiv.fit(path, fit=["R_0", "I_init"], scenario=base, starts=2)
    summary = kiv_run("fit", "--cases", path, "--fit", "R_0,I_init", "--T_max", "80",
                      "--starts", "2", "--summary", "-", "--summary-format", "json")
    assert result.summary == json.loads(summary)
    assert result.summary_text() == kiv_run("fit", "--cases", path, "--fit", "R_0,I_init",
                                            "--T_max", "80", "--starts", "2", "--summary", "-")
    assert result.to_csv() == kiv_run("fit", "--cases", path, "--fit", "R_0,I_init", "--T_max",
                                      "80", "--starts", "2", "--csv", "-")
    assert abs(result.values["R_0"] - 2.2) < 0.05
    fitted = kiv_run("fit", "--cases", path, "--fit", "R_0,I_init", "--T_max", "80", "--starts",
                     "2", "--save-scenario", "-")
    assert result.scenario == kiv.Scenario.from_toml(fitted)
    # Counts from Python fit to the same values; the summary names no file.
    again = kiv.fit(counts, fit="R_0,I_init", scenario=base, starts=2, first_day=1)
    assert again.values == result.values and "cases" not in again.summary
    # Counts start on the run's first day, model day 1, unless first_day says otherwise.
    assert kiv.fit(counts, fit="R_0,I_init", scenario=base, starts=2).values == result.values
    assert list(again.days[:2]) == [1, 2] and again.summary["t0"] == 0


BAD_FIT = [
    ({"fit": []}, "fit needs the parameters to fit"),
    ({"fit": ["R_0", "beta"]}, "fit "),
    ({"fit": ["window1.redct"]}, "fit window1.redct fits a one-time window"),
    ({"population": 0}, "population: expected a positive number of persons"),
    ({"reporting": 1.5}, "reporting: expected a fraction above 0 and at most 1"),
    ({"overdispersion": -2}, "overdispersion: expected a positive size k"),
    ({"starts": 0}, "starts: expected a whole number from 1 to 1000"),
    ({"cases": [1e300] * 30}, "cases[0] = 1e+300: a count above 1e+15"),
    ({"cases": [2.5] * 30}, "cases[0] = 2.5: not a whole number of cases"),
]


@pytest.mark.parametrize("arguments,message", BAD_FIT, ids=[m for _, m in BAD_FIT])
def test_bad_fit_input_is_refused(arguments, message):
    arguments = {"fit": ["R_0"], **arguments}
    with pytest.raises(ValueError) as error:
        kiv.fit(**{"cases": [5.0] * 30, **arguments})
    assert str(error.value).startswith(message)
