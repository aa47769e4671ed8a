"""Turns the measured runs into RESULTS.md, runs.json and the ratio chart (gnuplot)."""

import datetime
import json
import os
import shlex
import shutil
import statistics
import subprocess

MiB = 1 << 20
RSS_LIMIT_MIB = 64
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


def human_bytes(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return f"{n / size:.2f} {unit}"
    return f"{n} B"


def runs_of(records, scenario, tool):
    return [r for r in records if r["scenario"] == scenario and r["tool"] == tool]


def median(values):
    return statistics.median(values) if values else None


def summarize(records):
    """One row per (scenario, tool), in the order they first ran."""
    rows = []
    seen = []
    for r in records:
        key = (r["scenario"], r["tool"])
        if key not in seen:
            seen.append(key)
    for scenario, tool in seen:
        rs = runs_of(records, scenario, tool)
        walls = [r["wall_s"] for r in rs]
        rss = [r["max_rss_kib"] / 1024 for r in rs]
        last = rs[-1]["server"]
        rows.append({
            "scenario": scenario, "tool": tool, "runs": len(rs),
            "median_s": median(walls), "min_s": min(walls), "max_s": max(walls),
            "rss_median_mib": median(rss), "rss_max_mib": max(rss),
            "server_bytes": median([r["server"]["bytes"] for r in rs]),
            "requests": last["requests"], "protocols": last["protocols"],
            "connections": last["connections"],
            "cpu_s": median([r["user_s"] + r["sys_s"] for r in rs]),
            "server_cpu_s": median([r.get("server_cpu_s", 0) for r in rs]),
            "assembly_s": median([r["wall_s"] - r["assembly_started_s"] for r in rs
                                  if r.get("assembly_started_s") is not None]),
            "argv": rs[-1]["argv"],
        })
    return rows


def paired_ratios(records, scenario, tool_a, tool_b):
    """Per-round ratios a/b of wall time (the i-th run of a with the i-th run of b)."""
    a = [r["wall_s"] for r in runs_of(records, scenario, tool_a)]
    b = [r["wall_s"] for r in runs_of(records, scenario, tool_b)]
    return [x / y for x, y in zip(a, b) if y > 0]


def ratio_of_medians(records, scenario, tool_a, tool_b):
    a = median([r["wall_s"] for r in runs_of(records, scenario, tool_a)])
    b = median([r["wall_s"] for r in runs_of(records, scenario, tool_b)])
    if a is None or b is None or b == 0:
        return None
    return a / b


def targets(facts, records):
    """The comparisons of the issue: [{name, value, range, target, goal, met, how}]."""
    out = []

    def time_ratio(label, scenario, a, b, goal, target, how):
        value = ratio_of_medians(records, scenario, a, b)
        if value is None:
            return
        pairs = paired_ratios(records, scenario, a, b)
        met = None if target is None else (value <= target if goal == "<=" else value >= target)
        out.append({"name": label, "value": value, "range": (min(pairs), max(pairs)),
                    "target": target, "goal": goal, "met": met, "how": how})

    time_ratio("install: updater / curl HTTP/1.1", "install", "zorv-updater", "curl HTTP/1.1",
               "<=", 1.5, "time ratio of medians")
    time_ratio("install: updater / curl HTTP/2", "install", "zorv-updater", "curl HTTP/2",
               "<=", 1.5, "time ratio of medians")
    time_ratio("install: updater / aria2c -j6", "install", "zorv-updater", "aria2c -j6",
               "<=", 0.5, "time ratio (0.5 = twice as fast)")
    time_ratio("install: updater / casync", "install", "zorv-updater", "casync",
               None, None, "time ratio, no target")
    time_ratio("install: updater / cp -a", "install", "zorv-updater", "cp -a",
               None, None, "time ratio, no target")

    up = median([r["wall_s"] for r in runs_of(records, "noop", "zorv-updater")])
    ossl = median([r["wall_s"] for r in runs_of(records, "noop", "openssl dgst -sha256")])
    if up and ossl:
        pairs = paired_ratios(records, "noop", "openssl dgst -sha256", "zorv-updater")
        value = ossl / up
        out.append({"name": "no-op: updater rate / openssl rate", "value": value,
                    "range": (min(pairs), max(pairs)), "target": 0.9, "goal": ">=",
                    "met": value >= 0.9, "how": "hashing rate ratio (openssl time / updater time)"})

    incr = runs_of(records, "incremental", "zorv-updater")
    if incr and facts["changed_rounded_bytes"]:
        sent = [r["server"]["bytes"] / facts["changed_rounded_bytes"] for r in incr]
        value = median(sent)
        out.append({"name": "incremental: bytes sent / changed bytes in whole chunks",
                    "value": value, "range": (min(sent), max(sent)), "target": 1.2, "goal": "<=",
                    "met": value <= 1.2,
                    "how": "every byte nginx sent in the run (manifest, index, signature, chunks)"})
    if incr and facts["new_chunk_bytes"]:
        own = [r["server"]["chunk_bytes"] / facts["new_chunk_bytes"] for r in incr]
        out.append({"name": "incremental: chunk bytes sent / new chunks' bytes",
                    "value": median(own), "range": (min(own), max(own)), "target": None,
                    "goal": None, "met": None,
                    "how": "the updater's own share: 1.00 = it fetched exactly the new chunks"})
    if facts["changed_rounded_bytes"]:
        value = facts["new_chunk_bytes"] / facts["changed_rounded_bytes"]
        out.append({"name": "incremental: new chunks' bytes / changed bytes in whole chunks",
                    "value": value, "range": (value, value), "target": None, "goal": None,
                    "met": None,
                    "how": "the chunker's share: cut points re-synchronise a chunk or two "
                           "after an edit"})
    incr_s = median([r["wall_s"] for r in incr])
    if incr_s and up:
        out.append({"name": "incremental: updater time / no-op time", "value": incr_s / up,
                    "range": (incr_s / up, incr_s / up), "target": None, "goal": None,
                    "met": None, "how": "what the update adds to the check of every file"})
    time_ratio("incremental: updater / curl new chunks", "incremental", "zorv-updater",
               "curl HTTP/2 (new chunks)", None, None, "time ratio, no target")
    time_ratio("manifest stage: updater / curl fetch", "manifest", "zorv-updater",
               "curl (same 3 documents)", None, None, "time ratio, no target")

    for scenario in ("install", "noop", "incremental", "manifest"):
        rs = runs_of(records, scenario, "zorv-updater")
        if rs:
            peak = max(r["max_rss_kib"] for r in rs) / 1024
            value = peak / RSS_LIMIT_MIB
            out.append({"name": f"peak RSS / 64 MiB: {scenario}", "value": value,
                        "range": (min(r["max_rss_kib"] for r in rs) / 1024 / RSS_LIMIT_MIB,
                                  value),
                        "target": 1.0, "goal": "<", "met": value < 1.0,
                        "how": f"highest peak of the updater's runs: {peak:.1f} MiB"})
    return out


def hashing_floor(facts, records):
    """Where the install's time goes: its two phases, and the hashing that the design makes
    unavoidable (every byte hashed twice: as a chunk when it arrives, as part of its file when
    assembled), at the rate openssl showed in the no-op scenario."""
    ossl = runs_of(records, "noop", "openssl dgst -sha256")
    inst = runs_of(records, "install", "zorv-updater")
    curl = runs_of(records, "install", "curl HTTP/1.1")
    if not (ossl and inst and curl):
        return None
    size = facts["game"]["bytes"]
    cpu_hash = median([r["user_s"] + r["sys_s"] for r in ossl])
    rate = size / MiB / cpu_hash
    twice = 2 * cpu_hash
    curl_cpu = median([r["user_s"] + r["sys_s"] for r in curl])
    curl_wall = median([r["wall_s"] for r in curl])
    up_cpu = median([r["user_s"] + r["sys_s"] for r in inst])
    up_wall = median([r["wall_s"] for r in inst])
    text = (f"SHA-256 runs at {rate:.0f} MiB/s per core on this CPU (openssl's CPU time in the "
            f"no-op scenario). A full install hashes every byte twice, each chunk as it arrives "
            f"and each file as it is assembled: {twice:.1f} CPU-seconds for "
            f"{human_bytes(size)}. curl's whole transfer took {curl_cpu:.1f} CPU-seconds "
            f"({curl_wall:.1f} s of wall time); the updater took {up_cpu:.1f} CPU-seconds in "
            f"{up_wall:.1f} s, of which the hashing alone is {twice / up_cpu:.0%}.")
    phases = [r for r in inst if r.get("assembly_started_s") is not None]
    if phases:
        download = median([r["assembly_started_s"] for r in phases])
        assembly = median([r["wall_s"] - r["assembly_started_s"] for r in phases])
        text += (f" Its run has two phases: the manifest and the parallel download of every "
                 f"chunk took {download:.1f} s (median), the assembly of the files one after "
                 f"another, on one core, {assembly:.1f} s.")
    return text


def fmt_s(x):
    return "—" if x is None else f"{x:.2f}"


def verdict(t):
    if t["met"] is None:
        return "(no target)"
    return "**met**" if t["met"] else "**missed**"


def shorten(argv, facts):
    work = facts["layout"]["work"]
    text = shlex.join(argv)
    return text.replace(work, "$WORK").replace(facts["url"], "$URL")


def results_markdown(facts, records, rows, tgts, chart_name, has_profile=False):
    m, v, g, a = facts["machine"], facts["versions"], facts["game"], facts["args"]
    lines = []
    add = lines.append
    when = facts.get("finished_at") or datetime.datetime.now().astimezone().strftime(
        "%Y-%m-%d %H:%M %Z")
    add("# Benchmark results")
    add("")
    add(f"Made by `{a['command']}` on {when}: {a['runs']} round(s) per scenario, the tools of a "
        f"round in rotating order, {facts['measured_seconds'] / 60:.1f} minutes of measuring "
        f"({facts['total_seconds'] / 60:.1f} with preparation). Only ratios within this run "
        "count: the machine is shared and noisy.")
    add("")
    add(f"![ratios]({chart_name})")
    add("")
    add("## Against the targets")
    add("")
    add("| comparison | measured (median) | per-round range | target | verdict | how |")
    add("|---|---|---|---|---|---|")
    for t in tgts:
        target = "—" if t["target"] is None else f"{t['goal']} {t['target']:g}"
        add(f"| {t['name']} | {t['value']:.2f} | {t['range'][0]:.2f} – {t['range'][1]:.2f} | "
            f"{target} | {verdict(t)} | {t['how']} |")
    add("")
    floor = hashing_floor(facts, records)
    if floor:
        add("## Where the install time goes")
        add("")
        add(floor)
        if has_profile:
            add("")
            add("The profiles, and changes tried against them: [PROFILE.md](PROFILE.md).")
        add("")
    add("## Every measurement")
    add("")
    add("Wall time in seconds (median, min, max); rate = the scenario's bytes / median time; "
        "CPU s = user + system time of the tool (median); nginx CPU s = what the server's "
        "processes used during the run (median); peak RSS from GNU `time -v` (median and "
        "highest); bytes sent = nginx's body bytes for the run (median); protocol and "
        "connections from nginx's access log of the last run.")
    add("")
    add("| scenario | tool | runs | median s | min s | max s | rate | CPU s | nginx CPU s | "
        "peak RSS MiB | bytes sent | requests | protocol | connections |")
    add("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        volume = {"install": g["bytes"], "noop": g["bytes"]}.get(r["scenario"])
        rate = f"{volume / MiB / r['median_s']:.0f} MiB/s" if volume and r["median_s"] else "—"
        protocols = ", ".join(f"{k} ×{n}" for k, n in sorted(r["protocols"].items())) or "—"
        add(f"| {r['scenario']} | {r['tool']} | {r['runs']} | {fmt_s(r['median_s'])} | "
            f"{fmt_s(r['min_s'])} | {fmt_s(r['max_s'])} | {rate} | {r['cpu_s']:.1f} | "
            f"{r['server_cpu_s']:.1f} | "
            f"{r['rss_median_mib']:.1f} / {r['rss_max_mib']:.1f} | "
            f"{human_bytes(r['server_bytes'])} | {r['requests']} | {protocols} | "
            f"{r['connections'] or '—'} |")
    add("")
    add("## What was measured")
    add("")
    add(f"- **Game**: {g['files']} files, {human_bytes(g['bytes'])}, generated from seed "
        f"{a['seed']} (`bench/game.py`): a few large archives, medium files and thousands of "
        f"small ones in nested folders, pseudo-random content (text for some small files). "
        f"Published by `zorv-publish` with its default chunk sizes (256 KiB / 1 MiB / 4 MiB): "
        f"{g['chunk_refs']} chunk references, {g['distinct_chunks']} distinct chunks.")
    add(f"- **Server**: nginx over HTTPS on localhost (`tests/support/nginx.sh`: one worker, "
        f"TLS with a throwaway CA, HTTP/2 and HTTP/1.1 both offered by ALPN, gzip for JSON).")
    add("- **install**: cold cache: the game folder and the updater's cache and staging "
        "folders are removed before each updater run. The updater fetches index, manifest "
        "and signature, downloads every chunk into its cache (6 workers), assembles every file. "
        "curl and aria2c fetch the same distinct chunk URLs into files (the transfer limit and "
        "what a user would pick); casync extracts the same game from a store of 1 MiB-average "
        "chunks made by `casync make` and served by the same nginx; `cp -a` copies the game "
        "(the disk limit).")
    add("- **noop**: the installed game is up to date; the updater fetches the manifest and "
        "hashes every file. Reference: `openssl dgst -sha256` over the same files (page cache "
        "warm for both).")
    changed = facts["changed_bytes"]
    add(f"- **incremental**: version 2 changes {human_bytes(changed)} "
        f"({100 * changed / g['bytes']:.2f}% of the bytes) in {len(facts['changes'])} files, "
        f"one contiguous region each. Those bytes lie in {facts['changed_rounded_chunks']} "
        f"chunks of version 2 holding {human_bytes(facts['changed_rounded_bytes'])} (the changed "
        f"bytes rounded up to whole chunks); the publisher made {facts['new_chunks']} new "
        f"chunks ({human_bytes(facts['new_chunk_bytes'])}). After each run the changed files "
        "and the new chunks are put back as they were. Reference: curl fetching just the new "
        "chunks.")
    big = facts["big"]
    add(f"- **manifest**: a signed release of {big['chunks']} chunks in "
        f"{(big['chunks'] + 99) // 100} files, a manifest of "
        f"{human_bytes(big['manifest_bytes'])} (`bench/big_manifest.py`). Every file lies under "
        "\"_self/\", which the update plan skips without opening anything, so the run is the "
        "manifest stage alone (fetch index, manifest and signature; verify; read) plus the walk "
        "over the file list and process start-up. Reference: curl fetching the same three "
        "documents (gzip on, as the updater asks).")
    if facts["casync_reason"]:
        add(f"- **casync left out**: {facts['casync_reason']}")
    add("")
    add("## Machine")
    add("")
    add(f"- CPU: {m['cpu']}, {m['cores']} cores"
        f"{'' if m['sha_extensions'] else ' (no SHA extensions: SHA-256 runs in software)'}")
    add(f"- Memory: {m['memory']}; kernel {m['kernel']}; Debian {m['debian']}")
    add(f"- Data folder file system: `{m['data_fs']}`")
    add("")
    add("## Versions")
    add("")
    for name, version in v.items():
        add(f"- {name}: {version}")
    add("")
    add("## Commands")
    add("")
    add(f"`$WORK` = `{facts['layout']['work']}`, `$URL` = `{facts['url']}`. The updater runs "
        f"with `TMPDIR=$WORK/tmp SSL_CERT_FILE=<test CA>`, in `$WORK/install` (or an empty "
        "folder for the manifest scenario), standard input from /dev/null. Every command runs "
        "under `/usr/bin/time -v`.")
    add("")
    add("```")
    for r in rows:
        add(f"# {r['scenario']} / {r['tool']}")
        add(shorten(r["argv"], facts))
    add("```")
    add("")
    return "\n".join(lines)


def write_chart(out_dir, tgts):
    """A bar per comparison, with its target as a horizontal mark; returns the file name."""
    gnuplot = shutil.which("gnuplot")
    name = "ratios.png"
    if not gnuplot:
        return None
    data_path = os.path.join(out_dir, "ratios.dat")
    with open(data_path, "w") as f:
        for i, t in enumerate(tgts):
            color = 0x888888 if t["met"] is None else (0x2e8b57 if t["met"] else 0xc0392b)
            target = t["target"] if t["target"] is not None else "NaN"
            label = t["name"].replace('"', "'")
            f.write(f'{i} "{label}" {t["value"]:.4f} {color} {target}\n')
    top = max([t["value"] for t in tgts] + [t["target"] or 0 for t in tgts] + [1]) * 1.6
    bottom = min([t["value"] for t in tgts] + [1]) / 1.6
    script = f"""
set terminal pngcairo size 1400,780 font "sans,10" noenhanced
set output "{os.path.join(out_dir, name)}"
set title "zorv-updater against its references (bars: measured; black marks: targets; green met, red missed, grey no target)"
set style fill solid 0.85 border -1
set boxwidth 0.7
set logscale y
set yrange [{bottom:.4f}:{top:.3f}]
set ylabel "ratio (log scale)"
set grid ytics
set xtics rotate by 30 right
set bmargin 17
set lmargin 18
unset key
plot "{data_path}" using 1:3:4:xtic(2) with boxes lc rgb variable, \\
     "" using 1:5:(0.42) with xerrorbars pt 0 lw 3 lc rgb "black", \\
     "" using 1:3:(sprintf("%.2f", $3)) with labels offset 0,0.8
"""
    result = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        script = script.replace("pngcairo size 1400,780 font \"sans,10\"", "png size 1400,780")
        result = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
    os.unlink(data_path)
    return name if result.returncode == 0 else None


def write(out_dir, facts, records):
    rows = summarize(records)
    tgts = targets(facts, records)
    chart = write_chart(out_dir, tgts)
    with open(os.path.join(out_dir, "RESULTS.md"), "w", encoding="utf-8") as f:
        f.write(results_markdown(facts, records, rows, tgts, chart or "(no chart: gnuplot missing)",
                                 os.path.exists(os.path.join(out_dir, "PROFILE.md"))))
    with open(os.path.join(out_dir, "runs.json"), "w", encoding="utf-8") as f:
        json.dump({"facts": facts, "runs": records, "targets": tgts}, f, indent=1)
        f.write("\n")
