#!/usr/bin/env python3
"""Usage: lava-results.py LOG

Reads the test cases from the log that lava-run writes on its standard output (one YAML mapping
a line; test cases at level "results") and checks those of cohprobe's definitions: every one
passed or was skipped, the pair test recorded its pair as passed with a measurement, the pressure
run recorded a test case, and the job itself completed. Prints every case; exits 1 otherwise."""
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


def main():
    cases = cases_of(sys.argv[1])
    faults = []
    ours = [c for c in cases if str(c.get("definition", "")).endswith(("cohprobe-pair", "cohprobe-pressure"))]
    for case in cases:
        measurement = case.get("measurement")
        shown = f" {measurement} {case.get('units', '')}" if measurement is not None else ""
        print(f"{case.get('definition')} {case.get('case')}: {case.get('result')}{shown}")
    if not ours:
        faults.append("the definition recorded no test case")
    for case in ours:
        if case.get("result") not in ("pass", "skip"):
            faults.append(f"{case.get('definition')} {case.get('case')} {case.get('result')}")
    pair_cases = [c for c in ours if str(c.get("definition")).endswith("cohprobe-pair")
                  and str(c.get("case", "")).startswith("pair_")]
    if not any(c.get("result") == "pass" and c.get("measurement") is not None for c in pair_cases):
        faults.append("the pair test recorded no passed pair with its cycles per second")
    if not any(str(c.get("definition")).endswith("cohprobe-pressure") for c in ours):
        faults.append("the pressure run recorded no test case")
    job = [c for c in cases if c.get("definition") == "lava" and c.get("case") == "job"]
    if not job or job[-1].get("result") != "pass":
        faults.append("the job did not complete: " + (str(job[-1]) if job else "no job result"))
    for fault in faults:
        print("lava stage:", fault, file=sys.stderr)
    if faults:
        return 1
    print(f"lava stage: {len(ours)} test cases of cohprobe's definition, all passed or skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
