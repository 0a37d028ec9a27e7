#!/usr/bin/env python3
"""Runs clang-tidy on the given files with a build's compile commands, skipping a file whose
clean verdict is known: the same preprocessed text, compile flags, checks and clang-tidy
version were found clean before. Only clean verdicts are kept; a finding is checked again at
every run. Exits 1 when any file has a finding.

Usage: tidy-cached.py BUILD_DIR CACHE_DIR FILE...
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys


def main():
    build, cache, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    root = os.getcwd()
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = {os.path.realpath(e["file"]): e for e in json.load(f)}
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True,
                             check=True).stdout
    with open(".clang-tidy", "rb") as f:
        checks = f.read()
    os.makedirs(cache, exist_ok=True)

    def key(path):
        entry = commands.get(os.path.realpath(path))
        if entry is None:
            return None
        args = shlex.split(entry["command"])
        # The clone's folder is left out, so that another clone of the same code hits.
        flags = [a.replace(root, "<root>") for a in args]
        pre = list(args)
        out = pre.index("-o")
        del pre[out:out + 2]
        pre = [a for a in pre if a != "-c"] + ["-E", "-P", f"-fmacro-prefix-map={root}/="]
        text = subprocess.run(pre, cwd=entry["directory"], capture_output=True, check=True).stdout
        h = hashlib.sha256()
        for part in (version.encode(), checks, "\0".join(flags).encode(), text):
            h.update(len(part).to_bytes(8, "little"))
            h.update(part)
        return h.hexdigest()

    def check(path):
        k = key(path)
        if k is not None and os.path.exists(os.path.join(cache, k)):
            return path, True, None, ""
        r = subprocess.run(["clang-tidy", "-quiet", "-p", build, path], capture_output=True, text=True)
        return path, False, k if r.returncode == 0 else None, r.stdout + r.stderr if r.returncode else ""

    jobs = os.cpu_count() or 2
    try:
        jobs = len(os.sched_getaffinity(0))
    except AttributeError:
        pass
    bad = hits = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, hit, clean, output in pool.map(check, files):
            if hit:
                hits += 1
            elif clean is not None:
                open(os.path.join(cache, clean), "w").close()
            elif output:
                bad = 1
                sys.stdout.write(output)
    print(f"clang-tidy: {len(files) - hits} files checked, {hits} known clean")
    return bad


if __name__ == "__main__":
    sys.exit(main())
