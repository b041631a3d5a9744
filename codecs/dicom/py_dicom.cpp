/*
 * Connects the DICOM codec to Python: it parses files with pydicom, splits them into streams and
 * joins them again. Encoding goes from encode to encode_bytes, which ends either in verbatim, with
 * the file kept whole and a reason recorded, or in split_streams, which writes the meta record.
 * decode reads that record back and picks the matching inverse. Python objects own the buffers,
 * and the string views used throughout point into them, so a ByteView has to outlive the views
 * taken from it. The GIL is released around file reads, searches, transforms and copies that touch
 * plain memory.
 */
#include "codecs/dicom/py_dicom.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/dicom/dicom_codec.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::py {

using namespace qz7::dicom;

namespace {

// Takes over a new reference from the C API; a null result means a Python error is pending, which
// is rethrown as a C++ exception.
py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

bool equals_int(py::handle value, long n) {
  const int eq = PyObject_RichCompareBool(value.ptr(), py::int_(n).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

bool is_true(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// A non-negative Python integer as u128, values of 2^128 and above saturated.
u128 saturating_u128(py::handle value) {
  // PyNumber_Index accepts integers and objects that convert losslessly to one; a float raises
  // TypeError instead of being truncated.
  py::object idx = steal(PyNumber_Index(value.ptr()));
  if (_PyLong_Sign(idx.ptr()) < 0) throw ValueError("image values must not be negative");
  if (_PyLong_NumBits(idx.ptr()) > 128) return ~u128{0};
  // The mask call returns the low 64 bits without an overflow error: for 2^64 + 5, lo is 5 and hi
  // is 1. It has no distinct error value, hence the PyErr_Occurred test after both halves.
  const u128 lo = PyLong_AsUnsignedLongLongMask(idx.ptr());
  py::object high = steal(PyNumber_Rshift(idx.ptr(), py::int_(64).ptr()));
  const u128 hi = PyLong_AsUnsignedLongLongMask(high.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  return (hi << 64) | lo;
}

// The id of a transform as a small int: values outside the int range are ids like
// any other that names no transform of its own.
int transform_id(py::handle tid) {
  py::object idx = steal(PyNumber_Index(tid.ptr()));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Ids outside -1 to 255 collapse to -1, which untransform handles like other unknown ids, by
  // summing down columns.
  if (overflow != 0 || v < -1 || v > 255) return -1;
  return static_cast<int>(v);
}

// bytes(obj) for a bytes-like value, the object itself when it is bytes already.
py::object as_bytes(py::handle obj, std::string_view view) {
  // Exact bytes objects are shared without a copy. A memoryview, bytearray or bytes subclass is
  // copied out of view, which must be the view of obj.
  if (PyBytes_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  return to_bytes(view);
}

// `getattr(ds, name, None) or default`, then int(): the value of one image
// attribute of a dataset. A value that int() refuses raises its error.
py::object image_value(py::handle ds, const char* name, long fallback) {
  PyObject* v = PyObject_GetAttrString(ds.ptr(), name);
  if (!v) {
    // A missing attribute gives the fallback; an error of another type raised while reading it
    // goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::int_(fallback);
  }
  py::object value = py::reinterpret_steal<py::object>(v);
  // Falsy values count as missing too, so a BitsAllocated of 0 becomes 8 and a SamplesPerPixel of
  // 0 becomes 1.
  if (!is_true(value)) return py::int_(fallback);
  return steal(PyNumber_Long(value.ptr()));
}

// An error the encoder turns into a reason: any Exception but running out of memory.
bool is_reason(py::error_already_set& e) {
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they still end the encode,
  // as does MemoryError.
  return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError);
}

py::tuple candidate(int tid, py::object payload) { return py::make_tuple(tid, std::move(payload)); }

}  // namespace

py::object dicom_try_numpy() {
  try {
    return py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

py::tuple dicom_as2d(py::handle np, py::handle region, py::handle rows, py::handle cols, py::handle samples,
                     py::handle bits) {
  py::str dtype(equals_int(bits, 16) ? "<u2" : "u1");
  py::object elements = np.attr("frombuffer")(region, py::arg("dtype") = dtype);
  py::object w = steal(PyNumber_Multiply(cols.ptr(), samples.ptr()));
  py::object size = elements.attr("size");
  // The zero test comes before the remainder, which would raise ZeroDivisionError. With 12
  // elements and w 4 the result has 3 rows; with w 5 the remainder is 2 and None is returned in
  // place of the array. The row count follows from the size, not from the rows argument.
  if (!is_true(w) || is_true(steal(PyNumber_Remainder(size.ptr(), w.ptr())))) return py::make_tuple(py::none(), dtype);
  py::object nrows = steal(PyNumber_FloorDivide(size.ptr(), w.ptr()));
  return py::make_tuple(elements.attr("reshape")(nrows, w), dtype);
}

py::bytes dicom_untransform(py::handle np, py::handle tid, py::handle payload, py::handle rows, py::handle cols,
                            py::handle samples, py::handle bits) {
  const int t = transform_id(tid);
  ByteView view(payload);
  const u128 c = saturating_u128(cols), s = saturating_u128(samples), b = saturating_u128(bits);
  // Converted for its errors alone: a negative or non-integer row count is refused although the
  // inverse transforms do not need the value.
  saturating_u128(rows);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = untransform(t, view.view(), c, s, b);
  }
  return to_bytes(out);
}

py::bytes dicom_decode_image(py::handle tid, py::handle blob, py::handle rows, py::handle cols, py::handle samples,
                             py::handle bits) {
  py::module_ codecs = py::module_::import("imagecodecs");
  py::module_::import("numpy");
  // An id other than T_IMG_J2K is decoded as JPEG-LS.
  py::object decoded = codecs.attr(equals_int(tid, T_IMG_J2K) ? "jpeg2k_decode" : "jpegls_decode")(blob);
  return decoded.attr("tobytes")();
}

// Holds a reference to the region and a view of its buffer, so both stay valid between calls of
// next(). np is tested for presence and not kept, because the transforms run in C++.
DicomCandidates::DicomCandidates(py::handle np, py::handle region, py::handle cols, py::handle samples,
                                 py::handle bits)
    : region_(py::reinterpret_borrow<py::object>(region)),
      view_(std::make_unique<ByteView>(region)),
      have_np_(!np.is_none()),
      cols_(saturating_u128(cols)),
      samples_(saturating_u128(samples)),
      bits_(saturating_u128(bits)) {}

// Yields one (id, payload) pair a call, in the order raw, horizontal delta, vertical delta, byte
// planes. Payloads are built on demand, so one the caller does not ask for costs nothing.
py::tuple DicomCandidates::next() {
  constexpr int kDone = 4;
  const int step = step_;
  step_ = kDone;  // an error, like the end, finishes the sequence
  int tid;
  switch (step) {
    case 0:
      step_ = 1;
      return candidate(T_RAW, region_);
    case 1:
      if (!have_np_) throw py::stop_iteration();
      // The width is worked out here and not in the constructor, so raw is offered even when a
      // 16-bit region has odd length and this call throws. Later steps rely on width_ being set.
      width_ = matrix_width(view_->view().size(), cols_, samples_, bits_);
      if (!width_) throw py::stop_iteration();
      tid = T_HDELTA;
      break;
    case 2:
      tid = T_VDELTA;
      break;
    case 3:
      if (bits_ != 16) throw py::stop_iteration();
      tid = T_BYTEPLANE;
      break;
    default:
      throw py::stop_iteration();
  }
  std::string payload;
  {
    py::gil_scoped_release nogil;
    payload = forward_transform(tid, view_->view(), *width_, element_width(bits_));
  }
  // Moves on once the transform has succeeded; if it threw, step_ stays at kDone and the next call
  // ends the sequence.
  step_ = step + 1;
  return candidate(tid, to_bytes(payload));
}

DicomCodec::DicomCodec() {
  const char* flag = std::getenv("QZ7_DICOM_IMAGE_CODECS");
  // Any non-empty value turns the image candidates on, "0" included.
  image_codecs_ = flag && *flag;
}

py::tuple DicomCodec::encode(py::handle input_path, py::handle max_lines) {
  const std::string path = fs_path(input_path);
  std::string file;
  {
    py::gil_scoped_release nogil;
    file = read_file(path);
  }
  py::bytes raw = to_bytes(file);
  // Swapping with an empty string gives the buffer back at once, so the file is not held twice
  // during the encode.
  std::string().swap(file);
  // Cleared before encoding because verbatim does not touch stored_; otherwise a file kept whole
  // would inherit the value of the previous one.
  stored_ = py::tuple();
  py::tuple result = encode_bytes(raw);
  return py::make_tuple(result[0], result[1], raw);
}

py::tuple DicomCodec::verbatim(py::handle raw, py::handle reason) const {
  py::dict streams, stats;
  // The length is given because the single byte is zero and would read as an empty C string.
  streams["meta"] = py::bytes("\x00", 1);
  streams["raw"] = raw;
  stats["mode"] = py::str("verbatim");
  stats["reason"] = reason;
  return py::make_tuple(streams, stats);
}

py::tuple DicomCodec::split_streams(py::handle prefix, py::handle suffix, py::handle tid, py::handle dc,
                                    py::handle rows, py::handle cols, py::handle samples, py::handle bits,
                                    py::handle pad, py::handle pix, py::handle store_pix, py::handle stats) {
  std::string meta(1, '\x01');
  // Both values take exactly one byte in the record, so they are range-checked here instead of
  // being cut to 8 bits.
  for (py::handle b : {tid, dc}) {
    py::object idx = steal(PyNumber_Index(b.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > 255) throw ValueError("byte must be in range(0, 256)");
    meta.push_back(static_cast<char>(v));
  }
  // The order is part of the format: rows, cols, samples, bits, then the pad length and the pad
  // itself.
  for (py::handle v : {rows, cols, samples, bits}) put_varint_py(meta, v);
  ByteView pad_view(pad);
  put_varint(meta, static_cast<uint64_t>(pad_view.view().size()));
  meta.append(pad_view.view());
  py::dict streams;
  streams["meta"] = to_bytes(meta);
  streams["pre"] = prefix;
  streams["suf"] = suffix;
  streams["pix"] = pix;
  stored_ = is_true(store_pix) ? py::make_tuple("pix") : py::tuple();
  return py::make_tuple(streams, stats);
}

namespace {

// The image-candidate search on a region given both as a Python object (for the
// codecs) and as bytes (for the comparison).
py::object image_candidate_of(py::handle np, py::handle region, std::string_view bytes, py::handle rows,
                              py::handle cols, py::handle samples, py::handle bits) {
  py::object codecs;
  py::object image;
  // A failed import or a reshape that does not fit means there is no image candidate, not a failed
  // encode.
  try {
    codecs = py::module_::import("imagecodecs");
    py::str dtype(equals_int(bits, 16) ? "<u2" : "u1");
    py::object elements = np.attr("frombuffer")(region, py::arg("dtype") = dtype);
    // Several samples give a rows × cols × samples array. Otherwise the image has two dimensions,
    // and its row count is the element count divided by cols.
    if (is_true(steal(PyObject_RichCompare(samples.ptr(), py::int_(1).ptr(), Py_GT)))) {
      image = elements.attr("reshape")(rows, cols, samples);
    } else {
      py::object size = elements.attr("size");
      image = elements.attr("reshape")(steal(PyNumber_FloorDivide(size.ptr(), cols.ptr())), cols);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
  struct Codec {
    int tid;
    const char* encode;
    const char* decode;
  };
  static constexpr Codec kCodecs[] = {{T_IMG_J2K, "jpeg2k_encode", "jpeg2k_decode"},
                                      {T_IMG_JLS, "jpegls_encode", "jpegls_decode"}};
  py::object best = py::none();
  size_t best_len = 0;
  for (const Codec& c : kCodecs) {
    try {
      py::object blob = codecs.attr(c.encode)(image, py::arg("level") = 0);
      py::object back = codecs.attr(c.decode)(blob);
      py::object back_bytes = back.attr("tobytes")();
      ByteView back_view(back_bytes);
      // Losslessness is tested, not assumed: a codec stays in the running only if decoding its
      // output gives the region back byte for byte.
      if (back_view.view() != bytes) continue;
      ByteView blob_view(blob);
      const size_t len = blob_view.view().size();
      // The strict comparison lets JPEG 2000, tried first, win a tie. The length goes into the
      // tuple so that encode_bytes can compare it with the byte-level result.
      if (best.is_none() || len < best_len) {
        best = py::make_tuple(c.tid, as_bytes(blob, blob_view.view()), len);
        best_len = len;
      }
    } catch (py::error_already_set& e) {
      // A codec that rejects the image drops out, and the loop goes on with the next one.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return best;
}

}  // namespace

py::object DicomCodec::image_candidate(py::handle np, py::handle ds, py::handle region, py::handle rows,
                                       py::handle cols, py::handle samples, py::handle bits) const {
  ByteView view(region);
  return image_candidate_of(np, region, view.view(), rows, cols, samples, bits);
}

// Works in stages: parse, locate the pixel value, read the image attributes, then choose a
// transform. Failures in the first three that count as a reason return through verbatim. A
// compressed transfer syntax skips the choice and stores the value unchanged.
py::tuple DicomCodec::encode_bytes(py::handle raw) {
  ByteView raw_view(raw);
  const std::string_view file = raw_view.view();

  // Parse: any failure of the reader is a reason to store the file whole.
  py::object ds, pd_obj;
  // Declared outside the try block because pd, region and pad below are views into this buffer,
  // and the size trials read it from their threads.
  std::unique_ptr<ByteView> pd_view;
  try {
    py::object stream = py::module_::import("io").attr("BytesIO")(raw);
    ds = py::module_::import("pydicom").attr("dcmread")(stream);
    pd_obj = ds.attr("PixelData");
    if (pd_obj.is_none()) pd_obj = py::bytes();  // the reader's form of an empty value
    pd_view = std::make_unique<ByteView>(pd_obj);
  } catch (py::error_already_set& e) {
    if (!is_reason(e)) throw;
    const std::string kind = py::str(e.type().attr("__name__"));
    return verbatim(raw, py::str("not-dicom-or-no-pixeldata:" + kind));
  }
  const std::string_view pd = pd_view->view();
  // Must come before the search, since locate_unique requires a non-empty value.
  if (pd.empty()) return verbatim(raw, py::str("empty-pixeldata"));

  std::optional<size_t> at;
  {
    py::gil_scoped_release nogil;
    at = locate_unique(file, pd);
  }
  if (!at) return verbatim(raw, py::str("pixeldata-not-uniquely-locatable"));
  // The value matched the file's own bytes at this offset, so prefix + value + suffix is the file
  // again.
  py::bytes prefix = to_bytes(file.substr(0, *at));
  py::bytes suffix = to_bytes(file.substr(*at + pd.size()));

  // A transfer syntax that cannot be read or classified counts as compressed.
  bool native = false;
  try {
    py::object compressed = ds.attr("file_meta").attr("TransferSyntaxUID").attr("is_compressed");
    native = !is_true(compressed);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }

  // Image values that cannot be read, or that the meta record could not carry (a
  // negative value, one of 2^70 or more), keep the file whole: a damaged attribute
  // never aborts the encode.
  py::object rows, cols, samples, bits;
  try {
    rows = image_value(ds, "Rows", 0);
    cols = image_value(ds, "Columns", 0);
    samples = image_value(ds, "SamplesPerPixel", 1);
    bits = image_value(ds, "BitsAllocated", 8);
  } catch (py::error_already_set& e) {
    if (!is_reason(e)) throw;
    const std::string kind = py::str(e.type().attr("__name__"));
    return verbatim(raw, py::str("image-values-unreadable:" + kind));
  }
  ImageValues values;
  u128* slots[] = {&values.rows, &values.cols, &values.samples, &values.bits};
  py::handle given[] = {rows, cols, samples, bits};
  for (int i = 0; i < 4; ++i) {
    // The sign is tested first because saturating_u128 throws on a negative value, which would
    // abort the encode. Values of 2^128 and above saturate and are then caught by the limit.
    if (_PyLong_Sign(given[i].ptr()) < 0) return verbatim(raw, py::str("image-values-out-of-range"));
    *slots[i] = saturating_u128(given[i]);
    if (*slots[i] >= kImageValueLimit) return verbatim(raw, py::str("image-values-out-of-range"));
  }

  if (!native) {
    py::dict stats;
    stats["mode"] = py::str("encapsulated-verbatim");
    return split_streams(prefix, suffix, py::int_(T_RAW), py::int_(DC_BYTELEVEL), rows, cols, samples, bits,
                         py::bytes(), as_bytes(pd_obj, pd), py::bool_(true), stats);
  }

  const std::optional<u128> expected = expected_size(values);
  size_t region_size = pd.size();
  // For 512 × 512, one sample and 16 bits, 524288 bytes are expected, so a value of 524290 bytes
  // leaves a 2-byte pad. If the expected size is unknown, zero or larger than the value, the
  // region is the whole value and the pad is empty.
  if (expected && *expected != 0 && *expected <= pd.size()) region_size = static_cast<size_t>(*expected);
  const std::string_view region = pd.substr(0, region_size);
  const std::string_view pad = pd.substr(region_size);

  int tid = T_RAW, dc = DC_BYTELEVEL;
  py::object pix;
  if (transforms_admissible(values, region.size())) {
    const size_t elem = element_width(values.bits);
    // The cast loses nothing: transforms_admissible has tied the product of rows, cols, samples
    // and element size to region.size(), so this part of it fits in size_t.
    const size_t w = static_cast<size_t>(values.cols * values.samples);
    // If the image search below throws, the destructor of trials waits for the threads, so none is
    // left reading the region after its buffer is gone.
    ByteLevelTrials trials(region, w, elem);
    // The image candidates run on this thread while the size trials run on theirs.
    py::object image = py::none();
    // The decoder applies the same limit in check_image_payload, so a larger image payload could
    // be written but not read back.
    if (image_codecs_ && region.size() <= kMaxImageBytes) {
      py::object np = dicom_try_numpy();
      if (!np.is_none()) {
        // Slicing a memoryview leaves out the pad without copying the region.
        py::object region_obj = py::memoryview(pd_obj)[py::slice(0, static_cast<py::ssize_t>(region_size), 1)];
        image = image_candidate_of(np, region_obj, region, rows, cols, samples, bits);
      }
    }
    ByteLevelChoice best;
    {
      py::gil_scoped_release nogil;
      best = trials.result();
    }
    tid = best.tid;
    // The image payload's own length is set against the xz size of the best byte-level form; on a
    // tie the byte-level form stays.
    if (!image.is_none() && py::cast<uint64_t>(py::tuple(image)[2]) < best.size) {
      tid = py::cast<int>(py::tuple(image)[0]);
      dc = DC_IMAGE;
      pix = py::tuple(image)[1];
    } else if (best.tid != T_RAW) {
      pix = to_bytes(best.payload);
    }
  }
  // Reached with pix unset when raw won or no transform was admissible. Without a pad the original
  // value can be shared; otherwise the region has to be copied out.
  if (!pix) pix = pad.empty() ? as_bytes(pd_obj, pd) : to_bytes(region);

  py::dict stats;
  stats["mode"] = py::str("native");
  stats["transform"] = py::int_(tid);
  stats["decode_class"] = py::int_(dc);
  stats["pad"] = py::int_(pad.size());
  return split_streams(prefix, suffix, py::int_(tid), py::int_(dc), rows, cols, samples, bits, to_bytes(pad), pix,
                       py::bool_(dc == DC_IMAGE), stats);
}

// The first meta byte selects the mode: a verbatim file is returned from raw directly, a split one
// is rebuilt from its parts. region ends up pointing at the stored payload, the decoded image or
// the rebuilt string, and the final copy treats them alike.
py::object DicomCodec::decode(py::handle streams) const {
  py::object meta_obj = py::reinterpret_borrow<py::object>(streams)[py::str("meta")];
  ByteView meta_view(meta_obj);
  const std::string_view meta = meta_view.view();
  if (!meta.empty() && meta[0] == '\x00') {
    py::object raw = py::reinterpret_borrow<py::object>(streams)[py::str("raw")];
    ByteView raw_view(raw);
    return as_bytes(raw, raw_view.view());
  }
  if (meta.empty() || meta[0] != '\x01') throw ValueError("dicom: bad meta mode");
  // m.pad is a view into the meta buffer, so meta_obj and meta_view must live until the copy at
  // the end.
  const MetaRecord m = read_meta(meta);
  py::object pix_obj = py::reinterpret_borrow<py::object>(streams)[py::str("pix")];
  ByteView pix_view(pix_obj);
  const std::string_view pix = pix_view.view();

  std::string rebuilt;
  py::object image;
  std::unique_ptr<ByteView> image_view;
  std::string_view region = pix;
  if (m.dc == DC_IMAGE) {
    // Has to run before the image is decoded: it reads the header alone and refuses a size that
    // disagrees with the meta record or passes the limit.
    const uint64_t size = check_image_payload(m, pix);
    image = dicom_decode_image(py::int_(m.tid), pix_obj, int_from_u128(m.values.rows), int_from_u128(m.values.cols),
                               int_from_u128(m.values.samples), int_from_u128(m.values.bits));
    image_view = std::make_unique<ByteView>(image);
    region = image_view->view();
    // The earlier check trusted the header; this one compares what the decoder really produced.
    if (region.size() != size) throw ValueError("dicom: pixel size mismatch");
  } else if (m.tid != T_RAW) {
    py::gil_scoped_release nogil;
    rebuilt = byte_level_region(m, pix);
    region = rebuilt;
  }

  py::object pre_obj = py::reinterpret_borrow<py::object>(streams)[py::str("pre")];
  ByteView pre_view(pre_obj);
  py::object suf_obj = py::reinterpret_borrow<py::object>(streams)[py::str("suf")];
  ByteView suf_view(suf_obj);
  const std::string_view pre = pre_view.view(), suf = suf_view.view();
  const size_t total = pre.size() + region.size() + m.pad.size() + suf.size();
  // Created uninitialised and filled in place, which avoids a second copy of the file. No other
  // code holds the object yet, so writing to it without the GIL is sound.
  py::object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  char* o = PyBytes_AS_STRING(out.ptr());
  {
    py::gil_scoped_release nogil;
    for (std::string_view part : {pre, region, m.pad, suf}) {
      // An empty view may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!part.empty()) std::memcpy(o, part.data(), part.size());
      o += part.size();
    }
  }
  return out;
}

}  // namespace qz7::py
