#!/usr/bin/env python3
"""Stand-in publisher for the Wine suite when zorv-publish is not usable: writes a signed
release of GAME_DIR into RELEASE_DIR in the server's layout (chunks/xx/<digest>,
manifest-V.json, manifest-V.sig, index.json naming V as latest), with fixed-size chunks and
an Ed25519 signature made by the openssl command-line tool.

  make_release.py keygen KEY_PEM            prints the public key (base64 of 32 bytes)
  make_release.py publish --key KEY_PEM --version V [--self EXE --self-version V]
                  GAME_DIR RELEASE_DIR
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

CHUNK_SIZE = 64 * 1024


def keygen(path):
    if not os.path.exists(path):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    print(base64.b64encode(der[-32:]).decode())


def sign(key, data):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        name = f.name
    try:
        out = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", name],
                             check=True, capture_output=True).stdout
    finally:
        os.unlink(name)
    return base64.b64encode(out).decode() + "\n"


def store_file(path, release_dir):
    """Cuts a file into chunks, stores the new ones, returns its manifest entry parts."""
    chunks = []
    whole = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            data = f.read(CHUNK_SIZE)
            if not data:
                break
            whole.update(data)
            digest = hashlib.sha256(data).hexdigest()
            target = os.path.join(release_dir, "chunks", digest[:2], digest)
            if not os.path.exists(target):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as out:
                    out.write(data)
            chunks.append({"sha256": digest, "size": len(data)})
    return whole.hexdigest(), os.path.getsize(path), chunks


def publish(args):
    files = []
    for root, dirs, names in os.walk(args.game_dir):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, args.game_dir).replace(os.sep, "/")
            digest, size, chunks = store_file(full, args.release_dir)
            files.append({"path": rel, "size": size, "sha256": digest, "chunks": chunks})
    manifest = {"app_id": "zorv-wine-suite", "version": args.version,
                "created_at": "2024-05-01T00:00:00Z", "files": files}
    if args.self:
        rel = "_self/" + os.path.basename(args.self)
        digest, size, chunks = store_file(args.self, args.release_dir)
        files.append({"path": rel, "size": size, "sha256": digest, "chunks": chunks})
        manifest["self"] = {"version": args.self_version, "path": rel, "sha256": digest,
                            "size": size}
    body = (json.dumps(manifest, ensure_ascii=False, indent=2) + "\n").encode()
    name = "manifest-" + args.version
    with open(os.path.join(args.release_dir, name + ".json"), "wb") as f:
        f.write(body)
    with open(os.path.join(args.release_dir, name + ".sig"), "w") as f:
        f.write(sign(args.key, body))
    index_path = os.path.join(args.release_dir, "index.json")
    index = {"latest": "", "releases": []}
    if os.path.exists(index_path):
        with open(index_path, encoding="utf-8") as f:
            index = json.load(f)
    index["latest"] = args.version
    index["releases"] = [r for r in index["releases"] if r["version"] != args.version]
    index["releases"].append({"version": args.version, "manifest": name + ".json",
                              "created_at": manifest["created_at"]})
    with open(index_path, "w", encoding="utf-8") as f:
        json.dump(index, f, indent=2)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    k = sub.add_parser("keygen")
    k.add_argument("key")
    p = sub.add_parser("publish")
    p.add_argument("--key", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--self")
    p.add_argument("--self-version", default="")
    p.add_argument("game_dir")
    p.add_argument("release_dir")
    args = parser.parse_args()
    if args.command == "keygen":
        keygen(args.key)
    else:
        os.makedirs(args.release_dir, exist_ok=True)
        publish(args)


if __name__ == "__main__":
    sys.exit(main())
