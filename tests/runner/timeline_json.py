#!/usr/bin/env python3
"""Usage: timeline_json.py SCHEMA TIMELINE

Checks every line of a cohprobe-run timeline against the schema of one record, and that the
records are in the order of their time with exactly one end record, the last. Prints each
record's leaves as "LINE:path=value" (keys and list positions joined by dots, as runner_json.py
does) for the runner's tests to read. Exits 1 with the complaints on standard error when a line
does not conform."""
import json
import sys

import jsonschema

from runner_json import leaves


def main():
    with open(sys.argv[1], encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    with open(sys.argv[2], encoding="utf-8") as timeline:
        lines = timeline.read().split("\n")
    if not lines or lines[-1] != "":
        print("the timeline does not end with a line end", file=sys.stderr)
        return 1
    lines.pop()
    failed = False
    records = []
    for number, line in enumerate(lines, 1):
        try:
            record = json.loads(line)
        except json.JSONDecodeError as error:
            print(f"line {number}: not JSON: {error}", file=sys.stderr)
            failed = True
            continue
        for error in sorted(validator.iter_errors(record), key=str):
            print(f"line {number}: schema:", "/".join(str(p) for p in error.absolute_path), error.message,
                  file=sys.stderr)
            failed = True
        records.append(record)
    ends = [number for number, record in enumerate(records, 1) if record.get("end") is True]
    if ends != [len(lines)]:
        print(f"end records on lines {ends}, expected one on the last line ({len(lines)})", file=sys.stderr)
        failed = True
    times = [record.get("seconds", 0) for record in records]
    if times != sorted(times):
        print(f"records out of the order of their time: {times}", file=sys.stderr)
        failed = True
    if failed:
        return 1
    for number, record in enumerate(records, 1):
        for path, value in leaves(record, []):
            print(f"{number}:{path}={value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
