/*
 * Gives Python match objects for the syslog prefix and for message templates. Both matchers
 * produce spans counted in characters from the start of the text, and match_result stores them
 * with the string in a PatternMatch, which cuts out a group's text only when asked. One-byte
 * strings are matched on their own storage, where a byte offset is also a character index. Wider
 * strings go to the interpreter's expression for the prefix and to a UCS-4 copy for templates.
 * bind_patterns must run before an object of these classes is cast to Python.
 */
#include "py_patterns.h"

#include <string>
#include <utility>
#include <vector>

#include "codecs/ssh/syslog_prefix.h"
#include "codecs/ssh/template_pattern.h"
#include "framework/pybridge/text.h"

namespace qz7::py {
namespace {

using ssh::TemplatePattern;
using ssh::VarSpans;

// A successful match: the string matched and the spans of the whole match (group 0)
// and of each group.
struct PatternMatch {
  // Keeps the matched string alive, since the spans are only offsets into it.
  py::str string;
  // Entry 0 is always the whole match, so groups() can subtract one from the size without
  // wrapping.
  std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;

  // Takes an int or any object with __index__. With no overflow exception given,
  // PyNumber_AsSsize_t clips huge numbers, so they end as "no such group" like negative ones. A
  // result of -1 is an error only if one is pending. Names are refused too, as no group has one.
  size_t index(py::handle g) const {
    if (PyIndex_Check(g.ptr())) {
      const Py_ssize_t i = PyNumber_AsSsize_t(g.ptr(), nullptr);
      if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (i >= 0 && static_cast<size_t>(i) < spans.size()) return static_cast<size_t>(i);
    }
    throw py::index_error("no such group");
  }
  py::str text(size_t g) const {
    PyObject* s = PyUnicode_Substring(string.ptr(), spans[g].first, spans[g].second);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
  }
  // As in the interpreter's match objects, no argument means group 0, one argument gives a string,
  // and several give a tuple in the order asked.
  py::object group(const py::args& args) const {
    if (args.empty()) return text(0);
    if (args.size() == 1) return text(index(args[0]));
    py::tuple out(args.size());
    for (size_t k = 0; k < args.size(); ++k) out[k] = text(index(args[k]));
    return out;
  }
  py::tuple groups() const {
    py::tuple out(spans.size() - 1);
    for (size_t k = 1; k < spans.size(); ++k) out[k - 1] = text(k);
    return out;
  }
  py::tuple span(py::handle g) const {
    const auto& s = spans[index(g)];
    return py::make_tuple(s.first, s.second);
  }
  std::string repr() const {
    return "<codec_ssh.PatternMatch object; span=(" + std::to_string(spans[0].first) + ", " +
           std::to_string(spans[0].second) + "), match=" + std::string(py::repr(text(0))) + ">";
  }
};

// Matches begin at character 0, so end alone fixes group 0; the spans in vars become groups 1, 2
// and so on.
py::object match_result(py::handle string, Py_ssize_t end, const VarSpans& vars) {
  PatternMatch m;
  m.string = py::reinterpret_borrow<py::str>(string);
  m.spans.emplace_back(0, end);
  for (auto [b, e] : vars) m.spans.emplace_back(static_cast<Py_ssize_t>(b), static_cast<Py_ssize_t>(e));
  return py::cast(std::move(m));
}

// PREFIX_RE. Latin-1 text goes through the scanner; anything else (text with wider
// characters, bytes, other objects) goes to the interpreter's own compiled
// expression, so that every answer and error is the interpreter's.
struct PrefixPattern {
  // Empty until a string needs the interpreter's expression, then kept for later calls.
  py::object fallback;

  py::object match(py::handle string) {
    if (PyUnicode_Check(string.ptr()) && PyUnicode_KIND(string.ptr()) == PyUnicode_1BYTE_KIND) {
      const std::string_view line = latin1_view(string);
      const auto p = ssh::scan_syslog_prefix(line);
      if (!p) return py::none();
      VarSpans groups;
      // The fields are views into line, so pointer differences give their offsets. In "Dec 10
      // 06:55:46 host1 sshd[24200]: x" the host is (16, 21), the pid (27, 32) and the message
      // starts at 35. The order of this list sets the group numbers.
      for (std::string_view f : {p->month, p->day, p->time, p->host, p->pid, p->message}) {
        const size_t b = static_cast<size_t>(f.data() - line.data());
        groups.emplace_back(b, b + f.size());
      }
      return match_result(string, static_cast<Py_ssize_t>(p->match_end), groups);
    }
    if (!fallback) fallback = py::module_::import("re").attr("compile")(py::str(std::string(ssh::kPrefixPattern)));
    return fallback.attr("match")(string);
  }
};

// The end anchor also accepts one final "\n" outside the match.
template <class View>
bool match_anchored(const TemplatePattern& t, View msg, VarSpans& spans, Py_ssize_t& end) {
  // The whole text is tried first, and only a failure drops one final newline. For the template
  // "abc" and the text "abc\n" the second try matches with end 3, so the newline stays out of
  // group 0.
  if (t.match(msg, spans)) {
    end = static_cast<Py_ssize_t>(msg.size());
    return true;
  }
  if (msg.empty() || msg.back() != '\n') return false;
  msg.remove_suffix(1);
  end = static_cast<Py_ssize_t>(msg.size());
  return t.match(msg, spans);
}

py::object template_match(const TemplatePattern& t, py::handle string) {
  if (!PyUnicode_Check(string.ptr())) {
    // Bytes-like objects get their own message, as with the interpreter's string patterns.
    if (PyObject_CheckBuffer(string.ptr())) throw py::type_error("cannot use a string pattern on a bytes-like object");
    throw py::type_error(std::string("expected string or bytes-like object, got '") + Py_TYPE(string.ptr())->tp_name +
                         "'");
  }
  VarSpans spans;
  Py_ssize_t end = 0;
  bool ok;
  if (PyUnicode_KIND(string.ptr()) == PyUnicode_1BYTE_KIND) {
    ok = match_anchored(t, latin1_view(string), spans, end);
  } else {
    Py_UCS4* wide = PyUnicode_AsUCS4Copy(string.ptr());
    if (!wide) throw py::error_already_set();
    // The length comes from the string and not from a terminator, so embedded NUL characters are
    // kept. Each element is one character, which makes the spans valid indexes into the Python
    // string.
    std::u32string text(reinterpret_cast<const char32_t*>(wide), static_cast<size_t>(PyUnicode_GET_LENGTH(string.ptr())));
    PyMem_Free(wide);
    ok = match_anchored(t, std::u32string_view(text), spans, end);
  }
  return ok ? match_result(string, end, spans) : py::none();
}

}  // namespace

void bind_patterns(py::module_& m) {
  // No constructor is bound for these three classes, so Python code cannot create them itself.
  // groups() accepts a default for compatibility and ignores it, because every group here has a
  // span.
  py::class_<PatternMatch>(m, "PatternMatch", "The match of PREFIX_RE or of a template at the start of a text.")
      .def("group", &PatternMatch::group)
      .def("groups", [](const PatternMatch& self, py::handle) { return self.groups(); }, py::arg("default") = py::none())
      .def("__getitem__", [](const PatternMatch& self, py::handle g) { return self.text(self.index(g)); })
      .def("span", &PatternMatch::span, py::arg("group") = 0)
      .def("start", [](const PatternMatch& self, py::handle g) { return self.spans[self.index(g)].first; },
           py::arg("group") = 0)
      .def("end", [](const PatternMatch& self, py::handle g) { return self.spans[self.index(g)].second; },
           py::arg("group") = 0)
      .def_readonly("string", &PatternMatch::string)
      .def("__repr__", &PatternMatch::repr);

  py::class_<PrefixPattern>(m, "PrefixPattern", "The syslog prefix expression of OpenSSH daemon lines.")
      .def("match", &PrefixPattern::match, py::arg("string"))
      .def_property_readonly("pattern", [](const PrefixPattern&) { return std::string(ssh::kPrefixPattern); })
      .def_property_readonly("groups", [](const PrefixPattern&) { return 6; })
      .def("__repr__", [](const PrefixPattern&) {
        return "PrefixPattern(" + std::string(py::repr(py::str(std::string(ssh::kPrefixPattern)))) + ")";
      });

  // groups reports the number of markers, so it differs from template to template, unlike the
  // fixed 6 of the prefix.
  py::class_<TemplatePattern>(m, "TemplatePattern", "A compiled message template: <*> is a lazy variable.")
      .def("match", &template_match, py::arg("string"))
      .def_property_readonly("pattern", [](const TemplatePattern& t) { return utf8_str_strict(t.expression()); })
      .def_property_readonly("groups", &TemplatePattern::markers)
      .def("__repr__", [](const TemplatePattern& t) {
        return "TemplatePattern(" + std::string(py::repr(utf8_str_strict(t.expression()))) + ")";
      });
}

// Each call makes a separate object with its own, still empty, fallback.
py::object make_prefix_pattern() { return py::cast(PrefixPattern{}); }

}  // namespace qz7::py
