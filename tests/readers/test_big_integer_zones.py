"""Integers past 64 bits compare exactly in the readers' scans and the catalogue, although
the zone maps of their columns hold them as their nearest doubles (all four values below
round to 2^63): no row group and no file that holds a match is skipped. DuckDB on the
original files is the oracle."""
import pytest

import qz7_catalog
from literal_tables import BIG, duckdb_ids, write_sources
from qz7reader import QZ7Reader


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return write_sources(tmp_path_factory.mktemp("big"))


PREDICATES = [
    ((BIG[3], None), f"big >= {BIG[3]}"),
    ((BIG[2], BIG[3]), f"big BETWEEN {BIG[2]} AND {BIG[3]}"),
    ((None, BIG[1]), f"big <= {BIG[1]}"),
    ((BIG[1], BIG[1]), f"big = {BIG[1]}"),
    (("=", BIG[3]), f"big = {BIG[3]}"),
    (("=", str(BIG[2])), f"big = {BIG[2]}"),
    ((BIG[3] + 1, None), f"big > {BIG[3]}"),
]


@pytest.mark.parametrize("name", ["big.csv", "big.ndjson"])
@pytest.mark.parametrize("predicate, condition", PREDICATES)
def test_scans_and_the_catalogue_find_duckdbs_rows(sources, name, predicate, condition):
    source, archive = sources[name]
    want = duckdb_ids(source, condition)
    rows, stats = QZ7Reader(str(archive)).scan({1: predicate}, [0])
    assert [r[0] for r in rows] == want and stats["total_groups"] >= 2
    rows, _ = qz7_catalog.QZ7Catalog([str(archive)]).scan({1: predicate}, [0])
    assert [r[0] for r in rows] == want
