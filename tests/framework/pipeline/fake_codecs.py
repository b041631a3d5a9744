"""Small codecs written for the tests: the pipeline only needs the codec interface."""


def _cut(data: bytes, max_lines):
    if max_lines is None:
        return data
    text = data.decode("latin-1")
    trailing = text.endswith("\n")
    lines = (text[:-1] if trailing else text).split("\n")
    kept = lines[:max_lines]
    return ("\n".join(kept) + ("\n" if trailing else "")).encode("latin-1")


class LineCodec:
    """Keeps the lines as one stream, with a count stream beside it."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

    def encode(self, input_path, max_lines=None):
        with open(input_path, "rb") as f:
            data = _cut(f.read(), max_lines)
        return {"meta": str(data.count(b"\n")).encode(), "body": data}, {"lines": data.count(b"\n"), "ok": True}, data

    def encode_lines(self, lines, trailing_nl):
        body = ("\n".join(lines) + ("\n" if trailing_nl else "")).encode("latin-1")
        return {"meta": b"%d" % len(lines), "body": body}, {"lines": len(lines)}

    def decode(self, streams):
        return streams["body"]


class QueryableLineCodec(LineCodec):
    stored_streams = ("body",)


class WrongCodec(LineCodec):
    """Decodes every stream set one byte short: the gate must refuse it."""

    def decode(self, streams):
        return streams["body"][:-1]


class RaisingCodec(LineCodec):
    def decode(self, streams):
        raise KeyError("missing stream")


class SometimesWrongCodec(LineCodec):
    """Decodes wrongly only a chunk that holds the line 'bad'."""

    def decode(self, streams):
        body = streams["body"]
        return body.replace(b"bad", b"BAD")
