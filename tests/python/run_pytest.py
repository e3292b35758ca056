"""Runs one file of the Python module's tests with pytest, or skips it (exit 77, CTest's skip)
with a message when pytest or NumPy is not installed for this interpreter."""

import importlib.util
import sys

missing = [name for name in ("pytest", "numpy") if importlib.util.find_spec(name) is None]
if missing:
    print(f"skipped: {' and '.join(missing)} not installed for {sys.executable} "
          f"(Debian: python3-pytest python3-numpy)")
    sys.exit(77)

import pytest  # noqa: E402

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
