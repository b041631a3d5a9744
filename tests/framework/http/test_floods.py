"""Floods of connections from many loopback addresses against every server built on the
HTTP frame: silent connections that come and go, connections that send one byte or a
longer part of a head, and silent ones from the addresses of one /24; and one-byte heads
from the real client's own address. None shuts out a real client: a head that comes with
its connection, at once, in parts or moments after it, is served, and the client's
half-sent heads, kept-alive connections and connections that have not spoken yet stay."""
from __future__ import annotations

import selectors
import socket
import time

import pytest

from frame_servers import ANSWER_WAIT, Flood, gate_bound, read_reply

REQUESTS = 6


def served_once(server, n):
    """n connections of the real client that have been served and stay open."""
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(server.request_bytes())
        assert read_reply(s) == (200, server.expected())
        conns.append(s)
    return conns


def half_sent(server, n):
    """n connections of the real client that have sent the first 20 bytes of a head."""
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(server.request_bytes()[:20])
        conns.append(s)
    return conns


def test_a_silent_churn_never_cuts_a_new_connection_that_sends_its_head(server):
    # The real client holds more connections than any address of the churn.
    held = served_once(server, 2) if server.keeps_alive else half_sent(server, 2)
    answers = []
    try:
        with Flood(server.port, gate_bound() + 100, rate=4000):
            for i in range(REQUESTS):
                request = server.request_bytes()
                # Every other head comes in three parts.
                parts = [request] if i % 2 else [request[:10], request[10:40], request[40:]]
                try:
                    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                        for part in parts:
                            s.sendall(part)
                            time.sleep(0.05)
                        answers.append(read_reply(s))
                except OSError as e:
                    answers.append(repr(e))
    finally:
        for s in held:
            s.close()
    assert answers == [(200, server.expected())] * REQUESTS


def test_a_one_byte_flood_displaces_no_real_client(server):
    idle = served_once(server, 2) if server.keeps_alive else []
    half = half_sent(server, 2)
    try:
        # More connections than the server keeps, each of which sends one byte.
        with Flood(server.port, gate_bound() + 100, first=b"G"):
            for s in half:
                s.sendall(server.request_bytes()[20:])
                assert read_reply(s) == (200, server.expected())
            for s in idle:
                s.sendall(server.request_bytes())
                assert read_reply(s) == (200, server.expected())
    finally:
        for s in idle + half:
            s.close()


def test_a_flood_from_one_prefix_displaces_only_its_own(server):
    # The real client holds more connections than any address of the flood, one of
    # which has sent nothing yet.
    held = served_once(server, 6) if server.keeps_alive else half_sent(server, 6)
    quiet = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    try:
        # More silent connections than the server keeps, from the 250 addresses of a /24.
        with Flood(server.port, gate_bound() + 100, spread="one prefix"):
            quiet.sendall(server.request_bytes())
            assert read_reply(quiet) == (200, server.expected())
    finally:
        for s in held + [quiet]:
            s.close()


# The first 35 bytes of a head: more than the real client's half-sent ones.
PARTIAL_HEAD = b"GET /qz7/object HTTP/1.1\r\nHost: 127"


def test_a_flood_of_longer_partial_heads_displaces_no_real_clients_half_sent_head(server):
    half = half_sent(server, 8)
    try:
        # More connections than the server keeps, from 250 addresses in five /24s.
        with Flood(server.port, gate_bound() + 100, first=PARTIAL_HEAD, spread="five prefixes"):
            for s in half:
                s.sendall(server.request_bytes()[20:])
                assert read_reply(s) == (200, server.expected())
    finally:
        for s in half:
            s.close()


# An address of the real client's own, which nothing else here connects from.
CLIENT = "127.0.0.9"


def from_client(server, first=b""):
    """A connection from CLIENT that has sent first."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10, source_address=(CLIENT, 0))
    if first:
        s.sendall(first)
    return s


@pytest.mark.server_env(QZ7_HTTP_MAX_OPEN_PER_ADDRESS="4")
def test_a_one_byte_head_from_the_clients_address_displaces_no_connection_about_to_speak(server):
    # The address holds three one-byte heads and a new connection whose head has not
    # come yet (a client scheduled late); one more one-byte head takes a place.
    one_byte = [from_client(server, b"G") for _ in range(3)]
    fresh = from_client(server)
    more = from_client(server, b"G")
    try:
        with selectors.DefaultSelector() as sel:
            for s in one_byte + [fresh]:
                sel.register(s, selectors.EVENT_READ)
            closed = [key.fileobj for key, _ in sel.select(ANSWER_WAIT)]
        assert closed and fresh not in closed, "the connection about to speak was displaced"
        fresh.sendall(server.request_bytes())
        assert read_reply(fresh) == (200, server.expected())
    finally:
        for s in one_byte + [fresh, more]:
            s.close()


# The servers whose requests read a body: a body that does not come holds a worker.
BODY_READERS = ["cloud service", "S3 gateway", "desktop"]


@pytest.mark.server_env(QZ7_HTTP_MAX_OPEN_PER_ADDRESS="4", QZ7_HTTP_MAX_WORKERS_PER_ADDRESS="1")
@pytest.mark.parametrize("server", BODY_READERS, indirect=True)
def test_heads_whose_clients_left_give_their_places_to_a_new_connection(server):
    # The address's one worker waits for a body; three clients sent part of a head and
    # closed (a flood that ends): what they sent waits for the worker.
    held = from_client(server, server.body_head(1000))
    for _ in range(3):
        from_client(server, b"GE").close()
    fresh = from_client(server, server.request_bytes())
    try:
        held.close()
        assert read_reply(fresh) == (200, server.expected())
    finally:
        for s in (held, fresh):
            s.close()


@pytest.mark.server_env(QZ7_HTTP_MAX_OPEN_PER_ADDRESS="2", QZ7_HTTP_MAX_WORKERS_PER_ADDRESS="1")
@pytest.mark.parametrize("server", BODY_READERS, indirect=True)
def test_a_connection_no_place_can_be_made_for_is_told_to_come_back(server):
    # The address's two places: a request being served (its body awaited) and a whole
    # head waiting for the worker. Neither can give up its place.
    held = from_client(server, server.body_head(1000))
    time.sleep(0.3)  # held's head comes first
    waiting = from_client(server, server.request_bytes())
    late = from_client(server)
    try:
        late.sendall(server.request_bytes())
        reply = b""
        while chunk := late.recv(65536):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and b"\r\nRetry-After: 1\r\n" in reply
        held.close()
        assert read_reply(waiting) == (200, server.expected())
    finally:
        for s in (held, waiting, late):
            s.close()
