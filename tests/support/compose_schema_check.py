#!/usr/bin/python3
"""Checks compose files the way their consumers read them.

Usage: compose_schema_check.py SCHEMA [--ipv6 true|false] FILE...

Every FILE is read with Python's YAML loader (the one podman-compose uses) and validated against
the compose file format's JSON schema SCHEMA. With --ipv6, every network's enable_ipv6 must
read back as that boolean: a text such as "false" is true to a tool that tests its truth.
Prints one line per problem and exits 1 when there is any.
"""
import json
import sys

import jsonschema
import yaml


def problems_of(path, validator, ipv6):
    try:
        with open(path, encoding="utf-8") as f:
            document = yaml.safe_load(f)
    except (OSError, yaml.YAMLError) as e:
        return [f"{path}: cannot be read: {e}"]
    found = []
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
        where = "/".join(str(p) for p in error.absolute_path) or "(document)"
        found.append(f"{path}: {where}: {error.message}")
    if ipv6 is not None:
        networks = document.get("networks") if isinstance(document, dict) else None
        if not networks:
            found.append(f"{path}: no network to check enable_ipv6 of")
        for name, network in (networks or {}).items():
            got = (network or {}).get("enable_ipv6")
            if got is not ipv6:
                found.append(f"{path}: networks/{name}/enable_ipv6 reads back as {got!r}, "
                             f"want {ipv6!r}")
    return found


def main(argv):
    args = argv[1:]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    schema_path, args = args[0], args[1:]
    ipv6 = None
    if len(args) >= 2 and args[0] == "--ipv6":
        if args[1] not in ("true", "false"):
            print(f"--ipv6 takes true or false, not {args[1]}", file=sys.stderr)
            return 2
        ipv6, args = args[1] == "true", args[2:]
    if not args:
        print("no compose file given", file=sys.stderr)
        return 2
    try:
        with open(schema_path, encoding="utf-8") as f:
            schema = json.load(f)
    except (OSError, ValueError) as e:
        print(f"compose schema {schema_path} cannot be read ({e}); scripts/setup.sh fetches it",
              file=sys.stderr)
        return 2
    # The schema names draft 2019-09 under an address the library does not know it by.
    jsonschema.Draft201909Validator.check_schema(schema)
    validator = jsonschema.Draft201909Validator(schema)
    found = [p for path in args for p in problems_of(path, validator, ipv6)]
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
