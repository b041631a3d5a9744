"""extract_vcf_region: the region text, the line filter on bytes, clean-up."""
import re

import pytest
from hypothesis import given, settings, strategies as st

import qz7

SOURCE = (b"##fileformat=VCFv4.1\r\n"
          b"##sample=J\xf6rg\n"          # not UTF-8: kept as it is
          b"#CHROM\tPOS\tID\n"
          b"chr1\t99\ta\n"
          b"chr1\t100\tb\r\n"            # CR LF kept
          b"1\t150\tc\n"                 # another chromosome name
          b"chr1\t 150 \td\n"            # POS as int() reads it: spaces
          b"chr1\t1_50\te\n"             # and underscores
          b"chr1\t+200\n"                # POS runs to the line end
          b"chr1\tx\tf\n"
          b"no tab here\n"
          b"\n"
          b"##a header between data lines\n"
          b"chr1\t201\tg\n"
          b"chr1\t\xff150\th\n"
          b"chr1\t150\tlast")            # no line end
KEPT = (b"##fileformat=VCFv4.1\r\n##sample=J\xf6rg\n#CHROM\tPOS\tID\nchr1\t100\tb\r\n"
        b"chr1\t 150 \td\nchr1\t1_50\te\nchr1\t+200\n##a header between data lines\nchr1\t150\tlast")


def reference(data, chrom, lo, hi):
    """The kept lines of data (bytes), split at LF only, and how many are data lines."""
    kept, count = [], 0
    for line in re.findall(rb"[^\n]*\n|[^\n]+\Z", data):
        if line.startswith(b"#"):
            kept.append(line)
            continue
        parts = line.split(b"\t", 2)
        try:
            pos = int(parts[1])
        except (IndexError, ValueError):
            continue
        if parts[0] == chrom and lo <= pos <= hi:
            kept.append(line)
            count += 1
    return b"".join(kept), count


@pytest.fixture
def region(tmp_path, rebuilt, capsys):
    """region(source container, text) -> (kept count, bytes of the new container, stdout)."""
    def run(src, text, **kw):
        out = tmp_path / "region.qz7"
        n = qz7.extract_vcf_region(src, text, str(out), **kw)
        printed = capsys.readouterr().out
        return n, rebuilt(out), printed

    return run


@pytest.mark.parametrize("text,count,data", [
    ("chr1:100-200", 5, KEPT),
    ("chr1:100-200\n", 5, KEPT),
    ("chr1:\u0661\u0660\u0660-\u0662\u0660\u0660", 5, KEPT),  # any decimal digits, as int() reads them
    ("chr1:0100-000200", 5, KEPT),
    ("1:100-200", 1, reference(SOURCE, b"1", 100, 200)[0]),
    ("chr1:200-100", 0, reference(SOURCE, b"chr1", 200, 100)[0]),  # start after end: the header lines alone
    (" chr1:100-200", 0, reference(SOURCE, b" chr1", 100, 200)[0]),
])
def test_region_lines_are_kept_byte_for_byte(container, region, text, count, data):
    n, got, printed = region(container("vcf", SOURCE), text)
    assert (n, got) == (count, data)
    # decompress's lines for the first temporary file, compress's report on the second
    assert re.match(rf"\[\w+\] decompressed -> \S+\.vcf \({len(SOURCE)} bytes\)\n  integrity: SHA-256 verified",
                    printed)
    assert re.search(r"^\[vcf\] tmp\w+\.vcf\n", printed, re.M)


def test_corpus_region_is_its_header_and_matching_lines(corpus, container, region):
    source = (corpus / "vcf" / "1KG_phase3_subset_chr22.vcf").read_bytes()
    n, got, _ = region(container("vcf", source), "22:20000000-30000000")
    want, count = reference(source, b"22", 20000000, 30000000)
    assert (n, got) == (count, want) and count == 314


def test_lines_longer_than_a_read_piece(container, region):
    long_line, last = b"chr1\t5\t" + b"ACGT" * 2_500_000 + b"\n", b"chr1\t5\t" + b"T" * 5_000_000
    n, got, _ = region(container("vcf", b"#h\n" + long_line + b"chr1\t7\tx\n" + last), "chr1:5-5", preset=0)
    assert (n, got) == (2, b"#h\n" + long_line + last)


def test_a_container_of_another_domain_is_filtered_the_same_way(container, region):
    n, got, _ = region(container("log", b"#note\nchr1 100 x\nchr1\t100\tx\nchr2\t100\n"), "chr1:1-1000")
    assert (n, got) == (1, b"#note\nchr1\t100\tx\n")


POS_TEXT = st.text(alphabet=" \x0b\x0c\r_+-0123456789a\x1c\x85\xa0\u0661", max_size=6).map(
    lambda s: s.encode("utf-8"))


@settings(max_examples=25, deadline=None)
@given(st.lists(POS_TEXT, min_size=1, max_size=30))
def test_pos_is_read_as_int_reads_bytes(tmp_path_factory, positions):
    folder = tmp_path_factory.mktemp("pos")
    src, box, out, back = (folder / n for n in ("s.vcf", "s.qz7", "r.qz7", "r.vcf"))
    data = b"".join(b"c\t%s\tid%d\n" % (p, i) for i, p in enumerate(positions))
    src.write_bytes(data)
    qz7.compress("vcf", str(src), str(box), preset=0, quiet=True)
    hi = 10**40
    n = qz7.extract_vcf_region(str(box), f"c:0-{hi}", str(out), preset=0)
    qz7.decompress(str(out), str(back))
    assert (back.read_bytes(), n) == reference(data, b"c", 0, hi)


@pytest.mark.parametrize("text", ["chr1", "", ":1-2", "chr1:a-2", "chr1:1-2x", "chr1:1-", "chr1:-2", "chr1:1-2\n\n",
                                  "chr1:1_0-20", "chr1:1 -2", "chr1:+1-2", "chr1:\xb2-3"])
def test_bad_regions_are_refused_before_any_file_exists(private_tmp, tmp_path, text):
    out = tmp_path / "out.qz7"
    with pytest.raises(qz7.QZ7Error) as e:
        qz7.extract_vcf_region(str(tmp_path / "missing.qz7"), text, str(out))
    assert str(e.value) == f"bad region '{text}', expected CHR:START-END"
    assert not out.exists()


class RefusingVCF(qz7.LosslessVCF):
    def decode(self, streams):
        return super().decode(streams)[:-1]


@pytest.mark.parametrize("case,expected", [
    ("missing_source", FileNotFoundError),
    ("not_a_container", qz7.QZ7Error),
    ("output_is_a_folder", OSError),
    ("gate_refuses", SystemExit),
])
def test_temporary_files_go_on_every_path(private_tmp, container, tmp_path, monkeypatch, capsys, case, expected):
    src = container("vcf", SOURCE)
    out = tmp_path / "out.qz7"
    if case == "missing_source":
        src = str(tmp_path / "missing.qz7")
    elif case == "not_a_container":
        (tmp_path / "junk.qz7").write_bytes(b"junk junk junk")
        src = str(tmp_path / "junk.qz7")
    elif case == "output_is_a_folder":
        out.mkdir()
    else:
        monkeypatch.setattr(qz7, "LosslessVCF", RefusingVCF)
    with pytest.raises(expected) as e:
        qz7.extract_vcf_region(src, "chr1:1-500", str(out))
    if case == "gate_refuses":
        assert e.value.code == 2 and not out.exists()
        assert capsys.readouterr().out.endswith("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n")
