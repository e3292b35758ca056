"""What the Python module's tests share: kiv-run beside the module (to compare with), and
small case files."""

import os
import subprocess

import pytest


@pytest.fixture(scope="session")
def kiv_run():
    """Runs kiv-run with the given arguments and returns its standard output; skips the test
    where kiv-run is not built (a build without Qt)."""
    program = os.environ.get("KIV_RUN", "")
    if not program or not os.path.exists(program):
        pytest.skip("kiv-run is not built here (-DKIV_GUI=OFF): no comparison with it")

    def run(*args, check=True):
        done = subprocess.run([program, *map(str, args)], capture_output=True, text=True,
                              env={**os.environ, "LC_ALL": "C"})
        # A sweep in which some runs failed still writes its whole table, and exits with 1.
        sweep_with_failures = "--sweep" in args and done.returncode == 1
        if check and done.returncode != 0 and not sweep_with_failures:
            raise AssertionError(f"kiv-run {' '.join(map(str, args))}: {done.stderr}")
        return done if not check else done.stdout

    return run


def write_cases(path, counts, first_day=1):
    with open(path, "w") as f:
        f.write("day,cases\n")
        for d, c in enumerate(counts):
            f.write(f"{first_day + d},{c}\n")
    return str(path)


@pytest.fixture
def epidemic_cases(tmp_path):
    """A case file of 80 days: the daily new infections of a KiV run, rounded to whole
    counts."""
    import kiv

    r = kiv.run(R_0=2.2, T_max=80)
    per_day = round(1 / r.t[1])  # steps per day
    counts = [round(sum(r.daily[1 + d * per_day:1 + (d + 1) * per_day]) / per_day)
              for d in range(80)]
    return write_cases(tmp_path / "cases.csv", counts), counts
