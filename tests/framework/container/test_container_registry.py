"""The codec registry: make_codec builds each domain's codec with its options."""
import sys
import types

import pytest

import qz7


class Recorder:
    """Stands in for a codec class and records how it was built."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


EAGER = {
    "ssh": "LosslessSSH", "json": "ShredDeriveJSON", "osm": "ColumnarOSM", "log": "LosslessLog",
    "columnar": "ColumnarDelimited", "vcf": "LosslessVCF", "jsondoc": "JSONDoc",
    "qcolumnar": "QueryableColumnar", "qjson": "QueryableJSON",
}
LAZY = {"qjson2": ("codec_qjson2", "MultiTemplateJSON"), "dicom": ("codec_dicom", "LosslessDICOM"),
        "embed": ("codec_embed", "LosslessEmbed")}

OPTIONS = dict(template_csv="t.csv", delimiter="\t", quote_aware=True, row_group=100, bloom=True, block_backend="zstd")
# domain -> (positional args, keyword args, block_backend set afterwards)
EXPECTED = {
    "ssh": (("t.csv",), {}, None),
    "json": ((), {}, None),
    "osm": ((), {}, None),
    "log": ((), {}, None),
    "columnar": (("\t", True), {}, None),
    "vcf": ((), {}, None),
    "jsondoc": ((), {}, None),
    "qcolumnar": (("\t", 100), {"bloom": True, "quote_aware": True}, "zstd"),
    "qjson": ((100,), {}, "zstd"),
    "qjson2": ((100,), {}, "zstd"),
    "dicom": ((), {}, None),
    "embed": ((), {}, None),
}


@pytest.fixture
def recorders(monkeypatch):
    for cls in EAGER.values():
        monkeypatch.setattr(qz7, cls, type(cls, (Recorder,), {}), raising=False)
    for module, cls in LAZY.values():
        monkeypatch.setitem(sys.modules, module, types.SimpleNamespace(**{cls: type(cls, (Recorder,), {})}))


@pytest.mark.parametrize("domain", list(EXPECTED))
def test_each_domain_is_built_with_its_own_options(recorders, domain):
    codec = qz7.make_codec(domain, **OPTIONS)
    args, kwargs, block_backend = EXPECTED[domain]
    assert (codec.args, codec.kwargs) == (args, kwargs)
    assert getattr(codec, "block_backend", None) == block_backend


def test_defaults(recorders):
    assert qz7.make_codec("columnar").args == (",", False)
    q = qz7.make_codec("qcolumnar")
    # quote_aware is passed only when true: the queryable codec cuts CSV fields unless
    # built with quote_aware=False itself.
    assert (q.args, q.kwargs, q.block_backend) == ((",", None), {"bloom": False}, "auto")
    assert qz7.make_codec("qcolumnar", quote_aware=False).kwargs == {"bloom": False}
    assert qz7.make_codec("ssh").args == (None,)


def test_every_call_builds_a_new_codec(recorders):
    assert qz7.make_codec("log") is not qz7.make_codec("log")


@pytest.mark.parametrize("domain", ["auto", "qlog", "SSH", "", None, 3])
def test_unknown_domains(domain):
    with pytest.raises(ValueError) as e:
        qz7.make_codec(domain)
    assert str(e.value) == f"unknown domain: {domain}" and not isinstance(e.value, qz7.QZ7Error)


@pytest.mark.parametrize("domain,module", [("log", "codec_log"), ("vcf", "codec_vcf")])
def test_a_codec_module_not_built_is_named(monkeypatch, domain, module):
    monkeypatch.delattr(qz7, EAGER[domain], raising=False)
    monkeypatch.delitem(sys.modules, module, raising=False)
    with pytest.raises(ImportError, match=f"^domain '{domain}' is not available: module {module} is not built$"):
        qz7.make_codec(domain)
    monkeypatch.setitem(sys.modules, module, types.SimpleNamespace())
    with pytest.raises(ImportError, match=f"^domain '{domain}' is not available: module {module} has no "):
        qz7.make_codec(domain)


def test_lazy_domains_import_their_module_at_every_call(monkeypatch):
    monkeypatch.setitem(sys.modules, "codec_embed", None)  # import fails
    with pytest.raises(ImportError):
        qz7.make_codec("embed")
    monkeypatch.setitem(sys.modules, "codec_embed", types.SimpleNamespace(LosslessEmbed=Recorder))
    assert isinstance(qz7.make_codec("embed"), Recorder)


@pytest.mark.parametrize("domain", list(LAZY))
def test_lazy_module_without_its_class_is_an_import_error(monkeypatch, domain):
    module, cls = LAZY[domain]
    monkeypatch.setitem(sys.modules, module, types.ModuleType(module))
    with pytest.raises(ImportError) as e:
        qz7.make_codec(domain)
    assert str(e.value) == f"cannot import name '{cls}' from '{module}' (unknown location)"
    assert e.value.name == module


def test_constructor_errors_pass_through(monkeypatch):
    def broken(*args):
        raise FileNotFoundError("no template file")

    monkeypatch.setattr(qz7, "LosslessSSH", broken, raising=False)
    with pytest.raises(FileNotFoundError):
        qz7.make_codec("ssh", template_csv="missing.csv")


def test_constants():
    assert list(qz7.CODEC_ID) == ["ssh", "json", "osm", "log", "columnar", "vcf", "jsondoc", "qcolumnar",
                                  "qjson", "dicom", "embed", "qjson2"]
    assert qz7.ID_DOMAIN == {v: k for k, v in qz7.CODEC_ID.items()}
    assert 12 not in qz7.ID_DOMAIN and 255 not in qz7.ID_DOMAIN and qz7.RAW_ID == 255
    assert qz7.STREAMABLE == {"log", "columnar", "vcf", "ssh", "json"}
    assert (qz7.B_XZ, qz7.B_ZSTD, qz7.B_STORED) == (0, 1, 2)
    assert (qz7.MAGIC, qz7.MAGIC_STREAM) == (b"QZ7\x02", b"QZ7\x03")
    assert (qz7._MAX_BACKEND_OUT, qz7._AUTO_SLICE, qz7.QZ7_VERSION) == (2**34, 4194304, "0.2.1")
    assert issubclass(qz7.QZ7Error, ValueError) and qz7.QZ7Error.__module__ == "qz7"
    assert qz7.QZ7Error.__doc__ == "Malformed/untrusted QZ-7 input -- rejected cleanly (never a raw traceback)."
    import qz7_core, codec_ssh
    assert qz7.encode_varint is qz7_core.encode_varint and qz7.decode_varint is codec_ssh.decode_varint
