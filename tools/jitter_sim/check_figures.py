#!/usr/bin/python3
"""Runs jitter_sim as its README's figures were made (600 s, seed 1) and compares every printed figure with the
README's table "Figures of the build as written". The simulator is deterministic, so a figure may differ only by
one unit of its last printed digit (floating-point rounding on another target); anything more is a change of
behaviour, and either the buffer or the table is wrong.
"""

import argparse
import re
import subprocess
import sys

# README columns (after the trace) and the simulator's columns they match, with the printed precision.
COLUMNS = [
    ("mean ms", 0, 1),
    ("p95 ms", 1, 0),
    ("conceal %", 2, 2),
    ("expansions/min", 3, 1),
    ("speed-ups/min", 4, 1),
    ("late %", 6, 2),
    ("fixed-delay conceal %", 7, 2),
]


def readme_rows(path):
    """{(trace, reorder wait or None): [figures]} from the table under the figures heading."""
    rows = {}
    in_table = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Figures of the build as written"):
                in_table = True
                continue
            if not in_table:
                continue
            if not line.startswith("|"):
                if rows:
                    break
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells[0] in ("trace", "---"):
                continue
            m = re.fullmatch(r"(\w+)(?:, `--reorder-wait (\d+)`)?", cells[0])
            if m is None or len(cells) != len(COLUMNS) + 1:
                sys.exit(f"check_figures: cannot read README row: {line.strip()}")
            rows[(m.group(1), m.group(2))] = [float(c) for c in cells[1:]]
    if not rows:
        sys.exit("check_figures: no figures table in " + path)
    return rows


def run(tool, reorder_wait):
    """{trace: the simulator's figures} of every trace, with the given reorder wait (None: the default)."""
    argv = tool.split() + ["--trace", "all", "--seconds", "600", "--seed", "1"]
    if reorder_wait is not None:
        argv += ["--reorder-wait", reorder_wait]
    out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=600).stdout
    # A line is the trace, its description and eight figures.
    return {w[0]: [float(x) for x in w[-8:]] for w in (line.split() for line in out.splitlines()[1:]) if w}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True, help="the jitter_sim program (or a command that runs it)")
    ap.add_argument("--readme", required=True)
    args = ap.parse_args()
    failures = 0
    runs = {}
    for (trace, wait), want in readme_rows(args.readme).items():
        if wait not in runs:
            runs[wait] = run(args.tool, wait)
        if trace not in runs[wait]:
            sys.exit(f"check_figures: jitter_sim printed no {trace} line")
        got = runs[wait][trace]
        label = trace + (f" --reorder-wait {wait}" if wait else "")
        for (name, index, digits), w in zip(COLUMNS, want):
            g = got[index]
            ok = abs(g - w) <= 10.0 ** -digits + 1e-9
            print(f"{'ok  ' if ok else 'FAIL'} {label}: {name} {g:.{digits}f} (README {w:.{digits}f})")
            failures += not ok
    print(f"check_figures: {failures} figure(s) differ from the README")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
