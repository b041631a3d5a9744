"""Generated tables whose rows are not all alike, as users archive them: an application
log exported as CSV in which one row in `every` carries a long message (a stack trace on
one line, or quoted over several lines), a survey export whose fifty columns are named by
their question texts, and a table whose header holds one long cell. Every table has an
integer `id` column first, its rows numbered from 0. The suites and
bench/long_record_bench.py share them."""

LOG_HEADER = b"id,ts,level,service,latency_ms,message\n"
LEVELS = (b"INFO", b"INFO", b"INFO", b"WARN", b"ERROR", b"DEBUG")
WORDS = (b"request", b"served", b"timeout", b"lock", b"retry", b"cache", b"miss", b"db", b"connection", b"reset",
         b"slow", b"query", b"user", b"session", b"expired", b"upstream", b"returned", b"queue", b"depth", b"ok")


def _mix(i, k):
    """A deterministic pseudo-random number of row i and slot k."""
    x = (i * 2654435761 + k * 40503 + 12345) & 0xFFFFFFFF
    x ^= x >> 13
    return (x * 1103515245 + 12345) & 0x7FFFFFFF


def log_message(i, words=14):
    """words to words + 7 words: about 110 to 160 bytes at the default."""
    return b" ".join(WORDS[_mix(i, k) % len(WORDS)] for k in range(words + _mix(i, 99) % 8))


def stack_trace(i, length, spanning):
    """A message of about length bytes: frames of a stack trace, one line or several."""
    frames, size, k = [], 0, 0
    while size < length:
        frame = b"at svc%d.handler%d(module_%d.py:%d)" % (_mix(i, k) % 40, _mix(i, k + 1) % 90, _mix(i, k + 2) % 25,
                                                           _mix(i, k + 3) % 2000)
        frames.append(frame)
        size += len(frame) + 1
        k += 4
    if spanning:
        return b'"Traceback (most recent call last):\n' + b"\n".join(frames) + b'"'
    return b"Traceback (most recent call last): " + b" | ".join(frames)


def log_row(i, message=None, words=14):
    return b"%d,2026-03-%02d %02d:%02d:%02d.%03d,%s,svc%d,%d,%s\n" % (
        i, i // 86400 % 28 + 1, i // 3600 % 24, i // 60 % 60, i % 60, _mix(i, 7) % 1000, LEVELS[_mix(i, 1) % 6],
        _mix(i, 2) % 17, _mix(i, 3) % 5000, log_message(i, words) if message is None else message)


def is_long(i, every):
    return bool(every) and i % every == every // 2


def write_log_table(path, rows, every=0, length=0, spanning=False, piece=20000, words=14):
    """rows log rows; row i carries a stack trace of about length bytes when
    is_long(i, every), the others a message of words to words + 7 words."""
    with open(path, "wb") as f:
        f.write(LOG_HEADER)
        for first in range(0, rows, piece):
            f.write(b"".join(log_row(i, stack_trace(i, length, spanning) if is_long(i, every) else None, words)
                             for i in range(first, min(rows, first + piece))))


QUESTIONS = (b"How satisfied were you with", b"How likely are you to recommend", b"How easy was it to find",
             b"How would you rate the quality of", b"How often do you use")
TOPICS = (b"the checkout process on our website", b"the support you received from our team",
          b"the delivery time of your most recent order", b"the information in the product description",
          b"the mobile application on your phone")


def survey_header(long_names=True, columns=50):
    if not long_names:
        return b"id," + b",".join(b"q%d" % (k + 1) for k in range(columns)) + b"\n"
    names = [b'"Q%d. %s %s (1 = not at all, 5 = very much)?"' % (k + 1, QUESTIONS[k % 5], TOPICS[k // 5 % 5])
             for k in range(columns)]
    return b"id," + b",".join(names) + b"\n"


def write_survey_table(path, rows, long_names=True, columns=50, piece=20000):
    """A survey export: id and columns answers from 1 to 5, named by their question
    texts (about 5 KB of header for 50 columns) or q1 ... qN."""
    with open(path, "wb") as f:
        f.write(survey_header(long_names, columns))
        for first in range(0, rows, piece):
            f.write(b"".join(b"%d," % i + b",".join(b"%d" % (_mix(i, k) % 5 + 1) for k in range(columns)) + b"\n"
                             for i in range(first, min(rows, first + piece))))


def write_header_cell_table(path, rows, cell=65536, piece=20000):
    """The log table whose header's last name is a cell of cell bytes."""
    with open(path, "wb") as f:
        f.write(LOG_HEADER[:-1] + b"_" + b"n" * cell + b"\n")
        for first in range(0, rows, piece):
            f.write(b"".join(log_row(i) for i in range(first, min(rows, first + piece))))


TICKET_HEADER = b'id,status,amount,"body"'
STATUSES = (b"open", b"closed", b"pending", b"resolved")


def ticket_body(i, length=0, form="single"):
    """A ticket's body: a short sentence, or a pasted log of about length bytes on one
    line ("single", "crlf") or over several ("spanning")."""
    if not length:
        return b'"%s %s, see ticket %d"' % (WORDS[_mix(i, 4) % len(WORDS)], log_message(i)[:40], _mix(i, 5) % 100000)
    sep = b"\n" if form == "spanning" else b" | "
    lines, size, k = [], 0, 0
    while size < length:
        line = b"%s [%s] worker %d: %s" % (b"2026-03-01 10:%02d:%02d" % (k // 60 % 60, k % 60), LEVELS[_mix(i, k) % 6],
                                          _mix(i, k + 1) % 64, log_message(i * 131 + k))
        lines.append(line)
        size += len(line) + len(sep)
        k += 1
    return b'"' + sep.join(lines) + b'"'


def write_ticket_bodies(path, rows, every=0, length=0, form="single", piece=20000):
    """A ticket export (id,status,amount,"body", bodies quoted) of rows tickets; ticket
    i's body is a pasted log of about length bytes when is_long(i, every). form "crlf"
    ends every record with CR LF."""
    end = b"\r\n" if form == "crlf" else b"\n"
    with open(path, "wb") as f:
        f.write(TICKET_HEADER + end)
        for first in range(0, rows, piece):
            f.write(b"".join(b"%d,%s,%d.%02d,%s%s" % (i, STATUSES[_mix(i, 6) % 4], _mix(i, 8) % 2000, _mix(i, 9) % 100,
                                                      ticket_body(i, length if is_long(i, every) else 0, form), end)
                             for i in range(first, min(rows, first + piece))))
