#!/usr/bin/env python3
"""kiv-run under generated command lines and input files.

Makes COUNT invocations of the real program from a fixed seed — single runs, scenario files,
sweeps, `rt`, `fit`, `ensemble` and `merge` (of partial summaries made here, sound and damaged),
with numbers, names, paths and file contents both sound and broken — each in a folder of its
own, and checks of every one:

  * the exit status is 0, 1 or 2 (no signal, no abort);
  * standard error holds no sanitizer report;
  * every message is one line "kiv-run: ..." of printable UTF-8, and a failure says exactly one;
  * the input files (scenario, cases, serial interval, draws, partial summaries) are unchanged;
  * after a failure nothing in the folder changed, no file was added (no temporary left) and
    nothing went to standard output; after a success only the named outputs were written, an
    existing output kept its mode, and no temporary was left.

The cases are the same on every run (the seed and the count fix them), so a failure repeats:
the report names the case number, and --case N replays one case, keeping its folder.
"""

import argparse
import concurrent.futures
import datetime
import json
import math
import os
import re
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

# Families of cases that find faults known to be open elsewhere, left out until they are fixed;
# each name is a generator switch below.
KNOWN_OPEN = set()  # generator families to leave out while a fault they find is open

SETTINGS = ["R_0", "mean", "sd", "gamma0", "T_max", "I_init", "R_init", "reduction",
            "on_threshold", "off_threshold", "xmin", "xmax", "ymin", "ymax"]
FORMER = ["on-threshold", "off-threshold"]

GOOD_NUMBERS = ["2.5", "0", "1", "3", "0.5", "4.8", "2.3", "1e-3", "10", "100", "-1", "0.25",
                "1.5e1", "7"]
BAD_NUMBERS = ["nan", "inf", "-inf", "1e400", "-1e400", "1e-400", "1,5", "", " 1", "1 ",
               "2\n", "\x1b[2J", "\ufeff1", "0x10", "abc", "1" * 400, "1e308", "-0", "\t",
               "1\udcff", "\u202e1", "\x7f", "+1", ".5", "5.", "1e", "--1", "9" * 30,
               "\r\n", "\\", "1;rm", "\u00e9"]
NASTY_TEXT = ["\n", "\r", "\x1b[2J", "\x1b]0;title\x07", "\ufeff", "\x7f", "\udcff", "\udcc3",
              "\u202e", "\u2028", "\x9b", "\\", "\"", "'", "\u00e9", "\U0001F600", "\t"]


def odd(rng):
    """Whether to make this piece of the case wrong: each case has its own share of wrong
    pieces, from none (most cases run) to a third."""
    return rng.random() < rng.wild


def number(rng, tame=False):
    return rng.choice(BAD_NUMBERS if not tame and odd(rng) else GOOD_NUMBERS)


def nasty(rng, text):
    """Text with a few awkward characters spliced in."""
    for _ in range(rng.randint(1, 3)):
        at = rng.randint(0, len(text))
        text = text[:at] + rng.choice(NASTY_TEXT) + text[at:]
    return text


def short_t_max(rng):
    return rng.choice(["1", "2", "5", "10", "20", "0.5", "3.7"])


class Case:
    """One invocation: its arguments, the files it starts with, its standard input, which of
    the files are inputs and which paths it may write."""

    def __init__(self, index, family):
        self.index = index
        self.family = family
        self.args = []
        self.files = {}        # relative path -> bytes
        self.modes = {}        # relative path -> mode
        self.dirs = ["out"]
        self.inputs = set()    # relative paths that must never change
        self.outputs = set()   # relative paths a success may write
        self.stdin = b""
        self.env = {}

    def output(self, rng, option, extension, may_stdout=True):
        """Adds `option PATH` with a path of a random kind."""
        kinds = ["new", "existing", "stdout"]
        weights = [30, 25, 10 if may_stdout else 0]
        if odd(rng):
            kinds = ["missing_dir", "dir", "input", "empty", "nasty", "stdout"]
            weights = [8, 5, 5 if self.inputs and option != "--save-scenario" else 0, 3, 6,
                       5 if may_stdout else 0]
        kind = rng.choices(kinds, weights)[0]
        if kind == "new":
            path = f"out/{option.strip('-')}.{extension}"
        elif kind == "existing":
            path = f"old-{option.strip('-')}.{extension}"
            self.files[path] = b"earlier contents\n"
            self.modes[path] = 0o640
        elif kind == "stdout":
            path = "-"
        elif kind == "missing_dir":
            path = f"nowhere/{option.strip('-')}.{extension}"
        elif kind == "dir":
            path = "out"
        elif kind == "input":
            path = sorted(self.inputs)[0]
        elif kind == "empty":
            path = ""
        elif "odd_characters_in_output_paths" in KNOWN_OPEN:
            path = f"out/{option.strip('-')} {extension}"
        else:
            path = nasty(rng, f"out/{option.strip('-')}") + "." + extension
        self.args += [option, path]
        if path not in ("-", "") and kind != "input":
            self.outputs.add(os.path.normpath(path))
        return path

    def input_file(self, name, data, rng, allow_stdin=True):
        """Names an input file, now and then given on standard input instead."""
        if allow_stdin and rng.random() < 0.1:
            self.stdin = data
            return "-"
        self.files[name] = data
        self.inputs.add(name)
        return name


# --- Model options, shared by every family. ------------------------------------------------

def choice_value(rng, good, bad):
    """A value for an option that takes one of a list of names."""
    allowed = "odd_characters_in_choices" not in KNOWN_OPEN
    wrong = bad + ([nasty(rng, good[0])] if allowed else [])
    return rng.choice(wrong if wrong and odd(rng) else good)


def model_options(rng, case, tame=False, mode=True):
    args = []
    for key in rng.sample(SETTINGS, rng.randint(0, 4)):
        if key == "T_max":
            continue
        args += ["--" + key, number(rng, tame)]
    if rng.random() < 0.1:
        args += ["--" + rng.choice(FORMER), number(rng, tame)]
    if rng.random() < 0.3:
        args += ["--distribution", choice_value(
            rng, ["gamma", "weibull", "lognormal", "exponential", "seir"],
            [] if tame else ["cauchy", ""])]
    if mode and rng.random() < 0.3:
        args += ["--mode", choice_value(rng, ["none", "onetime", "intermittent"],
                                        [] if tame else ["sometimes"])]
    for _ in range(rng.choice([0, 0, 0, 1, 2])):
        k = rng.choice(["6", "0", "x", "1.5"] if not tame and odd(rng) else ["1", "2", "5"])
        fields = [number(rng, tame) for _ in range(rng.choice([2, 4]) if odd(rng) else 3)]
        args += ["--window", k + "=" + ",".join(fields)]
    case.args += args


def t_max_option(rng, case):
    case.args += ["--T_max", number(rng) if odd(rng) else short_t_max(rng)]


# --- Scenario files. -------------------------------------------------------------------------

TOML_PIECES = ["R_0", "mean", "sd", "T_max", "window", "1", "2", "redct", "from", "to",
               "distribution", "mode", " = ", "=", "[", "]", ".", "\"", "'", "\"\"\"", "\n",
               "#", " ", "2.5", "-1e400", "nan", "inf", "{", "}", ",", "\\", "gamma", "true",
               "1979-05-27", "0x1F", "_", "\t", "\r\n", "\u00e9", "\x00", "\x1b[2J", "\ufeff"]


def scenario_text(rng):
    kind = rng.choices(["sound", "pieces", "deep", "bytes"], [10, 35, 10, 10])[0] if odd(
        rng) else "sound"
    if kind == "sound":
        lines = [f"T_max = {short_t_max(rng)}"]
        odd_values = ["nan", '"x"', "true", "1e400", "[1, 2]"]
        for key in rng.sample(SETTINGS, rng.randint(0, 4)):
            if key != "T_max":
                value = rng.choice(odd_values if odd(rng) else GOOD_NUMBERS)
                lines.append(f"{key} = {value}")
        if rng.random() < 0.3:
            lines.append('distribution = "' + ("cauchy" if odd(rng) else "seir") + '"')
        if rng.random() < 0.3:
            lines.append('mode = "' + rng.choice(["never"] if odd(rng) else ["onetime", "intermittent"]) + '"')
        if rng.random() < 0.3:
            lines += ["[window.1]", f"redct = {rng.choice(GOOD_NUMBERS)}",
                      f"from = {rng.choice(['10', '1', '30'])}"]
        if rng.random() < 0.2:
            lines.insert(rng.randint(0, len(lines)), nasty(rng, "# note"))
        text = "\n".join(lines) + "\n"
        if rng.random() < 0.1:
            text = "\ufeff" + text
        if rng.random() < 0.1:
            text = text.replace("\n", "\r\n")
        if odd(rng):
            text = nasty(rng, text)
        return text.encode("utf-8", "surrogateescape")
    if kind == "pieces":
        return ("T_max = 2\n" + "".join(rng.choice(TOML_PIECES) for _ in range(rng.randint(1, 40)))
                ).encode("utf-8", "surrogateescape")
    if kind == "deep":
        depth = rng.choice([10, 16, 17, 100, 30000])
        shape = rng.choice(["header", "key", "inline", "array"])
        if shape == "header":
            text = "[a" + ".a" * depth + "]\n"
        elif shape == "key":
            text = "a" + ".a" * depth + " = 1\n"
        elif shape == "inline":
            text = "x = " + "{a=" * depth + "1" + "}" * depth + "\n"
        else:
            text = "x = " + "[" * depth + "1" + "]" * depth + "\n"
        return b"T_max = 2\n" + text.encode()
    return bytes(rng.randrange(256) for _ in range(rng.randint(0, 200)))


def family_run(rng, case):
    model_options(rng, case)
    t_max_option(rng, case)
    if rng.random() < 0.3:
        case.args += ["--summary-format", choice_value(rng, ["json", "text"], ["xml"])]
    for option, extension in rng.sample([("--csv", "csv"), ("--log", "dat"), ("--summary", "txt"),
                                         ("--save-scenario", "toml"), ("--svg", "svg"),
                                         ("--png", "png"), ("--pdf", "pdf")], rng.randint(0, 3)):
        case.output(rng, option, extension)
    if any(a in case.args for a in ("--svg", "--png", "--pdf")):
        case.args += ["--size", rng.choice(["15x15", "100x", "x", "1e9x5", nasty(rng, "64x64")]
                                           if odd(rng) else ["100x80", "16x16"])]


def family_scenario(rng, case):
    path = case.input_file("scenario.toml", scenario_text(rng), rng)
    case.args += ["--scenario", path]
    if rng.random() < 0.5:
        model_options(rng, case)
    if rng.random() < 0.5:
        t_max_option(rng, case)
    for option, extension in rng.sample([("--csv", "csv"), ("--summary", "txt"),
                                         ("--save-scenario", "toml")], rng.randint(0, 2)):
        case.output(rng, option, extension)


# --- Sweeps. ---------------------------------------------------------------------------------

def sweep_axis(rng):
    name = rng.choice(["R_0", "mean", "sd", "gamma0", "I_init", "on-threshold", "T_max"])
    kind = rng.choices(["small", "digits", "junk"], [60, 25, 15])[0] if odd(rng) else "small"
    if kind == "small":
        start = rng.choice(["1", "2.5", "0.1", "-1", "3"])
        step = rng.choice(["0.5", "1", "-0.5", "0.25"] + (["0"] if odd(rng) else []))
        count = rng.randint(0, 3)
        end = repr(float(start) + count * float(step)) if step != "0" else start
        if name == "T_max":
            start, end, step = "1", "3", "1"
        return f"{name}={start}:{end}:{step}"
    if kind == "digits":
        # Long decimals and far exponents: exact where they fit, refused where they do not.
        value = rng.choice(["340", "1", "0.000000000000000001", "123456789012345678",
                            "999999999999999999", "-999999999999999999", "1e18", "1e-18",
                            "1234567890.123456789"])
        step = rng.choice(["1e-36", "1e-18", "1e-19", "1e17", "1e-300", "1e300",
                           "0.000000000000000001", "999999999999999999"])
        return f"{name}={value}:{value}:{step}"
    text = f"{name}={number(rng)}:{number(rng)}:{number(rng)}"
    return nasty(rng, text) if rng.random() < 0.5 else text


def family_sweep(rng, case):
    if rng.random() < 0.3:
        model_options(rng, case, tame=True)
    case.args += ["--T_max", rng.choice(["1", "2", "3"])]
    for _ in range(rng.randint(1, 3)):
        case.args += ["--sweep", sweep_axis(rng)]
    if rng.random() < 0.3:
        case.args += ["--shard", rng.choice(["3/2", "0/1", "1/0", "1.5/2", "x", "1/1000000001",
                                              nasty(rng, "1/2")] if odd(rng) else ["1/2", "2/2"])]
    if rng.random() < 0.5:
        case.args += ["--threads", rng.choice(["0", "1025", "x"] if odd(rng) else ["1", "2"])]
    if rng.random() < 0.8:
        case.output(rng, "--sweep-csv", "csv")
    if rng.random() < 0.2:
        case.output(rng, "--save-scenario", "toml")
    if odd(rng):
        case.output(rng, rng.choice(["--csv", "--summary"]), "txt")


# --- The lab: case files and serial intervals. ----------------------------------------------

def cases_text(rng, days=None, large_counts_open=False):
    header = rng.choice(["day,cases", "date,cases", "day,cases"])
    if odd(rng):
        header = rng.choice(["Day,Cases", "cases", nasty(rng, "day,cases"), "", "\ufeffday,cases"])
    dates = header.endswith("date,cases")
    n = rng.choice(days or [5, 14, 30, 60])
    if odd(rng):
        n = rng.choice([0, 1])
    first = rng.choice([0, 1, 7])
    rows = []
    level = rng.choice([0, 3, 40] + ([] if large_counts_open else [800]))
    for d in range(n):
        count = str(int(level * (1 + 0.5 * rng.random())))
        if odd(rng) and rng.random() < 0.2:
            count = rng.choice(["-1", "1.5", "nan", "1e300", "99999999999999999999", "",
                                "1e400", "2e9", nasty(rng, "3")])
        key = (str(datetime.date(2020, 2, 20) + datetime.timedelta(days=first + d)) if dates
               else str(first + d))
        if odd(rng) and rng.random() < 0.1:
            key = rng.choice(["", "x", "2020-02-30", str(first + d + 2), "-1", nasty(rng, key)])
        rows.append(f"{key},{count}")
    end = "\r\n" if rng.random() < 0.15 else "\n"
    text = end.join([header] + rows) + (end if rng.random() < 0.9 else "")
    return text.encode("utf-8", "surrogateescape")


def si_text(rng):
    weights = ["1", "0.5", "0", "2"]
    rows = ["day,weight"] + [
        f"{d},{rng.choice(['-1', 'nan', '1e300', '1e-320'] if odd(rng) else weights)}"
        for d in range(1, rng.randint(2, 12))]
    if odd(rng):
        rows.insert(rng.randint(0, len(rows)), nasty(rng, "7,1"))
    return ("\n".join(rows) + "\n").encode("utf-8", "surrogateescape")


def family_rt(rng, case):
    case.args.insert(0, "rt")
    if rng.random() < 0.3:
        case.args += ["--from-run"]
        t_max_option(rng, case)
        if rng.random() < 0.5:
            case.args += ["--noise-seed", rng.choice(
                ["-1", "1.5", "1e16", "x"] if odd(rng) else ["0", "1", "42", "9e15"])]
    else:
        counts = cases_text(rng, large_counts_open="rt_large_counts" in KNOWN_OPEN)
        case.args += ["--cases", case.input_file("cases.csv", counts, rng)]
    if rng.random() < 0.5:
        model_options(rng, case)
    if rng.random() < 0.4:
        case.args += ["--window-days", rng.choice(["0", "-2", "1000", "x", "2147483648"] if odd(
            rng) else ["1", "7", "3"])]
    if rng.random() < 0.3:
        case.args += ["--si-mean", number(rng), "--si-sd", number(rng)]
    if rng.random() < 0.2:
        case.args += ["--si-distribution",
                      choice_value(rng, ["gamma", "weibull", "seir"], ["cauchy"])]
    if rng.random() < 0.2:
        case.args += ["--si-file", case.input_file("si.csv", si_text(rng), rng,
                                                   allow_stdin=False)]
    for option, extension in rng.sample([("--csv", "csv"), ("--json", "json"), ("--svg", "svg"),
                                         ("--png", "png")], rng.randint(0, 2)):
        case.output(rng, option, extension)
    if any(a in case.args for a in ("--svg", "--png")):
        case.args += ["--size", rng.choice(["120x90", "16x16"])]


def family_fit(rng, case):
    case.args.insert(0, "fit")
    case.args += ["--cases", case.input_file("cases.csv", cases_text(rng, days=[3, 10, 20]), rng)]
    names = ["R_0", "I_init", "mean", "window1.redct", "window1.from"]
    fit = ",".join(rng.sample(names, rng.randint(1, 2)))
    if odd(rng):
        fit = rng.choice(["", "R_0,R_0", "gamma0", nasty(rng, "R_0"), "R_0,,mean"])
    case.args += ["--fit", fit,
                  "--starts", rng.choice(["0", "1001", "x"] if odd(rng) else ["1", "1", "2"])]
    for option, good, bad in [("--population", ["100000", "1000"], ["0", "-5", "1e300", "nan"]),
                              ("--reporting", ["1", "0.5"], ["0", "1.5", "1e-300"]),
                              ("--overdispersion", ["10", "0.1"], ["0", "1e300", "-1"])]:
        if rng.random() < 0.25:
            case.args += [option, rng.choice(bad if odd(rng) else good)]
    if rng.random() < 0.5 and "fit_with_model_options" not in KNOWN_OPEN:
        model_options(rng, case, mode=False)
    if "window1" in fit and not odd(rng):
        case.args += ["--mode", "onetime"]
    for option, extension in rng.sample([("--summary", "txt"), ("--csv", "csv"),
                                         ("--save-scenario", "toml")], rng.randint(0, 2)):
        case.output(rng, option, extension)


# --- Ensembles. ------------------------------------------------------------------------------

GOOD_DRAWS = ["R_0=uniform:2:3", "mean=normal:4.8:0.5", "sd=uniform:1:7", "R_0=triangular:1:2:4",
              "reduction=normal:0.5:0.2", "I_init=lognormal:1:2"]
BAD_DRAWS = ["R_0=uniform:3:2", "R0=uniform:2:3", "mean=normal:4.8:0", "R_0=gamma:2:3",
             "R_0=uniform:2", "uniform:2:3", "R_0=uniform:nan:3", "R_0=uniform:2,5:3",
             "mean=normal:500:1", "T_max=uniform:1:2"]
SCENARIO_NAMES = ["a", "b2", "with-dash", "with.dot", "under_score"]
BAD_NAMES = ["", "a b", "a,b", "a\nb", "\x1b[31mred", "n" * 5000, "\u00e9", "a\tb", "\"q\""]


def draws_table(rng):
    rows = ["R_0,mean"] + [f"{rng.choice(['2', '2.5', '3'])},{rng.choice(['4', '4.8', '6'])}"
                           for _ in range(rng.randint(1, 4))]
    if odd(rng):
        rows.insert(rng.randint(0, len(rows)), rng.choice(["R_0", "x,y", "", "31,4",
                                                           nasty(rng, "2,4")]))
    return ("\n".join(rows) + "\n").encode("utf-8", "surrogateescape")


def scenario_name(rng):
    return nasty(rng, rng.choice(BAD_NAMES)) if odd(rng) else rng.choice(SCENARIO_NAMES)


def compare_text(rng):
    tables = []
    for name in rng.sample(SCENARIO_NAMES, rng.randint(1, 3)):
        if odd(rng):
            name = scenario_name(rng)
        key = name if re.fullmatch(r"[A-Za-z0-9_.-]+", name or "-") and name else (
            '"' + name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"')
        body = scenario_text(rng).decode("utf-8", "surrogateescape")
        tables.append(f"[{key}]\n{body}")
    text = "\n".join(tables)
    if odd(rng):
        text = rng.choice(["mode = 1\n", "", "[a]\n[a.window.1]\nredct = \"x\"\n",
                           "[" + ".a" * 40000 + "]\n", "[a]\n" + "b." * 100000 + "b = 1\n",
                           nasty(rng, text)])
    return text.encode("utf-8", "surrogateescape")


def ensemble_outputs(rng, case, partial_allowed=True):
    outputs = [("--csv", "csv"), ("--json", "json"), ("--figures-csv", "csv"), ("--summary", "txt"),
               ("--png", "png"), ("--svg", "svg")]
    if partial_allowed:
        outputs.append(("--partial", "kivp"))
    chosen = rng.sample(outputs, rng.randint(0, 3))
    # Charts start Qt: now and then only.
    chosen = [c for c in chosen if c[0] not in ("--png", "--svg") or rng.random() < 0.3]
    for option, extension in chosen:
        case.output(rng, option, extension)
    if any(a in case.args for a in ("--svg", "--png")):
        case.args += ["--size", rng.choice(["15x15", "x", nasty(rng, "64x64")] if odd(rng)
                                           else ["100x80", "16x16"])]
    if rng.random() < 0.3:
        case.args += ["--quantiles", rng.choice(
            ["50,5", "101", "", "5,,50", "1.0000001", nasty(rng, "5,50")] if odd(rng)
            else ["5,50,95", "0,100", "2.5,50,97.5", "50"])]


def family_ensemble(rng, case):
    case.args.insert(0, "ensemble")
    case.args += ["--T_max", short_t_max(rng) if not odd(rng) else number(rng)]
    case.args += ["--runs", rng.choice(["0", "1000000001", "x", "1.5", "-1", "", "1e400"]
                                       if odd(rng) else ["1", "3", "8", "20"])]
    if rng.random() < 0.5:
        case.args += ["--seed", rng.choice(["-1", "1e16", "x", "9007199254740993"] if odd(rng)
                                           else ["0", "1", "42"])]
    if rng.random() < 0.3:
        case.args += ["--sampling", choice_value(rng, ["lhs", "sobol"], ["latin"])]
    for _ in range(rng.choice([0, 1, 1, 2])):
        draw = rng.choice(BAD_DRAWS + [nasty(rng, GOOD_DRAWS[0])] if odd(rng) else GOOD_DRAWS)
        if rng.random() < 0.15:
            draw = "csv:" + case.input_file("draws.csv", draws_table(rng), rng, allow_stdin=False)
        case.args += ["--vary", draw]
    if rng.random() < 0.3:
        model_options(rng, case, tame=True, mode=False)
    for k in range(rng.choice([0, 0, 1, 2])):
        path = case.input_file(f"s{k}.toml", scenario_text(rng), rng, allow_stdin=False)
        name = scenario_name(rng)
        case.args += ["--scenario", f"{name}={path}" if rng.random() < 0.7 else path]
    if rng.random() < 0.2:
        case.args += ["--compare", case.input_file("compare.toml", compare_text(rng), rng)]
    if rng.random() < 0.2:
        case.args += ["--shard", rng.choice(["3/2", "0/1", "x", nasty(rng, "1/2")] if odd(rng)
                                            else ["1/2", "2/2", "2/3"])]
    if rng.random() < 0.3:
        case.args += ["--threads", rng.choice(["0", "x"] if odd(rng) else ["1", "2"])]
    ensemble_outputs(rng, case)


# --- Partial summaries: the binary form and the JSON form of version 1, made here from values
# and then damaged as a file, as a header field, as a sketch or as a set of files can be. -----

ZERO_BELOW = 2.0 ** -40
FLOOR_INDEX = (1023 - 40) << 8


def fnv1a(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def bucket(magnitude):
    return (struct.unpack("<Q", struct.pack("<d", magnitude))[0] >> 44) - FLOOR_INDEX


class Sketch:
    """The counts a sketch of `values` holds, as the program makes them."""

    def __init__(self, values):
        self.n = len(values)
        self.zeros = sum(1 for v in values if abs(v) < ZERO_BELOW)
        self.min = min(values) if values else math.inf
        self.max = max(values) if values else -math.inf
        self.pos, self.neg = {}, {}
        for v in values:
            if abs(v) >= ZERO_BELOW:
                side = self.pos if v > 0 else self.neg
                side[bucket(abs(v))] = side.get(bucket(abs(v)), 0) + 1

    @staticmethod
    def dense(side):
        if not side:
            return 0, []
        first, last = min(side), max(side)
        return first, [side.get(i, 0) for i in range(first, last + 1)]

    def binary(self):
        out = varint(self.n) + varint(self.zeros) + struct.pack("<dd", self.min, self.max)
        for side in (self.pos, self.neg):
            offset, counts = self.dense(side)
            out += varint(len(counts))
            if not counts:
                continue
            out += varint(offset)
            i = 0
            while i < len(counts):
                z = 0
                while counts[i + z] == 0:
                    z += 1
                out += varint(2 * z + 1) if z else varint(2 * counts[i])
                i += z or 1
        return out

    def json(self):
        bound = lambda v: v if math.isfinite(v) else None
        return {"n": self.n, "zeros": self.zeros, "min": bound(self.min), "max": bound(self.max),
                "pos": list(self.dense(self.pos)), "neg": list(self.dense(self.neg))}


def crafted_sketch(rng):
    """Bytes of a sketch the writer never writes: n, zeros, min, max, then for each sign the
    number of buckets, the first's index and the counts (2c) and runs of empty ones (2z + 1)."""
    one = bucket(1.0)
    every = (2047 - 1023 + 40) << 8  # buckets of finite values
    n, zeros, low, high, positive = rng.choice([
        # every bucket but the last empty: once 1 MB of memory for 30 bytes
        (2, 1, 0.0, sys.float_info.max, [every, 0, 2 * (every - 1) + 1, 2]),
        (2, 1, 0.0, 1.0, [3, one - 2, 5, 2]),       # empty buckets first
        (2, 1, 0.0, 1.0, [3, one, 2, 5]),           # empty buckets last
        (1, 0, 1.0, 1.0, [2, one, 2, 2]),           # more buckets than values
        (1 << 33, 0, 1.0, 1.0, [1, one, 1 << 34]),  # a count beyond 32 bits
        (2, 0, 1.0, 1.0, [3, one, 2, 3, 2]),        # a bucket above the max
        (1, 0, 1.0, 1.0, [2, every - 1, 2, 2]),     # beyond the finite values
        (0, 0, 1.0, 1.0, [0]),                      # bounds of an empty sketch
        (1, 0, math.nan, 1.0, [1, one, 2]),
    ])
    return (varint(n) + varint(zeros) + struct.pack("<dd", low, high) +
            b"".join(varint(v) for v in positive) + varint(0))


class Ensemble:
    """A made-up ensemble: its plan text, scenarios and the values of its runs."""

    def __init__(self, rng):
        self.runs = rng.choice([4, 10, 30])
        self.seed = rng.choice([1, 7])
        self.names = rng.sample(SCENARIO_NAMES, rng.randint(1, 2))
        self.days = [rng.choice([0, 1, 3]) for _ in self.names]
        self.plan = json.dumps({"runs": self.runs, "sampling": "lhs", "seed": self.seed,
                                "scenarios": [{"name": n, "scenario": "T_max = 3.0\n"}
                                              for n in self.names], "vary": []},
                               separators=(",", ":"), sort_keys=True)
        self.value_seed = rng.randrange(1 << 30)

    def values(self, run):
        r = random.Random(self.value_seed * 1000003 + run)
        return [r.choice([0.0, -r.random(), 1e-14, r.random() * 10 ** r.randint(-3, 5)])
                for _ in range(64)]

    def partial(self, first, last):
        """Header and sketch lists of runs first..last−1: a run in ten fails."""
        failed = [k for k in range(first, last) if k % 10 == 3]
        complete = [k for k in range(first, last) if k % 10 != 3]
        scenarios, sketches = [], []
        for s, name in enumerate(self.names):
            lists = []
            per_run = [self.values(k + 100 * s) for k in complete]
            for i in range((self.days[s] + 1) * 4 + 4):
                lists.append(Sketch([v[i % 64] for v in per_run]))
            if s > 0:
                lists += [Sketch([v[(i + 7) % 64] for v in per_run]) for i in range(3)]
            scenarios.append({"name": name, "days": self.days[s], "complete": len(complete),
                              "failed": {"no_kernel": {"runs": len(failed), "first_run": failed[0],
                                                       "message": "No interval distribution."}}
                              if failed else {}})
            sketches.append(lists)
        header = {"fingerprint": "%016x" % fnv1a(self.plan.encode()), "plan": self.plan,
                  "runs": self.runs, "seed": self.seed, "ranges": [[first, last]],
                  "scenarios": scenarios}
        return header, sketches


def partial_bytes(header, sketches, form, seal=True):
    if form == "json":
        item = dict(header, format="kiv-ensemble-partial", version=1)
        scenarios = header["scenarios"]
        if isinstance(scenarios, list) and all(isinstance(s, dict) for s in scenarios):
            item["scenarios"] = [dict(s) for s in scenarios]
        for s, lists in zip(item["scenarios"] if isinstance(item["scenarios"], list) else [],
                            sketches):
            days = s["days"] if isinstance(s.get("days"), int) and 0 <= s["days"] < 50 else 0
            cut = (days + 1) * 4
            s["series"] = [k.json() if isinstance(k, Sketch) else {} for k in lists[:cut]]
            s["figures"] = [k.json() if isinstance(k, Sketch) else {} for k in lists[cut:cut + 4]]
            s["differences"] = [k.json() if isinstance(k, Sketch) else {}
                                for k in lists[cut + 4:]]
        return (json.dumps(item, separators=(",", ":")) + "\n").encode()
    text = json.dumps(header, separators=(",", ":")).encode()
    body = b"kiv-ensemble-partial 2\n" + varint(len(text)) + text + b"".join(
        k.binary() if isinstance(k, Sketch) else k for lists in sketches for k in lists)
    return body + struct.pack("<Q", fnv1a(body) ^ (0 if seal else 1))


ODD_VALUES = [1e30, -1, 1.5, 8.0, "x", None, [], {}, 2 ** 64, 2 ** 64 - 1, 2 ** 32, 0,
              "a\nb", "\x1b[31m", "n" * 5000, [[0, 1e30]], [[5, 2]], [[0, 2], [1, 3]]]


def damage_header(rng, header):
    kind = rng.choice(["top", "scenario", "failure", "ranges", "plan", "counts"])
    if kind == "top":
        header[rng.choice(["runs", "seed", "ranges", "fingerprint", "scenarios"])] = \
            rng.choice(ODD_VALUES)
    elif kind == "scenario":
        header["scenarios"][0][rng.choice(["name", "days", "complete", "failed"])] = \
            rng.choice(ODD_VALUES + [nasty(rng, "a")])
    elif kind == "failure":
        header["scenarios"][-1]["failed"] = {rng.choice(["no_kernel", "bogus", "a\nb"]): {
            "runs": rng.choice([0, 1, 2 ** 64 - 1, 1e30]), "first_run": rng.choice([0, 1e30, 99]),
            "message": rng.choice(["m", "a\nb", "\x1b[2J", 1])}}
    elif kind == "ranges":
        header["ranges"] = rng.choice([[], [[0, header["runs"]]], [[0, 1]],
                                       [[header["runs"], header["runs"] + 1]]])
    elif kind == "plan":
        header["plan"] = rng.choice(["{", "{}", header["plan"].replace('"runs"', '"rubs"')])
        header["fingerprint"] = "%016x" % fnv1a(header["plan"].encode())
    else:
        s = header["scenarios"][0]
        s["complete"] = s["complete"] + rng.choice([-1, 1])


def partial_file(rng, ensemble, first, last):
    header, sketches = ensemble.partial(first, last)
    form = rng.choice(["binary", "binary", "json"])
    if not odd(rng):
        return partial_bytes(header, sketches, form)
    kind = rng.choice(["header", "sketch", "bytes", "cut", "unsealed", "other"])
    if kind == "header":
        damage_header(rng, header)
    elif kind == "sketch":
        lists = sketches[rng.randrange(len(sketches))]
        lists[rng.randrange(len(lists))] = crafted_sketch(rng) if form == "binary" else b""
    data = partial_bytes(header, sketches, form, seal=kind != "unsealed")
    if kind == "bytes":
        data = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data)
    elif kind == "cut":
        data = data[:rng.randrange(len(data))]
    elif kind == "other":
        data = rng.choice([b"", b"{", b"kiv-ensemble-partial 2\n", b"kiv-ensemble-partial 9\n",
                           bytes(rng.randrange(256) for _ in range(100)),
                           b'{"format":"kiv-ensemble-partial","version":1e30}'])
    return data


def family_merge(rng, case):
    case.args.insert(0, "merge")
    ensemble = Ensemble(rng)
    # Shards of the ensemble's runs, now and then one twice, one of another ensemble, or runs
    # held by two shards.
    cuts = sorted(rng.sample(range(1, ensemble.runs), rng.randint(0, 2)))
    ranges = list(zip([0] + cuts, cuts + [ensemble.runs]))
    rng.shuffle(ranges)
    if odd(rng):
        ranges.append(rng.choice(ranges + [(0, ensemble.runs), (1, 2)]))
    for k, (first, last) in enumerate(ranges[:4]):
        source = Ensemble(rng) if odd(rng) and rng.random() < 0.3 else ensemble
        name = f"part{k}.kivp" if not odd(rng) else nasty(rng, f"part{k}") + ".kivp"
        case.args.append(case.input_file(name, partial_file(rng, source, first, last), rng,
                                         allow_stdin=k == 0))
    if odd(rng) and rng.random() < 0.2:
        case.args.append(rng.choice(["missing.kivp", "out", ""]))
    ensemble_outputs(rng, case, partial_allowed=False)


FAMILIES = [("run", family_run, 25), ("scenario", family_scenario, 25),
            ("sweep", family_sweep, 25), ("rt", family_rt, 15), ("fit", family_fit, 10),
            ("ensemble", family_ensemble, 12), ("merge", family_merge, 12)]


def make_case(seed, index, only=None):
    rng = random.Random(seed * 1_000_003 + index)
    rng.wild = rng.choice([0.0, 0.0, 0.03, 0.1, 0.3])
    names = [f for f in FAMILIES if f[0] not in KNOWN_OPEN and (not only or f[0] in only)]
    family = rng.choices(names, [f[2] for f in names])[0]
    case = Case(index, family[0])
    family[1](rng, case)
    if rng.random() < 0.2:
        case.env["LC_ALL"] = "de_DE.UTF-8"
    return case


# --- Running and judging a case. -------------------------------------------------------------

def snapshot(root):
    """Every file and folder under `root`: its bytes (or None for a folder) and its mode."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            data = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            seen[os.path.relpath(path, root)] = (data, stat.S_IMODE(info.st_mode))
    return seen


SANITIZER_MARKS = [b"AddressSanitizer", b"LeakSanitizer", b"UndefinedBehaviorSanitizer",
                   b"runtime error:", b"ThreadSanitizer"]


def message_problems(stderr, failed):
    problems = []
    if not stderr:
        return ["a failure without a message"] if failed else []
    if not stderr.endswith(b"\n"):
        problems.append("standard error does not end a line")
    lines = stderr[:-1].split(b"\n") if stderr.endswith(b"\n") else stderr.split(b"\n")
    # Notes on what the normalisation changed come first, one line each; a failure is one line.
    messages = [line for line in lines if not line.startswith(b"kiv-run: note: ")]
    if failed and len(messages) != 1:
        problems.append(f"a failure printed {len(messages)} lines")
    for line in lines:
        if not line.startswith(b"kiv-run: "):
            problems.append("a line not of the form 'kiv-run: ...'")
        if any(b < 0x20 or b == 0x7F for b in line):
            problems.append("a control character in a message")
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            problems.append("a message that is not UTF-8")
            continue
        if any(c in text for c in "\ufeff\u202e\u2028\u2029\x85\x9b"):
            problems.append("an invisible character in a message")
    return sorted(set(problems))


def run_case(binary, case, work, timeout, keep=False):
    folder = os.path.join(work, f"case-{case.index}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for d in case.dirs:
        os.makedirs(os.path.join(folder, d), exist_ok=True)
    for name, data in case.files.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, case.modes.get(name, 0o644))
    before = snapshot(folder)
    env = dict(os.environ)
    env.update(case.env)
    started = time.monotonic()
    try:
        result = subprocess.run([binary] + case.args, cwd=folder, input=case.stdin,
                                capture_output=True, env=env, timeout=timeout)
        code, stdout, stderr = result.returncode, result.stdout, result.stderr
    except subprocess.TimeoutExpired as e:
        code, stdout, stderr = "timeout", e.stdout or b"", e.stderr or b""
    case.seconds = time.monotonic() - started
    case.code = code
    case.message = stderr[:70]
    after = snapshot(folder)

    problems = []
    if code not in (0, 1, 2):
        problems.append(f"exit status {code}")
    if any(mark in stderr for mark in SANITIZER_MARKS):
        problems.append("a sanitizer report")
    else:
        problems += message_problems(stderr, code != 0)
    for name in case.inputs:
        if after.get(name) != before.get(name):
            problems.append(f"input {name} changed")
    # A sweep whose table is whole but some of whose runs failed ends with 1 so that scripts
    # notice; its outputs are written as on success.
    sweep_with_failed_runs = code == 1 and re.search(
        rb"kiv-run: [0-9]+ of [0-9]+ runs could not be made \(see the result column\)\n$", stderr)
    if code != 0 and not sweep_with_failed_runs:
        if after != before:
            changed = sorted(n for n in set(before) | set(after) if before.get(n) != after.get(n))
            problems.append("a failure changed or left files: " + ", ".join(changed)[:200])
        if stdout:
            problems.append("a failure wrote to standard output")
    else:
        for name in set(before) | set(after):
            if name in case.outputs or before.get(name) == after.get(name):
                continue
            problems.append(f"{name} written though not an output")
        for name in case.outputs:
            if name in before and name in after and after[name][1] != before[name][1]:
                problems.append(f"{name} lost its mode")
    if not keep:
        shutil.rmtree(folder, ignore_errors=True)
    return problems, code, stderr


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--case", type=int, help="replay one case and keep its folder")
    parser.add_argument("--lsan-suppressions")
    parser.add_argument("--families", help="only these families, comma-separated")
    parser.add_argument("--messages", action="store_true", help="count the messages seen")
    parser.add_argument("--known-open", action="store_true",
                        help="generate the families left out as known to be open, too")
    return parser.parse_args()


def set_environment(options):
    if options.known_open:
        KNOWN_OPEN.clear()
    if options.lsan_suppressions:
        os.environ["LSAN_OPTIONS"] = (os.environ.get("LSAN_OPTIONS", "") +
                                      ":suppressions=" + options.lsan_suppressions).lstrip(":")
    # A sanitizer finding is reported by its text; its own exit status must not look like ours.
    os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":exitcode=86").lstrip(":")
    os.environ.pop("QT_QPA_PLATFORM", None)


def replay(binary, options, work, only):
    case = make_case(options.seed, options.case, only)
    problems, code, stderr = run_case(binary, case, work, options.timeout, keep=True)
    print(f"case {case.index} ({case.family}) in {work}/case-{case.index}")
    print("args:", case.args)
    print("exit:", code)
    print("stderr:", stderr.decode("utf-8", "replace")[:2000])
    print("problems:", problems or "none")
    return 1 if problems else 0


def report(cases, failures, options):
    """Counts and times per family, exit statuses, the slowest case and every failure."""
    counts, seconds, codes = {}, {}, {}
    for c in cases:
        counts[c.family] = counts.get(c.family, 0) + 1
        seconds[c.family] = seconds.get(c.family, 0) + c.seconds
        codes.setdefault(c.family, {}).setdefault(c.code, 0)
        codes[c.family][c.code] += 1
    print(f"{len(cases)} invocations (seed {options.seed}): " +
          ", ".join(f"{n} {f} ({seconds[f]:.0f} s)" for f, n in sorted(counts.items())))
    print("exit statuses: " + "; ".join(
        f"{f} " + " ".join(f"{k}:{v}" for k, v in sorted(codes[f].items(), key=str))
        for f in sorted(codes)))
    if options.messages:
        seen = {}
        for c in cases:
            seen[(c.family, c.code, c.message)] = seen.get((c.family, c.code, c.message), 0) + 1
        for key, n in sorted(seen.items(), key=lambda item: -item[1])[:40]:
            print(f"{n:5} {key}")
    slowest = max(cases, key=lambda c: c.seconds)
    print(f"slowest: case {slowest.index} ({slowest.family}), {slowest.seconds:.1f} s")
    for case, problems, code, stderr in sorted(failures, key=lambda f: f[0].index):
        print(f"case {case.index} ({case.family}): {'; '.join(problems)}")
        print(f"  kiv-run {' '.join(repr(a) for a in case.args)}")
        print(f"  exit {code}: {stderr.decode('utf-8', 'replace')[:600]!r}")
    if failures:
        print(f"{len(failures)} of {len(cases)} invocations failed; "
              f"replay one with --case N --seed {options.seed}")


def main():
    options = parse_options()
    binary = os.path.abspath(options.binary)
    set_environment(options)
    work = tempfile.mkdtemp(prefix="kiv-run-fuzz-")
    only = options.families.split(",") if options.families else None
    if options.case is not None:
        return replay(binary, options, work, only)

    cases = [make_case(options.seed, i, only) for i in range(options.count)]
    failures = []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        futures = {pool.submit(run_case, binary, c, work, options.timeout): c for c in cases}
        for future in concurrent.futures.as_completed(futures):
            problems, code, stderr = future.result()
            if problems:
                failures.append((futures[future], problems, code, stderr))
    shutil.rmtree(work, ignore_errors=True)
    report(cases, failures, options)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
