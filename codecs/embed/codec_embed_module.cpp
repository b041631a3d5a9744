// Module codec_embed: the lossless codec of NumPy array files (domain embed,
// codec id 10).
#include <pybind11/pybind11.h>

#include "codecs/embed/embed_codec.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace py = pybind11;

namespace {

// Keeps one piece of state, the stream names that the last successful encode marked as stored.
// decode neither reads nor changes it, so one object can decode sets made by another.
class LosslessEmbed {
 public:
  // The file is not a line format: max_lines is checked for its type and
  // otherwise ignored, and the whole file is encoded.
  py::tuple encode(py::handle input_path, py::handle max_lines) {
    qz7::py::slice_bound(max_lines);
    const std::string path = qz7::py::fs_path(input_path);
    std::string file;
    qz7::embed::EncodeResult r;
    {
      // The path is already a C++ string here, so the file is read and encoded without touching a
      // Python object. If either step throws, leaving the block takes the GIL back before the
      // exception reaches Python.
      py::gil_scoped_release nogil;
      file = qz7::read_file(path);
      r = qz7::embed::encode(file);
    }
    py::tuple stored(r.stored_streams.size());
    for (size_t i = 0; i < r.stored_streams.size(); ++i) stored[i] = py::str(r.stored_streams[i]);
    // Replaced only after the encoding succeeded: an encode that throws keeps the previous names,
    // and a tuple handed out earlier does not change.
    stored_ = std::move(stored);
    return py::make_tuple(qz7::py::to_dict(r.streams), qz7::py::to_dict(r.stats),
                          qz7::py::to_bytes(file));
  }

  py::bytes decode(py::handle streams) {
    // Set up while the GIL is held and kept alive until the decode is done, because the decode
    // works on views of the stream bytes.
    const qz7::py::StreamSetArg in(streams);
    std::string out;
    {
      py::gil_scoped_release nogil;
      out = qz7::embed::decode(in.items());
    }
    return qz7::py::to_bytes(out);
  }

  py::tuple stored_streams() const { return stored_; }

 private:
  py::tuple stored_;
};

// (streams, counts) of the file at input_path under one given transform, for tests.
py::tuple encode_with(py::handle input_path, int predictor, int order, uint64_t lag, uint64_t lag2,
                      uint32_t stored_mask) {
  // Checked before the casts below, since an order of 256 would turn into 0 as a uint8_t. Whether
  // order, lags and mask suit the array is decided later, in embed::encode_with.
  if (predictor < 0 || predictor >= qz7::embed::kPredictorCount || order < 0 || order > 255)
    throw qz7::ValueError("unknown predictor");
  const qz7::embed::Transform t{static_cast<qz7::embed::Predictor>(predictor), static_cast<uint8_t>(order), lag, lag2};
  const std::string path = qz7::py::fs_path(input_path);
  qz7::embed::EncodeResult r;
  {
    py::gil_scoped_release nogil;
    r = qz7::embed::encode_with(qz7::read_file(path), t, stored_mask);
  }
  return py::make_tuple(qz7::py::to_dict(r.streams), qz7::py::to_dict(r.stats));
}

}  // namespace

QZ7_MODULE(codec_embed, m) {
  m.doc() = "Lossless codec of NumPy array files (domain embed, codec id 10).";
  qz7::py::install_error_translators();

  py::class_<LosslessEmbed>(m, "LosslessEmbed",
                            "Splits a .npy file into its header and byte planes of predicted array values.")
      .def(py::init<>())
      .def("encode", &LosslessEmbed::encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
           "(streams, counts, input bytes) of the file at input_path. The whole file is always encoded: "
           "max_lines limits line formats only.")
      .def("decode", &LosslessEmbed::decode, py::arg("streams"),
           "The file bytes a stream set stands for; ValueError for a malformed set.")
      .def_property_readonly("stored_streams", &LosslessEmbed::stored_streams,
                             "Names of the streams of the last encode that the container stores without a backend.");
  // Bound to a free function, so a call leaves the stored_streams of existing LosslessEmbed
  // objects as they were.
  m.def("_encode_with", &encode_with, py::arg("input_path"), py::arg("predictor"), py::arg("order"), py::arg("lag"),
        py::arg("lag2"), py::arg("stored_mask"),
        "Encodes with one given transform and no trial (for tests): predictor 0 none, 1 extrapolate, "
        "2 xor_prev, 3 median, 4 gradient.");
}
