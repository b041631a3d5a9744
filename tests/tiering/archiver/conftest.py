"""Fixtures of the archiver suites: throwaway PostgreSQL and MariaDB servers (one each per
test session, in temporary folders, stopped at the end), connections to them, SQLite
databases, and fresh table names."""
import glob
import itertools
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import sql_archiver

ROOT = os.geteuid() == 0
_names = itertools.count()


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


@pytest.fixture
def table_name():
    """A new table name for each call, unique in the session."""
    return lambda stem="t": f"{stem}{next(_names)}"


# ---- PostgreSQL ------------------------------------------------------------------------


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL cluster listening only on a unix socket in a temporary folder; yields
    the DSN of its database "postgres" (trust authentication, user postgres)."""
    initdb = _tool("initdb", "/usr/lib/postgresql/*/bin/initdb")
    pg_ctl = _tool("pg_ctl", "/usr/lib/postgresql/*/bin/pg_ctl")
    folder = tempfile.mkdtemp(prefix="qz7pg")
    # The server refuses to run as root: as root it runs as the postgres user.
    as_server = ["runuser", "-u", "postgres", "--"] if ROOT else []
    if ROOT:
        shutil.chown(folder, "postgres")
    data = os.path.join(folder, "data")
    run = lambda *cmd: subprocess.run([*as_server, *cmd], check=True, capture_output=True)  # noqa: E731
    run(initdb, "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync")
    run(pg_ctl, "-D", data, "-l", os.path.join(folder, "log"), "-w", "-t", "60", "-o",
        f"-c listen_addresses='' -k {folder} -p 5432 -c fsync=off -c full_page_writes=off", "start")
    try:
        yield f"postgresql://postgres@/postgres?host={folder}&port=5432"
    finally:
        run(pg_ctl, "-D", data, "-m", "immediate", "-w", "stop")
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def pg(postgres):
    """A psycopg connection to the session's PostgreSQL, closed after the test."""
    conn = sql_archiver.connect(postgres)
    yield conn
    conn.close()


# ---- MariaDB -----------------------------------------------------------------------------


@pytest.fixture(scope="session")
def mariadb():
    """A MariaDB server on a free loopback port with a data folder of its own; yields
    (host, port) with the user root, no password, and an empty database "arch"."""
    install = _tool("mariadb-install-db", "/usr/bin/mariadb-install-db")
    server = _tool("mariadbd", "/usr/sbin/mariadbd")
    folder = tempfile.mkdtemp(prefix="qz7my")
    data = os.path.join(folder, "data")
    user = ["--user=root"] if ROOT else []
    subprocess.run([install, "--no-defaults", f"--datadir={data}", *user, "--auth-root-authentication-method=normal",
                    "--skip-test-db"], check=True, capture_output=True)
    port = _free_port()
    proc = subprocess.Popen([server, "--no-defaults", f"--datadir={data}", f"--socket={folder}/sock",
                             f"--port={port}", "--bind-address=127.0.0.1", f"--pid-file={folder}/pid",
                             f"--log-error={folder}/err.log", "--skip-log-bin", "--innodb-flush-log-at-trx-commit=0",
                             "--character-set-server=utf8mb4", *user],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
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
        proc.terminate()
        proc.wait(60)
        shutil.rmtree(folder, ignore_errors=True)


def _mysql_connect(driver, host, port):
    if driver == "pymysql":
        import pymysql

        return pymysql.connect(host=host, port=port, user="root", password="", database="arch", charset="utf8mb4")
    import mysql.connector

    return mysql.connector.connect(host=host, port=port, user="root", password="", database="arch")


@pytest.fixture(params=["pymysql", "mysql.connector"])
def my(request, mariadb):
    """A connection to the session's MariaDB through each MySQL driver, closed after the test."""
    conn = _mysql_connect(request.param, *mariadb)
    yield conn
    conn.close()


@pytest.fixture
def lite(tmp_path):
    """A SQLite connection to a new database file."""
    import sqlite3

    conn = sqlite3.connect(tmp_path / "source.db")
    yield conn
    conn.close()


def quiet_log(lines):
    """A log callable that collects the run's summary lines."""
    return lines.append
