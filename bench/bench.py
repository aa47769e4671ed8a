#!/usr/bin/env python3
"""Runs the benchmark scenarios side by side and writes the results. Started by bench/run.sh,
which installs the tools, builds the programs and makes the test CA first; see bench/README.md.

Scenarios, each run `--runs` times with the tools of a round in rotating order:
  install      cold-cache full install: zorv-updater, curl --parallel (HTTP/1.1 and HTTP/2),
               aria2c -j6, casync extract, and cp -a (the disk limit)
  noop         everything up to date: zorv-updater against openssl dgst -sha256 over the files
  incremental  about 1% of the bytes changed in a few files: time and bytes sent by nginx
  manifest     a release of ~200,000 chunks, all under "_self/": fetch, verify and read
"""

import argparse
import collections
import hashlib
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import big_manifest  # noqa: E402
import game  # noqa: E402
import report  # noqa: E402

MiB = 1 << 20
CREATED_AT = "2024-01-01T00:00:00Z"
PREPARED_FORMAT = 3  # bump when the prepared data changes shape


class BenchError(Exception):
    pass


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", flush=True)


# ---------------------------------------------------------------------------------------------
# Paths and the prepared data

class Layout:
    def __init__(self, args):
        self.args = args
        self.data = os.path.abspath(args.data)
        self.state = os.path.abspath(args.state)
        self.work = os.path.join(self.data, "quick" if args.quick else "full")
        self.game = os.path.join(self.work, "game")
        self.game_v2 = os.path.join(self.work, "game-v2")
        self.www = os.path.join(self.work, "www")
        self.install = os.path.join(self.work, "install")
        self.empty_root = os.path.join(self.work, "empty-root")
        self.tmpdir = os.path.join(self.work, "tmp")
        self.cache = os.path.join(self.tmpdir, "zorv-updater", "cache", "chunks")
        self.staging = os.path.join(self.tmpdir, "zorv-updater", "staging")
        self.out = os.path.join(self.work, "out")
        self.logs = os.path.join(self.work, "logs")
        self.nginx_work = os.path.join(self.work, "nginx")
        self.access_log = os.path.join(self.nginx_work, "access.log")
        self.prepared = os.path.join(self.work, "prepared.json")
        self.ca = os.path.join(self.state, "ca", "ca.pem")
        self.ca_dir = os.path.join(self.state, "ca")
        self.key = os.path.join(self.state, "release.key")
        self.bundle = os.path.join(self.state, "ca-bundle-with-test-ca.pem")
        self.url = f"https://localhost:{args.port}"


def rmtree(path):
    if os.path.lexists(path):
        shutil.rmtree(path)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")


def prepare(lay, args):
    """Generates the game, publishes v1 and v2, writes the big manifest and the casync store.
    Kept between invocations while seed, size and key are the same."""
    with open(lay.key, "rb") as f:
        key_digest = hashlib.sha256(f.read()).hexdigest()
    wanted = {"format": PREPARED_FORMAT, "seed": args.seed, "size": args.size,
              "big_chunks": args.big_chunks, "key": key_digest, "casync": bool(args.casync)}
    if os.path.exists(lay.prepared) and read_json(lay.prepared).get("params") == wanted:
        log(f"reusing the prepared game and releases in {lay.work}")
        return read_json(lay.prepared)

    rmtree(lay.work)
    os.makedirs(lay.work)
    t0 = time.monotonic()
    log(f"generating the game: {report.human_bytes(args.size)}, seed {args.seed}")
    files = game.generate(args.seed, args.size, lay.game)
    changes = game.choose_changes(args.seed, files, 0.01)
    game.make_changed_copy(args.seed, lay.game, lay.game_v2, changes)
    log(f"  {len(files)} files in {time.monotonic() - t0:.1f} s")

    for version, src in (("1", lay.game), ("2", lay.game_v2)):
        t0 = time.monotonic()
        result = subprocess.run([args.publisher, "publish", "--key", lay.key, "--version",
                                 version, "--created-at", CREATED_AT, "--app-id", "bench-game",
                                 src, lay.www], capture_output=True, text=True)
        if result.returncode != 0:
            raise BenchError(f"zorv-publish failed: {result.stderr.strip()}")
        log(f"published version {version} in {time.monotonic() - t0:.1f} s")
    rmtree(lay.game_v2)  # only needed to publish; v1 files restore the incremental scenario

    t0 = time.monotonic()
    big_size = big_manifest.write_release(lay.key, lay.www, "big", args.big_chunks)
    log(f"big manifest: {args.big_chunks} chunks, {report.human_bytes(big_size)} "
        f"in {time.monotonic() - t0:.1f} s")

    casync_note = None
    if args.casync:
        t0 = time.monotonic()
        result = subprocess.run(
            ["casync", "make", f"--store={lay.www}/castr", f"--chunk-size={1 << 20}",
             os.path.join(lay.www, "game.caidx"), lay.game],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            casync_note = f"casync make failed: {result.stderr.strip()[-300:]}"
        else:
            log(f"casync store made in {time.monotonic() - t0:.1f} s")

    prepared = {"params": wanted, "changes": changes, "casync_note": casync_note,
                "big_manifest_bytes": big_size}
    write_json(lay.prepared, prepared)
    return prepared


# ---------------------------------------------------------------------------------------------
# What the releases contain

class Release:
    def __init__(self, manifest):
        self.manifest = manifest
        self.files = manifest["files"]
        self.total_bytes = sum(f["size"] for f in self.files)
        self.chunks = {}
        for f in self.files:
            for c in f["chunks"]:
                self.chunks[c["sha256"]] = c["size"]
        self.chunk_refs = sum(len(f["chunks"]) for f in self.files)

    def chunk_bytes(self, digests):
        return sum(self.chunks[d] for d in digests)


def changed_bytes_rounded_to_chunks(v2, changes):
    """Bytes of the v2 chunks that hold a changed byte: the changed bytes rounded up to whole
    chunks, the least any chunk-based updater must fetch."""
    by_path = {f["path"]: f for f in v2.files}
    touched = set()
    for change in changes:
        start, end = change["offset"], change["offset"] + change["length"]
        offset = 0
        for c in by_path[change["path"]]["chunks"]:
            if offset < end and offset + c["size"] > start:
                touched.add(c["sha256"])
            offset += c["size"]
    return v2.chunk_bytes(touched), len(touched)


# ---------------------------------------------------------------------------------------------
# The server

class Server:
    def __init__(self, lay, support_dir):
        self.lay = lay
        self.support_dir = support_dir
        self.process = None

    def start(self):
        rmtree(self.lay.nginx_work)
        os.makedirs(self.lay.nginx_work)
        self.stderr = open(os.path.join(self.lay.nginx_work, "stderr.log"), "w")
        self.process = subprocess.Popen(
            ["sh", os.path.join(self.support_dir, "nginx.sh"), "run", self.lay.www,
             self.lay.nginx_work, self.lay.ca_dir, "--port", str(self.lay.args.port),
             "--exit-with-parent"],
            stdout=self.stderr, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise BenchError("nginx did not start: see " + self.stderr.name)
            try:
                socket.create_connection(("127.0.0.1", self.lay.args.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise BenchError("nginx did not start listening in 15 s")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def cpu_seconds(self):
        """CPU time used so far by nginx's processes (master and workers)."""
        pids = [self.process.pid]
        children = f"/proc/{self.process.pid}/task/{self.process.pid}/children"
        try:
            with open(children) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        ticks = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                ticks += int(fields[11]) + int(fields[12])  # utime, stime
            except (OSError, IndexError, ValueError):
                pass
        return ticks / os.sysconf("SC_CLK_TCK")

    def version(self):
        out = subprocess.run([shutil.which("nginx") or "/usr/sbin/nginx", "-v"],
                             capture_output=True, text=True)
        return (out.stderr or out.stdout).strip().replace("nginx version: ", "")

    def clear_log(self):
        with open(self.lay.access_log, "w"):
            pass

    def read_log(self):
        """Requests logged since the last clear_log: count, body bytes, protocols, connections."""
        stats = {"requests": 0, "bytes": 0, "chunk_bytes": 0, "protocols": collections.Counter(),
                 "connections": set(), "statuses": collections.Counter()}
        # nginx writes each line when its request ends; give the last ones a moment.
        time.sleep(0.05)
        with open(self.lay.access_log, encoding="utf-8") as f:
            for line in f:
                entry = json.loads(line)
                stats["requests"] += 1
                stats["bytes"] += entry["body_bytes_sent"]
                if entry["uri"].startswith("/chunks/"):
                    stats["chunk_bytes"] += entry["body_bytes_sent"]
                stats["protocols"][entry["protocol"]] += 1
                stats["connections"].add(entry["connection"])
                stats["statuses"][entry["status"]] += 1
        stats["connections"] = len(stats["connections"])
        stats["protocols"] = dict(stats["protocols"])
        stats["statuses"] = {str(k): v for k, v in stats["statuses"].items()}
        return stats


# ---------------------------------------------------------------------------------------------
# Measured runs

def parse_gnu_time(path):
    values = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            values[key] = value
    return {"max_rss_kib": int(values.get("Maximum resident set size (kbytes)", 0)),
            "user_s": float(values.get("User time (seconds)", 0)),
            "sys_s": float(values.get("System time (seconds)", 0))}


class Runner:
    def __init__(self, lay, server):
        self.lay = lay
        self.server = server
        self.records = []
        os.makedirs(lay.logs, exist_ok=True)

    def run(self, scenario, tool, argv, cwd=None, env=None, timeout=3600):
        """Runs argv under GNU time; returns its record (wall time, peak RSS, server stats)."""
        name = f"{scenario}-{tool}".replace(" ", "_").replace("/", "_")
        out_path = os.path.join(self.lay.logs, name + ".out")
        time_path = os.path.join(self.lay.logs, name + ".time")
        self.server.clear_log()
        full_env = dict(os.environ)
        full_env.update(env or {})
        server_cpu = self.server.cpu_seconds()
        assembly_at = None
        with open(out_path, "wb") as out, open(os.devnull, "rb") as devnull:
            t0 = time.monotonic()
            process = subprocess.Popen(["/usr/bin/time", "-v", "-o", time_path] + argv,
                                       cwd=cwd, env=full_env, stdin=devnull,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            watchdog = threading.Timer(timeout, process.kill)
            watchdog.start()
            # The first "update:" line ends the updater's downloads and starts its assembly.
            for line in process.stdout:
                if assembly_at is None and line.startswith(b"update: "):
                    assembly_at = time.monotonic() - t0
                out.write(line)
            rc = process.wait()
            wall = time.monotonic() - t0
            watchdog.cancel()
        record = {"scenario": scenario, "tool": tool, "argv": argv, "wall_s": wall, "rc": rc,
                  "server": self.server.read_log(), "output": out_path,
                  "server_cpu_s": self.server.cpu_seconds() - server_cpu,
                  "assembly_started_s": assembly_at}
        record.update(parse_gnu_time(time_path))
        self.records.append(record)
        return record

    def output_text(self, record):
        with open(record["output"], encoding="utf-8", errors="replace") as f:
            return f.read()


def require(condition, message):
    if not condition:
        raise BenchError(message)


def tree_summary(root):
    count, total = 0, 0
    for base, _dirs, names in os.walk(root):
        for name in names:
            count += 1
            total += os.path.getsize(os.path.join(base, name))
    return count, total


def tree_digests(root):
    digests = {}
    for base, _dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(base, name)
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for piece in iter(lambda: f.read(MiB), b""):
                    h.update(piece)
            digests[os.path.relpath(path, root)] = h.hexdigest()
    return digests


def set_latest(lay, version):
    write_json(os.path.join(lay.www, "index.json"),
               {"latest": version, "releases": [{"version": version,
                                                 "manifest": f"manifest-{version}.json",
                                                 "created_at": CREATED_AT}]})


def updater_env(lay):
    return {"TMPDIR": lay.tmpdir, "SSL_CERT_FILE": lay.ca, "SSL_CERT_DIR": ""}


def check_updater(runner, record, expect):
    text = runner.output_text(record)
    require(record["rc"] == 0 and "Update done ✓" in text,
            f"{record['scenario']}: zorv-updater failed (exit {record['rc']}); "
            f"see {record['output']}")
    require(expect in text, f"{record['scenario']}: expected {expect!r} in {record['output']}")


def chunk_url(lay, digest):
    return f"{lay.url}/chunks/{digest[:2]}/{digest}"


def write_peer_lists(lay, name, digests):
    """curl config and aria2 input file fetching `digests` into lay.out."""
    curl_cfg = os.path.join(lay.work, f"{name}.curl")
    aria_list = os.path.join(lay.work, f"{name}.aria2")
    with open(curl_cfg, "w") as c, open(aria_list, "w") as a:
        for d in sorted(digests):
            c.write(f'url = "{chunk_url(lay, d)}"\noutput = "{lay.out}/{d[:2]}/{d}"\n')
            a.write(f"{chunk_url(lay, d)}\n  out={d[:2]}/{d}\n")
    return curl_cfg, aria_list


def curl_command(lay, config, http):
    return ["curl", "--parallel", "--parallel-max", "6", http, "--cacert", lay.ca, "--fail",
            "--silent", "--show-error", "--create-dirs", "--config", config]


def aria2_command(lay, input_file):
    return ["aria2c", "-j6", "--ca-certificate", lay.ca, "--input-file", input_file, "--dir",
            lay.out, "--console-log-level=warn", "--summary-interval=0",
            "--download-result=hide", "--allow-overwrite=true", "--auto-file-renaming=false"]


def casync_command(lay):
    # casync's HTTP helper trusts only the system's CA bundle; a private mount namespace shows it
    # a bundle that also holds the test CA, without touching the machine's own.
    inner = (f"mount --bind '{lay.bundle}' /etc/ssl/certs/ca-certificates.crt && "
             f"exec casync extract --store={lay.url}/castr {lay.url}/game.caidx '{lay.out}'")
    return ["unshare", "--mount", "sh", "-c", inner]


def casync_usable(lay, prepared):
    if not lay.args.casync:
        return "disabled with --no-casync"
    if prepared.get("casync_note"):
        return prepared["casync_note"]
    if not os.path.exists(lay.bundle):
        return "no CA bundle for casync"
    probe = subprocess.run(["unshare", "--mount", "sh", "-c",
                            f"mount --bind '{lay.bundle}' /etc/ssl/certs/ca-certificates.crt"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return ("casync's HTTP helper trusts only the system CA bundle, and a private mount "
                "namespace to show it the test CA is not available here (needs root): "
                + probe.stderr.strip())
    return None


# ---------------------------------------------------------------------------------------------
# Scenarios

def rotate(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def scenario_install(lay, runner, v1, rounds, casync_reason, verify_content):
    distinct = sorted(v1.chunks)
    expect_chunk_bytes = v1.chunk_bytes(distinct)
    curl_cfg, aria_list = write_peer_lists(lay, "install", distinct)
    game_count, game_bytes = tree_summary(lay.game)

    def updater():
        rmtree(lay.install)
        rmtree(os.path.join(lay.tmpdir, "zorv-updater"))
        os.makedirs(lay.install)
        r = runner.run("install", "zorv-updater", [lay.args.updater], cwd=lay.install,
                       env=updater_env(lay))
        check_updater(runner, r, "Prefetch chunks:")
        require(tree_summary(lay.install) == (game_count, game_bytes),
                "install: the installed tree differs from the game in files or bytes")

    def peer(tool, argv, expect_files, expect_bytes):
        def go():
            rmtree(lay.out)
            os.makedirs(lay.out)
            r = runner.run("install", tool, argv)
            require(r["rc"] == 0, f"install: {tool} failed (exit {r['rc']}); see {r['output']}")
            got = tree_summary(lay.out)
            require(got == (expect_files, expect_bytes),
                    f"install: {tool} wrote {got[0]} files / {got[1]} bytes, expected "
                    f"{expect_files} / {expect_bytes}")
            rmtree(lay.out)
        return go

    def copy():
        rmtree(lay.out)
        r = runner.run("install", "cp -a", ["cp", "-a", lay.game, lay.out])
        require(r["rc"] == 0, "install: cp failed")
        rmtree(lay.out)

    tools = [
        ("zorv-updater", updater),
        ("curl HTTP/1.1", peer("curl HTTP/1.1", curl_command(lay, curl_cfg, "--http1.1"),
                               len(distinct), expect_chunk_bytes)),
        ("curl HTTP/2", peer("curl HTTP/2", curl_command(lay, curl_cfg, "--http2"),
                             len(distinct), expect_chunk_bytes)),
        ("aria2c -j6", peer("aria2c -j6", aria2_command(lay, aria_list),
                            len(distinct), expect_chunk_bytes)),
        ("cp -a", copy),
    ]
    if casync_reason is None:
        tools.append(("casync", peer("casync", casync_command(lay), game_count, game_bytes)))
    for i in range(rounds):
        log(f"install round {i + 1}/{rounds}")
        for _name, go in rotate(tools, i):
            go()
    # Every round of the updater leaves the installed game and a full cache behind.
    if verify_content:
        log("checking the installed files byte for byte")
        require(tree_digests(lay.install) == tree_digests(lay.game),
                "install: installed files differ from the game")


def openssl_files(lay):
    listing = os.path.join(lay.work, "noop-files.txt")
    with open(listing, "wb") as f:
        for base, _dirs, names in os.walk(lay.install):
            for name in sorted(names):
                f.write(os.path.join(base, name).encode() + b"\0")
    return listing


def scenario_noop(lay, runner, rounds):
    listing = openssl_files(lay)

    def updater():
        r = runner.run("noop", "zorv-updater", [lay.args.updater], cwd=lay.install,
                       env=updater_env(lay))
        check_updater(runner, r, "Already up to date (game data).")

    def openssl():
        r = runner.run("noop", "openssl dgst -sha256",
                       ["sh", "-c", f"xargs -0 openssl dgst -sha256 < '{listing}' > /dev/null"])
        require(r["rc"] == 0, "noop: openssl dgst failed")

    tools = [("zorv-updater", updater), ("openssl dgst -sha256", openssl)]
    for i in range(rounds):
        log(f"no-op round {i + 1}/{rounds}")
        for _name, go in rotate(tools, i):
            go()


def scenario_incremental(lay, runner, v1, v2, changes, rounds):
    new_chunks = sorted(set(v2.chunks) - set(v1.chunks))
    curl_cfg, _aria = write_peer_lists(lay, "incremental", new_chunks)
    expected_v2 = {f["path"]: f["sha256"] for f in v2.files}

    def restore():
        for change in changes:
            shutil.copyfile(os.path.join(lay.game, change["path"]),
                            os.path.join(lay.install, change["path"]))
        for d in new_chunks:
            path = os.path.join(lay.cache, d[:2], d)
            if os.path.exists(path):
                os.unlink(path)
        rmtree(lay.staging)

    def updater():
        set_latest(lay, "2")
        r = runner.run("incremental", "zorv-updater", [lay.args.updater], cwd=lay.install,
                       env=updater_env(lay))
        check_updater(runner, r, "Prefetch chunks:")
        updated = runner.output_text(r).count("\nupdate: ")
        require(updated == len(changes),
                f"incremental: {updated} files updated, expected {len(changes)}")
        for change in changes:
            h = hashlib.sha256()
            with open(os.path.join(lay.install, change["path"]), "rb") as f:
                for piece in iter(lambda: f.read(MiB), b""):
                    h.update(piece)
            require(h.hexdigest() == expected_v2[change["path"]],
                    f"incremental: {change['path']} is not the new version")
        restore()
        set_latest(lay, "1")

    def curl_new():
        rmtree(lay.out)
        os.makedirs(lay.out)
        r = runner.run("incremental", "curl HTTP/2 (new chunks)",
                       curl_command(lay, curl_cfg, "--http2"))
        require(r["rc"] == 0, "incremental: curl failed")
        rmtree(lay.out)

    restore()
    tools = [("zorv-updater", updater), ("curl HTTP/2 (new chunks)", curl_new)]
    for i in range(rounds):
        log(f"incremental round {i + 1}/{rounds}")
        for _name, go in rotate(tools, i):
            go()
    return new_chunks


def scenario_manifest(lay, runner, rounds):
    os.makedirs(lay.empty_root, exist_ok=True)
    urls = [f"{lay.url}/index.json", f"{lay.url}/manifest-big.json", f"{lay.url}/manifest-big.sig"]

    def updater():
        set_latest(lay, "big")
        r = runner.run("manifest", "zorv-updater", [lay.args.updater], cwd=lay.empty_root,
                       env=updater_env(lay))
        set_latest(lay, "1")
        check_updater(runner, r, "Already up to date (game data).")
        require(os.listdir(lay.empty_root) == [], "manifest: the updater installed something")

    def curl_fetch():
        set_latest(lay, "big")
        argv = ["curl", "--cacert", lay.ca, "--fail", "--silent", "--show-error", "--compressed"]
        for u in urls:
            argv += [u, "--output", "/dev/null"]
        r = runner.run("manifest", "curl (same 3 documents)", argv)
        set_latest(lay, "1")
        require(r["rc"] == 0, "manifest: curl failed")

    tools = [("zorv-updater", updater), ("curl (same 3 documents)", curl_fetch)]
    for i in range(rounds):
        log(f"manifest round {i + 1}/{rounds}")
        for _name, go in rotate(tools, i):
            go()


# ---------------------------------------------------------------------------------------------

def tool_versions(server, updater, source_commit):
    def first_line(argv):
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            return "not available"
        text = (out.stdout or out.stderr).strip().splitlines()
        return text[0] if text else "?"

    def deb(package):
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True)
        return out.stdout.strip() or "?"

    linked = subprocess.run(["ldd", updater], capture_output=True, text=True).stdout
    libcurl = next((line.split()[0] for line in linked.splitlines() if "libcurl" in line), "?")
    return {
        "zorv-updater": f"built from commit {source_commit} (the last to touch client/, "
                        f"platform/, cmake/ or CMakeLists.txt), libcurl {deb('libcurl4')} ({libcurl}), "
                        f"OpenSSL {deb('libssl3')}, nghttp2 {deb('libnghttp2-14')}",
        "curl": first_line(["curl", "--version"]),
        "aria2c": first_line(["aria2c", "--version"]),
        "casync": "casync " + deb("casync"),
        "nginx": server.version(),
        "openssl": first_line(["openssl", "version"]),
    }


def machine_facts(lay):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    fs = subprocess.run(["df", "--output=fstype,target", lay.work], capture_output=True,
                        text=True).stdout.strip().splitlines()[-1]
    debian = open("/etc/debian_version").read().strip() if os.path.exists(
        "/etc/debian_version") else "?"
    flags = open("/proc/cpuinfo").read()
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": report.human_bytes(mem_kib * 1024),
            "kernel": platform.release(), "debian": debian, "data_fs": fs,
            "sha_extensions": " sha_ni " in flags or " sha_ni\n" in flags}


def report_again(runs_json, out_dir):
    """Writes RESULTS.md and the chart again from a runs.json, measuring nothing."""
    saved = read_json(runs_json)
    os.makedirs(out_dir, exist_ok=True)
    report.write(out_dir, saved["facts"], saved["runs"])
    log(f"results written to {out_dir} from {runs_json}")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--report-from":
        return report_again(sys.argv[2], sys.argv[3])
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--data", required=True)
    p.add_argument("--state", required=True, help="key, CA and port shared by quick and full runs")
    p.add_argument("--support", required=True, help="tests/support (nginx.sh)")
    p.add_argument("--updater", required=True)
    p.add_argument("--publisher", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--runs", type=int, required=True)
    p.add_argument("--big-chunks", type=int, required=True)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--check", action="store_true")
    p.add_argument("--no-casync", dest="casync", action="store_false")
    p.add_argument("--only", default="install,noop,incremental,manifest")
    p.add_argument("--out", required=True, help="where RESULTS.md and the chart go")
    p.add_argument("--command", default="bench/run.sh", help="the command line, for the report")
    p.add_argument("--source-commit", default="unknown",
                   help="the commit the updater was built from, for the report")
    args = p.parse_args()

    lay = Layout(args)
    started = time.monotonic()
    prepared = prepare(lay, args)
    v1 = Release(read_json(os.path.join(lay.www, "manifest-1.json")))
    v2 = Release(read_json(os.path.join(lay.www, "manifest-2.json")))
    changes = prepared["changes"]
    casync_reason = casync_usable(lay, prepared)
    if casync_reason:
        log(f"casync left out: {casync_reason}")
    os.makedirs(lay.tmpdir, exist_ok=True)
    set_latest(lay, "1")

    server = Server(lay, args.support)
    server.start()
    runner = Runner(lay, server)
    only = set(args.only.split(","))
    measured_from = time.monotonic()
    try:
        if "install" in only or not os.path.isdir(lay.install):
            scenario_install(lay, runner, v1, args.runs, casync_reason, args.check)
        if "noop" in only:
            scenario_noop(lay, runner, args.runs)
        new_chunks = []
        if "incremental" in only:
            new_chunks = scenario_incremental(lay, runner, v1, v2, changes, args.runs)
        if "manifest" in only:
            scenario_manifest(lay, runner, args.runs)
        versions = tool_versions(server, args.updater, args.source_commit)
    finally:
        server.stop()
        set_latest(lay, "1")
        rmtree(lay.out)
    measured_s = time.monotonic() - measured_from

    rounded, touched = changed_bytes_rounded_to_chunks(v2, changes)
    facts = {
        "args": {k: v for k, v in vars(args).items()},
        "machine": machine_facts(lay),
        "versions": versions,
        "game": {"files": len(v1.files), "bytes": v1.total_bytes, "chunk_refs": v1.chunk_refs,
                 "distinct_chunks": len(v1.chunks)},
        "changes": changes,
        "changed_bytes": sum(c["length"] for c in changes),
        "changed_rounded_bytes": rounded,
        "changed_rounded_chunks": touched,
        "new_chunks": len(new_chunks),
        "new_chunk_bytes": v2.chunk_bytes(new_chunks),
        "big": {"chunks": args.big_chunks, "manifest_bytes": prepared["big_manifest_bytes"]},
        "casync_reason": casync_reason,
        "finished_at": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "measured_seconds": measured_s,
        "total_seconds": time.monotonic() - started,
        "url": lay.url,
        "layout": {"work": lay.work, "install": lay.install, "tmpdir": lay.tmpdir},
    }
    os.makedirs(args.out, exist_ok=True)
    report.write(args.out, facts, runner.records)
    log(f"results written to {args.out} (benchmark time {measured_s / 60:.1f} min)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        log(f"FAILED: {error}")
        sys.exit(1)
