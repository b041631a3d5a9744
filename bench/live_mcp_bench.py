"""Live ingestion (qz7_live) and the tool server (mcp_server.qz7_mcp) on the corpus.

    python3 bench/live_mcp_bench.py [--copies N] [--calls N]

1. Throughput: the four corpus logs, N copies each (10 by default: 80,000 lines),
   piped into `qz7-tool qz7_live DIR --batch-lines 20000`; every segment must decode
   to its lines. Against the bare work of those seals: `qz7 compress qcolumnar BATCH
   SEG --keep-queryable` run on the same batches one after another. Goal: the
   ingestion at most 1.1x the bare commands.
2. Small batches: each corpus log and table piped in with --batch-lines 700; the
   segment count and rows must follow the rules and the segments must decode to the
   input byte for byte.
3. Tool server: median round trip of a `qz7_info` call over standard input and output
   (the protocol library's own client, one session, N calls; 9 by default) against
   `python qz7 info FILE` run directly N times. Goal: at most 1.2x + 20 ms.
"""
import argparse
import asyncio
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS  # noqa: E402

import qz7  # noqa: E402
import qz7_table  # noqa: E402

LOGS = ["Apache_2k.log", "HDFS_2k.log", "Linux_2k.log", "OpenSSH_2k.log"]
TABLES = ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"]
MODULES = Path(qz7_table.HERE)


def lines_of(data):
    """The lines of data as the ingestion cuts them: after each line feed, and a last
    line without one."""
    lines = [line + b"\n" for line in data.split(b"\n")]
    lines[-1] = lines[-1][:-1]
    return lines if lines[-1] else lines[:-1]


def with_final_lf(data):
    return data if data.endswith(b"\n") else data + b"\n"


def live(data, table, batch_lines, work):
    start = time.perf_counter()
    r = subprocess.run([sys.executable, str(MODULES / "qz7-tool"), "qz7_live", str(table), "--batch-lines",
                        str(batch_lines)], input=data, capture_output=True, cwd=work)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"qz7_live failed: {r.stderr.decode()}")
    return elapsed


def segments(table):
    manifest = json.loads((table / "_manifest.json").read_text())
    return [(table / s["file"], s["rows"]) for s in manifest["segments"]]


def decoded(segment, work):
    out = work / "decoded.out"
    with contextlib.redirect_stdout(io.StringIO()):  # its report lines
        qz7.decompress(str(segment), str(out))
    data = out.read_bytes()
    out.unlink()
    return data


def check_round_trip(data, table, batch_lines, work):
    """(segment count, True when the rows and decoded bytes follow the rules)."""
    lines = lines_of(data)
    expect = [min(batch_lines, len(lines) - i) for i in range(0, len(lines), batch_lines)]
    segs = segments(table)
    ok = [rows for _, rows in segs] == expect
    ok = ok and b"".join(decoded(p, work) for p, _ in segs) == data
    return len(segs), ok


def throughput(copies, work):
    # Three of the logs end without a line feed: each copy gets one, so no two lines merge.
    data = b"".join(with_final_lf((CORPUS / "logs" / name).read_bytes()) for name in LOGS) * copies
    lines = lines_of(data)
    batch_lines = 20000
    t_live = live(data, work / "live", batch_lines, work)
    count, ok = check_round_trip(data, work / "live", batch_lines, work)

    batches = []
    for i in range(0, len(lines), batch_lines):
        p = work / f"batch{i // batch_lines}.csv"
        p.write_bytes(b"".join(lines[i:i + batch_lines]))
        batches.append(p)
    start = time.perf_counter()
    for i, b in enumerate(batches):
        subprocess.run([sys.executable, str(MODULES / "qz7"), "compress", "qcolumnar", str(b),
                        str(work / f"bare{i}.qz7"), "--keep-queryable"], check=True, capture_output=True)
    t_bare = time.perf_counter() - start
    print(f"1. live ingestion: {len(lines):,} lines, {len(data) / 1e6:.1f} MB, --batch-lines {batch_lines}")
    print(f"   qz7_live             {t_live:7.2f} s  {len(data) / 1e6 / t_live:6.2f} MB/s  "
          f"{len(lines) / t_live:9,.0f} rows/s  {count} segments, round trip {'ok' if ok else 'FAILED'}")
    print(f"   bare compress x{len(batches)}    {t_bare:7.2f} s  {len(data) / 1e6 / t_bare:6.2f} MB/s")
    ratio = t_live / t_bare
    print(f"   ratio {ratio:.3f}x (goal <= 1.1x: {'met' if ratio <= 1.1 else 'MISSED'})")


def small_batches(work):
    print("2. --batch-lines 700 on every corpus log and table")
    for folder, names in (("logs", LOGS), ("csv", TABLES)):
        for name in names:
            data = (CORPUS / folder / name).read_bytes()
            table = work / f"small-{name}"
            t = live(data, table, 700, work)
            count, ok = check_round_trip(data, table, 700, work)
            print(f"   {name:18} {len(lines_of(data)):6,} lines  {count:3} segments  {t:6.2f} s  "
                  f"round trip {'ok' if ok else 'FAILED'}")


def tool_server(calls, work):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    archive = work / "apache.qz7"
    qz7.compress("qcolumnar", str(CORPUS / "logs" / "Apache_2k.log"), str(archive), 9, quiet=True,
                 keep_queryable=True)
    direct = []
    for _ in range(calls):
        start = time.perf_counter()
        subprocess.run([sys.executable, str(MODULES / "qz7"), "info", str(archive)], check=True, capture_output=True)
        direct.append(time.perf_counter() - start)

    params = StdioServerParameters(command=sys.executable,
                                   args=[str(MODULES / "qz7-tool"), "mcp_server.qz7_mcp"], cwd=str(work),
                                   env=dict(os.environ))

    async def session_calls():
        times = []
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                for _ in range(calls):
                    start = time.perf_counter()
                    result = await session.call_tool("qz7_info", {"qz7_path": str(archive)})
                    times.append(time.perf_counter() - start)
                    assert "codec       : qcolumnar" in result.content[0].text
        return times

    over_mcp = asyncio.run(session_calls())
    m_direct, m_mcp = statistics.median(direct), statistics.median(over_mcp)
    goal = 1.2 * m_direct + 0.020
    print(f"3. tool server, {calls} calls each (median)")
    print(f"   qz7 info direct     {m_direct * 1000:7.1f} ms  (min {min(direct) * 1000:.1f}, max {max(direct) * 1000:.1f})")
    print(f"   qz7_info over MCP   {m_mcp * 1000:7.1f} ms  (min {min(over_mcp) * 1000:.1f}, "
          f"max {max(over_mcp) * 1000:.1f})")
    print(f"   goal <= {goal * 1000:.1f} ms: {'met' if m_mcp <= goal else 'MISSED'} ({m_mcp / m_direct:.2f}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--copies", type=int, default=10)
    ap.add_argument("--calls", type=int, default=9)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        throughput(args.copies, work)
        small_batches(work)
        tool_server(args.calls, work)


if __name__ == "__main__":
    main()
