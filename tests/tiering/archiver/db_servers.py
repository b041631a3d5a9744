"""Throwaway database servers for the archiver's tests and benchmark: a PostgreSQL
cluster on a unix socket and a MariaDB server on a free loopback port, each in a
temporary folder of its own, stopped and removed on leaving."""
import contextlib
import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = os.geteuid() == 0


def _tool(name, *patterns):
    found = shutil.which(name)
    if found:
        return found
    for pattern in patterns:
        hits = sorted(glob.glob(pattern), key=lambda p: [int(x) if x.isdigit() else x for x in Path(p).parts])
        if hits:
            return hits[-1]
    raise RuntimeError(f"{name} is not installed (scripts/setup.sh installs it)")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def postgres_server():
    """Yields the DSN of database "postgres" on a new cluster (user postgres, trust
    authentication, unix socket only)."""
    initdb = _tool("initdb", "/usr/lib/postgresql/*/bin/initdb")
    pg_ctl = _tool("pg_ctl", "/usr/lib/postgresql/*/bin/pg_ctl")
    folder = tempfile.mkdtemp(prefix="qz7pg")
    # The server refuses to run as root: as root it runs as the postgres user.
    as_server = ["runuser", "-u", "postgres", "--"] if ROOT else []
    if ROOT:
        shutil.chown(folder, "postgres")
    data = os.path.join(folder, "data")

    def run(*cmd):
        subprocess.run([*as_server, *cmd], check=True, capture_output=True)

    try:
        run(initdb, "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync")
        run(pg_ctl, "-D", data, "-l", os.path.join(folder, "log"), "-w", "-t", "60", "-o",
            f"-c listen_addresses='' -k {folder} -p 5432 -c fsync=off -c full_page_writes=off", "start")
        try:
            yield f"postgresql://postgres@/postgres?host={folder}&port=5432"
        finally:
            run(pg_ctl, "-D", data, "-m", "immediate", "-w", "stop")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def mariadb_server():
    """Yields (host, port) of a new MariaDB server: user root without password, an empty
    database "arch"."""
    install = _tool("mariadb-install-db", "/usr/bin/mariadb-install-db")
    server = _tool("mariadbd", "/usr/sbin/mariadbd")
    folder = tempfile.mkdtemp(prefix="qz7my")
    data = os.path.join(folder, "data")
    user = ["--user=root"] if ROOT else []
    proc = None
    try:
        subprocess.run([install, "--no-defaults", f"--datadir={data}", *user,
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, capture_output=True)
        port = _free_port()
        proc = subprocess.Popen([server, "--no-defaults", f"--datadir={data}", f"--socket={folder}/sock",
                                 f"--port={port}", "--bind-address=127.0.0.1", f"--pid-file={folder}/pid",
                                 f"--log-error={folder}/err.log", "--skip-log-bin",
                                 "--innodb-flush-log-at-trx-commit=0", "--character-set-server=utf8mb4", *user],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import pymysql

        deadline = time.monotonic() + 60
        while True:
            try:
                conn = pymysql.connect(host="127.0.0.1", port=port, user="root", password="")
                break
            except pymysql.err.OperationalError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("MariaDB did not start: " + Path(folder, "err.log").read_text())
                time.sleep(0.1)
        with conn:
            conn.cursor().execute("CREATE DATABASE arch CHARACTER SET utf8mb4")
        yield "127.0.0.1", port
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(60)
        shutil.rmtree(folder, ignore_errors=True)
