"""An answer given a few row groups at a time (the readers' _scan_batches, the remote
reader's _query_batches) holds, list after list, exactly the rows of the whole scan, and
its statistics once the last list is taken are the scan's, at a budget of one group a
window as at the default."""
import pytest

import qz7
from qz7_rangereader import RangeReader
from qz7reader import QZ7Reader
from qz7remote import RemoteQZ7
from range_server import RangeServer

ROWS = 10000


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """A table of 10,000 rows in groups of 256, with a quoted note."""
    folder = tmp_path_factory.mktemp("batches")
    src, out = folder / "t.csv", folder / "t.qz7"
    lines = ["id,note,status"] + [f'{i},"n {i % 7}, ""x""",{"fail" if i % 10 == 3 else "ok"}' for i in range(ROWS)]
    src.write_text("\n".join(lines) + "\n")
    qz7.compress("qcolumnar", str(src), str(out), 0, quote_aware=True, row_group=256, quiet=True,
                 keep_queryable=True)
    return out


@pytest.fixture(scope="module")
def server(archive):
    s = RangeServer()
    s.objects["/t.qz7"] = archive.read_bytes()
    yield s
    s.close()


def readers(archive, server):
    return {"seek": lambda: (RangeReader(str(archive)), "scan", "_scan_batches"),
            "memory": lambda: (QZ7Reader(str(archive)), "scan", "_scan_batches"),
            "remote": lambda: (RemoteQZ7(server.url("/t.qz7")), "query", "_query_batches")}


@pytest.mark.parametrize("budget", ["4K", None], ids=["group_a_window", "default"])
@pytest.mark.parametrize("reader", ["seek", "memory", "remote"])
@pytest.mark.parametrize("where,select", [({2: ("=", "ok")}, None), ({0: (100, 9000)}, [1, 0, 1]), (None, [0])],
                         ids=["most_rows", "range_repeated_column", "every_row"])
def test_batches_are_the_whole_answer(archive, server, monkeypatch, budget, reader, where, select):
    if budget:
        monkeypatch.setenv("QZ7_MEMORY_BUDGET", budget)
    r, whole_call, batches_call = readers(archive, server)[reader]()
    rows, stats = getattr(r, whole_call)(where, select)
    batches = getattr(r, batches_call)(where, select)
    lists = list(batches)
    assert all(0 < len(part) <= 4096 for part in lists)
    assert [row for part in lists for row in part] == rows
    assert len(rows) > 1000 and batches.rows == len(rows)
    # Only the requests made differ: the remote reader's were counted anew.
    skip = {"http_bytes_fetched", "http_requests"}
    got = {k: v for k, v in batches.stats.items() if k not in skip}
    assert got == {k: v for k, v in stats.items() if k not in skip}
