"""The typed-record adapter framework of qz7_core on a real table.

    python3 bench/core_adapter_bench.py [CSV]      (default: corpus csv/zipcodes.csv)

Times encode_records alone (MB/s of input rows) and a whole Adapter.compress run at
preset 9, and prints the component file's size against xz -9 and zstd -19 of the
same file. The adapter keeps every cell's text (numbers as text, repeated columns as
vocabulary ids) but not the CSV quoting, and the component file has no decoder: the
sizes show what typed columns give, not a lossless result.
"""
import csv
import io
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import qz7_core as q  # noqa: E402
from common import CORPUS, baselines, best_time, mbps, size_line  # noqa: E402


class TableAdapter(q.Adapter):
    """Rows of a CSV: low-cardinality columns as vocabulary ids, the rest as text."""

    name = "table"

    def parse(self, input_path):
        text = Path(input_path).read_text(encoding="utf-8")
        rows = list(csv.reader(io.StringIO(text)))
        self.header, body = rows[0], rows[1:]
        columns = list(zip(*body))
        self.vocab_cols = {i for i, col in enumerate(columns) if len(set(col)) * 20 < len(col)}
        self.vocabs = {self.header[i]: list(columns[i]) for i in sorted(self.vocab_cols)}
        ids = {name: q.build_vocab(items)[0] for name, items in self.vocabs.items()}
        records = []
        for row in body:
            rec = {}
            for i, cell in enumerate(row):
                name = self.header[i]
                rec[name] = ids[name][cell] if i in self.vocab_cols else cell
            records.append(rec)
        return {"row": records}

    def get_vocabs(self):
        return self.vocabs

    def get_field_specs(self):
        return {"row": [(h, q.VOCAB_ID if i in self.vocab_cols else q.RAW_BYTES) for i, h in enumerate(self.header)]}


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else CORPUS / "csv" / "zipcodes.csv"
    data = path.read_bytes()
    adapter = TableAdapter()
    elements = adapter.parse(path)
    specs = adapter.get_field_specs()

    secs, stream = best_time(lambda: q.encode_records(elements["row"], specs["row"], {}))
    print(f"{path.name}: {len(data):,} bytes, {len(elements['row']):,} records")
    print(f"  encode_records   {mbps(len(data), secs):8.1f} MB/s of input  ({len(stream):,} bytes of records)")

    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "table.qz7")
        sink = io.StringIO()
        stdout, sys.stdout = sys.stdout, sink
        try:
            t = time.perf_counter()
            size = TableAdapter().compress(path, out, preset=9)
            run = time.perf_counter() - t
        finally:
            sys.stdout = stdout
    print(f"  Adapter.compress {mbps(len(data), run):8.1f} MB/s (preset 9, read-back included)")
    print(size_line("component file", size, len(data)))
    for label, s in baselines(data).items():
        if label in ("xz -9", "zstd -19"):
            print(size_line(label, s, len(data)))


if __name__ == "__main__":
    main()
