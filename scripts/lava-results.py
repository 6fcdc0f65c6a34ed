#!/usr/bin/env python3
"""Usage: lava-results.py LOG

Reads the test cases from the log that lava-run writes on its standard output (one YAML mapping
a line; test cases at level "results") and checks those of cohprobe's definitions:
  cohprobe-pair      its pair passed with a measurement, every case passed or was skipped;
  cohprobe-pressure  a run that ran: at least one pair, each passed with a measurement, the sweep
                     and the restore passed (a skip is no pressure run);
  cohprobe-busy      the run refused as busy: the one failed case cohprobe, no pair, nothing else,
                     and the reason printed before it;
each run's cases in the test set of its run, and the job itself completed. Prints every case;
exits 1 otherwise."""
import sys

import yaml


def cases_of(log_path):
    cases = []
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            if "results" not in line:
                continue
            try:
                entries = yaml.safe_load(line)
            except yaml.YAMLError:
                continue
            for entry in entries if isinstance(entries, list) else [entries]:
                if isinstance(entry, dict) and entry.get("lvl") == "results" and isinstance(entry.get("msg"), dict):
                    cases.append(entry["msg"])
    return cases


# The test set of each run: the definition's script names it after the run.
RUN_SETS = {"cohprobe-pair": "cohprobe_pair_0_4", "cohprobe-pressure": "cohprobe_pressure",
            "cohprobe-busy": "cohprobe_pressure"}


def device_lines(log_path):
    """What the device printed: the log lines of level "target"."""
    lines = []
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            if '"target"' not in line:
                continue
            try:
                entry = yaml.safe_load(line)
            except yaml.YAMLError:
                continue
            if isinstance(entry, dict) and entry.get("lvl") == "target" and isinstance(entry.get("msg"), str):
                lines.append(entry["msg"])
    return lines


def of_definition(cases, name):
    return [c for c in cases if str(c.get("definition", "")).endswith(name)]


def pair_cases(cases):
    return [c for c in cases if str(c.get("case", "")).startswith("pair_")]


def check_pair(cases, faults, _lines):
    for case in cases:
        if case.get("result") not in ("pass", "skip"):
            faults.append(f"pair test: {case.get('case')} {case.get('result')}")
    if not any(c.get("result") == "pass" and c.get("measurement") is not None for c in pair_cases(cases)):
        faults.append("the pair test recorded no passed pair with its cycles per second")


def check_pressure(cases, faults, _lines):
    names = [c.get("case") for c in cases]
    pairs = pair_cases(cases)
    if not pairs:
        faults.append(f"the pressure run recorded no pair (its cases: {names})")
    for case in pairs:
        if case.get("result") != "pass" or case.get("measurement") is None:
            faults.append(f"pressure run: {case.get('case')} {case.get('result')} {case.get('measurement')}")
    for point in ("sweep", "restore"):
        found = [c for c in cases if c.get("case") == point]
        if len(found) != 1 or found[0].get("result") != "pass":
            faults.append(f"pressure run: {point} not one passed case: {found}")
    others = [n for n in names if n not in ("sweep", "restore") and not str(n).startswith("pair_")]
    if others:
        faults.append(f"pressure run: cases of a run that did not run: {others}")


BUSY_REASON = "cohprobe-run.sh: cohprobe: ERROR another run holds the device, not started"


def check_busy(cases, faults, lines):
    shown = [(c.get("case"), c.get("result")) for c in cases]
    if shown != [("cohprobe", "fail")]:
        faults.append(f"the run on a busy device recorded {shown}, not the one failed case cohprobe")
    if BUSY_REASON not in lines:
        faults.append(f"the run on a busy device printed no line '{BUSY_REASON}'")


def main():
    cases = cases_of(sys.argv[1])
    lines = device_lines(sys.argv[1])
    faults = []
    for case in cases:
        measurement = case.get("measurement")
        shown = f" {measurement} {case.get('units', '')}" if measurement is not None else ""
        test_set = f" (set {case['set']})" if case.get("set") else ""
        print(f"{case.get('definition')} {case.get('case')}: {case.get('result')}{shown}{test_set}")
    ours = 0
    for definition, check in (("cohprobe-pair", check_pair), ("cohprobe-pressure", check_pressure),
                              ("cohprobe-busy", check_busy)):
        runs = of_definition(cases, definition)
        ours += len(runs)
        if not runs:
            faults.append(f"{definition} recorded no test case")
            continue
        check(runs, faults, lines)
        outside = [c.get("case") for c in runs if c.get("set") != RUN_SETS[definition]]
        if outside:
            faults.append(f"{definition}: cases outside the test set {RUN_SETS[definition]}: {outside}")
    # The job's own steps around the busy run: the device held before it, given back after it.
    for step in ("hold-device", "release-device"):
        done = [c for c in cases if c.get("definition") == "lava" and str(c.get("case", "")).endswith("_" + step)]
        if len(done) != 1 or done[0].get("result") != "pass":
            faults.append(f"the job's step {step}: {done}")
    job = [c for c in cases if c.get("definition") == "lava" and c.get("case") == "job"]
    if not job or job[-1].get("result") != "pass":
        faults.append("the job did not complete: " + (str(job[-1]) if job else "no job result"))
    for fault in faults:
        print("lava stage:", fault, file=sys.stderr)
    if faults:
        return 1
    print(f"lava stage: {ours} test cases of cohprobe's definition, each as its run must record it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
