"""Generated ticket tables: seven columns whose body is, in six tickets of ten, a quoted
field of two to eight lines (doubled quotes in some), and, where asked, one ticket of
another length in their middle: a body of 500 lines of 1,000 bytes, or a single-line
cell of 500,000 bytes. The suites and the benchmarks under bench/ share them."""

HEADER = b"id,created,status,priority,owner,title,body\n"
STATUSES = (b"open", b"closed", b"pending", b"resolved", b"new")
WORDS = (b"printer", b"refund", b"login", b"order", b"late", b"screen", b"broken", b"invoice", b"password",
         b"network", b"slow", b"email", b"account", b"delivery", b"update", b"crash", b"billing", b"access")


def ticket(i):
    """Ticket i: one line in four tickets of ten, else a body of several lines."""
    def word(k):
        return WORDS[(i * 7 + k * 13 + (i >> 3) * k) % len(WORDS)]

    head = b"%d,2024-%02d-%02d,%s,%d,user%d,%s %s %s," % (i, i % 12 + 1, i % 28 + 1, STATUSES[i % 5], i % 4, i % 97,
                                                          word(1), word(2), word(3))
    lines = i * 7919 % 10
    if lines < 4:
        return head + b"%s %s see ticket %d\n" % (word(4), word(5), i * 31 % 100000)
    body = [b" ".join(word(k + j) for j in range(3 + (i * 131 + k * 17) % 9)) + b" %d" % (i * (k + 3) % 10007)
            for k in range(lines - 2)]
    if i % 11 == 0:
        body.append(b'he said ""it works"" then it did not')
    return head + b'"' + b"\n".join(body) + b'"\n'


def long_record(i):
    """Ticket i with a body of 500 lines of 1,000 bytes (about 0.5 MB)."""
    body = b"\n".join(b"line %03d " % k + b"x" * 991 for k in range(500))
    return b'%d,2024-01-01,open,1,user1,a long one,"%s"\n' % (i, body)


def long_cell(i):
    """Ticket i with a body of 500,000 bytes on its one line."""
    return b"%d,2024-01-01,open,1,user1,a long one,%s\n" % (i, b"y" * 500000)


LONG = {"none": None, "record": long_record, "cell": long_cell}


def ticket_table(rows, long=None):
    """The header and tickets 0 .. rows - 1, ticket rows // 2 made by long when given."""
    return HEADER + b"".join(long(i) if long and i == rows // 2 else ticket(i) for i in range(rows))


def write_ticket_table(path, rows, long=None, piece=20000):
    """ticket_table(rows, long) written to path a piece of tickets at a time."""
    with open(path, "wb") as f:
        f.write(HEADER)
        for first in range(0, rows, piece):
            f.write(b"".join(long(i) if long and i == rows // 2 else ticket(i)
                             for i in range(first, min(rows, first + piece))))
