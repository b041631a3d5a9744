/*
 * Connects the Python interface to the log codec: arguments are checked and turned into views or
 * copies, the C++ work runs, and the results become Python objects. The text functions take two
 * routes, Latin-1 bytes in place or UCS-4 for wider text, through the same templates. Encoding,
 * decoding and measuring run without the interpreter lock, so whatever needs Python, such as
 * reading the ceiling, is done before the lock is released, and the objects behind the views stay
 * referenced meanwhile.
 */
#include "py_log.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "codecs/log/decoder.h"
#include "codecs/log/encoder.h"
#include "codecs/log/harness.h"
#include "codecs/log/templatizer.h"
#include "framework/pybridge/bench_framing.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/file_io.h"

namespace qz7::py {
namespace {

namespace lg = qz7::log;

// Character classes of text beyond Latin-1: the interpreter's own Unicode database
// ("\s" of re is str.isspace).
struct UnicodeClasses {
  static bool space(unsigned c) { return Py_UNICODE_ISSPACE(c); }
  static bool digit(unsigned c) { return Py_UNICODE_ISDIGIT(c); }
};

// The characters of a str: its Latin-1 bytes in place, or a UCS-4 copy of wider text.
struct Text {
  bool latin1 = true;
  // Set only when latin1 is true, and then it borrows from the str, which must outlive this
  // struct. Otherwise wide owns the characters.
  std::string_view bytes;
  std::u32string wide;
};

Text text_arg(py::handle s) {
  Text t;
  if (PyUnicode_KIND(s.ptr()) == PyUnicode_1BYTE_KIND) {
    t.bytes = latin1_view(s);
    return t;
  }
  t.latin1 = false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  t.wide.resize(static_cast<size_t>(n));
  // The last argument 0 asks for no closing NUL, so a buffer of exactly n characters is enough.
  if (!PyUnicode_AsUCS4(s.ptr(), reinterpret_cast<Py_UCS4*>(t.wide.data()), n, 0)) throw py::error_already_set();
  return t;
}

std::u32string widen(std::string_view latin1) {
  std::u32string out(latin1.size(), U'\0');
  // Without the unsigned cast a byte such as 0xE9 could be a negative char and widen to a value
  // far outside Unicode instead of U+00E9.
  for (size_t i = 0; i < latin1.size(); ++i) out[i] = static_cast<unsigned char>(latin1[i]);
  return out;
}

// Python stores the result in the narrowest form that fits, so an ASCII token cut from wide text
// comes back as an ordinary one-byte str.
py::str str_of(std::u32string_view wide) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, wide.data(), static_cast<Py_ssize_t>(wide.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// A line or pattern subject must be str; the errors are those of a str pattern of re.
void require_text(py::handle s) {
  // Subclasses of str pass as well. Bytes-like objects get a message of their own, as they do from
  // re.
  if (PyUnicode_Check(s.ptr())) return;
  if (PyObject_CheckBuffer(s.ptr())) {
    PyErr_SetString(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
  } else {
    PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(s.ptr())->tp_name);
  }
  throw py::error_already_set();
}

// One body serves both character widths: cls decides what counts as white space, and to_str makes
// the Python string for each piece.
template <class CharT, class Classes, class ToStr>
py::list split_items(std::basic_string_view<CharT> text, const Classes& cls, long long maxsplit, ToStr to_str) {
  py::list out;
  lg::for_each_split_item(text, cls, [&](size_t b, size_t e, bool) { out.append(to_str(text.substr(b, e - b))); }, maxsplit);
  return out;
}

template <class CharT, class Classes, class ToStr>
py::tuple templatize_text(std::basic_string_view<CharT> line, const Classes& cls, ToStr to_str) {
  std::vector<lg::Span> spans;
  lg::find_variables(line, cls, spans);
  std::basic_string<CharT> tmpl;
  lg::build_template(line, spans, tmpl);
  py::list vars;
  for (const lg::Span& v : spans) vars.append(to_str(line.substr(v.begin, v.end - v.begin)));
  return py::make_tuple(to_str(std::basic_string_view<CharT>(tmpl)), vars);
}

// The stream of a stream set, by key lookup (KeyError names a missing stream).
py::object stream(py::handle streams, const char* name) {
  PyObject* v = PyObject_GetItem(streams.ptr(), py::str(name).ptr());
  if (!v) throw py::error_already_set();
  // PyObject_GetItem returns a new reference, which is taken over here without another increment.
  return py::reinterpret_steal<py::object>(v);
}

// The decode ceiling, read from the module when used so that it can be lowered.
size_t max_decode_output() {
  // Needs the interpreter lock, so callers fetch the value before they release it.
  return py::module_::import("codec_log").attr("_MAX_DECODE_OUT").cast<size_t>();
}

lg::FileEncoding encode_file(py::handle input_path, py::handle max_lines) {
  const std::string path = fs_path(input_path);
  std::string data;
  {
    py::gil_scoped_release nogil;
    data = read_file(path);
  }
  // Read after the file, so an unreadable path is reported before a bad line limit.
  const std::optional<int64_t> limit = slice_bound(max_lines);
  py::gil_scoped_release nogil;
  return lg::encode_bytes(std::move(data), limit);
}

}  // namespace

py::list SplitPattern::split(py::handle string, long long maxsplit) const {
  require_text(string);
  Text t = text_arg(string);
  if (t.latin1)
    return split_items(t.bytes, lg::Latin1Classes{}, maxsplit, [](std::string_view s) { return latin1_str(s); });
  return split_items(std::u32string_view(t.wide), UnicodeClasses{}, maxsplit,
                      [](std::u32string_view s) { return str_of(s); });
}

py::tuple templatize(py::handle line) {
  require_text(line);
  Text t = text_arg(line);
  if (t.latin1)
    return templatize_text(t.bytes, lg::Latin1Classes{}, [](std::string_view s) { return latin1_str(s); });
  return templatize_text(std::u32string_view(t.wide), UnicodeClasses{}, [](std::u32string_view s) { return str_of(s); });
}

py::str fill(py::handle tmpl, py::handle vars) {
  if (!PyUnicode_Check(tmpl.ptr())) {
    PyErr_Format(PyExc_TypeError, "fill() template must be str, not %.200s", Py_TYPE(tmpl.ptr())->tp_name);
    throw py::error_already_set();
  }
  Text t = text_arg(tmpl);
  // The number of markers bounds how many variables are used: a template with two markers and a
  // list of five uses the first two, and a shorter list uses what it has.
  const size_t marks = t.latin1 ? lg::count_marks(t.bytes)
                                : static_cast<size_t>(std::count(t.wide.begin(), t.wide.end(), U'\0'));
  // Only the variables that meet a marker are taken, and each must be a str.
  std::vector<py::object> taken;
  py::iterator it = py::iter(vars);
  bool latin1 = t.latin1;
  for (; taken.size() < marks && it != py::iterator::sentinel(); ++it) {
    py::object v = py::reinterpret_borrow<py::object>(*it);
    if (!PyUnicode_Check(v.ptr())) {
      // The index counts places in an alternating list of template pieces and variables, where
      // variables take the odd places: with one variable already taken, a bad second one is item
      // 3.
      PyErr_Format(PyExc_TypeError, "sequence item %zu: expected str instance, %.200s found", 2 * taken.size() + 1,
                   Py_TYPE(v.ptr())->tp_name);
      throw py::error_already_set();
    }
    // One wide variable is enough to send the whole fill down the UCS-4 route, even when the
    // template is Latin-1.
    latin1 = latin1 && PyUnicode_KIND(v.ptr()) == PyUnicode_1BYTE_KIND;
    taken.push_back(std::move(v));
  }
  if (latin1) {
    std::vector<std::string_view> views;
    for (const py::object& v : taken) views.push_back(latin1_view(v));
    std::string out;
    lg::fill(t.bytes, views.data(), views.size(), out);
    return latin1_str(out);
  }
  const std::u32string wide_tmpl = t.latin1 ? widen(t.bytes) : std::move(t.wide);
  std::vector<std::u32string> wide_vars;
  for (const py::object& v : taken) {
    Text vt = text_arg(v);
    wide_vars.push_back(vt.latin1 ? widen(vt.bytes) : std::move(vt.wide));
  }
  // Made only once wide_vars is complete: growing the vector moves its strings, and short ones
  // keep their characters inside the string object, so earlier views would dangle.
  std::vector<std::u32string_view> views(wide_vars.begin(), wide_vars.end());
  std::u32string out;
  lg::fill(std::u32string_view(wide_tmpl), views.data(), views.size(), out);
  return str_of(out);
}

py::tuple LogCodec::encode(py::handle input_path, py::handle max_lines) const {
  lg::FileEncoding enc = encode_file(input_path, max_lines);
  return py::make_tuple(to_dict(enc.streams), to_dict(enc.stats), to_bytes(enc.raw));
}

py::tuple LogCodec::encode_lines(py::handle lines, py::handle trailing_nl) const {
  // A tuple holds every line alive while the work runs without the lock.
  py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(lines.ptr()));
  if (!items) throw py::error_already_set();
  std::vector<std::string_view> views;
  views.reserve(items.size());
  for (py::handle line : items) {
    require_text(line);
    views.push_back(latin1_view(line));
  }
  // The truth test can run Python code and fail, which it reports as -1, so it is done while the
  // lock is held.
  const int nl = PyObject_IsTrue(trailing_nl.ptr());
  if (nl < 0) throw py::error_already_set();
  lg::Encoding enc;
  {
    py::gil_scoped_release nogil;
    enc = lg::encode_lines(views, nl != 0);
  }
  return py::make_tuple(to_dict(enc.streams), to_dict(enc.stats));
}

// Reads meta first, so a bad header is reported before a missing stream. The stream objects are
// declared before their ByteViews and therefore outlive them, and the views last through the
// decode without the lock.
py::bytes LogCodec::decode(py::handle streams) const {
  py::object meta_obj = stream(streams, "meta");
  LineMeta meta;
  {
    ByteView meta_view(meta_obj);
    meta = read_line_meta(meta_view.view());
  }
  py::object templates = stream(streams, "templates");
  py::object flags = stream(streams, "flags");
  py::object tids = stream(streams, "tids");
  py::object vars = stream(streams, "vars");
  py::object verbatim = stream(streams, "verbatim");
  ByteView t(templates), f(flags), ti(tids), v(vars), vb(verbatim);
  const lg::StreamViews views{t.view(), f.view(), ti.view(), v.view(), vb.view()};
  const size_t cap = max_decode_output();
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = lg::decode(meta, views, cap);
  }
  return to_bytes(out);
}

py::tuple serialize(py::handle streams, py::handle preset) {
  // Works on stream sets in general: it packs whatever streams the mapping gives and does not ask
  // for the six names of this codec.
  const StreamSet set = stream_set_from(streams);
  // The preset is read only when a stream is compressed: an empty set takes any.
  const uint32_t p = set.items.empty() ? 0 : xz_preset(preset);
  FramingInput in;
  for (const auto& [name, data] : set.items) in.add(py::str(name), name, data);
  return in.frame(p);
}

py::dict deserialize(py::handle blob) {
  ByteView in(blob);
  // The ceiling bounds all payloads of the blob together, not each one.
  return deserialize_streams(in.view(), NameEncoding::utf8, lg::harness_limits(max_decode_output()));
}

py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines) {
  lg::FileEncoding enc = encode_file(input_path, max_lines);
  // Built before enc is moved into measure, and kept as a dict because the report prints its
  // Python repr.
  const py::dict stats = to_dict(enc.stats);
  const uint32_t p = xz_preset(preset);
  const size_t cap = max_decode_output();
  lg::RunResult r;
  {
    py::gil_scoped_release nogil;
    r = lg::measure(std::move(enc), p, cap);
  }
  const std::string stats_text = py::repr(stats);
  for (const std::string& line : lg::report_lines(r, basename_text(input_path), stats_text)) print_out(line);
  return py::make_tuple(r.lossless, r.blob, r.lzma_size);
}

// Takes the log path, then an optional preset and line limit. Results go out through the report
// that run prints; a measurement that is not lossless still returns 0, and failures leave as
// exceptions.
int main(py::handle argv) {
  py::list args = cli_args(argv);
  if (args.empty()) throw py::index_error("missing the log file to measure");
  py::object inp = args[0];
  py::object preset = args.size() >= 2 ? whole_number_arg(args[1], "the xz preset") : py::int_(9);
  py::object limit = args.size() >= 3 ? whole_number_arg(args[2], "the line limit") : py::none();
  // Zero stands for no limit on the command line, while run would take it as a bound that keeps no
  // lines.
  if (!limit.is_none() && limit.equal(py::int_(0))) limit = py::none();
  run(inp, preset, limit);
  return 0;
}

}  // namespace qz7::py
