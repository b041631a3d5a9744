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
