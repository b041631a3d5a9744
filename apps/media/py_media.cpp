/*
 * Converts between Python values and the container library in both directions: frames and packets
 * go in through the writers, and records, packets and decoded images come out through the readers.
 * The writers check and convert each input with the interpreter's lock held, hash or encode it
 * with the lock released, add a record to a ContainerBuilder and write the container only after
 * the last input. The readers load the index first and then read payloads at offsets that the
 * records give relative to the payload start. Python objects are touched only while the lock is
 * held, so paths and arguments become C++ values before a gil_scoped_release begins. OpenContainer
 * carries a file position that sequential reads, seeks and payload reads share.
 */
#include "py_media.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>

#include "apps/media/derive.h"
#include "apps/media/errors.h"
#include "apps/media/feature.h"
#include "apps/media/frame_pipeline.h"
#include "apps/media/png_encoder.h"
#include "apps/media/writer.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/sha256.h"

namespace qz7::py::media {

using namespace qz7::media;
using namespace pybind11::literals;

namespace {

py::object numpy() { return py::module_::import("numpy"); }

std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned loop variable keeps b >> 4 within 0..15 for bytes of 0x80 and above. The high
  // digit goes first: 0x3f gives "3f".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A non-negative Python integer as a u64, saturating above 2^64 - 1 (such an offset
// or length reads as past the end of any file). ValueError for a negative value.
uint64_t offset_value(py::handle v, const char* what) {
  // PyNumber_Index takes integer-like objects, such as NumPy integers, and raises TypeError for
  // floats instead of truncating them.
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!n) throw py::error_already_set();
  if (PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    throw ValueError(std::string("negative ") + what);
  const unsigned long long u = PyLong_AsUnsignedLongLong(n.ptr());
  // All ones is both the error return and the valid value 2^64 - 1, so only a pending exception
  // tells them apart. With negatives rejected above, the exception means overflow, and it must be
  // cleared before returning normally.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return UINT64_MAX;
  }
  return u;
}

// An integer field of a new record, clamped to the int64 range (a clamped value never
// fits its field, so packing reports it).
int64_t field_value(py::handle v) {
  // More lenient than offset_value: PyNumber_Long applies int() conversion, so 3.7 becomes 3 and a
  // numeric string is accepted.
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
  if (!n) throw py::error_already_set();
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return x;
}

// Converts through the object's own float conversion. A result of -1.0 may be a real value, so it
// counts as failure only when an exception is pending.
double as_double(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}


// Borrows the array's samples without copying or owning them, so the array must outlive the view.
// The array must be C-contiguous uint8 with two or three dimensions; nothing is checked here. Two
// dimensions give C = 1.
FrameView view_of(const py::array& a) {
  FrameView v;
  v.data = static_cast<const uint8_t*>(a.data());
  v.H = static_cast<size_t>(a.shape(0));
  v.W = static_cast<size_t>(a.shape(1));
  v.C = a.ndim() == 3 ? static_cast<size_t>(a.shape(2)) : 1;
  return v;
}

// True when obj.astype(uint8) keeps every sample's value.
bool casts_exactly(const py::object& arr) {
  py::object np = numpy();
  py::object dtype = arr.attr("dtype");
  const std::string kind = py::str(dtype.attr("kind"));
  if (kind == "b") return true;
  if (kind != "u" && kind != "i" && kind != "f") return false;
  if (kind == "u" && dtype.attr("itemsize").cast<int>() == 1) return true;
  // NumPy's min and max raise on an empty array, so this must come before them. With no samples
  // there is nothing the cast could change.
  if (arr.attr("size").cast<size_t>() == 0) return true;
  if (kind == "f") {
    // Float samples must lie in 0..255 and equal their own truncation: 254.0 passes, 254.5 fails
    // because trunc gives 254. NaN fails every comparison and infinity fails the range test, so
    // both are refused.
    py::object ok = (arr.attr("__ge__")(0)).attr("__and__")(arr.attr("__le__")(255));
    ok = ok.attr("__and__")(np.attr("trunc")(arr).attr("__eq__")(arr));
    return ok.attr("all")().cast<bool>();
  }
  return arr.attr("min")().attr("__ge__")(0).cast<bool>() && arr.attr("max")().attr("__le__")(255).cast<bool>();
}

// Copies raw little-endian binary16 bytes into a new array with one element for each two bytes, so
// 128 bytes give 64 elements. request(true) asks for a writable buffer, which the copy needs.
py::object float16_array(const std::string& raw) {
  py::object out = numpy().attr("empty")(raw.size() / 2, "dtype"_a = "<f2");
  py::buffer_info info = py::array(out).request(true);
  std::memcpy(info.ptr, raw.data(), raw.size());
  return out;
}

}  // namespace

// Dividing as Python objects lets the type of fps do the arithmetic before the result is narrowed
// to a double. Frame 45 at 30 fps gives 1.5; a zero fps raises on the first frame, because the
// division runs for i = 0 too.
double frame_time(size_t i, py::handle fps) {
  py::object q = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::int_(i).ptr(), fps.ptr()));
  if (!q) throw py::error_already_set();
  return as_double(q);
}

ContainerIndex load_index(py::handle path) {
  ContainerIndex idx = load_index_as_is(path);
  require_intact(idx);
  return idx;
}

ContainerIndex load_index_as_is(py::handle path) {
  // The path is converted while the lock is still held; after that, reading the index needs no
  // Python object.
  const std::string p = fs_path(path);
  py::gil_scoped_release nogil;
  return read_index(p);
}

Frame8 frame_for_storage(py::handle obj, size_t position) {
  py::object astype = obj.attr("astype");  // what the cast needs: AttributeError otherwise
  // This array serves only for the checks; the stored samples come from obj's own astype below.
  // The dimension check must pass before view_of, which reads shape(0) and shape(1)
  // unconditionally.
  py::object arr = numpy().attr("asarray")(obj);
  const size_t ndim = arr.attr("ndim").cast<size_t>();
  if (ndim != 2 && ndim != 3)
    throw ValueError("frame " + std::to_string(position) + " has " + std::to_string(ndim) +
                     " dimensions; a frame is H x W or H x W x channels");
  if (!casts_exactly(arr))
    throw ValueError("frame " + std::to_string(position) + " has samples that are not 8-bit values (" +
                     std::string(py::str(arr.attr("dtype"))) + "); scale or convert it to uint8 first");
  // Always a private copy: a source that reuses its buffer for the next frame cannot
  // change this one while it is encoded.
  py::array conv = astype(numpy().attr("uint8"), "order"_a = "C");
  // The view points into conv, and the Frame8 holds a reference to conv beside it, so the samples
  // stay valid as long as the Frame8 does.
  Frame8 f{conv, view_of(conv)};
  // view_of gives C = 1 for an H x W frame as well, so a record could not tell the two shapes
  // apart.
  if (ndim == 3 && f.view.C == 1)
    throw ValueError("frame " + std::to_string(position) + " is H x W x 1; a grey frame is H x W");
  check_png_shape(f.view);
  return f;
}

size_t list_position(py::handle i, size_t n) {
  if (!PyIndex_Check(i.ptr()))
    throw TypeError(std::string("list indices must be integers or slices, not ") + Py_TYPE(i.ptr())->tp_name);
  // An index beyond the platform's integers is out of range like any other.
  const Py_ssize_t k = PyNumber_AsSsize_t(i.ptr(), nullptr);
  if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
  // With n = 5, -1 becomes 4 and -6 becomes -1, which is out of range. The message shows the index
  // as it was passed, not the clamped or shifted value, and the empty case is handled first
  // because n - 1 would wrap around for n = 0.
  const Py_ssize_t len = static_cast<Py_ssize_t>(n);
  const Py_ssize_t pos = k < 0 ? k + len : k;
  if (pos < 0 || pos >= len) {
    const std::string frame = "frame " + text_of(py::reinterpret_borrow<py::object>(i));
    if (n == 0) throw IndexError(frame + " is out of range: the container holds no frames");
    throw IndexError(frame + " is out of range 0-" + std::to_string(n - 1));
  }
  return static_cast<size_t>(pos);
}

// The keys off and ln are the ones payload() looks up, so a dict from here can be handed back to
// it unchanged. The feature is widened value by value into a new float32 array.
py::dict record_dict(const FrameRecord& r) {
  py::array_t<float> feat(static_cast<py::ssize_t>(r.feature_len()));
  float* out = feat.mutable_data();
  for (size_t k = 0; k < r.feature_len(); ++k) out[k] = r.feature(k);
  py::dict d;
  d["off"] = py::int_(r.off);
  d["ln"] = py::int_(r.ln);
  d["t"] = py::float_(static_cast<double>(r.t));
  d["H"] = py::int_(r.H);
  d["W"] = py::int_(r.W);
  d["C"] = py::int_(r.C);
  d["sha"] = to_bytes(r.sha);
  d["feat"] = feat;
  return d;
}

py::tuple index(py::handle path) {
  ContainerIndex idx = load_index(path);
  py::list records;
  for (const FrameRecord& r : idx.records) records.append(record_dict(r));
  // Only the file is moved out of idx, into the object returned to Python; the records and the
  // digest are still read from idx afterwards.
  const uint64_t ps = idx.ps;
  OpenContainer f{std::move(idx.file), ps};
  return py::make_tuple(py::cast(std::move(f)), records, to_bytes(idx.gh), py::int_(ps),
                        py::float_(static_cast<double>(idx.fps)));
}

py::bytes OpenContainer::read(py::handle size) {
  if (!file.is_open()) throw ValueError("I/O operation on closed file.");
  // The largest length stands for "to the end of the file" and stays in place for None and for any
  // negative size.
  uint64_t n = UINT64_MAX;
  if (!size.is_none()) {
    const long long want = py::reinterpret_borrow<py::int_>(size).cast<long long>();
    if (want >= 0) n = static_cast<uint64_t>(want);
  }
  std::string data;
  {
    py::gil_scoped_release nogil;
    data = file.read_at(pos, n);
  }
  // Advances by the bytes received rather than those requested, so a read that meets the end of
  // the file leaves pos where the data stopped.
  pos += data.size();
  return to_bytes(data);
}

uint64_t OpenContainer::seek(int64_t offset, int whence) {
  if (!file.is_open()) throw ValueError("I/O operation on closed file.");
  int64_t base = 0;
  // Positions and sizes are unsigned, so they are capped at the int64 maximum before the signed
  // arithmetic. In a 100-byte file, whence 2 with offset -10 gives 90. A result past the end of
  // the file is accepted.
  if (whence == 1) base = static_cast<int64_t>(std::min<uint64_t>(pos, INT64_MAX));
  else if (whence == 2) base = static_cast<int64_t>(std::min<uint64_t>(file.size(), INT64_MAX));
  else if (whence != 0) throw ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
  if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset))
    throw ValueError("negative seek value " + std::to_string(offset));
  pos = static_cast<uint64_t>(base + offset);
  return pos;
}

py::bytes payload(OpenContainer& f, py::handle ps, py::handle r) {
  if (!f.file.is_open()) throw ValueError("I/O operation on closed file.");
  const uint64_t start = offset_value(ps, "payload start");
  const uint64_t off = offset_value(r["off"], "payload offset");
  const uint64_t ln = offset_value(r["ln"], "payload length");
  const uint64_t at = payload_offset(start, off);
  std::string data;
  {
    py::gil_scoped_release nogil;
    data = f.file.read_at(at, ln);
  }
  // Moves the shared position as well, so a later read() continues right after this payload. The
  // saturated offset is kept as it is, because adding to it would wrap around.
  f.pos = at == UINT64_MAX ? at : at + data.size();
  return to_bytes(data);
}

py::bytes png_encode(py::handle fr) {
  Frame8 f = frame_for_storage(fr, 0);
  std::string out;
  {
    py::gil_scoped_release nogil;
    // The qualified name selects the library's encoder; unqualified, the name would find this
    // wrapper. f lives outside the unlocked block, so its array is released with the lock held.
    out = qz7::media::png_encode(f.view);
  }
  return to_bytes(out);
}

py::object png_decode(py::handle b) {
  py::object image = py::module_::import("PIL.Image");
  py::object stream = py::module_::import("io").attr("BytesIO")(b);
  py::list formats;
  formats.append("PNG");
  py::object im = image.attr("open")(stream, "formats"_a = formats);
  py::object result;
  try {
    // Pillow reads only the header on open and decodes in load(), so the pixel limit is applied
    // before memory is spent on samples. PNG dimensions stay below 2^31, so their product fits in
    // 64 bits.
    py::tuple size = im.attr("size");
    const uint64_t pixels = size[0].cast<uint64_t>() * size[1].cast<uint64_t>();
    if (pixels > kMaxFramePixels) {
      PyErr_SetString(image.attr("DecompressionBombError").ptr(),
                      ("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                       std::to_string(kMaxFramePixels) + " pixels, could be decompression bomb DOS attack.")
                          .c_str());
      throw py::error_already_set();
    }
    im.attr("load")();
    // The array is built before the image is closed, and the image is closed on the error path
    // too.
    result = numpy().attr("asarray")(im);
  } catch (...) {
    im.attr("close")();
    throw;
  }
  im.attr("close")();
  return result;
}

std::string feature_bytes(py::handle fr) {
  py::object np = numpy();
  py::object arr = np.attr("asarray")(fr);
  const size_t ndim = arr.attr("ndim").cast<size_t>();
  if (ndim < 2) throw ValueError("a frame has at least two dimensions (H x W)");
  const bool bytes8 = py::str(arr.attr("dtype").attr("str")).cast<std::string>() == "|u1";
  py::array grey;
  // 8-bit frames reach frame_feature with their channels intact; other sample types are reduced to
  // one grey plane first. Four or more dimensions take the second path, where averaging axis 2
  // still leaves at least three, and are refused there.
  if (bytes8 && ndim <= 3) {
    grey = np.attr("ascontiguousarray")(arr);
  } else {
    // The channel mean in double precision, truncated to 8 bits by the plain cast.
    py::object g = ndim == 2 ? arr : arr.attr("mean")("axis"_a = 2);
    if (g.attr("ndim").cast<size_t>() != 2) throw ValueError("a frame is H x W or H x W x channels");
    grey = np.attr("ascontiguousarray")(g.attr("astype")(np.attr("uint8")));
  }
  const FrameView v = view_of(grey);
  if (v.C == 0) throw ValueError("a frame needs at least one channel");
  // Declared after the arrays, so it is destroyed first and the lock is held again when they are
  // released.
  py::gil_scoped_release nogil;
  return frame_feature(v);
}

py::object feat(py::handle fr) { return float16_array(feature_bytes(fr)); }

py::dict build_result(py::handle out_path, size_t frames, uint64_t bytes, uint64_t ps) {
  py::dict d;
  d["path"] = out_path;
  d["frames"] = py::int_(frames);
  d["bytes"] = py::int_(bytes);
  d["payload_start"] = py::int_(ps);
  return d;
}

void remove_stopped_writes(const std::string& out) {
  if (names_output_stream(out)) return;  // written straight through: nothing goes beside it
  remove_dead_temporaries(atomic_temp_dir(out));
}

uint64_t write_container(const ContainerBuilder& builder, const std::string& out, const std::string& second_name) {
  py::gil_scoped_release nogil;
  remove_stopped_writes(out);
  if (!second_name.empty()) remove_stopped_writes(second_name);
  return builder.write(out, second_name);
}

py::dict build(py::handle frames, py::handle out_path, py::handle fps, std::optional<uint64_t> source_frames) {
  const std::string out = fs_path(out_path);
  ContainerBuilder builder;
  // Moves in step with the pipeline: each submitted frame is pushed at the back, and each result
  // taken belongs to the front entry.
  std::deque<Frame8> in_work;  // the arrays whose samples the pipeline reads
  std::vector<double> times;
  FramePipeline pipeline;      // destroyed first: it waits for the frames it still reads
  auto take_one = [&] {
    EncodedFrame e;
    {
      py::gil_scoped_release nogil;
      e = pipeline.take_front();
    }
    const FrameView& v = in_work.front().view;
    // builder.frames() counts the records added so far, which makes it the index of the oldest
    // frame still in work and so selects that frame's time. The view refers to the front entry, so
    // the entry may be popped only after the record is built.
    PendingRecord r{times[builder.frames()], static_cast<int64_t>(v.H), static_cast<int64_t>(v.W),
                    static_cast<int64_t>(v.C), e.sha, std::move(e.feat)};
    builder.add(e.packet, std::move(r));
    in_work.pop_front();
  };
  size_t i = 0;
  for (py::handle frame : py::iter(frames)) {
    Frame8 f = frame_for_storage(frame, i);
    times.push_back(frame_time(i, fps));
    in_work.push_back(std::move(f));
    pipeline.submit(in_work.back().view);
    ++i;
    while (pipeline.front_done()) take_one();
    // Bounds how many copied frames are held when the source is faster than the encoders. Four
    // workers give a window of 8, so the eighth pending frame makes the loop wait for the oldest
    // one.
    if (pipeline.pending() >= pipeline.window()) take_one();
  }
  while (pipeline.pending() > 0) take_one();
  builder.set_fps(as_double(fps));
  builder.set_source_frames(source_frames);
  // Reached only when every frame was converted and encoded; an error before this leaves the loop
  // without the write being started.
  const uint64_t bytes = write_container(builder, out);
  return build_result(out_path, builder.frames(), bytes, builder.payload_start());
}

namespace {

// True when a feats or shapes argument counts as given: not None, and not an empty
// sequence (for shapes, where empty means missing).
bool given_and_not_empty(py::handle v) {
  if (v.is_none()) return false;
  // Size is asked before truth because a NumPy array with several elements raises when used as a
  // boolean. Objects without a length set an exception, which is cleared before their truth value
  // decides.
  const Py_ssize_t n = PyObject_Size(v.ptr());
  if (n >= 0) return n > 0;
  PyErr_Clear();
  const int truth = PyObject_IsTrue(v.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// Exactly three values out of a shape entry, as tuple unpacking takes them.
std::array<py::object, 3> unpack3(py::handle entry) {
  std::array<py::object, 3> out;
  size_t n = 0;
  for (py::handle v : py::iter(entry)) {
    // Stops at the fourth item, so even an endless iterator ends with this error.
    if (n == 3) throw ValueError("too many values to unpack (expected 3)");
    out[n++] = py::reinterpret_borrow<py::object>(v);
  }
  if (n < 3) throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
  return out;
}

// Entry i of feats as 64 binary16 values: converted by the numeric library straight to
// half precision, flattened, cut or padded with zeros.
std::string fitted_feature(py::handle entry) {
  py::object np = numpy();
  py::object flat = np.attr("asarray")(entry, "dtype"_a = "<f2").attr("ravel")();
  std::string raw = py::bytes(flat.attr("tobytes")());
  // Room for 64 values of two bytes: 10 values give 20 bytes and 108 zero bytes are appended,
  // while 100 values give 200 bytes and are cut to 128. Zero bytes read as 0.0 in binary16.
  raw.resize(2 * kFeatureDim, '\0');
  return raw;
}

}  // namespace

py::dict build_payloads(py::handle payloads, py::handle out_path, py::handle feats, py::handle shapes,
                        py::handle fps) {
  const std::string out = fs_path(out_path);
  const bool use_shapes = given_and_not_empty(shapes);
  ContainerBuilder builder;
  size_t i = 0;
  for (py::handle packet : py::iter(payloads)) {
    // Views the packet's bytes for this pass of the loop, serving both the digest and the builder.
    ByteView bytes(packet);
    PendingRecord r;
    {
      py::gil_scoped_release nogil;
      r.sha = sha256(bytes.view());
    }
    std::array<py::object, 3> shape;
    if (use_shapes) {
      // Shapes and feats are indexed by packet number, not iterated: surplus entries are ignored,
      // and a list that is too short raises the interpreter's IndexError.
      py::object entry = shapes[py::int_(i)];
      shape = unpack3(entry);
    }
    // Only None selects the zero feature. An empty feats sequence is still indexed and fails on
    // the first packet, unlike an empty shapes, which counts as missing.
    if (feats.is_none()) {
      r.feat = zero_feature();
    } else {
      py::object entry = feats[py::int_(i)];
      r.feat = fitted_feature(entry);
    }
    r.t = frame_time(i, fps);
    if (use_shapes) {
      r.H = field_value(shape[0]);
      r.W = field_value(shape[1]);
      r.C = field_value(shape[2]);
    } else {
      r.H = r.W = 0;
      r.C = 1;
    }
    builder.add(bytes.view(), std::move(r));
    ++i;
  }
  builder.set_fps(as_double(fps));
  const uint64_t bytes = write_container(builder, out);
  return build_result(out_path, builder.frames(), bytes, builder.payload_start());
}

py::tuple get(py::handle path, py::handle i, py::handle out_file) {
  ContainerIndex idx = load_index(path);
  const FrameRecord& r = idx.records[list_position(i, idx.records.size())];
  std::string packet;
  bool intact;
  {
    py::gil_scoped_release nogil;
    packet = read_payload(idx.file, idx.ps, r.off, r.ln);
    idx.file.close();
    // The digest is checked before the packet is written or decoded, so a damaged packet produces
    // neither a file nor an image. The record reference stays valid after the file is closed,
    // because the records belong to idx.
    intact = digest_bytes(sha256(packet)) == r.sha;
  }
  if (!intact) throw ValueError("frame " + std::string(py::str(i)) + " integrity check failed");
  const int wanted = PyObject_IsTrue(out_file.ptr());
  if (wanted < 0) throw py::error_already_set();
  // None and other false values mean that no file is wanted.
  if (wanted) {
    const std::string dest = fs_path(out_file);
    refuse_output_over_input(path, out_file);
    py::gil_scoped_release nogil;
    remove_stopped_writes(dest);
    // Writes the stored packet byte for byte, without encoding it again. This precedes decoding,
    // so a packet that fails to decode has already been written.
    write_file_atomic(dest, packet);
  }
  py::object frame = png_decode(to_bytes(packet));
  return py::make_tuple(frame, hex_of(r.sha));
}

py::dict info(py::handle path) {
  const std::string p = fs_path(path);
  std::optional<ContainerIndex> idx(load_index(path));
  const size_t n = idx->records.size();
  // A file that ends before the payloads its records place holds fewer frames than they
  // count: cut short, not the container they describe.
  for (const FrameRecord& r : idx->records) {
    const uint64_t at = payload_offset(idx->ps, r.off);
    // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
    // overflow. In a file of 1000 bytes, a payload at 900 with length 150 exceeds the 100 bytes
    // left and is reported.
    if (at > idx->file.size() || r.ln > idx->file.size() - at)
      throw FormatError("damaged media container: cut short before the payload of a frame");
  }
  const double fps = idx->fps;
  py::object duration = py::int_(0);
  std::string resolution = "-";
  const std::optional<uint64_t> source_frames = idx->source_frames;
  const bool checked = idx->check == IndexCheck::checked;
  if (n > 0) {
    const FrameRecord& first = idx->records.front();
    // Measures from the first frame's time to the last one's, without the last frame's own display
    // time: 30 frames at 30 fps span 29/30 s and give 0.97, and a single frame gives 0.0. The
    // resolution is that of the first frame alone.
    const double span = static_cast<double>(idx->records.back().t) - static_cast<double>(first.t);
    duration = py::module_::import("builtins").attr("round")(span, 2);
    resolution = std::to_string(first.W) + "x" + std::to_string(first.H);
  }
  // Releases the index and its file; everything used below was copied out before this.
  idx.reset();
  py::dict d;
  d["frames"] = py::int_(n);
  d["fps"] = py::float_(fps);
  d["duration_s"] = duration;
  d["resolution"] = resolution;
  d["bytes"] = py::int_(file_size(p));
  if (source_frames) d["source_frames"] = py::int_(*source_frames);
  if (!checked) d["unchecked"] = kUncheckedParts;
  return d;
}

py::tuple verify(py::handle path) {
  // Damage is the answer here, not an error: ok is false also for an index that does
  // not match its checksum, and for bytes after the last payload where a container
  // ends with its checksum (they are what remains of a damaged one, or hide it).
  ContainerIndex idx = load_index_as_is(path);
  bool ok;
  std::optional<size_t> bad;
  {
    py::gil_scoped_release nogil;
    Sha256 all;
    for (size_t i = 0; i < idx.records.size(); ++i) {
      const FrameRecord& r = idx.records[i];
      Sha256 one;
      // One pass feeds both digests: one for this record's payload, and all for the payloads
      // joined in record order. Streaming in pieces avoids holding a whole payload in memory.
      idx.file.stream_at(payload_offset(idx.ps, r.off), r.ln, [&](std::string_view piece) {
        all.update(piece);
        one.update(piece);
      });
      // Keeps the first mismatching frame only; later frames are still read.
      if (!bad && digest_bytes(one.digest()) != r.sha) bad = i;
    }
    idx.file.close();
    ok = !bad && digest_bytes(all.digest()) == idx.gh && idx.check != IndexCheck::mismatch && idx.stray == 0;
  }
  // bad can be None while ok is false, when each payload matches its record but the overall
  // digest, the index checksum or the stray byte count does not.
  return py::make_tuple(py::bool_(ok), bad ? py::object(py::int_(*bad)) : py::object(py::none()));
}

}  // namespace qz7::py::media
