"""The synthetic game: generated from a seed, so every machine benchmarks the same bytes.

A game of `size` bytes is a mix, in nested folders, of
  - a few large archives (55% of the bytes),
  - medium files of 256 KiB to 16 MiB (35%),
  - thousands of small files of 512 B to 256 KiB (10%), some of them text.
File contents are pseudo-random (like the compressed assets of a real game), so chunks never
repeat by accident and no tool gains from compression on the wire.
"""

import json
import math
import os
import random
import shutil

MiB = 1 << 20
PIECE = 1 << 20  # bytes generated per step; Random.randbytes cannot make gigabytes at once

FOLDER_WORDS = ["data", "maps", "audio", "textures", "shaders", "scripts", "ui", "fonts",
                "locale", "models", "anim", "fx", "levels", "common", "packs", "video"]
NAME_WORDS = ["stone", "tree", "hero", "castle", "river", "fire", "ice", "wolf", "ship",
              "tower", "field", "cloud", "spark", "gate", "road", "bell"]
SMALL_EXTS = [".lua", ".json", ".cfg", ".txt", ".dds", ".ogg", ".bin", ".shader"]
MEDIUM_EXTS = [".pak", ".bank", ".dds", ".mesh", ".bin"]


def _folders(rng, count):
    """Nested folder paths, 1 to 4 levels deep."""
    folders = set()
    while len(folders) < count:
        depth = rng.randint(1, 4)
        parts = [rng.choice(FOLDER_WORDS) + (str(rng.randint(0, 9)) if i else "")
                 for i in range(depth)]
        folders.add("/".join(parts))
    return sorted(folders)


def _log_uniform(rng, low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def plan_files(seed, size):
    """The list of (path, size, kind) of the game; kind is "random" or "text"."""
    rng = random.Random(f"layout-{seed}")
    folders = _folders(rng, max(4, min(120, size // (16 * MiB))))
    files = []
    used_paths = set()

    def add(folder, stem, ext, length, kind):
        path = f"{folder}/{stem}{ext}" if folder else stem + ext
        n = 1
        while path.lower() in used_paths:
            n += 1
            path = f"{folder}/{stem}_{n}{ext}"
        used_paths.add(path.lower())
        files.append((path, length, kind))

    large_budget = int(size * 0.55)
    weights = [0.35, 0.30, 0.20, 0.15] if size >= 64 * MiB else [0.6, 0.4]
    for i, w in enumerate(weights):
        add("packs", f"archive{i:02d}", ".pak", int(large_budget * w), "random")

    medium_budget = int(size * 0.35)
    top = max(256 * 1024 + 1, min(16 * MiB, medium_budget // 4))
    while medium_budget > 256 * 1024:
        length = min(_log_uniform(rng, 256 * 1024, top), medium_budget)
        add(rng.choice(folders), f"{rng.choice(NAME_WORDS)}{rng.randint(0, 999):03d}",
            rng.choice(MEDIUM_EXTS), length, "random")
        medium_budget -= length

    small_budget = size - sum(f[1] for f in files)
    while small_budget > 0:
        length = min(_log_uniform(rng, 512, 256 * 1024), small_budget)
        ext = rng.choice(SMALL_EXTS)
        kind = "text" if ext in (".lua", ".json", ".cfg", ".txt") else "random"
        stem = f"{rng.choice(NAME_WORDS)}_{rng.randint(0, 99999):05d}"
        if rng.random() < 0.02:
            stem = stem.replace("_", " ")  # a few names with blanks, as real games have
        add(rng.choice(folders), stem, ext, length, kind)
        small_budget -= length
    add("", "readme", ".txt", 0, "text")  # one empty file
    return files


def _random_bytes(rng, length):
    while length > 0:
        n = min(PIECE, length)
        yield rng.randbytes(n)
        length -= n


def _text_bytes(rng, length):
    out = bytearray()
    while len(out) < length:
        out += (f"{rng.choice(NAME_WORDS)}_{rng.randint(0, 9999)} = "
                f"{rng.randint(0, 10**6)} -- {rng.choice(FOLDER_WORDS)}\n").encode()
    yield bytes(out[:length])


def write_file(path, length, kind, seed_text):
    rng = random.Random(seed_text)
    pieces = _text_bytes(rng, length) if kind == "text" else _random_bytes(rng, length)
    with open(path, "wb") as f:
        for piece in pieces:
            f.write(piece)


def generate(seed, size, out_dir):
    """Writes the game into out_dir (made anew); returns the file plan."""
    if os.path.exists(out_dir):
        shutil.rmtree(out_dir)
    files = plan_files(seed, size)
    for path, length, kind in files:
        full = os.path.join(out_dir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        write_file(full, length, kind, f"content-{seed}-{path}")
    return files


def choose_changes(seed, files, fraction, count=4):
    """About `fraction` of all bytes, changed in `count` files: one contiguous region per file,
    in the middle of a medium or large file. Returns [{path, offset, length}]."""
    total = sum(f[1] for f in files)
    share = max(1, int(total * fraction) // count)
    rng = random.Random(f"changes-{seed}")
    candidates = sorted(p for p, length, kind in files if length >= 3 * share and kind == "random")
    if len(candidates) < count:  # a tiny game: take its largest files
        candidates = sorted(p for p, _n, _k in sorted(files, key=lambda f: -f[1])[:count])
    chosen = rng.sample(candidates, min(count, len(candidates)))
    sizes = {p: n for p, n, _ in files}
    changes = []
    for path in sorted(chosen):
        length = min(share, sizes[path])
        offset = rng.randint(sizes[path] // 4, max(sizes[path] // 4, sizes[path] // 2 - length))
        changes.append({"path": path, "offset": offset, "length": length})
    return changes


def make_changed_copy(seed, src_dir, dst_dir, changes):
    """dst_dir = src_dir with `changes` overwritten by new bytes. Unchanged files are hard links,
    so the copy costs only the changed files."""
    if os.path.exists(dst_dir):
        shutil.rmtree(dst_dir)
    for root, _dirs, names in os.walk(src_dir):
        rel = os.path.relpath(root, src_dir)
        os.makedirs(os.path.join(dst_dir, rel), exist_ok=True)
        for name in names:
            os.link(os.path.join(root, name), os.path.join(dst_dir, rel, name))
    for change in changes:
        target = os.path.join(dst_dir, change["path"])
        os.unlink(target)
        shutil.copyfile(os.path.join(src_dir, change["path"]), target)
        rng = random.Random(f"change-{seed}-{change['path']}")
        with open(target, "r+b") as f:
            f.seek(change["offset"])
            for piece in _random_bytes(rng, change["length"]):
                f.write(piece)


if __name__ == "__main__":
    import sys
    plan = plan_files(int(sys.argv[1]), int(sys.argv[2]))
    kinds = {}
    for _p, n, k in plan:
        kinds.setdefault(k, [0, 0])
        kinds[k][0] += 1
        kinds[k][1] += n
    print(json.dumps({"files": len(plan), "bytes": sum(n for _p, n, _k in plan), "kinds": kinds}))
