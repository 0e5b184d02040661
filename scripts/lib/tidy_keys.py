#!/usr/bin/env python3
"""The key of what clang-tidy reads for each file it checks, one line a file:
"KEY FILE". The key is a SHA-256 over the clang-tidy version, the
configuration files named, the file's compile command, and the name and
contents of every file the compiler reads for it (its dependencies, as the
compiler of the command lists them with -M). A file whose key is the same as
that of a clean check earlier was checked on the same text with the same
checks: scripts/lint does not check it again.

A file whose dependencies cannot be listed gets a key of its own that no
earlier run has, so it is always checked.

Usage: tidy_keys.py COMPILE_COMMANDS FILE_REGEX JOBS CONFIG...
"""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def command_of(entry):
    """The entry's compile command as a list, without its output file."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c":
            kept.append(arg)
    return kept


def dependencies(entry, command):
    """The files the compiler reads for the entry, or None."""
    run = subprocess.run(command + ["-M"], cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    rule = run.stdout.replace("\\\n", " ")
    _, _, files = rule.partition(":")
    return [os.path.normpath(os.path.join(entry["directory"], f)) for f in files.split()]


def main():
    db_path, pattern, jobs = sys.argv[1], re.compile(sys.argv[2]), int(sys.argv[3])
    base = hashlib.sha256()
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True, check=True)
    base.update(version.stdout.encode())
    for config in sys.argv[4:]:
        base.update(config.encode() + b"\0")
        with open(config, "rb") as f:
            base.update(f.read())
    with open(db_path, encoding="utf-8") as f:
        entries = [e for e in json.load(f) if pattern.search(e["file"])]

    contents = {}  # path -> digest of its contents, read once a run

    def digest(path):
        if path not in contents:
            try:
                with open(path, "rb") as f:
                    contents[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                contents[path] = "unreadable"
        return contents[path]

    def key(entry):
        command = command_of(entry)
        deps = dependencies(entry, command)
        h = base.copy()
        h.update(json.dumps(command).encode())
        if deps is None:
            h.update(os.urandom(16))
        else:
            for path in deps:
                h.update(f"\0{path}\0{digest(path)}".encode())
        return h.hexdigest()

    with ThreadPoolExecutor(max(jobs, 1)) as pool:
        keys = list(pool.map(key, entries))
    for k, entry in zip(keys, entries):
        print(k, entry["file"])


if __name__ == "__main__":
    main()
