#!/usr/bin/env python3
"""Runs a command and prints each line of its output with the seconds since it started, so the
phases of an updater run (manifest, downloads, assembly) can be read off. Lines repeating the
progress counter and all but the first "update:" line are left out.

    python3 bench/timestamps.py zorv-updater
"""
import subprocess
import sys
import time


def main():
    start = time.monotonic()
    process = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               text=True)
    seen_update = False
    for line in process.stdout:
        if line.startswith("update:"):
            if seen_update:
                continue
            seen_update = True
        elif line.startswith("Downloading chunks:") and "0/" not in line.split()[-1][:2]:
            continue
        print(f"{time.monotonic() - start:8.3f} {line.rstrip()}", flush=True)
    code = process.wait()
    print(f"{time.monotonic() - start:8.3f} exit {code}")
    return code


if __name__ == "__main__":
    sys.exit(main())
