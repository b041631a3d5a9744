#include "apps/media/py_media_cli.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/media/cli_words.h"
#include "apps/media/py_media.h"
#include "apps/media/py_media_ops.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::py::media {

using namespace pybind11::literals;
using qz7::media::index_list_pieces;
using qz7::media::integer_word;
using qz7::media::kb_figure;
using qz7::media::real_word;

const std::string_view kUsage = "usage: qz7 media build|info|query|get|clip|export|redact|verify ...";

namespace {

constexpr const char* kQueryKinds = "query kinds: time t0 t1 | motion [z] | cuts | similar i";
constexpr const char* kPath = "the container path";
constexpr const char* kIndex = "the frame index";

// The command line's words after the operation word, read by position, with the
// usage line of the operation that reads them.
class Words {
 public:
  Words(py::list rest, const char* usage) : rest_(std::move(rest)), usage_(usage) {}

  size_t size() const { return rest_.size(); }

  // Word i as given, what it stands for named by what; IndexError "missing <what>
  // (usage: ...)" when there are not that many words.
  py::object at(size_t i, const char* what) const {
    if (i >= rest_.size()) throw IndexError(std::string("missing ") + what + " (usage: " + usage_ + ")");
    return rest_[i];
  }

  // ValueError "unexpected word ... (usage: ...)" when there are more than n words: for
  // the operations that write a file named by a word, whose words out of order would
  // otherwise name the wrong file.
  void at_most(size_t n) const {
    if (rest_.size() > n) throw ValueError("unexpected word " + repr_of(rest_[n]) + " (usage: " + usage_ + ")");
  }

  // Word i as an integer (any size).
  py::object integer(size_t i, const char* what) const { return to_integer(at(i, what)); }

  // Word i as a real number.
  py::object real(size_t i, const char* what) const {
    py::object word = at(i, what);
    const std::optional<std::string> text = utf8_of(word);
    const std::optional<std::string> number = text ? real_word(*text) : std::nullopt;
    if (!number) throw ValueError("not a decimal number: " + repr_of(word));
    const double v = PyOS_string_to_double(number->c_str(), nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(v);
  }

  // Word i as an index list: its ","-separated pieces, each an integer.
  py::list index_list(size_t i) const {
    py::object word = at(i, "the list of frame indices");
    const std::optional<std::string> text = utf8_of(word);
    if (!text) throw ValueError("not a list of frame indices: " + repr_of(word));
    py::list out;
    for (std::string_view piece : index_list_pieces(*text)) {
      if (piece.empty()) throw ValueError("empty frame index in the list " + repr_of(word));
      out.append(to_integer(utf8_str(piece)));
    }
    return out;
  }

 private:
  static std::string repr_of(py::handle word) { return text_of(py::repr(word)); }

  // The UTF-8 text of a word, or nullopt for a word UTF-8 cannot hold (an unpaired
  // surrogate, which no number contains); TypeError for a word that is no text.
  static std::optional<std::string> utf8_of(py::handle word) {
    if (!PyUnicode_Check(word.ptr()))
      throw TypeError(std::string("a command-line word must be str, not ") + Py_TYPE(word.ptr())->tp_name);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(word.ptr(), &n);
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(s, static_cast<size_t>(n));
  }

  static py::object to_integer(py::handle word) {
    const std::optional<std::string> text = utf8_of(word);
    const std::optional<std::string> digits = text ? integer_word(*text) : std::nullopt;
    if (!digits) throw ValueError("not a base-10 integer: " + repr_of(word));
    PyObject* v = PyLong_FromString(digits->c_str(), nullptr, 10);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }

  py::list rest_;
  const char* usage_;
};

bool is_word(py::handle word, const char* name) {
  const int eq = PyObject_RichCompareBool(word.ptr(), py::str(name).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

uint64_t byte_count(py::handle result) { return result["bytes"].cast<uint64_t>(); }

void switch_stdout_to_utf8() {
  try {
    py::module_::import("sys").attr("stdout").attr("reconfigure")("encoding"_a = "utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Why a build keeps fewer frames than its source holds: the step between the frames
// kept, when one applied, and the limit, when the build reached it.
std::string kept_frames_reason(const VideoFrames& video, py::handle every) {
  const size_t kept = video.frames.size();
  std::string reason;
  // A negative step keeps the same frames as its magnitude.
  py::object step = py::reinterpret_steal<py::object>(PyNumber_Absolute(every.ptr()));
  if (!step) throw py::error_already_set();
  if (video.stepped && !py::int_(1).equal(step)) reason = "one frame in every " + text_of(step) + " is kept";
  if (kept >= static_cast<size_t>(kDefaultMaxFrames)) {
    if (!reason.empty()) reason += ", ";
    reason += "at most " + std::to_string(kDefaultMaxFrames) + " frames are kept";
  }
  return reason;
}

int build_op(const Words& w) {
  py::object src = w.at(0, "the video file"), out = w.at(1, "the output path");
  refuse_output_over_input(src, out);
  const ReportsAside reports({out});  // a container written to a pipe goes there alone
  py::object every = w.size() > 2 ? w.integer(2, "the frame step") : py::int_(kDefaultEvery);
  VideoFrames video = frames_and_source_count(src, py::int_(kDefaultMaxFrames), every);
  py::dict r = build(video.frames, out, source_frame_rate(src, every), video.source_frames);
  print_out("built " + text_of(r["frames"]) + " frames -> " + text_of(out) + " (" + kb_figure(byte_count(r)) +
            " KB)");
  // The frames of the source that are not in the container are named, never dropped in silence.
  const size_t kept = video.frames.size();
  std::string reason = kept_frames_reason(video, every);
  if (!reason.empty()) reason = " (" + reason + ")";
  if (!video.source_frames) {
    print_out("  note: kept the first " + std::to_string(kept) + " frames of the source; the rest of it was left out" +
              reason);
  } else if (*video.source_frames > kept) {
    print_out("  note: kept " + std::to_string(kept) + " of the " + std::to_string(*video.source_frames) +
              " frames of the source; the other " + std::to_string(*video.source_frames - kept) + " were left out" +
              reason);
  }
  return 0;
}

int info_op(const Words& w) {
  py::dict summary = info(w.at(0, kPath));
  print_out(text_of(py::repr(summary)));
  if (summary.contains("source_frames")) {
    const uint64_t frames = summary["frames"].cast<uint64_t>(), source = summary["source_frames"].cast<uint64_t>();
    if (source > frames)
      print_out("  note: the container holds " + std::to_string(frames) + " of the " + std::to_string(source) +
                " frames of its source; the other " + std::to_string(source - frames) +
                " were left out when it was built");
  }
  if (summary.contains("unchecked")) {
    const uint64_t frames = summary["frames"].cast<uint64_t>();
    std::string line = "  note: no checksum on " + text_of(summary["unchecked"]) +
                       ": damage there can change answers unnoticed; a clip of every frame adds one";
    if (frames > 0)
      line += " (qz7 media clip " + text_of(w.at(0, kPath)) + " NEW with the frame indices 0 to " +
              std::to_string(frames - 1) + ")";
    print_out(line);
  }
  return 0;
}

int verify_op(const Words& w) {
  py::tuple r = verify(w.at(0, kPath));
  const bool ok = py::bool_(r[0]);
  std::string line = std::string("verify: ok=") + (ok ? "True" : "False");
  if (!r[1].is_none()) line += ", tampered_frame=" + text_of(r[1]);
  print_out(line);
  return ok ? 0 : 2;
}

int get_op(const Words& w) {
  py::object path = w.at(0, kPath), label = w.at(1, kIndex);
  py::object i = w.integer(1, kIndex);
  py::object out_file = w.size() > 2 ? w.at(2, "the output file") : py::none();
  const ReportsAside reports({out_file});  // a frame written to a pipe goes there alone
  py::tuple r = get(path, i, out_file);
  const std::string place = out_file.is_none() ? "(in-memory)" : text_of(out_file);
  const std::string sha = text_of(r[1]).substr(0, 16);
  print_out("frame " + text_of(label) + " -> " + place + "  sha256=" + sha + "\u2026");
  return 0;
}

int query_op(const Words& w) {
  py::object kind = w.at(1, "the query kind");
  py::object path = w.at(0, kPath);
  py::list found;
  if (is_word(kind, "time")) {
    py::object t0 = w.real(2, "the start time"), t1 = w.real(3, "the end time");
    found = query_time(path, t0, t1);
  } else if (is_word(kind, "motion")) {
    py::object z = w.size() > 2 ? w.real(2, "the z score") : py::float_(kDefaultMotionZ);
    found = change_query(path, z);
  } else if (is_word(kind, "cuts")) {
    found = change_query(path, py::float_(kDefaultSceneCutZ));
  } else if (is_word(kind, "similar")) {
    py::object ref = w.integer(2, kIndex);
    for (py::handle pair : query_similar(path, ref, py::int_(kDefaultNearest))) found.append(pair[py::int_(0)]);
  } else {
    print_err(kQueryKinds);
    return 2;
  }
  print_out(text_of(py::repr(found)));
  return 0;
}

int clip_op(const Words& w) {
  w.at_most(3);
  py::list idxs = w.index_list(2);
  py::object path = w.at(0, kPath), out = w.at(1, "the output path");
  const ReportsAside reports({out});  // what is written to a pipe goes there alone
  py::dict r = clip(path, idxs, out);
  print_out("clip " + std::to_string(idxs.size()) + " frames -> " + text_of(out) + " (" +
            kb_figure(byte_count(r)) + " KB, verified)");
  return 0;
}

int export_op(const Words& w) {
  w.at_most(3);
  py::list idxs = w.index_list(2);
  py::object path = w.at(0, kPath), out = w.at(1, "the output path");
  const ReportsAside reports({out});  // what is written to a pipe goes there alone
  export_gif(path, idxs, out, py::int_(kDefaultGifFps));
  print_out("exported -> " + text_of(out));
  return 0;
}

int redact_op(const Words& w) {
  w.at_most(3);
  py::list idxs = w.index_list(2);
  py::object path = w.at(0, kPath), out = w.at(1, "the output path");
  const ReportsAside reports({out});  // what is written to a pipe goes there alone
  py::dict r = redact(path, idxs, out);
  print_out("redacted " + text_of(r["redacted"]) + " frames -> " + text_of(out));
  return 0;
}

}  // namespace

int cli(py::handle argv) {
  switch_stdout_to_utf8();
  py::list words(py::reinterpret_borrow<py::object>(argv));
  if (words.empty()) {
    print_err(kUsage);
    return 2;
  }
  py::object op = words[0];
  py::list rest;
  for (size_t k = 1; k < words.size(); ++k) rest.append(words[k]);
  using Op = int (*)(const Words&);
  struct Operation {
    const char* name;
    Op run;
    const char* usage;
  };
  static constexpr Operation kOps[] = {
      {"build", build_op, "qz7 media build VIDEO OUT [EVERY]"},
      {"info", info_op, "qz7 media info PATH"},
      {"verify", verify_op, "qz7 media verify PATH"},
      {"get", get_op, "qz7 media get PATH I [OUT]"},
      {"query", query_op, "qz7 media query PATH time T0 T1 | motion [Z] | cuts | similar I"},
      {"clip", clip_op, "qz7 media clip PATH OUT I,J,..."},
      {"export", export_op, "qz7 media export PATH OUT I,J,..."},
      {"redact", redact_op, "qz7 media redact PATH OUT I,J,..."},
  };
  // The video or container every operation reads first: a stream (a pipe, a FIFO,
  // /dev/stdin) is read once, into a copy that the decoder reads at its offsets.
  StreamInputs streams;
  for (const Operation& o : kOps) {
    if (!is_word(op, o.name)) continue;
    if (!rest.empty()) rest[0] = streams.once(rest[0]);
    return o.run(Words(rest, o.usage));
  }
  print_err("unknown media op: " + text_of(op));
  return 2;
}

int main(py::handle argv) { return cli(cli_args(argv)); }

}  // namespace qz7::py::media
