"""Tables and logs the cloud service suites store."""


def headerless_table(rows, start=0):
    """rows lines of id,amount,name,code,flag: a clustered integer first column."""
    lines = []
    for i in range(start, start + rows):
        lines.append(f"{i},{(i * 37) % 1000}.{i % 100:02d},name{i % 50},{i % 7:03d},{'yes' if i % 3 else 'no'}")
    return ("\n".join(lines) + "\n").encode()


def log_bytes(size, salt=0):
    """A generated service log of size bytes: times, levels, ids and durations that vary
    line to line, as real logs do (so that compressing it takes real work)."""
    out, n, i = [], 0, 0
    while n < size:
        line = (b"2024-05-%02d %02d:%02d:%02d.%03d %s worker-%02d req=%08x path=/api/v1/items/%d took %d ms s%d\n"
                % (i // 86400 % 28 + 1, i // 3600 % 24, i // 60 % 60, i % 60, (i * 7919) % 1000,
                   (b"INFO", b"WARN", b"DEBUG", b"INFO")[i % 4], i % 48, (i * 2654435761) % 2**32, i % 10007,
                   (i * 37) % 5000, salt))
        out.append(line)
        n += len(line)
        i += 1
    return b"".join(out)[:size]


def one_long_line(size=7_600_000):
    """A log of size bytes that is one line of fields."""
    head = b"2024-05-01 12:00:00 INFO upload0000 request "
    fields = b" ".join(b"k%d=%d" % (j, (j * 7919) % 1000) for j in range(size // 7))
    return (head + fields)[:size - 1] + b"\n"


def raw_object(root, key, data, md5=True):
    """key as the store keeps an upload, written without the service: a RAW container
    of data (xz preset 0) with its integrity trailer, and its sidecar; md5=False writes
    the sidecar as the store did before it recorded the MD5."""
    import hashlib
    import json
    import lzma
    import os
    import time

    os.makedirs(root, exist_ok=True)
    digest = hashlib.sha256(data)
    container = b"QZ7\x02\xff\x00" + lzma.compress(data, preset=0) + digest.digest() + b"\xa1\x53\x36\x01"
    with open(os.path.join(root, key + ".qz7"), "wb") as f:
        f.write(container)
    record = {"key": key, "content_type": "application/octet-stream", "orig_bytes": len(data),
              "compressed_bytes": len(container), "ratio": round(len(data) / max(len(container), 1), 3),
              "sha256": digest.hexdigest()}
    if md5:
        record["md5"] = hashlib.md5(data).hexdigest()
    record.update({"codec": "raw", "ts": int(time.time())})
    with open(os.path.join(root, key + ".qz7meta"), "w") as f:
        f.write(json.dumps(record))
