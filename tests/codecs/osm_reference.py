"""A plain-Python model of the OSM element grouping and of the value policy, used as
the oracle of the encoder's per-block decisions, and a generator of OSM documents."""
import random

import codec_osm

SPACE = "".join(chr(c) for c in range(0x110000) if chr(c).isspace())


def reference_blocks(lines):
    """[(kind, lines)] as the encoders group them; kind 0 for a line that opens no element."""
    out, i, n = [], 0, len(lines)
    while i < n:
        s = lines[i].lstrip()
        if not s.startswith(("<node", "<way", "<relation")):
            out.append((0, [lines[i]]))
            i += 1
            continue
        block = [lines[i]]
        i += 1
        if not s.rstrip().endswith("/>"):
            close = "</" + s[1:].split(" ")[0].split(">")[0] + ">"
            while i < n:
                block.append(lines[i])
                i += 1
                if block[-1].lstrip().startswith(close):
                    break
        out.append((1, block))
    return out


def values_render_back(op, rec):
    """Every converted value renders back to its text, and every number is below 2^62."""
    try:
        ok = (str(int(rec["id"])) == rec["id"] and str(int(rec["version"])) == rec["version"]
              and int(rec["version"]) >= 0 and codec_osm.fmt_ts(codec_osm.parse_ts(rec["ts"])) == rec["ts"])
        numbers = [int(rec["id"]), int(rec["version"]), codec_osm.parse_ts(rec["ts"])]
        if op == codec_osm.OP_NODE:
            for field in ("lat", "lon"):
                ok = ok and codec_osm.fmt_coord(codec_osm.quant(rec[field])) == rec[field]
                numbers.append(codec_osm.quant(rec[field]))
        numbers += rec.get("nds", []) + [m[1] for m in rec.get("members", [])]
    except (ValueError, OverflowError, TypeError):
        return False
    return (ok and all(abs(v) < 2**62 for v in numbers) and not any("\0" in k for k, _ in rec["tags"])
            and not any("\0" in m[2] for m in rec.get("members", [])))


def expected_opcodes(text):
    """The opcode the encoder must give each block of text."""
    codec = codec_osm.CodecOSM()
    lines = text.split("\n")
    if text.endswith("\n"):
        lines.pop()
    ops = []
    for kind, block in reference_blocks(lines):
        op, rec = codec.parse_block(block) if kind else (None, None)
        structured = op is not None and codec._reconstruct(op, rec) == block and values_render_back(op, rec)
        ops.append(op if structured else 0)
    return bytes(ops)


# ---- small documents ----

def node(nid=1, tags=(), **attrs):
    fields = {"id": str(nid), "version": "2", "timestamp": "2012-01-05T10:00:00Z", "lat": "49.6", "lon": "6.1"}
    fields.update(attrs)
    head = "  <node " + " ".join(f'{k}="{v}"' for k, v in fields.items())
    if not tags:
        return head + "/>"
    return "\n".join([head + ">"] + [f'    <tag k="{k}" v="{v}"/>' for k, v in tags] + ["  </node>"])


def way(wid, refs, tags=()):
    body = [f'    <nd ref="{r}"/>' for r in refs] + [f'    <tag k="{k}" v="{v}"/>' for k, v in tags]
    head = f'  <way id="{wid}" version="1" timestamp="2012-01-05T10:01:00Z"'
    return "\n".join([head + ">"] + body + ["  </way>"]) if body else head + "/>"


def rel(rid, members, tags=()):
    body = [f'    <member type="{t}" ref="{r}" role="{role}"/>' for t, r, role in members]
    body += [f'    <tag k="{k}" v="{v}"/>' for k, v in tags]
    head = f'  <relation id="{rid}" version="1" timestamp="2012-01-05T10:02:00Z"'
    return "\n".join([head + ">"] + body + ["  </relation>"]) if body else head + "/>"


# ---- generated documents ----

def _pick(rng, good, odd, p_odd=0.15):
    return rng.choice(odd) if rng.random() < p_odd else good


def _ts(rng):
    return codec_osm.fmt_ts(rng.randrange(-62135596800, 253402300800))


def _coord(rng):
    good = codec_osm.fmt_coord(rng.randrange(-1800000000, 1800000001))
    return _pick(rng, good, [good + "0", "0" + good, "1e300", "nan", "-0", "123456789012.1234567", "4.96e1",
                             "1234567890123.5", "99999999999.9999999"])


def _id(rng):
    good = str(rng.choice([rng.randrange(1, 10**10), -rng.randrange(1, 1000), 0]))
    return _pick(rng, good, ["007", "+7", "-0", "abc", "None", str(2**62), str(2**62 - 1), "٥", " 5", "1_0"])


def _tags(rng):
    keys = ["highway", "name", "building", "name:de", "é", "a&amp;b", "", "k\0nul"]
    return [(rng.choice(keys[:-1] if rng.random() < 0.97 else keys), rng.choice(["yes", "Straße", "", "x y", "\0"]))
            for _ in range(rng.choice([0, 0, 1, 2, 4]))]


def _element(rng):
    kind = rng.choice(["node", "node", "way", "relation"])
    eid, ver, ts = _id(rng), _pick(rng, str(rng.randrange(1, 50)), ["-1", "02", "x"]), _pick(rng, _ts(rng), ["2012-1-5T1:2:3Z", "2012-01-05t10:00:00z", "0000-01-01T00:00:00Z"])
    head = f'  <{kind} id="{eid}" version="{ver}" timestamp="{ts}"'
    if kind == "node":
        head += f' lat="{_coord(rng)}" lon="{_coord(rng)}"'
    if rng.random() < 0.05:
        head += ' user="someone"'
    children = []
    if kind == "way":
        children += [f'    <nd ref="{_pick(rng, str(rng.randrange(10**9)), ["007", str(2**62), "٥"], 0.05)}"/>'
                     for _ in range(rng.choice([0, 1, 2, 5]))]
    if kind == "relation":
        roles = ["", "outer", "inner", "r\0"] if rng.random() < 0.1 else ["", "outer", "inner"]
        children += [f'    <member type="{rng.choice(["node", "way", "relation"])}" ref="{rng.randrange(10**6)}" '
                     f'role="{rng.choice(roles)}"/>' for _ in range(rng.choice([0, 1, 3]))]
    children += [f'    <tag k="{k}" v="{v}"/>' for k, v in _tags(rng)]
    if rng.random() < 0.05 and children:
        rng.shuffle(children)
    if rng.random() < 0.03:
        children.insert(0, "")
    if not children:
        return [head + "/>"] if rng.random() < 0.95 else [head + ">", f"  </{kind}>"]
    close = f"  </{kind}>" if rng.random() < 0.97 else rng.choice([f"  </{kind}> ", "\t</x>"])
    return [head + ">"] + children + [close]


def generated_document(seed, elements=200):
    rng = random.Random(seed)
    lines = ["<?xml version='1.0' encoding='UTF-8'?>", '<osm version="0.6" generator="test">',
             '  <bounds minlat="47.04774" minlon="9.471078" maxlat="47.27128" maxlon="9.636217"/>']
    for _ in range(elements):
        lines += _element(rng)
        if rng.random() < 0.02:
            lines.append(rng.choice(["", "  <!-- note -->", "\t<node id=\"1\"></node>", "  </node>", "  <nodes/>"]))
    lines.append("</osm>")
    if rng.random() < 0.1:
        lines = [line + "\r" for line in lines]
    return "\n".join(lines) + ("\n" if rng.random() < 0.8 else "")
