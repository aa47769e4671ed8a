"""A signed release whose manifest lists about 200,000 chunks, to time the manifest stage alone.

Every file of this release lies under "_self/", which the updater never installs and never
hashes, so a run against it does exactly this: fetch the index, the manifest and its signature,
verify the signature, read the manifest, walk the file list, and report "Already up to date".
The chunks themselves are never fetched, so they are not written: the release describes a game
of about 200 GiB (1 MiB average chunks) without occupying the disk.

The manifest has the layout zorv-publish writes (2-space indented JSON, keys in its order) and is
signed with the publisher's key file through the openssl command line (Ed25519, pure).
"""

import base64
import hashlib
import json
import os
import random
import subprocess
import tempfile

CHUNKS_PER_FILE = 100
# PKCS#8 header of an Ed25519 private key; the 32-byte seed follows.
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def manifest_document(version, chunks, seed=1):
    rng = random.Random(f"big-{seed}")
    files = []
    counter = 0
    for file_index in range((chunks + CHUNKS_PER_FILE - 1) // CHUNKS_PER_FILE):
        entries = []
        for _ in range(min(CHUNKS_PER_FILE, chunks - counter)):
            digest = hashlib.sha256(f"big-chunk-{seed}-{counter}".encode()).hexdigest()
            entries.append({"sha256": digest, "size": rng.randint(256 * 1024, 4 * 1024 * 1024)})
            counter += 1
        files.append({
            "path": f"_self/archive/part{file_index:05d}.pak",
            "size": sum(e["size"] for e in entries),
            "sha256": hashlib.sha256(f"big-file-{seed}-{file_index}".encode()).hexdigest(),
            "chunks": entries,
        })
    return {"app_id": "bench-big", "version": version, "created_at": "2024-01-01T00:00:00Z",
            "files": files}


def _secret_seed(key_file):
    """The 32-byte Ed25519 seed from a zorv-publish key file ("secret" line: seed + public key)."""
    with open(key_file, encoding="utf-8") as f:
        for line in f:
            if line.startswith("secret "):
                return base64.b64decode(line.split()[1])[:32]
    raise ValueError(f"{key_file}: no secret line")


def sign(key_file, message_path, sig_path):
    der = ED25519_PKCS8_PREFIX + _secret_seed(key_file)
    pem = ("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() +
           "\n-----END PRIVATE KEY-----\n")
    with tempfile.TemporaryDirectory() as tmp:
        key_pem = os.path.join(tmp, "key.pem")
        raw_sig = os.path.join(tmp, "sig.bin")
        fd = os.open(key_pem, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(pem)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_pem,
                        "-in", message_path, "-out", raw_sig], check=True)
        with open(raw_sig, "rb") as f:
            signature = f.read()
    with open(sig_path, "w", encoding="ascii") as f:
        f.write(base64.b64encode(signature).decode() + "\n")


def write_release(key_file, release_dir, version, chunks):
    """Writes manifest-<version>.json and .sig into release_dir; returns the manifest's size."""
    path = os.path.join(release_dir, f"manifest-{version}.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest_document(version, chunks), f, indent=2)
        f.write("\n")
    sign(key_file, path, os.path.join(release_dir, f"manifest-{version}.sig"))
    return os.path.getsize(path)
