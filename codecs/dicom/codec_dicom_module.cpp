// Module codec_dicom: the lossless DICOM codec (domain dicom, codec id 9).
#include <pybind11/pybind11.h>

#include "codecs/dicom/pixel_transforms.h"
#include "codecs/dicom/py_dicom.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
using qz7::py::DicomCandidates;
using qz7::py::DicomCodec;

QZ7_MODULE(codec_dicom, m) {
  m.doc() =
      "Lossless DICOM codec (domain dicom, codec id 9).\n"
      "\n"
      "A file is cut at the value of its PixelData element. The bytes before and after\n"
      "it are streams of their own; native pixels are stored after the reversible\n"
      "byte-level transform (raw, horizontal or vertical delta, byte planes) whose xz\n"
      "size is smallest, or, when QZ7_DICOM_IMAGE_CODECS is set, as a lossless JPEG 2000\n"
      "or JPEG-LS re-encoding that decodes back to the exact bytes. Encapsulated pixel\n"
      "data is stored unchanged; a file that cannot be cut is stored whole.";
  // Comes before the bindings, so the translators are already in place when the imports below run.
  qz7::py::install_error_translators();

  // Bound when the module loads: without either name the module does not load.
  m.attr("encode_varint") = qz7::py::import_name("qz7_core", "encode_varint");
  // This name comes from codec_ssh, not qz7_core, so loading this module depends on both of them.
  m.attr("decode_varint") = qz7::py::import_name("codec_ssh", "decode_varint");

  // Python sees the C++ constants themselves, so both sides compare the same numbers. read_meta
  // takes the transform id from byte 1 and the DC_ value from byte 2 of the meta stream, so
  // renumbering one would change how streams already written are read.
  m.attr("T_RAW") = qz7::dicom::T_RAW;
  m.attr("T_HDELTA") = qz7::dicom::T_HDELTA;
  m.attr("T_VDELTA") = qz7::dicom::T_VDELTA;
  m.attr("T_BYTEPLANE") = qz7::dicom::T_BYTEPLANE;
  m.attr("T_IMG_J2K") = qz7::dicom::T_IMG_J2K;
  m.attr("T_IMG_JLS") = qz7::dicom::T_IMG_JLS;
  m.attr("DC_BYTELEVEL") = qz7::dicom::DC_BYTELEVEL;
  m.attr("DC_IMAGE") = qz7::dicom::DC_IMAGE;

  // NumPy is looked up on request and handed back as a value; the helpers below that need it take
  // it as their np argument instead of importing it themselves.
  m.def("_try_numpy", &qz7::py::dicom_try_numpy, "The NumPy module, or None when it cannot be loaded.");

  // There is no constructor here, so Python gets instances only from _candidates. __iter__ returns
  // the object itself, which means a second loop goes on where the first stopped; a fresh pass
  // needs a new call of _candidates.
  py::class_<DicomCandidates>(m, "_Candidates", "The byte-level candidates of one region, computed one by one.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &DicomCandidates::next);

  // Kept in a variable because _candidates is added to the class later, under different docstring
  // options.
  py::class_<DicomCodec> codec(m, "LosslessDICOM", "Splits a DICOM file at its pixel data (domain dicom, codec id 9).");
  // stored_streams is state on the codec object: it describes the last encode and is also set by
  // _split_streams, so read it before the same object encodes again. The static methods need no
  // codec object. The py::arg names are part of the Python interface, since callers may pass them
  // as keywords, and renaming one breaks such calls.
  codec.def(py::init<>())
      .def_property_readonly("stored_streams", &DicomCodec::stored_streams,
                             "Names of the streams of the last encode that the container stores without a backend.")
      .def_property_readonly("image_codecs", &DicomCodec::image_codecs,
                             "Whether encode tries the JPEG 2000 / JPEG-LS candidates (QZ7_DICOM_IMAGE_CODECS).")
      .def("encode", &DicomCodec::encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
           "(streams, stats, input bytes) of the file at input_path; max_lines is ignored.")
      .def("_encode_bytes", &DicomCodec::encode_bytes, py::arg("raw"), "(streams, stats) of a whole file's bytes.")
      .def("_verbatim", &DicomCodec::verbatim, py::arg("raw"), py::arg("reason"),
           "The stream set and stats of a file stored whole.")
      .def("_split_streams", &DicomCodec::split_streams, py::arg("prefix"), py::arg("suffix"), py::arg("tid"),
           py::arg("dc"), py::arg("rows"), py::arg("cols"), py::arg("samples"), py::arg("bits"), py::arg("pad"),
           py::arg("pix"), py::arg("store_pix"), py::arg("stats"),
           "The split stream set (meta, pre, suf, pix) and stats; sets stored_streams.")
      .def_static("_as2d", &qz7::py::dicom_as2d, py::arg("np"), py::arg("region"), py::arg("rows"), py::arg("cols"),
                  py::arg("samples"), py::arg("bits"),
                  "(matrix view or None, element type) of a pixel region, in rows of cols x samples elements.")
      .def_static("_untransform", &qz7::py::dicom_untransform, py::arg("np"), py::arg("tid"), py::arg("payload"),
                  py::arg("rows"), py::arg("cols"), py::arg("samples"), py::arg("bits"),
                  "The pixel region rebuilt from a byte-level payload.")
      .def("_image_candidate", &DicomCodec::image_candidate, py::arg("np"), py::arg("ds"), py::arg("region"),
           py::arg("rows"), py::arg("cols"), py::arg("samples"), py::arg("bits"),
           "None or (tid, payload, length) of the smallest exact JPEG 2000 / JPEG-LS re-encoding.")
      .def_static("_decode_image", &qz7::py::dicom_decode_image, py::arg("tid"), py::arg("blob"), py::arg("rows"),
                  py::arg("cols"), py::arg("samples"), py::arg("bits"),
                  "The pixel region decoded from a JPEG 2000 (tid 10) or JPEG-LS payload.")
      .def("decode", &DicomCodec::decode, py::arg("streams"), "The exact file a stream set stands for.");
  {
    // pybind11 restores the previous options when this object is destroyed, so the braces limit
    // the setting to this one method and leave later bindings as they were.
    py::options options;
    options.disable_function_signatures();  // the description string is exactly this text
    // rows is accepted to keep the Python signature but is not forwarded, as the candidates are
    // built from cols, samples and bits alone. The codec object is not used either.
    codec.def(
        "_candidates",
        [](const DicomCodec&, py::handle np, py::handle region, py::handle rows, py::handle cols, py::handle samples,
           py::handle bits) { return DicomCandidates(np, region, cols, samples, bits); },
        py::arg("np"), py::arg("region"), py::arg("rows"), py::arg("cols"), py::arg("samples"), py::arg("bits"),
        "Yield (transform_id, transformed_bytes) for reversible byte-level transforms.");
  }
}
