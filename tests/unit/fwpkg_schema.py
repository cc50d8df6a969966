#!/usr/bin/env python3
"""Validates fwpkg's JSON against the schemas of tools/fwpkg/schema: the bytes must be strict
UTF-8 and one JSON object that its command's schema accepts.

    fwpkg_schema.py SCHEMA_DIR KIND [FILE]   (KIND: list, map, check or diff; FILE or stdin)

Exit status 0 when valid, 1 with the reasons otherwise. As a module: errors(schema_dir, kind, data).
"""
import json
import os
import sys

import jsonschema

_validators = {}


def errors(schema_dir, kind, data):
    """The reasons DATA (bytes) is not valid output of fwpkg KIND --json; empty when it is."""
    if kind not in _validators:
        with open(os.path.join(schema_dir, kind + ".json"), encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        _validators[kind] = jsonschema.Draft202012Validator(schema)
    try:
        doc = json.loads(data.decode("utf-8", errors="strict"))
    except (UnicodeDecodeError, ValueError) as e:
        return ["not UTF-8 JSON: %s" % e]
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(top)", e.message)
            for e in _validators[kind].iter_errors(doc)]


if __name__ == "__main__":
    schema_dir, kind = sys.argv[1:3]
    data = open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else sys.stdin.buffer.read()
    found = errors(schema_dir, kind, data)
    for line in found[:10]:
        print("schema %s: %s" % (kind, line))
    sys.exit(1 if found else 0)
