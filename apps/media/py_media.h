// The Python face of the media container: conversions between Python values and the
// container library, for the module's binding file.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "apps/media/format.h"
#include "apps/media/frame.h"
#include "apps/media/writer.h"

namespace qz7::py::media {

namespace py = pybind11;
using qz7::media::InputFile;
using qz7::media::FrameView;

// The open container file that _index hands out; _payload reads through it.
struct OpenContainer {
  InputFile file;
  uint64_t pos = 0;  // where the next sequential read would start, as tell() reports

  // read(size=-1): up to size bytes from pos (to the end for a negative size).
  py::bytes read(py::handle size);
  // seek(offset, whence=0) -> the new position; ValueError for a negative one.
  uint64_t seek(int64_t offset, int whence);
};

// A frame as contiguous 8-bit samples, with the array that holds them.
struct Frame8 {
  py::object array;
  FrameView view;
};

// The frame a container stores for obj: obj.astype(uint8) made contiguous, accepted
// only when that cast is exact (booleans, integers 0..255, integral floats in that
// range), else ValueError naming frame `position`. obj without astype raises the
// interpreter's AttributeError. ValueError for a shape PNG cannot hold.
Frame8 frame_for_storage(py::handle obj, size_t position);

// The position a frame index names among n frames (negative counts from the end):
// TypeError for a non-integer, IndexError "frame <i> is out of range 0-<n - 1>"
// outside -n..n-1 ("frame <i> is out of range: the container holds no frames" when
// n is 0).
size_t list_position(py::handle i, size_t n);

// The frame record as a dict: off, ln, t, H, W, C, sha, feat (a float32 array).
py::dict record_dict(const qz7::media::FrameRecord& r);

// The index of the container at path, read without the interpreter's lock;
// require_intact's ValueError when it is damaged.
qz7::media::ContainerIndex load_index(py::handle path);
// The same, its damage left for the caller to judge.
qz7::media::ContainerIndex load_index_as_is(py::handle path);

// The feature of an array (as _feat computes it) as 128 raw binary16 bytes.
std::string feature_bytes(py::handle fr);

// i / fps with the interpreter's true division (its ZeroDivisionError, TypeError).
double frame_time(size_t i, py::handle fps);

// The media build result: path (as passed), frames, bytes, payload_start.
py::dict build_result(py::handle out_path, size_t frames, uint64_t bytes, uint64_t ps);

// Removes, from the folder where a write of out puts its temporary file, the
// temporary files that writers stopped outright (SIGKILL, a crash) left there, a
// media run's among them; never a live writer's (file_io.h remove_dead_temporaries).
// Nothing for an output written straight through (a pipe, a descriptor).
// REQUIRES: the interpreter's lock not held.
void remove_stopped_writes(const std::string& out);

// Writes a container without the interpreter's lock (ContainerBuilder::write, the
// second name included), once what stopped writers left beside out and the second
// name is removed (remove_stopped_writes); returns the file's size.
uint64_t write_container(const qz7::media::ContainerBuilder& builder, const std::string& out,
                         const std::string& second_name = {});

// _index(path) -> (f, idx, gh, ps, fps).
py::tuple index(py::handle path);
// _payload(f, ps, r) -> bytes.
py::bytes payload(OpenContainer& f, py::handle ps, py::handle r);
// _png_encode(fr) -> bytes.
py::bytes png_encode(py::handle fr);
// _png_decode(b) -> array (PNG only, at most kMaxFramePixels pixels).
py::object png_decode(py::handle b);
// _feat(fr) -> float16 array of 64.
py::object feat(py::handle fr);

// The frame rate a writer stores when it is given none.
inline constexpr double kDefaultFps = 30.0;

// The writers: media build results. source_frames, when given, is written as the
// container's source note (the frame count of the video the frames come from).
py::dict build(py::handle frames, py::handle out_path, py::handle fps,
               std::optional<uint64_t> source_frames = std::nullopt);
py::dict build_payloads(py::handle payloads, py::handle out_path, py::handle feats, py::handle shapes,
                        py::handle fps);

// What info names under "unchecked" for a container without the index checksum.
inline constexpr const char* kUncheckedParts = "the header and frame records";

// Reading: get -> (array, sha hex); info -> dict (with "source_frames" when the
// container has a source note, and "unchecked" last when it has no index checksum);
// verify -> (ok, bad), ok false also when the index does not match its checksum or
// bytes follow the last payload.
py::tuple get(py::handle path, py::handle i, py::handle out_file);
py::dict info(py::handle path);
py::tuple verify(py::handle path);

}  // namespace qz7::py::media
