"""An upload is answered once its bytes are on disk, before its compression ends: one of
8 MiB or more is stored staged at once (its bytes as they came, in a container written
at the speed of a copy) and compressed in the background, and so is a smaller one whose
compression outlasts the service's wait (QZ7_CLOUD_PUT_WAIT). Every read answers the
object's exact bytes, ETag and time at every moment, a write during the compression
wins, a query waits for the compressed form, a stop calls the compression off and a kill
leaves the staged object whole for the next start, which compresses it."""
import hashlib
import json
import os
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import boto3
import botocore
import botocore.config
import pytest
from boto3.s3.transfer import TransferConfig
from botocore.exceptions import ClientError
from cloud_tables import log_bytes

import qz7_cloud

MiB = 1 << 20
STAGED_HEAD = b"QZ7\x02\xff\x02"  # a RAW container of the stored backend
STAGED_OVERHEAD = 6 + 36  # its head and its integrity trailer
# boto3 at its defaults, but for the multipart threshold the README says to raise.
WHOLE = TransferConfig(multipart_threshold=512 * MiB)


def quick_log(size, salt=0):
    """A log of size bytes that compresses in a second or two: lines of zeros, then a
    MiB of real lines."""
    return (bytes(127) + b"\n") * ((size - MiB) // 128) + log_bytes(size - (size - MiB) // 128 * 128, salt)


def client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def stats(url):
    with urllib.request.urlopen(url + "/_qz7/stats") as r:
        return json.loads(r.read())


def wait_for(what, url, deadline_s=600):
    """Waits until what(stats document) holds; the document then."""
    deadline = time.monotonic() + deadline_s
    while not what(doc := stats(url)):
        assert time.monotonic() < deadline, doc
        time.sleep(0.05)
    return doc


def staged(container):
    with open(container, "rb") as f:
        return f.read(6) == STAGED_HEAD


def sidecar(root, key):
    return json.loads((Path(root) / (key + ".qz7meta")).read_text())


def put_answer(s3, key, body, **extra):
    """The answer's x-qz7-compressed-bytes, after a check of its ETag."""
    r = s3.put_object(Bucket="qz7", Key=key, Body=body, **extra)
    assert r["ETag"] == '"%s"' % hashlib.md5(body).hexdigest()
    return int(r["ResponseMetadata"]["HTTPHeaders"]["x-qz7-compressed-bytes"])


def left_over(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob(".qz7put-*"))


def reads_of(s3, key, body, modified):
    """Every kind of read of key, each checked against body, its MD5 and the time
    modified; the stored size each GET reported."""
    etag = '"%s"' % hashlib.md5(body).hexdigest()
    got = s3.get_object(Bucket="qz7", Key=key)
    assert (got["Body"].read(), got["ETag"], got["LastModified"]) == (body, etag, modified)
    ranged = s3.get_object(Bucket="qz7", Key=key, Range="bytes=1000-1999")
    assert (ranged["Body"].read(), ranged["ETag"]) == (body[1000:2000], etag)
    head = s3.head_object(Bucket="qz7", Key=key)
    assert (head["ContentLength"], head["ETag"], head["LastModified"]) == (len(body), etag, modified)
    [entry] = s3.list_objects_v2(Bucket="qz7", Prefix=key)["Contents"]
    assert (entry["Size"], entry["ETag"], entry["LastModified"]) == (len(body), etag, modified)
    assert s3.get_object(Bucket="qz7", Key=key, IfMatch=etag, Range="bytes=0-0")["Body"].read() == body[:1]
    with pytest.raises(ClientError) as e:
        s3.get_object(Bucket="qz7", Key=key, IfNoneMatch=etag)
    assert e.value.response["Error"]["Code"] == "304"
    return int(got["ResponseMetadata"]["HTTPHeaders"]["x-qz7-compressed-bytes"])


def test_a_large_upload_is_answered_staged_and_read_exactly_while_it_compresses(service):
    """A 9 MiB log is answered before its compression: the answer names the staged
    container's size; reads during the compression and after it (GET, a range, HEAD, the
    listing, If-Match, If-None-Match) answer the same bytes, ETag and time; then the
    compressed form is in place."""
    svc, url = service()
    s3 = client(url)
    body = quick_log(9 * MiB)
    assert put_answer(s3, "logs/app.log", body) == len(body) + STAGED_OVERHEAD
    modified = s3.head_object(Bucket="qz7", Key="logs/app.log")["LastModified"]
    sizes, failures, done = set(), [], threading.Event()

    def reader():
        while not done.is_set():
            try:
                sizes.add(reads_of(s3, "logs/app.log", body, modified))
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))
                return

    readers = [threading.Thread(target=reader) for _ in range(2)]
    for t in readers:
        t.start()
    wait_for(lambda doc: doc["staged_compressed"] == 1, url)
    time.sleep(1)
    done.set()
    for t in readers:
        t.join()
    assert failures == []
    sizes.add(reads_of(s3, "logs/app.log", body, modified))
    record = sidecar(svc.store.root, "logs/app.log")
    assert record["compressed_bytes"] < len(body) // 50 and record["codec"] == "log"
    assert sizes == {len(body) + STAGED_OVERHEAD, record["compressed_bytes"]}
    assert not staged(svc.store._path("logs/app.log")) and left_over(svc.store.root) == []


def test_a_kill_right_after_the_answer_leaves_the_object_for_the_next_start(server, tmp_path):
    """A service killed right after it answered a 9 MiB upload (boto3's upload_file) has
    the object on disk, staged: the next start serves its bytes and ETag at once and
    compresses it, keeping its time."""
    p, url = server()
    body = quick_log(9 * MiB, salt=1)
    source = tmp_path / "app.log"
    source.write_bytes(body)
    client(url).upload_file(str(source), "qz7", "app.log", Config=WHOLE)
    p.kill()
    p.wait()
    root = tmp_path / "root"
    assert staged(root / "app.log.qz7") and sidecar(root, "app.log")["md5"] == hashlib.md5(body).hexdigest()
    p, url = server()
    s3 = client(url)
    modified = s3.head_object(Bucket="qz7", Key="app.log")["LastModified"]
    assert reads_of(s3, "app.log", body, modified) == len(body) + STAGED_OVERHEAD
    wait_for(lambda doc: doc["staged_compressed"] == 1, url)
    assert reads_of(s3, "app.log", body, modified) == sidecar(root, "app.log")["compressed_bytes"] < len(body) // 50
    assert left_over(root) == []


def test_a_stop_calls_the_compression_off_and_leaves_the_object_staged(service):
    """Stopping the service while a 32 MiB log compresses calls the compression off: the
    stop does not wait for it, and the object stays staged, its bytes whole."""
    svc, url = service()
    body = log_bytes(32 * MiB, salt=2)
    assert put_answer(client(url), "big.log", body) == len(body) + STAGED_OVERHEAD
    wait_for(lambda doc: doc["work_admitted"] == 1, url)  # the compression under way
    time.sleep(0.5)
    svc.stop()
    # Waited for, the compression would have ended (in about 8 s on eight cores) and
    # left its compressed form.
    assert staged(svc.store._path("big.log"))
    assert qz7_cloud.CloudStore(svc.store.root).get("big.log") == body


FIRST, SECOND = quick_log(9 * MiB, salt=3), quick_log(9 * MiB, salt=4)


@pytest.mark.parametrize("write, final, metadata, outcome", [
    (lambda s3: put_answer(s3, "k.log", b"second version\n"), b"second version\n", {}, (0, 1)),
    (lambda s3: put_answer(s3, "k.log", SECOND), SECOND, {}, (1, 1)),
    (lambda s3: s3.delete_object(Bucket="qz7", Key="k.log"), None, None, (0, 1)),
    (lambda s3: s3.copy_object(Bucket="qz7", Key="k.log", CopySource="qz7/k.log", MetadataDirective="REPLACE",
                               Metadata={"v": "2"}), FIRST, {"v": "2"}, (1, 0)),
], ids=["small put", "large put", "delete", "metadata replace"])
def test_a_write_during_the_compression_wins(service, write, final, metadata, outcome):
    """A write or delete of the key while its staged object compresses wins: the
    compression is dropped ((compressed, superseded) as the stats count them), or, after
    a metadata replace, placed with the new metadata."""
    svc, url = service()
    s3 = client(url)
    put_answer(s3, "k.log", FIRST)
    wait_for(lambda doc: doc["work_admitted"] == 1, url)  # the compression under way
    write(s3)
    doc = wait_for(lambda doc: doc["staged_waiting"] == 0, url)
    assert (doc["staged_compressed"], doc["staged_superseded"]) == outcome
    if final is None:
        with pytest.raises(ClientError) as e:
            s3.head_object(Bucket="qz7", Key="k.log")
        assert e.value.response["Error"]["Code"] == "404"
    else:
        answer = s3.get_object(Bucket="qz7", Key="k.log")
        assert (answer["Body"].read() == final, answer["Metadata"]) == (True, metadata)
        assert not staged(svc.store._path("k.log"))
    assert left_over(svc.store.root) == []


def test_a_query_of_a_staged_table_waits_for_its_compressed_form(service):
    """Select and POST /sql over a staged table answer 503 with Retry-After until its
    compressed, queryable form is in place, then its rows; over a staged log, which
    never becomes queryable, select answers as for any log."""
    svc, url = service()
    s3 = client(url)
    table = b"id,amount,name\n" + b"".join(b"%d,%d.%02d,name%d\n" % (i, i * 37 % 1000, i % 100, i % 50)
                                           for i in range(420000))
    assert len(table) > 8 * MiB
    assert put_answer(s3, "t.csv", table) == len(table) + STAGED_OVERHEAD
    assert put_answer(s3, "a.log", quick_log(9 * MiB)) == 9 * MiB + STAGED_OVERHEAD

    def ask(path, body):
        request = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST")
        try:
            with urllib.request.urlopen(request) as r:
                return r.status, r.headers.get("Retry-After"), json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Retry-After"), json.loads(e.read())

    select = ("/qz7/t.csv?select", {"where": {"id": [10, 12]}, "select": ["id"]})
    sql = ("/sql", {"sql": "SELECT id, name FROM t.csv WHERE id = 7"})
    assert ask(*select)[:2] == (503, "2") and ask(*sql)[:2] == (503, "2")
    assert ask(*sql)[2] == {"error": "object 't.csv' is being compressed: ask again shortly"}
    assert ask("/qz7/a.log?select", {"select": [0]})[:2] == (409, None)
    wait_for(lambda doc: doc["staged_compressed"] == 2, url)
    status, _, answer = ask(*select)
    assert (status, answer["rows"]) == (200, [["10"], ["11"], ["12"]])
    status, _, answer = ask(*sql)
    assert (status, answer["rows"]) == (200, [["7", "name7"]])
    assert ask("/qz7/a.log?select", {"select": [0]})[:2] == (409, None)


@pytest.mark.parametrize("wait, size", [("0", 1500), ("0.5", 2 * MiB)])
def test_an_upload_whose_compression_outlasts_the_wait_is_answered_staged(service, monkeypatch, wait, size):
    """A smaller upload is compressed before its answer for at most QZ7_CLOUD_PUT_WAIT
    seconds (0: not at all); past it (a 2 MiB log takes seconds) its compression is
    called off, the object stored staged and compressed in the background."""
    body = log_bytes(size, salt=5)
    monkeypatch.setenv("QZ7_CLOUD_PUT_WAIT", wait)
    svc, url = service()
    s3 = client(url)
    assert put_answer(s3, "o.log", body) == len(body) + STAGED_OVERHEAD
    wait_for(lambda doc: doc["staged_compressed"] == 1, url)
    assert s3.get_object(Bucket="qz7", Key="o.log")["Body"].read() == body
    assert not staged(svc.store._path("o.log")) and left_over(svc.store.root) == []


@pytest.mark.parametrize("wait", ["-1", "soon", "nan", "1e999"])
def test_a_wait_that_is_no_number_of_seconds_stops_the_start(tmp_path, monkeypatch, wait):
    monkeypatch.setenv("QZ7_CLOUD_PUT_WAIT", wait)
    svc = qz7_cloud.CloudService(str(tmp_path / "store"))
    with pytest.raises(ValueError, match="QZ7_CLOUD_PUT_WAIT"):
        svc.start()
    svc.stop()


def thread_times(pid):
    """{thread id: (niceness, CPU seconds)} of the process's threads."""
    tick, found = os.sysconf("SC_CLK_TCK"), {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = task.joinpath("stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended meanwhile
        # After the name: state is field 3, utime 14, stime 15, nice 19.
        found[int(task.name)] = (int(fields[16]), (int(fields[11]) + int(fields[12])) / tick)
    return found


@pytest.mark.parametrize("started_niced", [0, 10])
def test_the_compression_after_the_answer_gives_way_to_requests(server, started_niced):
    """The background compression of a staged upload runs at a lower priority than the
    requests: the threads that do its work are niced, the thread that answers is not, also
    in a service that was started niced."""
    p, url = server(niceness=started_niced)
    service = min(os.getpriority(os.PRIO_PROCESS, 0) + started_niced, 19)
    # 9 MiB, staged at once: lines of zeros, then 3 MiB of real lines (seconds of work).
    put_answer(client(url), "big.log", (bytes(127) + b"\n") * (6 * MiB // 128) + log_bytes(3 * MiB))
    seen = {}
    while stats(url)["staged_waiting"]:
        for tid, (nice, cpu) in thread_times(p.pid).items():
            seen[tid] = (nice, max(cpu, seen.get(tid, (0, 0.0))[1]))
        time.sleep(0.02)
    assert stats(url)["staged_compressed"] == 1
    niced = sum(cpu for nice, cpu in seen.values() if nice == min(service + 10, 19))
    assert niced > 1.0, seen  # the compression's CPU time
    assert seen[p.pid][0] == service
