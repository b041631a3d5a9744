"""A local RFC 3161 time-stamping authority and small appendable tables.

The authority is `openssl ts -reply` with a throwaway CA and TSA certificate made for the
session, behind an HTTP server on 127.0.0.1 (port 0) that can also be told to answer
badly. Tables are built once through AppendableTable and copied for each test.
"""
import http.server
import shutil
import ssl
import subprocess
import threading
from pathlib import Path

import pytest


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


TSA_CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = ./serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A CA, a TSA certificate it signed (timeStamping only), a server certificate for
    127.0.0.1 it signed, and the authority's configuration."""
    d = tmp_path_factory.mktemp("pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Throwaway CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for name, ext in (("tsa", "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n"),
                      ("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")):
        openssl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN=Throwaway {name}", cwd=d)
        (d / f"{name}.ext").write_text("basicConstraints=CA:FALSE\n" + ext)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=d)
    (d / "ts.cnf").write_text(TSA_CONFIG)
    (d / "serial").write_text("01\n")
    return d


def openssl_reply(pki, query: bytes) -> bytes:
    """The authority's TimeStampResp for a request."""
    done = subprocess.run(["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile", "/dev/stdin",
                           "-inkey", "tsa.key", "-signer", "tsa.crt", "-out", "/dev/stdout"],
                          cwd=pki, input=query, capture_output=True, check=True)
    return done.stdout


class Authority:
    """The local authority. `mode` says how it answers the next POSTs:
    "tsa" (a real token), "500", "302" (to /elsewhere), "garbage" (300 bytes of text),
    "huge" (2 MiB), "200-bytes", "modified" (status grantedWithMods), "other-digest"."""

    def __init__(self, pki, tls=False):
        self.pki, self.mode, self.requests = pki, "tsa", []
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                authority.requests.append(("GET", self.path, dict(self.headers), b""))
                self.send_error(404)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                authority.requests.append(("POST", self.path, dict(self.headers), body))
                status, payload, extra = authority.answer(body)
                self.send_response(status)
                for k, v in extra.items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(pki / "server.crt", pki / "server.key")
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.server.server_address[1]}/tsr"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def answer(self, body):
        if self.mode == "tsa":
            return 200, openssl_reply(self.pki, body), {}
        if self.mode == "500":
            return 500, b"authority broken", {}
        if self.mode == "302":
            return 302, b"", {"Location": "/elsewhere"}
        if self.mode == "garbage":
            return 200, b"not a token " * 25, {}
        if self.mode == "huge":
            return 200, b"\x30" + bytes(2 * 1024 * 1024), {}
        if self.mode == "200-bytes":
            return 200, (b"\x30\x03\x02\x01\x00" + body[24:56]).ljust(200, b"\0"), {}
        if self.mode == "modified":
            reply = bytearray(openssl_reply(self.pki, body))
            at = reply.index(b"\x02\x01\x00", 0, 12)
            reply[at + 2] = 1
            return 200, bytes(reply), {}
        if self.mode == "other-digest":
            return 200, openssl_reply(self.pki, body[:24] + bytes(32) + body[56:]), {}
        raise AssertionError(self.mode)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def authority(pki):
    a = Authority(pki)
    yield a
    a.close()


@pytest.fixture
def tls_authority(pki):
    a = Authority(pki, tls=True)
    yield a
    a.close()


BATCHES = [
    "ts,host,level,ms\n" + "".join(f"2024-01-0{d} 10:{m:02d}:00,web-{m % 3},INFO,{m * 7}\n" for m in range(40))
    for d in (1, 2, 3)
]


@pytest.fixture(scope="session")
def built_table(tmp_path_factory):
    """A three-segment table, built once through AppendableTable."""
    import qz7_table

    d = tmp_path_factory.mktemp("built")
    t = qz7_table.AppendableTable(str(d / "table"))
    for i, text in enumerate(BATCHES):
        (d / f"b{i}.csv").write_text(text)
        t.append_csv(str(d / f"b{i}.csv"))
    return d / "table"


@pytest.fixture
def table(built_table, tmp_path):
    """A fresh copy of the three-segment table."""
    return Path(shutil.copytree(built_table, tmp_path / "table"))


