// The Python face of what the media container does with its frames: the frame source,
// the queries, and the derived files (clip, redacted copy, animated GIF).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace qz7::py::media {

namespace py = pybind11;

// The defaults of the operations' optional parameters, shared by the module's bindings
// and its command line (which leaves them to the operations).
inline constexpr int kDefaultMaxFrames = 120;
inline constexpr int kDefaultEvery = 1;
inline constexpr double kDefaultMotionZ = 1.0;
inline constexpr double kDefaultSceneCutZ = 2.5;
inline constexpr int kDefaultNearest = 5;
inline constexpr int kDefaultGifFps = 10;

// frames_from_video(path, max_frames, every) -> list of arrays.
py::list frames_from_video(py::handle path, py::handle max_frames, py::handle every);

// The frames frames_from_video returns, with the number of frames the source holds.
struct VideoFrames {
  py::list frames;
  std::optional<uint64_t> source_frames;  // nullopt when the rest of the source cannot be read
  bool stepped = true;                    // the frame step applied (a raw stream ignores it)
};

// frames_from_video's frames, then the source counted to its end: the rest of a raw
// stream is stepped over, the rest of any other video decoded (and dropped). A source
// that fails past the frames kept has no count; one that fails before them fails.
VideoFrames frames_and_source_count(py::handle path, py::handle max_frames, py::handle every);

// The frame rate of the frames frames_from_video(path, every=every) returns: the rate
// the source records (the F tag of a raw .y4m header; the decoder's "fps" metadata,
// or 1000 / "duration" of an animation, divided by |every|), else kDefaultFps.
py::float_ source_frame_rate(py::handle path, py::handle every);

// Index-only queries: lists of frame indices, or of (frame, distance) pairs.
py::list query_time(py::handle path, py::handle t0, py::handle t1);
py::list change_query(py::handle path, py::handle z);
py::list query_similar(py::handle path, py::handle ref_i, py::handle k);
py::list search_by_image(py::handle path, py::handle query_img, py::handle k);

// Derived files.
py::dict clip(py::handle path, py::handle indices, py::handle out_path);
py::dict redact(py::handle path, py::handle indices, py::handle out_path);
py::object export_gif(py::handle path, py::handle indices, py::handle out_gif, py::handle fps);

}  // namespace qz7::py::media
