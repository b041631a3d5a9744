// The codec registry: which class serves which domain and how it is built.
#include <array>
#include <string>

#include "framework/container/py_container.h"
#include "framework/support/errors.h"

namespace qz7::py {
namespace {

enum class Ctor {
  none,          // cls()
  templates,     // cls(template_csv)
  delimited,     // cls(delimiter, quote_aware)
  qcolumnar,     // cls(delimiter, row_group, bloom=bloom[, quote_aware=True][, header=header])
  row_group,     // cls(row_group)
};

struct Codec {
  const char* domain;
  const char* module;
  const char* cls;
  Ctor ctor;
  bool lazy;           // imported at every make_codec call, never when qz7 loads
  bool block_backend;  // block_backend is set on the codec after construction
  bool delivered;      // part of this build: qz7 does not load without it
};

// In the order make_codec compares the domain.
constexpr std::array<Codec, 12> kRegistry{{
    {"ssh", "codec_ssh", "LosslessSSH", Ctor::templates, false, false, true},
    {"json", "codec_json_v3", "ShredDeriveJSON", Ctor::none, false, false, true},
    {"osm", "codec_osm_v2", "ColumnarOSM", Ctor::none, false, false, true},
    {"log", "codec_log", "LosslessLog", Ctor::none, false, false, true},
    {"columnar", "codec_columnar", "ColumnarDelimited", Ctor::delimited, false, false, true},
    {"vcf", "codec_vcf", "LosslessVCF", Ctor::none, false, false, true},
    {"jsondoc", "codec_jsondoc", "JSONDoc", Ctor::none, false, false, true},
    {"qcolumnar", "codec_qcolumnar", "QueryableColumnar", Ctor::qcolumnar, false, true, true},
    {"qjson", "codec_qjson", "QueryableJSON", Ctor::row_group, false, true, true},
    {"qjson2", "codec_qjson2", "MultiTemplateJSON", Ctor::row_group, true, true, false},
    {"dicom", "codec_dicom", "LosslessDICOM", Ctor::none, true, false, false},
    {"embed", "codec_embed", "LosslessEmbed", Ctor::none, true, false, false},
}};

// from module import name: a module without that name fails with the
// interpreter's ImportError ("cannot import name ..."), not an AttributeError.
py::object import_from(const char* module, const char* name) {
  py::object mod = py::module_::import(module);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object file = py::getattr(mod, "__file__", py::none());
  const bool located = PyUnicode_Check(file.ptr());
  py::str msg = py::str("cannot import name {!r} from {!r} ({})")
                    .format(name, module, located ? py::object(file) : py::object(py::str("unknown location")));
  PyErr_SetImportError(msg.ptr(), py::str(module).ptr(), located ? file.ptr() : nullptr);
  throw py::error_already_set();
}

}  // namespace

void import_codec_classes(py::module_& m) {
  for (const auto& c : kRegistry) {
    if (c.lazy) continue;
    try {
      m.attr(c.cls) = py::module_::import(c.module).attr(c.cls);
    } catch (py::error_already_set& e) {
      // Codec modules land one by one; until a module is built its domain is
      // unavailable and make_codec says so.
      if (c.delivered || (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError))) throw;
    }
  }
}

py::object make_codec(py::handle domain, py::handle template_csv, py::handle delimiter, py::handle quote_aware,
                      py::handle row_group, py::handle bloom, py::handle block_backend, py::handle header) {
  for (const auto& c : kRegistry) {
    const int eq = PyObject_RichCompareBool(domain.ptr(), py::str(c.domain).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) continue;
    py::object cls;
    if (c.lazy) {
      cls = import_from(c.module, c.cls);
    } else {
      // Looked up at call time, so a class bound later (or replaced) is the one used.
      py::module_ qz7 = py::module_::import("qz7");
      if (!py::hasattr(qz7, c.cls)) {
        const bool loaded = py::module_::import("sys").attr("modules").contains(c.module);
        const std::string msg = std::string("domain '") + c.domain + "' is not available: module " + c.module +
                                (loaded ? std::string(" has no ") + c.cls : std::string(" is not built"));
        PyErr_SetString(PyExc_ImportError, msg.c_str());
        throw py::error_already_set();
      }
      cls = qz7.attr(c.cls);
    }
    py::object codec;
    switch (c.ctor) {
      case Ctor::none:
        codec = cls();
        break;
      case Ctor::templates:
        codec = cls(template_csv);
        break;
      case Ctor::delimited:
        codec = cls(delimiter, quote_aware);
        break;
      case Ctor::qcolumnar: {
        py::dict kw;
        kw["bloom"] = bloom;
        // quote_aware is the delimited codec's option: the queryable codec cuts CSV fields
        // unless it is built with quote_aware=False itself.
        const int quoted = PyObject_IsTrue(quote_aware.ptr());
        if (quoted < 0) throw py::error_already_set();
        if (quoted) kw["quote_aware"] = quote_aware;
        if (!header.is_none()) kw["header"] = header;
        codec = cls(delimiter, row_group, **kw);
        break;
      }
      case Ctor::row_group:
        codec = cls(row_group);
        break;
    }
    if (c.block_backend) codec.attr("block_backend") = block_backend;
    return codec;
  }
  throw ValueError("unknown domain: " + py::str(domain).cast<std::string>());
}

}  // namespace qz7::py
