"""A plain-Python model of the VCF genotype encoder, written from the format's rules,
to check the codec against."""
from collections import Counter


def varint(v):
    out = bytearray()
    while v >= 128:
        out.append(v & 127 | 128)
        v >>= 7
    out.append(v)
    return bytes(out)


def svarint(v):
    return varint(2 * v if v >= 0 else -2 * v - 1)


def encode_lines(lines, trailing_nl):
    nsamp, rows, counts = None, [], Counter()
    for line in lines:
        fields = line.split(b"\t")
        if line.startswith(b"#") or len(fields) <= 9:
            rows.append(("v", line))
            continue
        if nsamp is None:
            nsamp = len(fields) - 9
        if len(fields) - 9 != nsamp:
            rows.append(("v", line))
            continue
        rows.append(("s", fields))
        counts.update(fields[9:])
    ranked = [t for t, _ in counts.most_common()]
    ref = ranked[0] if ranked else b"0|0"
    vocab = {t: i for i, t in enumerate(ranked[1:])}
    structured = [f for kind, f in rows if kind == "s"]

    def canonical(p):
        return p.isdigit() and p.isascii() and (p == b"0" or not p.startswith(b"0"))

    pos_delta = all(canonical(f[1]) for f in structured)
    if pos_delta:
        prev, deltas = 0, b""
        for f in structured:
            d = int(f[1]) - prev
            if abs(2 * d) >= 2 ** 70:
                pos_delta = False
                break
            deltas += svarint(d)
            prev = int(f[1])
    gt = b""
    for f in structured:
        pairs = [(i, vocab[t]) for i, t in enumerate(f[9:]) if t != ref]
        gt += varint(len(pairs))
        prev = 0
        for i, vid in pairs:
            gt += varint(i - prev) + varint(vid)
            prev = i
    meta = varint(len(lines)) + bytes([trailing_nl]) + varint(nsamp or 0) + bytes([pos_delta])
    meta += varint(len(ref)) + ref + varint(len(vocab))
    for t in ranked[1:]:
        meta += varint(len(t)) + t
    streams = {"meta": meta, "flags": bytes(1 if k == "s" else 0 for k, _ in rows)}
    for c, name in enumerate(["chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format"]):
        streams[name] = deltas if c == 1 and pos_delta else b"\n".join(f[c] for f in structured)
    streams["gt"] = gt
    streams["verbatim"] = b"\n".join(line for kind, line in rows if kind == "v")
    stats = {"lines": len(lines), "structured": len(structured), "verbatim": len(rows) - len(structured),
             "samples": nsamp or 0, "vocab": len(vocab)}
    return streams, stats
