"""Runs one file of the Python module's tests with pytest, or skips it (exit 77, CTest's skip)
with a message when pytest or NumPy is not installed for this interpreter."""

import importlib.util
import sys


def main():
    missing = [name for name in ("pytest", "numpy") if importlib.util.find_spec(name) is None]
    if missing:
        print(f"skipped: {' and '.join(missing)} not installed for {sys.executable} "
              f"(Debian: python3-pytest python3-numpy)")
        return 77
    import pytest

    return pytest.main(["-q", "-rs", "-p", "no:cacheprovider", *sys.argv[1:]])


# Worker processes that tests start (Dask's) import this file again: only the first runs.
if __name__ == "__main__":
    sys.exit(main())
