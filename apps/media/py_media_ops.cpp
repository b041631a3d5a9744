#include "py_media_ops.h"

#include <pybind11/numpy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "apps/media/derive.h"
#include "apps/media/half.h"
#include "apps/media/py_media.h"
#include "apps/media/queries.h"
#include "apps/media/y4m.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/sha256.h"

namespace qz7::py::media {

using namespace qz7::media;
using namespace pybind11::literals;

namespace {

py::object numpy() { return py::module_::import("numpy"); }

// A number the queries compare against, as the interpreter compares it: exact floats
// and integers a double holds exactly are compared as doubles, anything else through
// the interpreter (its TypeError for what does not compare with a number).
class Operand {
 public:
  explicit Operand(py::handle obj) : obj_(obj) {
    if (PyFloat_CheckExact(obj.ptr())) {
      fast_ = true;
      v_ = PyFloat_AS_DOUBLE(obj.ptr());
    } else if (PyLong_CheckExact(obj.ptr())) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
      if (!overflow && x >= -(1LL << 53) && x <= (1LL << 53)) {
        fast_ = true;
        v_ = static_cast<double>(x);
      }
    }
  }
  // value <op> operand
  bool after(double value, int op) const {
    if (fast_) return compare(value, v_, op);
    return rich(py::float_(value), obj_, op);
  }
  // operand <op> value
  bool before(double value, int op) const {
    if (fast_) return compare(v_, value, op);
    return rich(obj_, py::float_(value), op);
  }

 private:
  static bool compare(double a, double b, int op) {
    switch (op) {
      case Py_LE: return a <= b;
      case Py_GT: return a > b;
      default: return false;
    }
  }
  static bool rich(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  py::handle obj_;
  bool fast_ = false;
  double v_ = 0;
};

ContainerIndex closed_index(py::handle path) {
  ContainerIndex idx = load_index(path);
  idx.file.close();
  return idx;
}

std::vector<float> widened(const std::string& raw_half) {
  std::vector<float> out(raw_half.size() / 2);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = half_to_float(static_cast<uint16_t>(static_cast<uint8_t>(raw_half[2 * k]) |
                                                 static_cast<uint8_t>(raw_half[2 * k + 1]) << 8));
  return out;
}

// pairs[:k] as a list of (frame, distance) tuples.
py::list first_pairs(const std::vector<std::pair<size_t, double>>& pairs, py::handle k) {
  const int64_t n = static_cast<int64_t>(pairs.size());
  int64_t stop = n;
  if (std::optional<int64_t> b = slice_bound(k)) stop = *b < 0 ? std::max<int64_t>(0, *b + n) : std::min(*b, n);
  py::list out;
  for (int64_t i = 0; i < stop; ++i)
    out.append(py::make_tuple(py::int_(pairs[static_cast<size_t>(i)].first), py::float_(pairs[static_cast<size_t>(i)].second)));
  return out;
}

std::string integrity_message(const std::string& label) { return "frame " + label + " integrity check failed"; }

// Whether path holds a raw Y4M video: its name says so, or, for a regular file whose
// name says nothing of it (the copy of a pipe read as /dev/stdin or a shell's <(...)),
// its first bytes do. Only a regular file is looked into: a stream read now would lose
// the bytes read.
bool is_y4m(py::handle path) {
  py::object name = py::module_::import("os").attr("fspath")(path);
  py::object lower = name.attr("lower")();
  py::object suffix = PyBytes_Check(lower.ptr()) ? py::object(py::bytes(".y4m")) : py::object(py::str(".y4m"));
  if (lower.attr("endswith")(suffix).cast<bool>()) return true;
  const std::string p = fs_path(path);
  py::gil_scoped_release nogil;
  try {
    return read_regular_file_prefix(p, Y4M_MAGIC.size()) == Y4M_MAGIC;
  } catch (const SysError&) {
    return false;  // the decoder that opens it says why
  }
}

VideoFrames raw_luma_frames(py::handle path, int64_t max_frames, bool count_rest) {
  const std::string p = fs_path(path);
  std::optional<Y4mReader> reader;
  {
    py::gil_scoped_release nogil;
    reader.emplace(p);
  }
  VideoFrames got;
  got.stepped = false;
  bool more = true;
  while (static_cast<int64_t>(got.frames.size()) < max_frames) {
    {
      py::gil_scoped_release nogil;
      more = reader->next_frame();
    }
    if (!more) break;
    py::array_t<uint8_t> frame({static_cast<py::ssize_t>(reader->height()), static_cast<py::ssize_t>(reader->width())});
    uint8_t* dst = frame.mutable_data();
    {
      py::gil_scoped_release nogil;
      reader->read_luma(dst);
    }
    got.frames.append(frame);
  }
  uint64_t total = got.frames.size();
  if (!more) {
    got.source_frames = total;
  } else if (count_rest) {
    py::gil_scoped_release nogil;
    try {
      while (reader->next_frame()) {
        reader->skip_frame();
        ++total;
      }
      got.source_frames = total;
    } catch (const ValueError&) {
      // A damaged stream past the frames kept: its length is not known.
    }
  }
  return got;
}

VideoFrames decoded_frames(py::handle path, int64_t max_frames, py::handle every, bool count_rest) {
  py::object iio = py::module_::import("imageio.v3");
  py::object frames = iio.attr("imiter")(path);
  py::object close = py::getattr(frames, "close", py::none());
  VideoFrames got;
  try {
    py::object np = numpy();
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object three = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(3).ptr(), nullptr));
    py::iterator it = py::iter(frames);
    uint64_t i = 0;
    for (; it != py::iterator::sentinel(); ++it) {
      py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(py::int_(i).ptr(), every.ptr()));
      if (!rem) throw py::error_already_set();
      const int take = PyObject_RichCompareBool(rem.ptr(), py::int_(0).ptr(), Py_EQ);
      if (take < 0) throw py::error_already_set();
      if (take) {
        py::object arr = np.attr("asarray")(*it);
        if (arr.attr("ndim").cast<int>() == 3) arr = arr[py::make_tuple(all, all, three)];
        got.frames.append(arr);
      }
      ++i;
      if (static_cast<int64_t>(got.frames.size()) >= max_frames) break;
    }
    if (it == py::iterator::sentinel()) {
      got.source_frames = i;
    } else if (count_rest) {
      // The frames past the ones kept are decoded only to be counted.
      try {
        for (++it; it != py::iterator::sentinel(); ++it) ++i;
        got.source_frames = i;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      }
    }
  } catch (...) {
    if (!close.is_none()) close();
    throw;
  }
  if (!close.is_none()) close();
  return got;
}

// max_frames as an int64, saturating.
int64_t frame_limit(py::handle max_frames) {
  py::object limit = py::reinterpret_steal<py::object>(PyNumber_Index(max_frames.ptr()));
  if (!limit) throw py::error_already_set();
  int overflow = 0;
  long long m = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
  if (overflow) m = overflow > 0 ? INT64_MAX : INT64_MIN;
  return m;
}

// What a copy that replaces its source does with the source's other hard links.
enum class OtherLinks {
  // A clip: the names the call gives take the new container; any other keeps the old
  // one, a file of its own from then on.
  keep_old,
  // A redaction: every name of the file would have to lose the frames, and a rename
  // reaches only the names given, so the copy is refused while the file has another.
  refused,
};

// Where the copy of clip or redact goes. out_path may name the source, by any path or
// link, and the copy then replaces it: written beside the file out_path names and
// renamed over it, so a symbolic link stays a link to the copy and a failure leaves
// the source whole. When out_path is another hard link of the source, the source's own
// name takes the copy too (second_name), so that both names go on naming one file. A
// descriptor of this process open on the source (/dev/stdout, /dev/fd/N) could only
// put the copy after the source's bytes, never in their place: refused, as every
// command refuses an output over its own input. A redaction of a file with more than
// one name is refused before anything is read or written, whichever names are given.
struct CopyDestination {
  std::string out;
  std::string second_name;  // empty unless out_path is another hard link of the source
};

// ValueError when the file at src has other hard links than the one name a redaction
// in place could replace: they would keep the frames it removes.
void refuse_redaction_past_other_links(const std::string& src, py::handle out_path) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0 || st.st_nlink < 2) return;
  const uint64_t others = st.st_nlink - 1;
  throw ValueError("refusing to redact " + text_of(out_path) + " in place: its file has " + std::to_string(others) +
                   " other hard link" + (others == 1 ? "" : "s") +
                   ", which would keep the unredacted frames; nothing was changed");
}

CopyDestination copy_destination(py::handle path, py::handle out_path, OtherLinks links) {
  CopyDestination to{fs_path(out_path), {}};
  const std::string src = fs_path(path);
  if (!same_file(src, to.out)) return to;
  if (own_descriptor(to.out)) refuse_output_over_input(path, out_path);
  if (links == OtherLinks::refused) refuse_redaction_past_other_links(src, out_path);
  const std::optional<std::string> source = real_path(src), named = real_path(to.out);
  if (source && named && *source != *named) to.second_name = *source;
  return to;
}

}  // namespace

py::list frames_from_video(py::handle path, py::handle max_frames, py::handle every) {
  const int64_t m = frame_limit(max_frames);
  if (is_y4m(path)) return raw_luma_frames(path, m, false).frames;
  return decoded_frames(path, m, every, false).frames;
}

VideoFrames frames_and_source_count(py::handle path, py::handle max_frames, py::handle every) {
  const int64_t m = frame_limit(max_frames);
  if (is_y4m(path)) return raw_luma_frames(path, m, true);
  return decoded_frames(path, m, every, true);
}

namespace {

// A positive, finite rate from a metadata value, or nullopt.
std::optional<double> positive_rate(py::handle value) {
  if (!value || value.is_none() || PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr())) return std::nullopt;
  const double v = PyFloat_AsDouble(value.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// The rate the decoder's metadata gives: its "fps", else 1000 / "duration" (the
// milliseconds a frame of an animation is shown). A file whose metadata cannot be read
// has none.
std::optional<double> decoder_rate(py::handle path) {
  py::dict meta;
  try {
    py::object got = py::module_::import("imageio.v3").attr("immeta")(path);
    if (!PyDict_Check(got.ptr())) return std::nullopt;
    meta = got;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
  if (auto fps = positive_rate(PyDict_GetItemString(meta.ptr(), "fps"))) return fps;
  if (auto ms = positive_rate(PyDict_GetItemString(meta.ptr(), "duration"))) return 1000.0 / *ms;
  return std::nullopt;
}

}  // namespace

py::float_ source_frame_rate(py::handle path, py::handle every) {
  if (is_y4m(path)) {
    const std::string p = fs_path(path);
    std::optional<double> rate;
    {
      py::gil_scoped_release nogil;
      rate = Y4mReader(p).frame_rate();
    }
    return py::float_(rate.value_or(kDefaultFps));
  }
  const std::optional<double> rate = decoder_rate(path);
  if (!rate) return py::float_(kDefaultFps);
  // Every every-th frame is kept: the kept frames are |every| source frames apart.
  py::object step = py::reinterpret_steal<py::object>(PyNumber_Absolute(every.ptr()));
  if (!step) throw py::error_already_set();
  py::object r = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::float_(*rate).ptr(), step.ptr()));
  if (!r) throw py::error_already_set();
  return py::float_(r);
}

py::list query_time(py::handle path, py::handle t0, py::handle t1) {
  const ContainerIndex idx = closed_index(path);
  const Operand lo(t0), hi(t1);
  py::list out;
  for (size_t i = 0; i < idx.records.size(); ++i) {
    const double t = idx.records[i].t;
    if (lo.before(t, Py_LE) && hi.after(t, Py_LE)) out.append(py::int_(i));
  }
  return out;
}

py::list change_query(py::handle path, py::handle z) {
  const ContainerIndex idx = closed_index(path);
  std::vector<double> scores;
  {
    py::gil_scoped_release nogil;
    scores = change_scores(idx.records);
  }
  const Operand limit(z);
  py::list out;
  for (size_t i = 0; i < scores.size(); ++i)
    if (limit.after(scores[i], Py_GT)) out.append(py::int_(i + 1));
  return out;
}

py::list query_similar(py::handle path, py::handle ref_i, py::handle k) {
  const ContainerIndex idx = closed_index(path);
  // A negative index names the same frame as it does in the list, and that frame is
  // the one left out.
  const size_t ref = list_position(ref_i, idx.records.size());
  std::vector<std::pair<size_t, double>> pairs;
  {
    py::gil_scoped_release nogil;
    pairs = nearest_frames(idx.records, idx.records[ref].features(), ref);
  }
  return first_pairs(pairs, k);
}

py::list search_by_image(py::handle path, py::handle query_img, py::handle k) {
  // The image is featured before the container is opened: a bad image is reported
  // whatever the path.
  py::object img = query_img.attr("astype")(numpy().attr("uint8"));
  img = numpy().attr("ascontiguousarray")(img);
  const std::vector<float> ref = widened(feature_bytes(img));
  const ContainerIndex idx = closed_index(path);
  std::vector<std::pair<size_t, double>> pairs;
  {
    py::gil_scoped_release nogil;
    pairs = nearest_frames(idx.records, ref, SIZE_MAX);
  }
  return first_pairs(pairs, k);
}

py::dict clip(py::handle path, py::handle indices, py::handle out_path) {
  const CopyDestination to = copy_destination(path, out_path, OtherLinks::keep_old);
  ContainerIndex idx = load_index(path);
  require_full_features(idx);
  const py::float_ fps(static_cast<double>(idx.fps));
  ContainerBuilder builder(idx.fps);
  for (py::handle element : py::iter(indices)) {
    const size_t pos = list_position(element, idx.records.size());
    std::optional<std::string> payload;
    PendingRecord rec;
    {
      py::gil_scoped_release nogil;
      payload = proven_payload(idx, pos);
      if (payload) rec.sha = sha256(*payload);
    }
    if (!payload) throw ValueError(integrity_message(py::str(element)));
    const FrameRecord& src = idx.records[pos];
    rec.t = frame_time(builder.frames(), fps);
    rec.H = src.H;
    rec.W = src.W;
    rec.C = src.C;
    rec.feat = src.feat;  // the stored bytes, unchanged
    builder.add(*payload, std::move(rec));
  }
  idx.file.close();
  const uint64_t bytes = write_container(builder, to.out, to.second_name);
  py::dict d;
  d["path"] = out_path;
  d["frames"] = py::int_(builder.frames());
  d["bytes"] = py::int_(bytes);
  return d;
}

py::dict redact(py::handle path, py::handle indices, py::handle out_path) {
  const CopyDestination to = copy_destination(path, out_path, OtherLinks::refused);
  ContainerIndex idx = load_index(path);
  require_full_features(idx);
  std::set<size_t> chosen;
  for (py::handle element : py::iter(indices)) chosen.insert(list_position(element, idx.records.size()));
  ContainerBuilder builder(idx.fps);
  {
    py::gil_scoped_release nogil;
    std::map<std::tuple<size_t, size_t, size_t>, std::string> black;  // one packet per shape
    for (size_t i = 0; i < idx.records.size(); ++i) {
      const FrameRecord& src = idx.records[i];
      PendingRecord rec{src.t, src.H, src.W, src.C, {}, src.feat};
      std::string packet;
      if (chosen.count(i)) {
        const auto shape = std::make_tuple(size_t{src.H}, size_t{src.W}, size_t{src.C});
        auto it = black.find(shape);
        if (it == black.end()) it = black.emplace(shape, black_packet(src.H, src.W, src.C)).first;
        packet = it->second;
        // The copy holds a black frame: its feature is the black frame's, all zeros,
        // so nothing of the picture stays searchable.
        rec.feat = zero_feature();
      } else {
        std::optional<std::string> payload = proven_payload(idx, i);
        if (!payload) throw ValueError(integrity_message(std::to_string(i)));
        packet = std::move(*payload);
      }
      rec.sha = sha256(packet);
      builder.add(packet, std::move(rec));
    }
    idx.file.close();
  }
  write_container(builder, to.out, to.second_name);
  py::dict d;
  d["path"] = out_path;
  d["frames"] = py::int_(builder.frames());
  d["redacted"] = py::int_(chosen.size());
  return d;
}

py::object export_gif(py::handle path, py::handle indices, py::handle out_gif, py::handle fps) {
  py::object image = py::module_::import("PIL.Image");
  const std::string out = fs_path(out_gif);
  refuse_output_over_input(path, out_gif);
  ContainerIndex idx = load_index(path);
  py::list images;
  for (py::handle element : py::iter(indices)) {
    const size_t pos = list_position(element, idx.records.size());
    std::optional<std::string> packet;
    {
      py::gil_scoped_release nogil;
      packet = proven_payload(idx, pos);
    }
    // A frame is shown only as it was stored.
    if (!packet) throw ValueError(integrity_message(py::str(element)));
    py::object frame = png_decode(to_bytes(*packet)).attr("astype")(numpy().attr("uint8"));
    images.append(image.attr("fromarray")(frame));
  }
  idx.file.close();
  if (images.empty()) return py::reinterpret_borrow<py::object>(out_gif);
  py::object ms = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::int_(1000).ptr(), fps.ptr()));
  if (!ms) throw py::error_already_set();
  py::object duration = py::module_::import("builtins").attr("int")(ms);
  // The format the imaging library would take from the name; the file itself is
  // written beside the destination and renamed over it.
  py::object ext = py::module_::import("os.path").attr("splitext")(out_gif)[py::int_(1)].attr("lower")();
  if (PyBytes_Check(ext.ptr())) ext = ext.attr("decode")();
  image.attr("preinit")();
  py::object formats = image.attr("EXTENSION");
  if (!formats.contains(ext)) {
    image.attr("init")();
    formats = image.attr("EXTENSION");
  }
  if (!formats.contains(ext))
    throw ValueError("unknown file extension: " + ext.cast<std::string>());
  py::object buffer = py::module_::import("io").attr("BytesIO")();
  py::list rest;
  for (size_t i = 1; i < images.size(); ++i) rest.append(images[i]);
  images[0].attr("save")(buffer, "format"_a = formats[ext], "save_all"_a = true, "append_images"_a = rest,
                         "duration"_a = duration, "loop"_a = 0);
  const std::string data = py::bytes(buffer.attr("getvalue")());
  {
    py::gil_scoped_release nogil;
    remove_stopped_writes(out);
    write_file_atomic(out, data);
  }
  return py::reinterpret_borrow<py::object>(out_gif);
}

}  // namespace qz7::py::media
