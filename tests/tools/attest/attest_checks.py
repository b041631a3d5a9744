"""Checks and edits the attestation suites make on tokens and manifests."""
import json
import subprocess


def verify_token(pki, digest_hex, token) -> subprocess.CompletedProcess:
    """openssl ts -verify of a saved token against the throwaway CA."""
    return subprocess.run(["openssl", "ts", "-verify", "-digest", digest_hex, "-in", str(token),
                           "-CAfile", str(pki / "ca.crt")], capture_output=True, text=True)


def edit_manifest(table, change):
    path = table / "_manifest.json"
    manifest = json.loads(path.read_text())
    change(manifest)
    path.write_text(json.dumps(manifest, indent=2))
    return manifest
