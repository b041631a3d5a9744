/*
 * Converts element blocks from Python str lines into dict records and back. Parsing copies the
 * lines to UTF-8, runs the C++ block parser over views of those copies and fills a dict; the
 * builders read the dict's fields, format them by Python's own rules and return a list of lines.
 * The dispatcher at the end picks a builder by opcode. Failed interpreter calls travel as C++
 * exceptions that carry the pending Python error.
 */
#include "py_elements.h"

#include <string>
#include <vector>

#include "block_parser.h"
#include "canonical_render.h"
#include "framework/support/errors.h"
#include "framework/support/utf8.h"
#include "unicode_classes.h"

namespace qz7::osm::py {
namespace {

// For calls that return null with a Python exception set: error_already_set takes over that
// pending exception, so one must be pending here.
void check(PyObject* o) {
  if (!o) throw py::error_already_set();
}

// UTF-8 of a str; lone surrogates are kept in their encoded form so that every str
// goes through the scanners and comes back unchanged.
std::string utf8_of(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, static_cast<size_t>(n));
  // A lone surrogate makes the strict conversion fail, and its exception must be cleared before
  // the second attempt. U+D800, for example, then comes out as the bytes ED A0 80.
  PyErr_Clear();
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  check(b.ptr());
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::object text(std::string_view utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  check(s);
  return py::reinterpret_steal<py::object>(s);
}

py::object field(const std::optional<std::string_view>& v) { return v ? text(*v) : py::none(); }

// int() of a run of decimal digits of any script.
py::object digits_int(std::string_view digits) {
  std::string ascii;
  // Each code point becomes one ASCII digit, however many bytes it takes, so Arabic-Indic four and
  // two give "42". The text then goes to Python's own integer parser, so a reference is not bound
  // to 64 bits.
  for (size_t pos = 0; pos < digits.size();) ascii.push_back(static_cast<char>('0' + digit_value(next_code_point(digits, pos))));
  PyObject* v = PyLong_FromString(ascii.c_str(), nullptr, 10);
  check(v);
  return py::reinterpret_steal<py::object>(v);
}

// ---- builders ----

// format(value, ""), appended as UTF-8.
void put(std::string& out, py::handle value) {
  // A null format spec counts as an empty one: the integer 7 is written as 7, and None as the word
  // None.
  py::object s = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), nullptr));
  check(s.ptr());
  out += utf8_of(s);
}

// bool(value), with the error of a __bool__ or __len__ that fails.
bool truthy(py::handle value) {
  const int set = PyObject_IsTrue(value.ptr());
  if (set < 0) throw py::error_already_set();
  return set;
}

py::object item(py::handle rec, const char* key) {
  py::object k = py::str(key);
  PyObject* v = PyObject_GetItem(rec.ptr(), k.ptr());
  check(v);
  return py::reinterpret_steal<py::object>(v);
}

// Unpacks an iterable into exactly n items, with the interpreter's messages.
std::vector<py::object> unpack(py::handle entry, size_t n) {
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (!it) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  // Asks for one item more than n, which is enough to detect a surplus: with n = 2 a longer
  // iterable is left after its third item, so even an endless one stops.
  while (items.size() <= n) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (!next) {
      // PyIter_Next returns null both at the end and on failure; only the pending exception tells
      // them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(next));
  }
  if (items.size() < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
    throw py::error_already_set();
  }
  if (items.size() > n) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    throw py::error_already_set();
  }
  return items;
}

class LineList {
 public:
  void add(const std::string& utf8) { lines_.append(text(utf8)); }
  py::list take() { return std::move(lines_); }

 private:
  py::list lines_;
};

// Leaves the start tag open after the last attribute, because the caller closes it with "/>" or
// ">" once it knows whether child lines follow. The fields are looked up in written order, so the
// first missing one decides which error is raised.
void head(std::string& line, const char* open, py::handle rec, bool node) {
  line = open;
  line += " id=\"";
  put(line, item(rec, "id"));
  line += "\" version=\"";
  put(line, item(rec, "version"));
  line += "\" timestamp=\"";
  put(line, item(rec, "ts"));
  if (node) {
    line += "\" lat=\"";
    put(line, item(rec, "lat"));
    line += "\" lon=\"";
    put(line, item(rec, "lon"));
  }
  line += '"';
}

void tag_lines(LineList& out, py::handle tags) {
  for (py::handle entry : py::iter(tags)) {
    std::vector<py::object> kv = unpack(entry, 2);
    std::string line = "    <tag k=\"";
    // Key and value go between the quotes as they stand, with no escaping.
    put(line, kv[0]);
    line += "\" v=\"";
    put(line, kv[1]);
    line += "\"/>";
    out.add(line);
  }
}

}  // namespace

py::tuple parse_block(py::handle lines) {
  // Accepts any iterable; seq must stay alive while its items are read, since they are borrowed
  // references.
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(lines.ptr(), "lines must be a sequence"));
  check(seq.ptr());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  if (n == 0) throw IndexError("list index out of range");
  // The last line of a longer block is never examined.
  const Py_ssize_t examined = n < 2 ? 1 : n - 1;
  std::vector<std::string> texts;
  // Of three lines only the first two are converted, so a last item that is not a str raises no
  // error.
  for (Py_ssize_t i = 0; i < examined; ++i) texts.push_back(utf8_of(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  // The views point into the strings of texts, which must not grow from here on: a reallocation
  // would move short strings and leave their views dangling.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // An empty view takes the place of the last line, so the parser still sees the real number of
  // lines.
  if (n >= 2) views.emplace_back();
  ParsedElement e;
  if (!parse_block(views, e)) return py::make_tuple(py::none(), py::none());

  py::dict rec;
  rec["id"] = field(e.id);
  rec["version"] = field(e.version);
  rec["ts"] = field(e.ts);
  if (e.op == OP_NODE) {
    rec["lat"] = field(e.lat);
    rec["lon"] = field(e.lon);
  } else if (e.op == OP_WAY) {
    py::list nds;
    for (std::string_view d : e.nds) nds.append(digits_int(d));
    rec["nds"] = nds;
  } else {
    py::list members;
    for (const MemberMatch& m : e.members) members.append(py::make_tuple(text(m.type), digits_int(m.ref), text(m.role)));
    rec["members"] = members;
  }
  py::list tags;
  for (const TagMatch& t : e.tags) tags.append(py::make_tuple(text(t.key), text(t.value)));
  rec["tags"] = tags;
  return py::make_tuple(py::int_(static_cast<int>(e.op)), rec);
}

py::list build_node(py::handle rec) {
  LineList out;
  std::string line;
  head(line, "  <node", rec, true);
  py::object tags = item(rec, "tags");
  // Truthiness decides, so None gives the one-line form just as an empty list does.
  if (!truthy(tags)) {
    out.add(line + "/>");
    return out.take();
  }
  out.add(line + ">");
  tag_lines(out, tags);
  out.add("  </node>");
  return out.take();
}

py::list build_way(py::handle rec) {
  LineList out;
  std::string line;
  head(line, "  <way", rec, false);
  py::object nds = item(rec, "nds");
  // Tags are looked up here only when nds is empty; otherwise the lookup waits until the nd lines
  // are built. A way with tags but no nds still gets the multi-line form.
  if (!truthy(nds) && !truthy(item(rec, "tags"))) {
    out.add(line + "/>");
    return out.take();
  }
  out.add(line + ">");
  for (py::handle ref : py::iter(nds)) {
    std::string nd = "    <nd ref=\"";
    put(nd, ref);
    out.add(nd + "\"/>");
  }
  tag_lines(out, item(rec, "tags"));
  out.add("  </way>");
  return out.take();
}

py::list build_rel(py::handle rec) {
  LineList out;
  std::string line;
  head(line, "  <relation", rec, false);
  py::object members = item(rec, "members");
  if (!truthy(members) && !truthy(item(rec, "tags"))) {
    out.add(line + "/>");
    return out.take();
  }
  out.add(line + ">");
  for (py::handle entry : py::iter(members)) {
    // The order is type, ref, role: ("way", 7, "outer") gives type="way" ref="7" role="outer".
    std::vector<py::object> m = unpack(entry, 3);
    std::string member = "    <member type=\"";
    put(member, m[0]);
    member += "\" ref=\"";
    put(member, m[1]);
    member += "\" role=\"";
    put(member, m[2]);
    out.add(member + "\"/>");
  }
  tag_lines(out, item(rec, "tags"));
  out.add("  </relation>");
  return out.take();
}

py::object reconstruct(py::handle self, py::handle op, py::handle rec) {
  static constexpr std::pair<int, const char*> kBuilders[] = {
      {OP_NODE, "build_node"}, {OP_WAY, "build_way"}, {OP_REL, "build_rel"}};
  for (const auto& [code, builder] : kBuilders) {
    py::int_ value(code);
    // Python equality is used, so an op of 1.0 matches the integer 1, and an exception raised by
    // the comparison is passed on.
    const int equal = PyObject_RichCompareBool(op.ptr(), value.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    // The builder is looked up on the object by name, so a subclass that overrides it in Python is
    // honoured.
    if (equal) return self.attr(builder)(rec);
  }
  // An op that equals none of the three codes, the verbatim one included, gives None without rec
  // being read.
  return py::none();
}

}  // namespace qz7::osm::py
