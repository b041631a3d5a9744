"""Codecs that the verification gate refuses, for the suites that need a refused file."""


class WrongLogCodec:
    """Encodes the input as one stream and decodes it one byte short: the gate refuses it."""

    def __init__(self, *args, **kwargs):
        pass

    def encode(self, input_path, max_lines=None):
        with open(input_path, "rb") as f:
            data = f.read()
        return {"body": data}, {"lines": data.count(b"\n")}, data

    def decode(self, streams):
        return streams["body"][:-1]
