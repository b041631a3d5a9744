/*
 * Connects the Python codec object to the C++ encoder and decoder. Both encode paths copy the
 * catalogue out of the Python lists, release the interpreter lock, call prepare and then encode;
 * decode collects the streams and template texts first, then releases the lock in the same way.
 * match_template and fill_template work on Python objects and keep the lock. The state they share
 * is template_strs: a decode may replace it, and later matches, refills and encodes then use the
 * new texts.
 */
#include "py_codec.h"

#include <memory>
#include <string>
#include <vector>

#include "codecs/ssh/ssh_decoder.h"
#include "codecs/ssh/ssh_encoder.h"
#include "codecs/ssh/template_csv.h"
#include "codecs/ssh/template_pattern.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/lines.h"
#include "framework/support/text_list.h"

namespace qz7::py {
namespace {

using ssh::TemplatePattern;

// A list is copied into a new tuple, so later changes to the list do not affect the caller's loop.
// The call returns a new reference, which steal takes over without another increment.
py::tuple as_tuple(py::handle seq) {
  PyObject* t = PySequence_Tuple(seq.ptr());
  if (!t) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

// entry[k] of a sequence.
py::object item(py::handle entry, Py_ssize_t k) {
  PyObject* v = PySequence_GetItem(entry.ptr(), k);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// The compiled patterns of templates; keep holds the pattern objects while the lock
// is released.
std::vector<const TemplatePattern*> snapshot_patterns(const SshCodec& self, std::vector<py::object>& keep) {
  py::tuple entries = as_tuple(self.templates);
  std::vector<const TemplatePattern*> out;
  out.reserve(entries.size());
  for (py::handle entry : entries) {
    // Element 1 is the pattern in the (text, pattern) pairs of load_templates. The pointer stored
    // next leads to the C++ object inside the Python one, not into keep, so it stays valid when
    // keep grows and reallocates.
    keep.push_back(item(entry, 1));
    out.push_back(&keep.back().cast<const TemplatePattern&>());
  }
  return out;
}

// template_strs as Latin-1 bytes, as the "templates" stream needs them.
std::vector<std::string> snapshot_texts(const SshCodec& self) {
  py::tuple strs = as_tuple(self.template_strs);
  std::vector<std::string> out;
  out.reserve(strs.size());
  for (size_t i = 0; i < strs.size(); ++i) {
    if (!PyUnicode_Check(strs[i].ptr()))
      throw py::type_error("sequence item " + std::to_string(i) + ": expected str instance, " +
                           Py_TYPE(strs[i].ptr())->tp_name + " found");
    // Copies the bytes, so the result no longer depends on the Python strings once the lock is
    // released.
    out.emplace_back(latin1_view(strs[i]));
  }
  return out;
}

py::tuple encoded_result(const ssh::Encoded& e) { return py::make_tuple(to_dict(e.streams), to_dict(e.stats)); }

}  // namespace

py::list load_templates(py::handle csv_path) {
  const std::string path = fs_path(csv_path);
  std::string data;
  {
    py::gil_scoped_release nogil;
    data = read_file(path);
  }
  utf8_str_strict(data);  // the interpreter's UnicodeDecodeError for bad bytes
  py::list out;
  for (std::string& text : ssh::template_texts_from_csv(data)) {
    // Made before the move below, which hands the text over to the pattern.
    py::str s = latin1_str(text);
    out.append(py::make_tuple(s, py::cast(std::make_unique<TemplatePattern>(std::move(text)))));
  }
  return out;
}

SshCodec make_codec(py::handle template_csv) {
  SshCodec c;
  // An object whose truth test raises gives -1, which is passed on as that exception.
  const int given = template_csv.is_none() ? 0 : PyObject_IsTrue(template_csv.ptr());
  if (given < 0) throw py::error_already_set();
  py::list templates = given ? load_templates(template_csv) : py::list();
  py::list strs;
  // The two lists share their str objects but are separate lists, so editing one leaves the other
  // as it was.
  for (py::handle entry : templates) strs.append(entry.cast<py::tuple>()[0]);
  c.templates = std::move(templates);
  c.template_strs = std::move(strs);
  return c;
}

py::tuple match_template(const SshCodec& self, py::handle msg) {
  std::vector<py::object> keep;
  const auto patterns = snapshot_patterns(self, keep);
  const Py_ssize_t count = PyObject_Length(self.template_strs.ptr());
  if (count < 0) throw py::error_already_set();
  // Stops at the shorter of the two lists, since template_strs may have fewer entries than there
  // are patterns after a decode.
  for (size_t i = 0; i < patterns.size() && static_cast<Py_ssize_t>(i) < count; ++i) {
    py::object m = keep[i].attr("match")(msg);
    if (m.is_none()) continue;
    py::list vars = m.attr("groups")();
    // The refill comes from template_strs as it is now, which a decode may have replaced.
    py::str rebuilt = fill_template(self, py::int_(i), vars);
    const int same = PyObject_RichCompareBool(rebuilt.ptr(), msg.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return py::make_tuple(py::int_(i), vars);
  }
  return py::make_tuple(py::none(), py::none());
}

py::str fill_template(const SshCodec& self, py::handle tindex, py::handle vars_) {
  // Uses the object's own indexing, so with a list a negative tindex counts from the end and one
  // out of range raises IndexError.
  PyObject* t = PyObject_GetItem(self.template_strs.ptr(), tindex.ptr());
  if (!t) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(t);
  py::list segments = text.attr("split")(std::string(ssh::kMarker));
  py::tuple vars = as_tuple(vars_);
  py::list out;
  out.append(segments[0]);
  // A text with k markers splits into k + 1 segments. With M as the marker, "a M b M" gives "a ",
  // " b " and "". Variables 1 and 2 fill it to "a 1 b 2"; with variable 1 alone the result ends
  // after " b ", and surplus variables are ignored.
  const size_t n = std::min(segments.size() - 1, vars.size());
  for (size_t k = 0; k < n; ++k) {
    out.append(vars[k]);
    out.append(segments[k + 1]);
  }
  return py::str("").attr("join")(out);
}

py::tuple encode(const SshCodec& self, py::handle input_path, py::handle max_lines) {
  const std::string path = fs_path(input_path);
  std::string data;
  {
    py::gil_scoped_release nogil;
    data = read_file(path);
  }
  const auto limit = slice_bound(max_lines);
  ssh::Catalogue cat;
  std::vector<py::object> keep;
  cat.patterns = snapshot_patterns(self, keep);
  cat.texts = snapshot_texts(self);
  ssh::Encoded enc;
  std::string covered;
  bool cut = false;
  {
    py::gil_scoped_release nogil;
    cat.prepare();
    Lines lines = split_lines(data);
    const size_t all = lines.lines.size();
    apply_max_lines(lines.lines, limit);
    enc = ssh::encode_lines(lines.lines, lines.trailing_nl, cat);
    // Uncut, the lines joined again are the file itself.
    cut = lines.lines.size() != all;
    if (cut) covered = covered_bytes(lines.lines, lines.trailing_nl);
  }
  return py::make_tuple(to_dict(enc.streams), to_dict(enc.stats), to_bytes(cut ? covered : data));
}

py::tuple encode_lines(const SshCodec& self, py::handle lines, py::handle trailing_nl) {
  py::tuple items = as_tuple(lines);  // holds every line while the lock is released
  std::vector<std::string_view> views;
  views.reserve(items.size());
  for (py::handle line : items) views.push_back(latin1_view(line));
  const int tnl = PyObject_IsTrue(trailing_nl.ptr());
  if (tnl < 0) throw py::error_already_set();
  ssh::Catalogue cat;
  std::vector<py::object> keep;
  cat.patterns = snapshot_patterns(self, keep);
  cat.texts = snapshot_texts(self);
  ssh::Encoded enc;
  {
    py::gil_scoped_release nogil;
    cat.prepare();
    enc = ssh::encode_lines(views, tnl != 0, cat);
  }
  return encoded_result(enc);
}

py::bytes decode(SshCodec& self, py::handle streams) {
  StreamLookup lookup(streams);
  std::vector<ssh::DecodeTemplate> templates;
  py::str templates_key("templates");
  // Tells an absent stream from an empty one: an empty "templates" stream still replaces
  // template_strs.
  const int has_templates = PySequence_Contains(streams.ptr(), templates_key.ptr());
  if (has_templates < 0) throw py::error_already_set();
  if (has_templates) {
    py::list strs;
    for (std::string_view t : split_text_list(lookup.require("templates"))) {
      strs.append(latin1_str(t));
      templates.push_back({std::string(t), true});
    }
    self.template_strs = std::move(strs);
  } else {
    for (py::handle t : as_tuple(self.template_strs)) {
      if (!PyUnicode_Check(t.ptr())) throw py::type_error("template texts must be str");
      // One-byte kind means no character lies above U+00FF. Other texts have no Latin-1 form, so
      // they go in as empty entries marked false, which keeps later template ids in place.
      if (PyUnicode_KIND(t.ptr()) == PyUnicode_1BYTE_KIND)
        templates.push_back({std::string(latin1_view(t)), true});
      else
        templates.push_back({std::string(), false});
    }
  }
  const LineMeta meta = read_line_meta(lookup.require("meta"));
  ssh::StreamViews s;
  for (auto [field, name] : {std::pair{&s.flags, "flags"}, {&s.months, "months"}, {&s.days, "days"},
                             {&s.times, "times"}, {&s.hosts, "hosts"}, {&s.vars, "vars"}, {&s.rawmsgs, "rawmsgs"},
                             {&s.verbatim, "verbatim"}, {&s.pids, "pids"}, {&s.template_ids, "template_ids"}})
    *field = lookup.require(name);
  std::string text;
  try {
    // Unwinding destroys this object before the handler runs, so the lock is held again when the
    // handler calls into Python.
    py::gil_scoped_release nogil;
    text = ssh::decode_streams(meta, s, templates);
  } catch (const ssh::UnwritableTemplate& e) {
    // The interpreter's UnicodeEncodeError for the text that cannot be written.
    item(self.template_strs, static_cast<Py_ssize_t>(e.index)).attr("encode")("latin-1");
    // Reached only if the encode above succeeds, for example because another thread changed the
    // list while the lock was released.
    throw;
  }
  return to_bytes(text);
}

}  // namespace qz7::py
