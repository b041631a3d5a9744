"""Fixtures of the archiver suites: throwaway PostgreSQL and MariaDB servers (one each per
test session), connections to them, SQLite databases, and fresh table names."""
import itertools

import pytest

import sql_archiver
from db_servers import mariadb_server, postgres_server

_names = itertools.count()


@pytest.fixture
def table_name():
    """A new table name for each call, unique in the session."""
    return lambda stem="t": f"{stem}{next(_names)}"


@pytest.fixture(scope="session")
def postgres():
    """The DSN of the session's PostgreSQL database "postgres"."""
    with postgres_server() as dsn:
        yield dsn


@pytest.fixture
def pg(postgres):
    """A psycopg connection to the session's PostgreSQL, closed after the test."""
    conn = sql_archiver.connect(postgres)
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def mariadb():
    """(host, port) of the session's MariaDB; user root, no password, database "arch"."""
    with mariadb_server() as address:
        yield address


@pytest.fixture(params=["pymysql", "mysql.connector"])
def my(request, mariadb):
    """A connection to the session's MariaDB through each MySQL driver, closed after the test."""
    host, port = mariadb
    if request.param == "pymysql":
        import pymysql

        conn = pymysql.connect(host=host, port=port, user="root", password="", database="arch", charset="utf8mb4")
    else:
        import mysql.connector

        conn = mysql.connector.connect(host=host, port=port, user="root", password="", database="arch")
    yield conn
    conn.close()


@pytest.fixture
def lite(tmp_path):
    """A SQLite connection to a new database file (source.db in the test's folder)."""
    import sqlite3

    conn = sqlite3.connect(tmp_path / "source.db")
    yield conn
    conn.close()
