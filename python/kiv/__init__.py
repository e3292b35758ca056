"""KiV's epidemic model from Python: runs, sweeps, R(t) and fits.

The same model and the same numbers as kiv-run: an age-of-infection (renewal) SIR model of
100,000 persons. Runs and sweeps release the GIL.

    >>> import kiv
    >>> r = kiv.run(R_0=3)
    >>> r.summary["peak_day"], r.I.max()
"""

from ._kiv import (  # noqa: F401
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
from ._kiv import _run

__all__ = [
    "Fit",
    "Run",
    "RunError",
    "RtEstimate",
    "Scenario",
    "Sweep",
    "estimate_rt",
    "fit",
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
