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
]


@pytest.mark.parametrize("arguments,message", BAD_RT, ids=[m for _, m in BAD_RT])
def test_bad_rt_input_is_refused(arguments, message):
    arguments = {"cases": [5.0] * 20, **arguments}
    with pytest.raises(ValueError) as error:
        kiv.estimate_rt(**arguments)
    assert str(error.value).startswith(message)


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
]


@pytest.mark.parametrize("arguments,message", BAD_FIT, ids=[m for _, m in BAD_FIT])
def test_bad_fit_input_is_refused(arguments, message):
    arguments = {"fit": ["R_0"], **arguments}
    with pytest.raises(ValueError) as error:
        kiv.fit([5.0] * 30, **arguments)
    assert str(error.value).startswith(message)
