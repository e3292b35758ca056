"""KiV's epidemic model from Python: runs, sweeps, ensembles, R(t) and fits.

The same model and the same numbers as kiv-run: an age-of-infection (renewal) SIR model of
100,000 persons. Runs and sweeps release the GIL.

    >>> import kiv
    >>> r = kiv.run(R_0=3)
    >>> r.summary["peak_day"], r.I.max()
"""

import os

from ._kiv import (  # noqa: F401
    Ensemble,
    EnsemblePlan,
    Fit,
    Run,
    RtEstimate,
    Scenario,
    Sweep,
    __version__,
    estimate_rt,
    fit,
    sweep,
)
from ._kiv import _ensemble, _merge, _run

__all__ = [
    "Ensemble",
    "EnsemblePlan",
    "Fit",
    "Run",
    "RunError",
    "RtEstimate",
    "Scenario",
    "Sweep",
    "ensemble",
    "ensemble_plan",
    "estimate_rt",
    "fit",
    "merge",
    "run",
    "sweep",
]


class RunError(RuntimeError):
    """A run that could not be made. str(error) is the reason, as kiv-run gives it; `status`
    names the result ("no_kernel", "not_converged", ...) and `run` is the kiv.Run."""

    def __init__(self, run):
        super().__init__(run.reason)
        self.reason = run.reason
        self.status = run.status
        self.run = run


def run(scenario=None, *, check=True, **overrides):
    """Makes one run of KiV and returns a kiv.Run.

    scenario: a kiv.Scenario, or None for KiV's defaults; keyword arguments change its
    settings for this run (kiv.run(R_0=3, mode="onetime")), checked as kiv.Scenario checks
    them (ValueError). The scenario is normalised as KiV's dialogs normalise it. A run that
    cannot be made raises kiv.RunError with kiv-run's reason, or with check=False is returned
    with ok False.
    """
    result = _run(scenario, overrides)
    if check and not result.ok:
        raise RunError(result)
    return result


def _vary_texts(vary):
    """kiv-run's --vary texts of {NAME: "uniform:LO:HI" or ("uniform", LO, HI)}, or of a
    sequence of "NAME=DIST" and "csv:FILE" texts."""
    if vary is None:
        return []
    if isinstance(vary, str):
        return [vary]
    if hasattr(vary, "items"):
        texts = []
        for name, draw in vary.items():
            if isinstance(draw, str):
                texts.append(f"{name}={draw}")
            elif isinstance(draw, (tuple, list)) and draw and isinstance(draw[0], str):
                # Python writes a float in its shortest exact form, as kiv-run reads it back.
                texts.append(f"{name}=" + ":".join([draw[0], *(repr(float(v)) for v in draw[1:])]))
            else:
                raise ValueError(f"vary {name}: expected \"uniform:LO:HI\" or a tuple "
                                 f"(\"uniform\", LO, HI); normal, lognormal and triangular "
                                 f"likewise")
        return texts
    return [str(v) for v in vary]


def _compare_of(base, compare):
    """None, the text of a --compare file, or [(NAME, kiv.Scenario)] of the forms
    kiv.ensemble takes."""
    if compare is None or isinstance(compare, str):
        return compare
    if isinstance(compare, os.PathLike):
        with open(compare, encoding="utf-8") as f:
            return f.read()
    items = compare.items() if hasattr(compare, "items") else compare
    out = []
    for item in items:
        try:
            name, scenario = item
        except (TypeError, ValueError):
            raise ValueError("compare: expected {NAME: kiv.Scenario or dict of settings}, "
                             "(NAME, scenario) pairs or a --compare file's TOML text") from None
        if isinstance(scenario, dict):
            scenario = (base if base is not None else Scenario()).copy(**scenario)
        out.append((str(name), scenario))
    return out


def _quantiles_text(quantiles):
    if isinstance(quantiles, str):
        return quantiles
    return ",".join(repr(float(q)) if not float(q).is_integer() else str(int(q))
                    for q in quantiles)


def ensemble_plan(base=None, vary=None, runs=1000, compare=None, *, seed=1, sampling="lhs"):
    """The kiv.EnsemblePlan of kiv.ensemble's arguments (see there), without running it."""
    return EnsemblePlan(base, _vary_texts(vary), runs, _compare_of(base, compare), seed,
                        sampling)


def ensemble(base=None, vary=None, runs=1000, compare=None, *, seed=1, sampling="lhs",
             quantiles="5,25,50,75,95", threads=None):
    """Many runs over draws of uncertain parameters, summed up as quantile bands: the numbers
    of kiv-run ensemble with the same options. Returns a kiv.Ensemble.

    base: a kiv.Scenario or None for KiV's defaults. vary: {NAME: "uniform:LO:HI"} (also
    normal:MEAN:SD, lognormal:MEDIAN:GSD, triangular:LO:MODE:HI, or a tuple ("uniform", LO,
    HI)), or a list of kiv-run --vary texts ("R_0=uniform:2:3", "csv:FILE"). compare: the
    scenarios to compare, the first the one the others are compared with: {NAME: kiv.Scenario
    or dict of settings changed from base}, (NAME, scenario) pairs, the TOML text of a
    kiv-run --compare file or its path (an os.PathLike); read over base, as kiv-run does.
    Without compare the one scenario is base, named "base". Run k of every scenario uses the
    same draw, which depends on seed and k alone. sampling: "lhs" or "sobol". quantiles:
    percentages, "5,25,50,75,95" or a sequence. threads: by default one per processor; the
    bands do not depend on it. The GIL is released while the runs are made.
    """
    plan = ensemble_plan(base, vary, runs, compare, seed=seed, sampling=sampling)
    return _ensemble(plan, _quantiles_text(quantiles), threads)


def merge(partials, *, quantiles="5,25,50,75,95", plan=None):
    """The kiv.Ensemble of partial summaries (the bytes of EnsemblePlan.partial or
    Ensemble.partial, or the contents of kiv-run ensemble --partial files: bytes, or the text of
    the JSON partials of earlier versions), merged in the order
    given: the same bits as one run of all their runs. With `plan`, partials of another plan
    are refused (ValueError), and the result's plan is set."""
    return _merge(list(partials), _quantiles_text(quantiles), plan)
