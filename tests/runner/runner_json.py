#!/usr/bin/env python3
"""Usage: runner_json.py SCHEMA DOCUMENT

Checks a cohprobe-run JSON document against its schema and prints the document's leaves, one
"path=value" line each (keys and list positions joined by dots; null, true and false as written
in JSON), for the runner's tests to read. Exits 1 with the schema's complaints on standard error
when the document does not conform, or is no JSON at all."""
import json
import sys

import jsonschema


def leaves(value, path):
    if isinstance(value, dict):
        for key, item in value.items():
            yield from leaves(item, path + [key])
    elif isinstance(value, list):
        if not value:
            yield ".".join(path), "[]"
        for position, item in enumerate(value):
            yield from leaves(item, path + [str(position)])
    elif isinstance(value, str):
        yield ".".join(path), value
    else:
        yield ".".join(path), json.dumps(value)


def main():
    with open(sys.argv[1], encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(schema)
    try:
        with open(sys.argv[2], encoding="utf-8") as document_file:
            document = json.load(document_file)
    except json.JSONDecodeError as error:
        print("not JSON:", error, file=sys.stderr)
        return 1
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(document), key=str)
    for error in errors:
        print("schema:", "/".join(str(p) for p in error.absolute_path), error.message, file=sys.stderr)
    if errors:
        return 1
    for path, value in leaves(document, []):
        print(f"{path}={value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
