"""Installs the Python component of a build into a fresh DESTDIR below /usr and imports kiv
from there, away from the build tree: the files Debian's dist-packages gets, and a run.
    usage: check_installed.py CMAKE BUILD_DIRECTORY"""

import os
import subprocess
import sys
import tempfile

cmake, build = sys.argv[1:3]
with tempfile.TemporaryDirectory() as dest:
    subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", "/usr"],
                   env={**os.environ, "DESTDIR": dest}, check=True, stdout=subprocess.DEVNULL)
    packages = os.path.join(dest, "usr/lib/python3/dist-packages")
    installed = sorted(os.listdir(os.path.join(packages, "kiv")))
    extension = [f for f in installed if f.startswith("_kiv.") and f.endswith(".so")]
    expected = ["__init__.py", "__init__.pyi", "py.typed"]
    if not extension or not all(f in installed for f in expected):
        sys.exit(f"FAIL: dist-packages/kiv holds {installed}")
    if not os.path.exists(os.path.join(dest, "usr/share/doc/python3-kiv/copyright")):
        sys.exit("FAIL: no /usr/share/doc/python3-kiv/copyright")
    version = open(os.path.join(build, "version.txt")).read().strip()
    code = ("import kiv; r = kiv.run(R_0=3); "
            "print(kiv.__file__, kiv.__version__, r.summary['peak_day'], r.I.max())")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", code], cwd=dest, capture_output=True, text=True,
                          env={**env, "PYTHONPATH": packages, "PYTHONDONTWRITEBYTECODE": "1"})
    if done.returncode != 0:
        sys.exit(f"FAIL: the installed module does not run: {done.stderr}")
    where, got_version, peak_day, peak = done.stdout.split()
    if not where.startswith(packages) or got_version != version:
        sys.exit(f"FAIL: imported {where}, version {got_version}")
    print(f"installed module checked: peak day {peak_day}, largest I {peak}")
