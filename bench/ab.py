#!/usr/bin/env python3
"""A/B comparison of updater builds on the benchmark's prepared data: runs the builds one after
the other, alternating their order, and prints medians of wall time, CPU time and the download
phase. The benchmark's nginx must be serving (see README.md, "Reading a profile").

    python3 bench/ab.py --work /dev/shm/zorv-bench-data/full --ca BUILD/bench-state/ca/ca.pem \
        --installs 3 --noops 4 committed=BUILD/client/zorv-updater \
        patched=/tmp/other-build/client/zorv-updater 'two=/tmp/other/zorv-updater:VAR=2'

A build is NAME=PATH, optionally followed by :VAR=VALUE pairs set in its environment.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time


def parse_build(text):
    name, rest = text.split("=", 1)
    path, *pairs = rest.split(":")
    return name, path, dict(p.split("=", 1) for p in pairs)


def run(work, ca, build, scenario):
    _name, path, extra = build
    install = os.path.join(work, "install")
    tmp = os.path.join(work, "tmp")
    if scenario == "install":
        shutil.rmtree(install, ignore_errors=True)
        shutil.rmtree(os.path.join(tmp, "zorv-updater"), ignore_errors=True)
        os.makedirs(install)
    env = dict(os.environ, TMPDIR=tmp, SSL_CERT_FILE=ca, **extra)
    time_file = os.path.join(tmp, "ab.time")
    start = time.monotonic()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", time_file, path],
                               cwd=install, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
    download = None
    lines = []
    for line in process.stdout:
        lines.append(line)
        if download is None and line.startswith("update:"):
            download = time.monotonic() - start
    code = process.wait()
    wall = time.monotonic() - start
    if code != 0 or not lines or "Update done" not in lines[-1]:
        raise SystemExit(f"{path} failed: {''.join(lines[-3:])}")
    user, system, rss = open(time_file).read().split()[-3:]
    return {"wall": wall, "cpu": float(user) + float(system), "rss_mib": int(rss) / 1024,
            "download": download}


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--installs", type=int, default=3)
    p.add_argument("--noops", type=int, default=4)
    p.add_argument("builds", nargs="+")
    args = p.parse_args()
    builds = [parse_build(b) for b in args.builds]
    results = {(b[0], s): [] for b in builds for s in ("install", "noop")}
    for scenario, rounds in (("install", args.installs), ("noop", args.noops)):
        for i in range(rounds):
            order = builds[i % len(builds):] + builds[:i % len(builds)]
            for build in order:
                r = run(args.work, args.ca, build, scenario)
                results[(build[0], scenario)].append(r)
                print(scenario, build[0], {k: v and round(v, 2) for k, v in r.items()},
                      flush=True)
    for (name, scenario), rs in results.items():
        if not rs:
            continue
        med = {k: statistics.median(r[k] for r in rs) for k in ("wall", "cpu")}
        print(f"{scenario:8} {name:12} wall {med['wall']:.2f} s  cpu {med['cpu']:.2f} s  "
              f"runs {[round(r['wall'], 1) for r in rs]}")


if __name__ == "__main__":
    main()
