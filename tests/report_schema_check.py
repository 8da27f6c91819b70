#!/usr/bin/env python3
"""Validates JSON documents against a JSON Schema with Debian's python3-jsonschema.

Usage: report_schema_check.py SCHEMA DOCUMENT...
Prints one line for each fault (the document, where in it, what) and exits 1 when there
is any; 0 when every document is valid. The schema is checked first.
"""
import json
import sys

import jsonschema


def main(argv):
    if len(argv) < 3:
        print("usage: report_schema_check.py SCHEMA DOCUMENT...", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    faults = 0
    for name in argv[2:]:
        # Strict UTF-8: a document that is not is a fault of its own.
        with open(name, encoding="utf-8", errors="strict") as f:
            document = json.load(f)
        for error in sorted(validator.iter_errors(document), key=lambda e: list(e.path)):
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{name}: /{where}: {error.message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
