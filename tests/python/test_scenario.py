"""kiv.Scenario: settings by keyword and attribute, refusals with kiv-run's texts, TOML files
and pickling."""

import copy
import os
import pickle

import pytest

import kiv

KEYS = ["R_0", "mean", "sd", "gamma0", "T_max", "I_init", "R_init", "reduction",
        "on_threshold", "off_threshold", "xmin", "xmax", "ymin", "ymax"]


def test_defaults_and_attributes():
    s = kiv.Scenario()
    assert (s.R_0, s.mean, s.sd, s.T_max, s.mode, s.distribution) == (
        2.5, 4.8, 2.3, 200.0, "none", "weibull")
    assert s.windows[0] == (0.8, 10.0, 70.0) and len(s.windows) == 5
    s.R_0 = 3
    s.mode = "onetime"
    s.windows = {2: (0.5, 20, 30)}
    assert (s.R_0, s.mode, s.windows[1]) == (3.0, "onetime", (0.5, 20.0, 30.0))
    s.windows = [(0.1, 1, 2)]
    assert s.windows[0] == (0.1, 1.0, 2.0) and s.windows[1] == (0.5, 20.0, 30.0)


def test_every_key_is_an_attribute():
    s = kiv.Scenario()
    for key in KEYS:
        setattr(s, key, 7.5)
        assert getattr(s, key) == 7.5


def test_the_stubs_name_everything_the_module_offers():
    import ast

    path = os.path.join(os.path.dirname(kiv.__file__), "__init__.pyi")
    tree = ast.parse(open(path).read())
    stubbed = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            stubbed[node.name] = {
                (n.target.id if isinstance(n, ast.AnnAssign) else n.name) for n in node.body
                if isinstance(n, (ast.AnnAssign, ast.FunctionDef))}
        elif isinstance(node, ast.FunctionDef):
            stubbed[node.name] = set()
    assert set(kiv.__all__) <= set(stubbed)
    for name in kiv.__all__:
        member = getattr(kiv, name)
        assert member.__doc__, name
        if isinstance(member, type):
            public = {a for a in vars(member) if not a.startswith("_")}
            assert public <= stubbed[name], (name, public - stubbed[name])
    assert set(KEYS) | {"mode", "distribution", "windows"} <= stubbed["Scenario"]


def test_older_key_spellings_are_read():
    assert kiv.Scenario(**{"on-threshold": 100}).on_threshold == 100


# A bad setting: the ValueError names the key and what it accepts.
BAD = [
    ({"R_00": 1}, "unknown key R_00; the keys are R_0, mean, sd, gamma0, T_max, I_init, R_init, "
                  "reduction, on_threshold, off_threshold, xmin, xmax, ymin, ymax, mode, "
                  "distribution and windows"),
    ({"S_init": 5}, "unknown key S_init;"),
    ({"R_0": "3"}, "R_0 must be a number"),
    ({"R_0": True}, "R_0 must be a number"),
    ({"R_0": None}, "R_0 must be a number"),
    ({"mean": float("nan")}, "mean = nan: must be a finite number"),
    ({"sd": float("inf")}, "sd = inf: must be a finite number"),
    ({"mode": "sometimes"}, 'mode: no mode named "sometimes" (none, onetime or intermittent)'),
    ({"mode": 1}, "mode must be a string"),
    ({"distribution": "normal"}, 'distribution: no distribution named "normal" (weibull, gamma, '
                                 "lognormal, exponential or seir)"),
    ({"windows": {6: (0.5, 1, 2)}}, "windows: expected {K: (redct, from, to)} with K from 1 to 5"),
    ({"windows": {1: (0.5, 1)}}, "windows: window 1 must be three numbers (redct, from, to)"),
    ({"windows": {1: (0.5, 1, float("inf"))}}, "window 1 to = inf: must be a finite number"),
    ({"windows": [(0, 1, 2)] * 6}, "windows: expected"),
    ({"windows": "1=0.5,1,2"}, "windows: expected"),
    ({"xmin": 300}, "xmin (300) must lie below xmax (200)"),
    ({"ymin": 5, "ymax": 5}, "ymin (5) must lie below ymax (5)"),
    # Values that can only make a run fail, refused as kiv-run refuses them.
    ({"R_0": -1}, "R_0 -1: below 0: R_0 is 0 or more"),
    ({"reduction": 60}, "reduction 60: a fraction from 0 to 1; 60 % is 0.6"),
]


@pytest.mark.parametrize("settings,message", BAD, ids=[str(s) for s, _ in BAD])
def test_bad_settings_are_refused_naming_the_key(settings, message):
    with pytest.raises(ValueError) as error:
        kiv.Scenario(**settings)
    assert str(error.value).startswith(message)
    with pytest.raises(ValueError):
        kiv.run(**settings)


def test_a_bad_attribute_leaves_the_scenario_as_it_was():
    s = kiv.Scenario(R_0=3)
    with pytest.raises(ValueError, match="R_0 = inf"):
        s.R_0 = float("inf")
    with pytest.raises(ValueError, match="no mode named"):
        s.mode = "never"
    assert s == kiv.Scenario(R_0=3)


def test_toml_round_trip_and_kiv_runs_scenario_file(kiv_run, tmp_path):
    s = kiv.Scenario(R_0=1.7, T_max=123.4, distribution="lognormal", mode="intermittent",
                     windows={4: (0.25, 5, 9)}, on_threshold=0.1)
    text = s.to_toml()
    assert kiv.Scenario.from_toml(text) == s
    path = tmp_path / "s.toml"
    path.write_text(text)
    assert kiv.Scenario.read(path) == s
    # kiv-run reads it to the same normalised scenario as Scenario.normalised.
    saved = kiv_run("--scenario", path, "--save-scenario", "-")
    assert kiv.Scenario.from_toml(saved) == s.normalised()
    assert kiv.run(s).summary_json == kiv_run("--scenario", path, "--summary", "-",
                                              "--summary-format", "json")


def test_bad_scenario_files_are_refused_with_kiv_runs_text(kiv_run, tmp_path):
    path = tmp_path / "bad.toml"
    path.write_text("R_0 = 2\nR_null = 3\n")
    with pytest.raises(ValueError) as error:
        kiv.Scenario.read(path)
    done = kiv_run("--scenario", path, check=False)
    assert done.stderr == f"kiv-run: {error.value}\n"
    with pytest.raises(ValueError, match="unknown key R_null"):
        kiv.Scenario.from_toml(path.read_text())
    with pytest.raises(ValueError, match="No such file"):
        kiv.Scenario.read(tmp_path / "missing.toml")


def test_pickles_as_its_toml_text():
    s = kiv.Scenario(R_0=2.9, mean=5.5, mode="onetime", windows={1: (0.3, 15, 45)})
    data = pickle.dumps(s)
    assert s.to_toml().encode() in data
    assert pickle.loads(data) == s
    assert copy.deepcopy(s) == s and copy.copy(s) is not s


def test_runs_through_dask_processes():
    """Dask's process scheduler ships scenarios to its workers and back as pickles."""
    dask = pytest.importorskip("dask")
    scenarios = [kiv.Scenario(R_0=r, mode="onetime") for r in (1.5, 2.5, 3.5)]
    tasks = [dask.delayed(lambda s: (kiv.run(s).summary["final_size"], s))(s) for s in scenarios]
    done = dask.compute(*tasks, scheduler="processes", num_workers=2)
    assert [s for _, s in done] == scenarios
    assert [size for size, _ in done] == [kiv.run(s).summary["final_size"] for s in scenarios]


def test_copy_and_repr():
    s = kiv.Scenario(R_0=3, mode="onetime")
    assert repr(s) == "kiv.Scenario(R_0=3, mode='onetime')"
    assert s.copy(mean=6).mean == 6 and s.mean == 4.8
    assert s.normalised().S_init == 99999.0
