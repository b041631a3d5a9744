// Module qz7_media: the media container. Frames (or coded packets) behind a per-frame
// index of place, time, shape, SHA-256 digest and an 8 x 8 perceptual feature, sealed
// by one digest over all payloads.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "apps/media/errors.h"
#include "apps/media/format.h"
#include "apps/media/py_media.h"
#include "apps/media/py_media_cli.h"
#include "apps/media/py_media_ops.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"

namespace py = pybind11;
namespace media = qz7::py::media;
using media::OpenContainer;

// Runs at import. The numpy check comes before the bindings, so a failed import stops before a
// function is registered. The operations declared in py_media_ops.h take py::handle parameters,
// which accept objects of any type: a wrong argument type is therefore met inside the operation,
// not by pybind11's own signature matching.
QZ7_MODULE(qz7_media, m) {
  m.doc() =
      "Media container: the frames of a video as opaque payloads (PNG packets made here,\n"
      "or coded packets carried verbatim) behind a per-frame index of offset, length,\n"
      "time, shape, SHA-256 digest and a 64-value perceptual feature, with one digest\n"
      "over all payloads. Queries answer from the index alone; one frame is read by\n"
      "reading only its bytes.";
  // The frame and feature arrays are the numeric library's: no media module without it.
  // Its own message (which names it) becomes the message of the module's ImportError.
  try {
    // The module object is dropped, since the import is wanted here for its failure alone. Once
    // loaded, numpy stays in the interpreter's module table, so later imports of it are cheap.
    py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    // The text is taken from the exception's value because what() of error_already_set adds the
    // type name and can add a traceback.
    throw std::runtime_error(py::str(e.value()).cast<std::string>());
  }
  qz7::py::install_error_translators();
  // Registered as local, so it sees exceptions leaving this module's functions and leaves those of
  // other pybind11 modules alone. An exception that neither handler matches leaves the lambda
  // again, and pybind11 passes it on to the next translator; a catch-all here would cut the shared
  // translators off.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const qz7::media::FormatError& e) {
      // struct.error has no C API constant as PyExc_OverflowError has, so it is looked up in the
      // struct module when the error is translated. Callers can then catch a field that does not
      // fit just as they would after struct.pack.
      py::object error = py::module_::import("struct").attr("error");
      PyErr_SetString(error.ptr(), e.what());
    } catch (const qz7::media::FloatOverflowError& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    }
  });

  // The size is passed along with the pointer, so the length of the bytes object does not depend
  // on a terminating NUL.
  m.attr("MAGIC") = py::bytes(qz7::media::kMagic.data(), qz7::media::kMagic.size());
  // Python struct notation for the numbers that open a record, in the order pack_front writes
  // them: offset (Q), length (I), time (f), H and W (H, H) and C (B). The leading < means
  // little-endian without padding, so they take 8 + 4 + 4 + 2 + 2 + 1 = 21 bytes. The digest and
  // the feature follow them in the file and are not part of this format. A change to the order or
  // widths in pack_front must be made here too.
  m.attr("_REC") = "<QIfHHB";
  m.attr("_RSZ") = py::int_(qz7::media::kRecordFixedSize);
  // Counts values, not bytes: each is stored in two bytes, so the 64 values take 128 bytes of a
  // record.
  m.attr("_FDIM") = py::int_(qz7::media::kFeatureDim);

  // No constructor is bound, so Python code cannot create one and has to obtain it from _index.
  // The position belongs to the object: tell reports the same pos that read and seek work with.
  // __enter__ takes and returns the Python object itself, so the with statement binds the same
  // file, not a copy. __exit__ closes the file and returns None, which lets an exception raised in
  // the with block propagate.
  py::class_<OpenContainer>(m, "_ContainerFile", "A media container open for reading (from _index).")
      .def("close", [](OpenContainer& f) { f.file.close(); }, "Close the file; closing again does nothing.")
      .def_property_readonly("closed", [](const OpenContainer& f) { return !f.file.is_open(); })
      .def("tell", [](const OpenContainer& f) { return f.pos; }, "The current position.")
      .def("read", &OpenContainer::read, py::arg("size") = -1,
           "Up to size bytes from the current position (all that is left for a negative size).")
      .def("seek", &OpenContainer::seek, py::arg("offset"), py::arg("whence") = 0,
           "Move to offset from the start (whence 0), the current position (1) or the end (2).")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](OpenContainer& f, py::args) { f.file.close(); });

  m.def("_index", &media::index, py::arg("path"),
        "(f, idx, gh, ps, fps): the open file at the payload start, the frame records, the stored\n"
        "global digest, the payload start and the stored rate. Reads no payload byte; a ValueError\n"
        "when they do not match the container's index checksum.");
  // ps is needed because record offsets count from the payload start, not from the start of the
  // file. With ps 500 and payloads of 100 and 40 bytes, the second record has off 100, and its 40
  // bytes are read at 600.
  m.def("_payload", &media::payload, py::arg("f"), py::arg("ps"), py::arg("r"),
        "The payload of record r: r['ln'] bytes at ps + r['off'], fewer where the file ends.");
  m.def("_png_encode", &media::png_encode, py::arg("fr"), "The PNG packet of a frame of 8-bit samples.");
  m.def("_png_decode", &media::png_decode, py::arg("b"),
        "The pixels of a PNG packet as an array in the image's own mode.");
  m.def("_feat", &media::feat, py::arg("fr"),
        "The 64 half-precision values of a frame's mean-centred 8 x 8 grey thumbnail.");
  // The lambda fixes the Python signature at these three arguments. The default rate is converted
  // to a Python object once, when the function is bound.
  m.def("build",
        [](py::handle frames, py::handle out_path, py::handle fps) { return media::build(frames, out_path, fps); },
        py::arg("frames"), py::arg("out_path"), py::arg("fps") = media::kDefaultFps,
        "Write a container of PNG packets made from frames; returns path, frames, bytes,\n"
        "payload_start.");
  m.def("build_payloads", &media::build_payloads, py::arg("payloads"), py::arg("out_path"),
        py::arg("feats") = py::none(), py::arg("shapes") = py::none(), py::arg("fps") = media::kDefaultFps,
        "Write a container of coded packets carried verbatim, with optional per-packet\n"
        "features and (H, W, C) shapes; returns path, frames, bytes, payload_start.");
  {
    // py::options restores the former settings when it goes out of scope, so the braces confine
    // the change to get. Inside them the docstring is the given text alone, without the signature
    // line pybind11 would put above it.
    py::options options;
    options.disable_function_signatures();
    m.def("get", &media::get, py::arg("path"), py::arg("i"), py::arg("out_file") = py::none(),
          "Pull ONE frame out, reading only its bytes. Returns (array, sha256_hex). Writes out_file if given.");
  }
  {
    py::options options;
    options.disable_function_signatures();
    m.def("frames_from_video", &media::frames_from_video, py::arg("path"),
          py::arg("max_frames") = media::kDefaultMaxFrames, py::arg("every") = media::kDefaultEvery,
          "Decode frames from any video imageio can read (mp4/avi/...) or a raw .y4m.");
    // Bound to the same function as scene_cuts; the two differ in the default threshold and the
    // docstring. A frame scoring 1.8 passes the 1.0 here but not the 2.5 there.
    m.def("query_motion", &media::change_query, py::arg("path"), py::arg("z") = media::kDefaultMotionZ,
          "Surveillance 'activity' query: frames whose change from the previous frame exceeds z sigma.");
    m.def("search_by_image", &media::search_by_image, py::arg("path"), py::arg("query_img"),
          py::arg("k") = media::kDefaultNearest,
          "Visual search: find frames most similar to an external reference image.");
  }
  m.def("query_time", &media::query_time, py::arg("path"), py::arg("t0"), py::arg("t1"),
        "Frames whose time t lies in t0 <= t <= t1.");
  m.def("scene_cuts", &media::change_query, py::arg("path"), py::arg("z") = media::kDefaultSceneCutZ,
        "Frames that open a new scene: change from the previous frame above z standard deviations.");
  m.def("query_similar", &media::query_similar, py::arg("path"), py::arg("ref_i"),
        py::arg("k") = media::kDefaultNearest,
        "The k frames nearest to frame ref_i by feature distance, as (frame, distance) pairs.");
  m.def("clip", &media::clip, py::arg("path"), py::arg("indices"), py::arg("out_path"),
        "Copy the chosen frames' payloads, each proved against its digest, into a new container.\n"
        "out_path may name the source, which the new container then replaces.");
  m.def("redact", &media::redact, py::arg("path"), py::arg("indices"), py::arg("out_path"),
        "A copy with the chosen frames replaced by black frames and every digest computed afresh.\n"
        "out_path may name the source, which the copy then replaces.");
  // The animation has a rate of its own: when fps is omitted it is 10, whatever rate the container
  // stores.
  m.def("export_gif", &media::export_gif, py::arg("path"), py::arg("indices"), py::arg("out_gif"),
        py::arg("fps") = media::kDefaultGifFps,
        "The chosen frames as an animation that loops, fps frames per second; a frame whose\n"
        "payload does not match its digest is refused.");
  m.def("info", &media::info, py::arg("path"),
        "frames, fps, duration_s, resolution and bytes of a container, from its index alone;\n"
        "source_frames too when the container records how many frames its source video held, and\n"
        "unchecked when it carries no index checksum (written before containers had one).");
  m.def("verify", &media::verify, py::arg("path"),
        "(ok, bad): every payload against its record's digest and all of them against the\n"
        "global digest, and the index against its checksum; bad is the first frame that does\n"
        "not match, or None.");
  // argv has no default here, so a list has to be passed; main is the entry that falls back to
  // sys.argv.
  m.def("cli", &media::cli, py::arg("argv"),
        "The media command line on a list of words: build, info, verify, get, query, clip, export\n"
        "or redact and the operation's words; writes one result line and returns the status (0, or\n"
        "2 for a usage error, an unknown operation or query kind, or an altered container).");
  qz7::py::def_main(m, &media::main, "Program entry: cli(sys.argv[1:] when argv is None, else argv).",
                    {media::kUsage}, 2);
}
