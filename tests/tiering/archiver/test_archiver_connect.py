"""Connections from a DSN and the dialect of each driver, against real servers."""
import sqlite3
import sys
import types

import pytest

import sql_archiver as sa


@pytest.mark.parametrize("style,ph", [("format", "%s"), ("pyformat", "%s"), ("qmark", "?"), ("numeric", "?"),
                                      ("named", "?"), ("FORMAT", "?")])
def test_placeholder_follows_the_paramstyle(style, ph):
    d = sa.Dialect(style)
    assert (d.q, d.ph) == ('"', ph)


@pytest.mark.parametrize("quote,name,quoted", [
    ('"', "events", '"events"'),
    ("`", "events", "`events`"),
    ('"', "", '""'),
    ("`", 'say "hi"', '`say "hi"`'),
    ('"', "a`b.c d", '"a`b.c d"'),     # a dotted name stays one identifier
    ('"', "tåble", '"tåble"'),
])
def test_ident_quotes_a_name(quote, name, quoted):
    assert sa.Dialect("qmark", quote).ident(name) == quoted


@pytest.mark.parametrize("quote,name,message", [
    ('"', 'say "hi"', "invalid identifier: 'say \"hi\"'"),
    ("`", "a`b", "invalid identifier: 'a`b'"),
    ('"', "a\x00b", "invalid identifier: 'a\\x00b'"),
    ("`", "it's", "invalid identifier: \"it's\"") if False else ("`", "it`s", "invalid identifier: 'it`s'"),
    ('"', "x\\\"", "invalid identifier: 'x\\\\\"'"),
])
def test_ident_refuses_the_quote_character_and_nul(quote, name, message):
    with pytest.raises(ValueError) as e:
        sa.Dialect("qmark", quote).ident(name)
    assert str(e.value) == message


def test_dialect_of_sqlite_and_of_an_unknown_driver(lite):
    d = sa.dialect_for(lite)
    assert (d.q, d.ph) == ('"', "?")
    unknown = types.new_class("Conn")
    unknown.__module__ = "no_such_driver.connections"
    d = sa.dialect_for(unknown())
    assert (d.q, d.ph) == ('"', "?")


def test_dialect_of_postgresql(pg):
    d = sa.dialect_for(pg)
    assert type(pg).__module__.split(".")[0] == "psycopg" and (d.q, d.ph) == ('"', "%s")


def test_dialect_of_the_mysql_drivers(my):
    # mysql.connector's package "mysql" declares no paramstyle; its connector module does.
    d = sa.dialect_for(my)
    assert (d.q, d.ph) == ("`", "%s")
    cur = my.cursor()
    cur.execute("SELECT " + d.ph + " + 1", [41])
    assert cur.fetchall()[0][0] == 42


@pytest.mark.parametrize("scheme", ["postgresql", "postgres"])
def test_postgresql_dsn_goes_to_psycopg_unchanged(postgres, scheme):
    conn = sa.connect(postgres.replace("postgresql", scheme, 1) + "&application_name=qz7arch")
    try:
        cur = conn.cursor()
        cur.execute("SELECT current_setting('application_name'), current_user")
        assert cur.fetchone() == ("qz7arch", "postgres")
    finally:
        conn.close()


def mysql_dsn(mariadb, user="root", password=None, host=None, path="/arch"):
    creds = user + (":" + password if password is not None else "")
    return f"mysql://{creds}@{host or mariadb[0]}:{mariadb[1]}{path}"


def current(conn):
    cur = conn.cursor()
    cur.execute("SELECT DATABASE(), CURRENT_USER()")
    return tuple(cur.fetchone())


def test_mysql_dsn_prefers_mysql_connector(mariadb):
    conn = sa.connect(mysql_dsn(mariadb, host="LOCALHOST", path="//arch"))
    try:
        assert type(conn).__module__.startswith("mysql.connector")
        assert current(conn) == ("arch", "root@localhost")
    finally:
        conn.close()


def test_mysql_dsn_falls_back_to_pymysql(mariadb, monkeypatch):
    monkeypatch.setitem(sys.modules, "mysql.connector", None)  # the import fails
    conn = sa.connect(mysql_dsn(mariadb, path=""))
    try:
        assert type(conn).__module__.startswith("pymysql")
        assert current(conn)[0] is None
    finally:
        conn.close()


@pytest.mark.parametrize("driver", ["mysql.connector", "pymysql"])
def test_mysql_credentials_are_percent_decoded(mariadb, monkeypatch, driver):
    admin = sa.connect(mysql_dsn(mariadb))
    try:
        cur = admin.cursor()
        cur.execute("CREATE USER IF NOT EXISTS 'ops@x'@'%' IDENTIFIED BY 'p:/@%w'")
        cur.execute("GRANT ALL ON arch.* TO 'ops@x'@'%'")
    finally:
        admin.close()
    if driver == "pymysql":
        monkeypatch.setitem(sys.modules, "mysql.connector", None)
    conn = sa.connect(mysql_dsn(mariadb, user="ops%40x", password="p%3A%2F%40%25w"))
    try:
        assert current(conn)[1] == "ops@x@%"
    finally:
        conn.close()


def test_mysql_dsn_with_a_port_out_of_range():
    with pytest.raises(ValueError, match="Port out of range"):
        sa.connect("mysql://root@127.0.0.1:99999/arch")


@pytest.mark.parametrize("form", ["sqlite://{abs}", "sqlite://{rel}", "{abs}", "{rel}"])
def test_sqlite_dsn_forms(tmp_path, monkeypatch, form):
    monkeypatch.chdir(tmp_path)
    dsn = form.format(abs=tmp_path / "a.db", rel="a.db")
    conn = sa.connect(dsn)
    try:
        assert isinstance(conn, sqlite3.Connection)
        conn.execute("CREATE TABLE t (x)")
        conn.commit()
    finally:
        conn.close()
    assert (tmp_path / "a.db").exists()


def test_a_scheme_in_capitals_is_a_sqlite_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "POSTGRESQL:").mkdir()
    sa.connect("POSTGRESQL://db").close()
    assert (tmp_path / "POSTGRESQL:" / "db").exists()
