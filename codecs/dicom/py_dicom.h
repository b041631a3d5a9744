// Codec 9 on Python objects: the class LosslessDICOM of module codec_dicom.
//
// The DICOM reader (pydicom) and the image codecs (imagecodecs) are Python packages,
// called here through the interpreter; the transforms, the size trials and the
// byte-level decoder are the plain C++ of dicom_codec.h, run without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "framework/pybridge/buffer.h"
#include "framework/support/varint.h"

namespace qz7::py {

namespace py = pybind11;

// The NumPy module, or None when it cannot be loaded.
py::object dicom_try_numpy();

// (matrix or None, element type): the region as a read-only NumPy view of
// unsigned 16-bit little-endian elements ("<u2") when bits is 16, else single
// bytes ("u1"), shaped in rows of cols × samples elements; None when that width is
// 0 or the elements do not fill whole rows. A 16-bit region of odd length raises
// NumPy's ValueError.
py::tuple dicom_as2d(py::handle np, py::handle region, py::handle rows, py::handle cols, py::handle samples,
                     py::handle bits);

// The region rebuilt from a byte-level payload of transform tid (errors: see
// untransform in pixel_transforms.h; negative image values are a ValueError).
py::bytes dicom_untransform(py::handle np, py::handle tid, py::handle payload, py::handle rows, py::handle cols,
                            py::handle samples, py::handle bits);

// The pixel region decoded from an image-codec payload: imagecodecs' jpeg2k_decode
// when tid is 10, jpegls_decode otherwise, as row-major bytes. A missing imagecodecs
// or NumPy raises its ImportError, a payload the decoder refuses its error.
py::bytes dicom_decode_image(py::handle tid, py::handle blob, py::handle rows, py::handle cols, py::handle samples,
                             py::handle bits);

// The lazy sequence of byte-level candidates: (T_RAW, region) first, then, with np
// not None and a region that fills whole rows, (T_HDELTA, ...), (T_VDELTA, ...) and,
// for bits 16, (T_BYTEPLANE, ...), each computed when asked for.
class DicomCandidates {
 public:
  DicomCandidates(py::handle np, py::handle region, py::handle cols, py::handle samples, py::handle bits);
  py::tuple next();

 private:
  py::object region_;
  std::unique_ptr<ByteView> view_;
  bool have_np_;
  u128 cols_, samples_, bits_;
  int step_ = 0;
  std::optional<size_t> width_;
};

class DicomCodec {
 public:
  // Reads QZ7_DICOM_IMAGE_CODECS: any non-empty value turns the image candidates on.
  DicomCodec();

  // (stream set, statistics, bytes read) of the file at input_path; max_lines is
  // accepted for the codec interface and ignored.
  py::tuple encode(py::handle input_path, py::handle max_lines);
  // (stream set, statistics) of a whole file's bytes.
  py::tuple encode_bytes(py::handle raw);
  // The mode-0 stream set and statistics.
  py::tuple verbatim(py::handle raw, py::handle reason) const;
  // The mode-1 stream set (meta, pre, suf, pix) and stats; sets stored_streams.
  py::tuple split_streams(py::handle prefix, py::handle suffix, py::handle tid, py::handle dc, py::handle rows,
                          py::handle cols, py::handle samples, py::handle bits, py::handle pad, py::handle pix,
                          py::handle store_pix, py::handle stats);
  // None or (tid, payload, length): the smaller of the JPEG 2000 and JPEG-LS
  // re-encodings of the region (JPEG 2000 on a tie) that decode back to exactly its
  // bytes. Any error of the image codecs means no candidate.
  py::object image_candidate(py::handle np, py::handle ds, py::handle region, py::handle rows, py::handle cols,
                             py::handle samples, py::handle bits) const;
  // The file a stream set stands for.
  py::object decode(py::handle streams) const;

  py::tuple stored_streams() const { return stored_; }
  bool image_codecs() const { return image_codecs_; }

 private:
  py::tuple stored_;
  bool image_codecs_;
};

}  // namespace qz7::py
