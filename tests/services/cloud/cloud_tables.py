"""Tables the cloud service suites store."""


def headerless_table(rows, start=0):
    """rows lines of id,amount,name,code,flag: a clustered integer first column."""
    lines = []
    for i in range(start, start + rows):
        lines.append(f"{i},{(i * 37) % 1000}.{i % 100:02d},name{i % 50},{i % 7:03d},{'yes' if i % 3 else 'no'}")
    return ("\n".join(lines) + "\n").encode()
