"""The detection rules written with the interpreter's own tools (json.loads, re,
str.splitlines, bytes.decode), for differential tests of the C++ detector."""
import json
import re
from collections import Counter

KEY = re.compile(r'"[^"\n]{1,60}"\s*:')


def looks_like_json(stripped):
    try:
        json.loads(stripped)
        return True
    except Exception:
        return KEY.search(stripped[:8192]) is not None


def detect_delim(text):
    lines = [line for line in text.splitlines() if line.strip()][:200]
    if len(lines) < 3:
        return None
    best, best_score = None, 0.0
    for d in [",", "\t", ";", "|"]:
        counts = [line.count(d) for line in lines]
        if not any(counts):
            continue
        modal, freq = Counter(counts).most_common(1)[0]
        if modal == 0:
            continue
        score = (freq / len(lines)) * modal
        if score > best_score:
            best, best_score = d, score
    return best


def detect_family_of_head(head: bytes):
    if len(head) > 131 and head[128:132] == b"DICM":
        return ("dicom", None)
    if head[:6] == b"\x93NUMPY":
        return ("embed", None)
    # A byte-order mark is no part of the text after it.
    text = head.removeprefix(b"\xef\xbb\xbf").decode("utf-8", "replace")
    stripped = text.lstrip()
    if stripped.startswith("##fileformat=VCF"):
        return ("vcf", None)
    if stripped[:1] in ("{", "[") and looks_like_json(stripped):
        lines = [line for line in stripped.splitlines() if line.strip()][:5]
        if len(lines) >= 2 and all(line.lstrip().startswith("{") for line in lines):
            return ("ndjson", None)
        return ("jsondoc", None)
    d = detect_delim(text)
    return ("table", d) if d else ("log", None)
