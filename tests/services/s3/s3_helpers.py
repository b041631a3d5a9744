"""Requests, signatures and archives shared by the S3 gateway suites."""
import datetime
import hashlib
import hmac
import io
import json
import socket
import time

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def amz_date(t=None):
    """x-amz-date of a time (seconds since the epoch; now by default)."""
    t = time.time() if t is None else t
    return datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def signature(secret, scope_date, region, service, string_to_sign):
    """The SigV4 signature of a string to sign: the standard key chain, computed here
    with the standard library for comparison."""
    def mac(key, msg):
        return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()

    k = mac(("AWS4" + secret).encode("utf-8"), scope_date)
    k = mac(k, region)
    k = mac(k, service)
    k = mac(k, "aws4_request")
    return hmac.new(k, string_to_sign.encode("utf-8"), hashlib.sha256).hexdigest()


def canonical_query(raw_query):
    items = [p for p in raw_query.split("&") if p]
    pairs = sorted(tuple(i.split("=", 1)) if "=" in i else (i, "") for i in items)
    return "&".join(f"{n}={v}" for n, v in pairs)


def authorization(method, raw_path, raw_query, headers, signed, access_key, secret, scope=None):
    """The Authorization value of a request as the standard signs it (headers: the
    request's lower-case mapping; signed: the signed names in order)."""
    date = headers["x-amz-date"]
    scope_date, region, service = scope or (date[:8], "us-east-1", "s3")
    canon_headers = "".join(f"{n}:{' '.join(headers[n].split())}\n" for n in signed)
    payload = headers.get("x-amz-content-sha256", "UNSIGNED-PAYLOAD")
    creq = "\n".join([method, raw_path, canonical_query(raw_query), canon_headers, ";".join(signed), payload])
    cred_scope = f"{scope_date}/{region}/{service}/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", date, cred_scope, hashlib.sha256(creq.encode("utf-8")).hexdigest()])
    sig = signature(secret, scope_date, region, service, sts)
    return (f"AWS4-HMAC-SHA256 Credential={access_key}/{cred_scope}, SignedHeaders={';'.join(signed)}, "
            f"Signature={sig}")


def host_port(url):
    host, port = url.removeprefix("http://").rsplit(":", 1)
    return host.strip("[]"), int(port)


def raw_request(url, data: bytes, source=None):
    """The whole answer to raw request bytes, sent on a connection whose sending side
    then closes, read until the server closes; source binds the client's address."""
    host, port = host_port(url)
    with socket.create_connection((host, port), timeout=30, source_address=source) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        out = io.BytesIO()
        while chunk := s.recv(65536):
            out.write(chunk)
    return out.getvalue()


def request_bytes(method, target, headers=(), body=b"", host="127.0.0.1"):
    """One HTTP/1.1 request: Host first (unless given), the headers in order, then the body."""
    lines = [f"{method} {target} HTTP/1.1"]
    names = [n.lower() for n, _ in headers]
    if "host" not in names and host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{n}: {v}" for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def first_reply(data: bytes, head=False):
    """(status, [(name, value)...], body) of the first reply in data, and the bytes
    after it (a reply to HEAD carries no body)."""
    top, _, rest = data.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    n = 0 if head else int(dict(headers).get("Content-Length", "0"))
    return (int(lines[0].split()[1]), headers, rest[:n]), rest[n:]


def post_json(url, target, body):
    """(status, decoded JSON reply) of a POST of body, as JSON, to target."""
    data = json.dumps(body).encode()
    reply = raw_request(url, request_bytes("POST", target, [("Content-Length", str(len(data)))], data))
    (code, _, got), _ = first_reply(reply)
    return code, json.loads(got)


def aws_command(url, access_key, secret_key, folder):
    """aws(*args, endpoint=True): the AWS command line with a configuration of its own in
    folder (path-style addressing), run there against url; (exit status, standard
    output, standard error)."""
    import os
    import subprocess
    import sys

    config = folder / "aws-config"
    config.write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    env = dict(os.environ, AWS_CONFIG_FILE=str(config), AWS_SHARED_CREDENTIALS_FILE=str(folder / "aws-creds"),
               AWS_ACCESS_KEY_ID=access_key, AWS_SECRET_ACCESS_KEY=secret_key, AWS_EC2_METADATA_DISABLED="true")
    env.pop("AWS_PROFILE", None)

    def run(*args, endpoint=True):
        r = subprocess.run([sys.executable, "-m", "awscli", *args, *(["--endpoint-url", url] if endpoint else [])],
                           capture_output=True, text=True, env=env, cwd=folder, timeout=120)
        return r.returncode, r.stdout, r.stderr

    return run


def s3_listing(keys, prefix="", delimiter=""):
    """(keys, common prefixes) that S3 lists of a bucket holding keys: those that begin
    with prefix, each holding the delimiter after the prefix counted once as the common
    prefix up to and including it, both in code-point order."""
    listed, prefixes = [], []
    for key in sorted(keys):
        if not key.startswith(prefix):
            continue
        at = key.find(delimiter, len(prefix)) if delimiter else -1
        if at < 0:
            listed.append(key)
        elif key[:at + len(delimiter)] not in prefixes:
            prefixes.append(key[:at + len(delimiter)])
    return listed, prefixes


def listed_pages(s3, page_size, version=2, **options):
    """(keys, common prefixes, pages) of a whole listing by boto3's paginator, which asks
    for url-encoded keys and follows the continuation tokens (ListObjectsV2) or the
    markers, NextMarker or else the last key (ListObjects, version 1)."""
    operation = "list_objects_v2" if version == 2 else "list_objects"
    pages = list(s3.get_paginator(operation).paginate(Bucket="qz7", PaginationConfig={"PageSize": page_size},
                                                      **options))
    keys = [c["Key"] for p in pages for c in p.get("Contents", [])]
    prefixes = [c["Prefix"] for p in pages for c in p.get("CommonPrefixes", [])]
    return keys, prefixes, pages
