"""Helpers of the bundle suites: small logs and bundles made by hand (without create)."""
import hashlib
import json

import qz7

LOG_LINES = [f"2024-01-0{d} 12:00:{s:02d} host svc[{100 + s}]: request {s * 7} took {s % 5} ms\n"
             for d in range(1, 4) for s in range(40)]


def log_bytes(n=120, tag=""):
    """A small real-looking log (the log codec structures it)."""
    return "".join(line.replace("request", f"request{tag}") for line in LOG_LINES[:n]).encode()


def inner_container(tmp_path, data: bytes, domain="log") -> bytes:
    """The container compress writes for data (preset 0: the tests need speed, not ratio)."""
    src = tmp_path / "_inner_src"
    out = tmp_path / "_inner_out"
    src.write_bytes(data)
    qz7.compress(domain, str(src), str(out), preset=0, quiet=True)
    blob = out.read_bytes()
    src.unlink()
    out.unlink()
    return blob


def record(name, data: bytes, inner: bytes, codec="log"):
    return {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "codec": codec,
            "qz7_bytes": len(inner)}


def write_bundle(path, inners, manifest, streams=None):
    """A bundle made by hand: inner containers e0..eN-1, then the manifest (a list, or raw text/bytes)."""
    s = {f"e{i}": blob for i, blob in enumerate(inners)}
    if streams:
        s.update(streams)
    if manifest is not None:
        text = manifest if isinstance(manifest, (str, bytes)) else json.dumps(manifest)
        s["manifest"] = text.encode() if isinstance(text, str) else text
    body, _ = qz7.pack(s, preset=0, stored=[k for k in s if k != "manifest"])
    path.write_bytes(qz7.MAGIC + bytes([12]) + body)
    return path
