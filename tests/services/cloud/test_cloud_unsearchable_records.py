"""The cloud service's /sql and select refuse, with 400 naming how many, an answer from
a stored table holding records that cannot be read as rows of it (a record of another
number of fields), instead of answering without them. The service runs on 127.0.0.1."""

import pytest

from s3_helpers import post_json as post

# The ragged record comes after the records that tell a table, so that the file is stored
# as one.
TABLE = b"id,v\n" + b"".join(b"%d,x%d\n" % (i, i) for i in range(300)) + b"a ragged line, with, more, cells\n"
MESSAGE = "1 record stored verbatim could not be read as rows of the table"


@pytest.mark.parametrize("target,body", [
    ("/sql", {"sql": "SELECT id FROM t.csv WHERE id <= 5"}),
    ("/sql", {"sql": "SELECT * FROM t.csv"}),
    ("/qz7/t.csv?select", {"where": {"id": [0, 5]}, "select": ["id"]}),
    ("/qz7/t.csv?select", {}),
])
def test_an_answer_without_some_records_is_refused_naming_how_many(service, capsys, target, body):
    svc, url = service()
    svc.store.put("t.csv", TABLE, "text/csv")
    capsys.readouterr()
    code, doc = post(url, target, body)
    assert code == 400 and doc["error"].endswith(MESSAGE), doc
