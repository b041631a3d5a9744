#include "codecs/qjson2/py_codec.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/py_common.h"
#include "codecs/qjson/py_codec.h"
#include "codecs/qjson/splitter.h"
#include "codecs/qjson2/decoder.h"
#include "codecs/qjson2/encoder.h"
#include "codecs/qjson2/layout.h"
#include "framework/container/format.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/support/file_io.h"
#include "framework/support/lines.h"

namespace qz7::qjson2::py {
namespace {

namespace qcpy = qz7::qcolumnar::py;
using qz7::py::method;
using qz7::py::static_method;
using qcpy::truthy;

// The codec-8 class as the module holds it now.
py::object queryable_json() { return py::module_::import("codec_qjson2").attr("QueryableJSON"); }

void init(py::handle self, py::handle row_group) {
  self.attr("row_group") = row_group;
  self.attr("stored_streams") = py::tuple();
}

py::dict stats_of(const EncodeResult& r) {
  py::dict d;
  d["rows"] = py::int_(r.rows);
  d["templates"] = py::int_(r.templates);
  d["verbatim"] = py::int_(r.verbatim);
  d["structured"] = py::int_(r.structured);
  // Both counts are far below 2^53: the quotient is the correctly rounded one, and the
  // interpreter's round() rounds its exact value (ties to even).
  d["coverage"] = r.rows == 0 ? py::float_(1.0)
                              : py::float_(py::module_::import("builtins").attr("round")(
                                    py::float_(static_cast<double>(r.structured) / static_cast<double>(r.rows)), 3));
  return d;
}

py::tuple encode(py::handle self, py::handle input_path, py::handle max_lines, py::handle row_group) {
  const std::optional<uint64_t> limit = qjson::py::line_limit(max_lines, "qjson2");
  const std::string path = qz7::py::fs_path(input_path);
  py::object rows_per_group =
      truthy(row_group) ? py::reinterpret_borrow<py::object>(row_group) : py::object(self.attr("row_group"));
  py::object backend = py::getattr(self, "block_backend", py::str("auto"));

  std::string data, covered;
  bool cut = false;  // max_lines dropped lines: covered holds the bytes they leave
  Lines lines;
  TemplatePlan plan;
  {
    py::gil_scoped_release nogil;
    data = read_file(path);
    lines = split_lines(data);
    if (limit && *limit < lines.lines.size()) {
      lines.lines.resize(static_cast<size_t>(*limit));
      covered = covered_bytes(lines.lines, lines.trailing_nl);
      cut = true;
    }
    plan = plan_templates(lines.lines);
  }
  // The one codec-8 codec of this call: its row group and block settings serve every
  // template (a bad row group fails here, once there is a template to encode).
  py::object sub_codec = queryable_json()(rows_per_group);
  sub_codec.attr("block_backend") = backend;
  qjson::EncodeOptions options;
  if (!plan.groups.empty()) options = qjson::py::encode_options(sub_codec, py::none());
  EncodeResult r;
  {
    py::gil_scoped_release nogil;
    r = encode_plan(plan, lines.lines.size(), lines.trailing_nl, options);
  }
  py::tuple result = py::make_tuple(qz7::py::to_dict(r.streams), stats_of(r), qz7::py::to_bytes(cut ? covered : data));
  py::tuple stored(r.stored.size());
  for (size_t j = 0; j < r.stored.size(); ++j) stored[j] = py::str(r.stored[j]);
  self.attr("stored_streams") = stored;  // last: a failed encode leaves it as it was
  return result;
}

// meta of a stream set: the mapping's KeyError when absent.
Meta meta_of(py::handle streams) {
  qz7::py::StreamLookup lookup(streams);
  return parse_meta(lookup.require("meta"));
}

py::tuple split_meta(py::handle streams) {
  const Meta m = meta_of(streams);
  return py::make_tuple(qcpy::int_from_u128(m.nlines), py::int_(m.trailing), qcpy::int_from_u128(m.nt));
}

// Calls fn(name, value) for every (name, value) of streams.items(), in its order.
template <typename Fn>
void for_each_stream(py::handle streams, Fn&& fn) {
  for (py::handle item : py::reinterpret_borrow<py::object>(streams).attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    fn(pair[0], pair[1]);
  }
}

py::dict sub_streams(py::handle streams, py::handle i) {
  PyObject* formatted = PyObject_Format(i.ptr(), nullptr);
  if (!formatted) throw py::error_already_set();
  const py::str prefix = py::str("t") + py::reinterpret_steal<py::str>(formatted) + py::str(":");
  const Py_ssize_t cut = PyUnicode_GET_LENGTH(prefix.ptr());
  py::dict out;
  for_each_stream(streams, [&](py::handle name, py::handle value) {
    if (!PyUnicode_Check(name.ptr())) return;
    const Py_ssize_t match = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (match < 0) throw py::error_already_set();
    if (!match) return;
    PyObject* rest = PyUnicode_Substring(name.ptr(), cut, PyUnicode_GET_LENGTH(name.ptr()));
    if (!rest) throw py::error_already_set();
    out[py::reinterpret_steal<py::str>(rest)] = value;
  });
  return out;
}

// The sub-encodings of templates 0 .. nt-1 that have streams, from one walk over
// streams: what sub_streams gives for each of them, keyed by template index.
std::map<uint64_t, py::dict> sub_stream_sets(py::handle streams, u128 nt) {
  std::map<uint64_t, py::dict> out;
  for_each_stream(streams, [&](py::handle name, py::handle value) {
    if (!PyUnicode_Check(name.ptr())) return;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    const int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    // "t", the index in decimal and ":" are ASCII: read them as characters.
    std::string head;
    for (Py_ssize_t k = 0; k < n && k < 24; ++k) {
      const Py_UCS4 ch = PyUnicode_READ(kind, data, k);
      if (ch >= 0x80) break;
      head.push_back(static_cast<char>(ch));
      if (ch == ':') break;
    }
    std::string_view rest;
    const std::optional<uint64_t> j = group_of(head, rest);
    if (!j || *j >= nt) return;
    PyObject* key = PyUnicode_Substring(name.ptr(), static_cast<Py_ssize_t>(head.size()), n);
    if (!key) throw py::error_already_set();
    out[*j][py::reinterpret_steal<py::str>(key)] = value;
  });
  return out;
}

// The sub-encoding of template i: empty when it has no streams.
py::dict sub_set(const std::map<uint64_t, py::dict>& sets, u128 i) {
  auto it = i <= UINT64_MAX ? sets.find(static_cast<uint64_t>(i)) : sets.end();
  return it == sets.end() ? py::dict() : it->second;
}

py::bytes decode(py::handle, py::handle streams) {
  qz7::py::StreamLookup lookup(streams);
  const Meta m = parse_meta(lookup.require("meta"));
  const std::map<uint64_t, py::dict> sets = sub_stream_sets(streams, m.nt);
  // Each template's lines appear whole in the output, with at least as many "\n"
  // between them, so the sub-decodes of a valid set together stay within the ceiling.
  uint64_t budget = container::MAX_BACKEND_OUT;
  std::vector<std::string> texts;
  for (u128 i = 0; i < m.nt; ++i) {  // a template without streams fails: the loop ends
    texts.push_back(qjson::py::decode_to_string(sub_set(sets, i), budget));
    budget -= texts.back().size();
  }
  const std::string_view verbatim = lookup.require("verbatim");
  const std::string_view line_map = lookup.require("line_map");
  Interleaver interleaver(std::vector<std::string_view>(texts.begin(), texts.end()), verbatim, line_map, m);
  uint64_t size;
  {
    py::gil_scoped_release nogil;
    size = interleaver.plan(container::MAX_BACKEND_OUT);
  }
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) throw py::error_already_set();
  py::bytes result = py::reinterpret_steal<py::bytes>(out);
  {
    py::gil_scoped_release nogil;
    interleaver.write(PyBytes_AS_STRING(out));
  }
  return result;
}

py::list templates(py::handle, py::handle streams) {
  const Meta m = meta_of(streams);
  py::object codec = queryable_json()();
  const std::map<uint64_t, py::dict> sets = sub_stream_sets(streams, m.nt);
  py::list out;
  for (u128 i = 0; i < m.nt; ++i) {
    py::dict ss = sub_set(sets, i);
    py::object meta = codec.attr("_parse_meta")(ss["meta"]);
    py::object names = codec.attr("field_names")(ss);
    out.append(py::make_tuple(qcpy::int_from_u128(i), names, meta["n_struct"]));
  }
  return out;
}

py::object query(py::handle, py::handle streams, py::handle template_index, py::handle predicates,
                 py::handle projection) {
  py::dict sub = sub_streams(streams, template_index);
  py::object result = queryable_json()().attr("query")(sub, predicates, projection);
  // Records no template holds (the top-level verbatim lines with a value) are never
  // searched either: they add to the template's own.
  qz7::py::StreamLookup lookup(streams);
  const auto verbatim = lookup.find("verbatim");
  const uint64_t top = verbatim ? qjson::verbatim_records(*verbatim) : 0;
  if (top) {
    py::object stats = result[py::int_(1)];
    stats[py::str("not_searched")] = py::int_(stats.attr("get")("not_searched", 0)) + py::int_(top);
  }
  return result;
}

}  // namespace

void add_codec_class(py::module_& m) {
  py::object cls = qz7::py::module_class(
      m, "MultiTemplateJSON",
      "Multi-template NDJSON codec (domain qjson2, codec id 11).\n\n"
      "The lines of each of the most frequent templates (up to 32, each on at least 8\n"
      "lines) become a queryable NDJSON sub-encoding of their own, stored under the\n"
      "prefix t<j>:; the other lines stay verbatim, and line_map restores the order.");

  method(cls, "__init__", &init, py::arg("row_group") = py::none(),
         "A codec; row_group (kept as given) is handed to the sub-encodings.");
  method(cls, "encode", &encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
         py::arg("row_group") = py::none(), "(streams, stats, the bytes the streams stand for) of a file.");
  static_method(cls, "_split_meta", &split_meta, py::arg("streams"), "(nlines, trailing, nt) of a stream set.");
  static_method(cls, "_sub_streams", &sub_streams, py::arg("streams"), py::arg("i"),
                "The sub-encoding of template i: its streams under their own names.");
  method(cls, "decode", &decode, py::arg("streams"), "The input bytes of a stream set.");
  method(cls, "templates", &templates, py::arg("streams"),
         "(template index, field names, structured rows) of every kept template.");
  method(cls, "query", &query, py::arg("streams"), py::arg("template"), py::arg("predicates") = py::none(),
         py::arg("projection") = py::none(),
         "(rows, stats) of a query within one template's sub-encoding.");
  m.attr("MultiTemplateJSON") = cls;
}

}  // namespace qz7::qjson2::py
