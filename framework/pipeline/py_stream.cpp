// Line chunking and the framed stream container over the Python codec objects.
#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/py_container.h"
#include "framework/pipeline/framed.h"
#include "framework/pipeline/line_chunker.h"
#include "framework/pipeline/primed.h"
#include "framework/pipeline/py_pipeline.h"
#include "framework/pipeline/py_report.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/tasks.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/lines.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"
#include "framework/support/threads.h"
#include "framework/support/varint.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

uint64_t lines_per_chunk(py::handle chunk_lines) {
  const int64_t n = clamp_int(chunk_lines);
  return n < 1 ? 1 : static_cast<uint64_t>(n);
}

// The chunks of a source: a path read in C++ (owned, closed at the end), or an open
// byte stream iterated line by line (borrowed, never closed).
class ChunkSource {
 public:
  ChunkSource(py::object src, py::handle chunk_lines) : src_(std::move(src)), n_(lines_per_chunk(chunk_lines)) {}

  // The next chunk, or false at the end. The source is opened on the first call.
  bool next(std::string& chunk) {
    if (done_) return false;
    if (!started_) {
      started_ = true;
      if (is_path_like(src_)) {
        file_ = std::make_unique<pipeline::LineChunker>(fs_path(src_), n_);
      } else {
        iter_ = py::reinterpret_steal<py::object>(PyObject_GetIter(src_.ptr()));
        if (!iter_) throw py::error_already_set();
      }
    }
    bool got;
    if (file_) {
      py::gil_scoped_release nogil;
      got = file_->next(chunk);
    } else {
      got = next_from_stream(chunk);
    }
    if (!got) {
      done_ = true;
      file_.reset();
      iter_ = py::object();
    }
    return got;
  }

 private:
  bool next_from_stream(std::string& chunk) {
    chunk.clear();
    uint64_t lines = 0;
    while (lines < n_) {
      py::object line = py::reinterpret_steal<py::object>(PyIter_Next(iter_.ptr()));
      if (!line) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      ByteView v(line);
      chunk.append(v.view());
      ++lines;
    }
    return lines > 0;
  }

  py::object src_;
  uint64_t n_;
  bool started_ = false, done_ = false;
  std::unique_ptr<pipeline::LineChunker> file_;
  py::object iter_;
};

// The lazy sequence _line_chunks returns.
class LineChunks {
 public:
  LineChunks(py::object src, py::object chunk_lines) : source_(std::move(src), chunk_lines) {}
  py::bytes next() {
    std::string chunk;
    if (!source_.next(chunk)) throw py::stop_iteration();
    return to_bytes(chunk);
  }

 private:
  ChunkSource source_;
};

py::tuple lines_of(std::string_view chunk) {
  const Lines split = split_lines(chunk);
  py::list lines(split.lines.size());
  for (size_t i = 0; i < split.lines.size(); ++i) PyList_SET_ITEM(lines.ptr(), i, latin1_str(split.lines[i]).release().ptr());
  return py::make_tuple(lines, split.trailing_nl);
}

bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// One chunk on its way through compress_stream: read and encoded at the front,
// packed and compressed whole beside the rest when threads allow, then gated and
// written in input order. REQUIRES: the GIL to destroy it.
struct ChunkJob {
  ~ChunkJob() {
    if (raw_task || pack_task) {
      py::gil_scoped_release nogil;
      raw_task.reset();
      pack_task.reset();
    }
  }
  std::string chunk;
  // Progress, when a meter runs: the chunk's part of the input, made of its encode,
  // its pack, its whole compression and its gate, each weighed by the time it takes.
  progress::Part *part = nullptr, *encoding = nullptr, *packing = nullptr, *raw_part = nullptr, *gating = nullptr;
  std::unique_ptr<PackInput> streams;  // the stream set the encoding codec made
  std::string raw;                      // the chunk compressed whole, by raw_task
  c::PackResult packed;                 // the stream directory, by pack_task
  std::unique_ptr<Task> raw_task, pack_task;  // last: stopped before what they touch goes
};

// The per-call state of compress_stream: the two codecs, the output, the running
// digest and the report's counters.
struct StreamEncoder {
  py::object encoder, decoder;
  AtomicFile& file;
  py::handle backend;
  int64_t preset, backend_byte;
  bool overlap;  // chunks overlap one another (more than one thread allowed)
  // Progress: part stands for the input's bytes, made of written (advanced by each
  // chunk written) and the part of each chunk on its way, removed once it is written.
  progress::Part *part = nullptr, *written = nullptr;
  Sha256 digest{};
  uint64_t in_bytes = 0, frames = 0, raw_frames = 0;
  bool lossless = true;

  // Reads, hashes and encodes the next chunk, and starts its pack and its whole
  // compression on threads of their own when slots are granted; nullptr at the end.
  std::unique_ptr<ChunkJob> front(ChunkSource& source) {
    auto job = std::make_unique<ChunkJob>();
    if (!source.next(job->chunk)) return nullptr;
    {
      py::gil_scoped_release nogil;
      digest.update(job->chunk);
    }
    ChunkJob* j = job.get();
    const int64_t b = backend_byte, p = preset;
    if (part) {
      const double n = static_cast<double>(job->chunk.size()), xz = progress::cost::compress(b, p);
      j->part = part->add(1.0, job->chunk.size());
      j->encoding = j->part->add(n * progress::cost::ENCODE, job->chunk.size());
      j->packing = j->part->add(n * xz, 0);
      j->raw_part = j->part->add(n * xz, job->chunk.size());
      j->gating = j->part->add(n * progress::cost::DECODE, 0);
    }
    if (overlap) {
      job->raw_task = std::make_unique<Task>([j, b, p](const std::atomic<bool>& cancelled) {
        j->raw = c::backend_compress(j->chunk, b, p, &cancelled);
      });
      progress::Scope reporting(j->raw_part);  // the task reports where its starter does
      job->raw_task->start(c::encoder_memory(b, p, job->chunk.size()) + job->chunk.size() + THREAD_OVERHEAD);
    }
    py::tuple lines = lines_of(job->chunk);
    py::tuple encoded;
    {
      progress::Scope reporting(j->encoding);
      encoded = encoder.attr("encode_lines")(lines[0], lines[1]);
    }
    progress::finish(j->encoding);
    lines = py::tuple();
    job->streams = std::make_unique<PackInput>(encoded[0], backend, py::tuple());
    encoded = py::tuple();
    uint64_t stream_total = 0;
    for (const auto& e : job->streams->entries()) stream_total += e.data.size();
    progress::set_size(j->packing, stream_total);
    progress::set_weight(j->packing, static_cast<double>(stream_total) * progress::cost::compress(b, p));
    if (overlap) {
      const uint64_t total = stream_total;
      progress::Scope reporting(j->packing);
      job->pack_task = std::make_unique<Task>([j, p](const std::atomic<bool>& cancelled) {
        j->packed = c::pack(
            j->streams->entries(), p,
            [&cancelled] {
              if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
            },
            &cancelled);
      });
      job->pack_task->start(c::encoder_memory(b, p, total) + total + THREAD_OVERHEAD);
    }
    check_signals();
    return job;
  }

  // Gates the chunk and writes its frame: work that got no thread runs here, and
  // work that ran out of memory beside the rest runs once more on its own.
  void back(ChunkJob& job) {
    std::string body;
    bool packed = false;
    if (job.pack_task && job.pack_task->on_thread()) {
      try {
        finish_task(*job.pack_task);
        body = std::move(job.packed.body);
        packed = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!packed) {
      progress::Scope reporting(job.packing);
      body = pack_body(*job.streams, preset);
    }
    progress::finish(job.packing);
    job.streams.reset();
    {
      progress::set_size(job.gating, body.size());
      progress::Scope reporting(job.gating);
      py::object decoded = decoder.attr("decode")(unpack_view(body, 0));
      ByteView d(decoded);
      py::gil_scoped_release nogil;
      if (d.view() != job.chunk) lossless = false;
    }
    progress::finish(job.gating);
    std::string raw;
    bool compressed = false;
    if (job.raw_task && job.raw_task->on_thread()) {
      try {
        finish_task(*job.raw_task);
        raw = std::move(job.raw);
        compressed = true;
      } catch (const std::bad_alloc&) {
      }
    }
    const int64_t b = backend_byte;
    std::string frame;
    bool raw_taken = false;
    {
      py::gil_scoped_release nogil;
      progress::Scope reporting(job.raw_part);
      if (!compressed) raw = c::backend_compress(job.chunk, b, preset);
      if (raw.size() + 1 < body.size() && (b < 0 || b > 255)) throw ValueError("bytes must be in range(0, 256)");
      const std::string payload = pipeline::frame_payload(body, raw, static_cast<uint8_t>(b), raw_taken);
      put_varint(frame, static_cast<uint64_t>(payload.size()));
      frame.append(payload);
      file.write(frame);
    }
    raw_frames += raw_taken;
    in_bytes += job.chunk.size();
    progress::advance(written, job.chunk.size());
    if (part && job.part) part->remove(job.part);  // its tasks have ended
    job.part = job.encoding = job.packing = job.raw_part = job.gating = nullptr;
    ++frames;
    check_signals();
  }
};

// The streams of a stream set by name, viewed where they are held.
using StreamRefs = std::unordered_map<std::string, std::string_view>;

std::string_view ref_of(const StreamRefs* refs, std::string_view name) {
  if (!refs) return {};
  const auto it = refs->find(std::string(name));
  return it == refs->end() ? std::string_view() : it->second;
}

// The views of a stream set that unpack or primed_stream_set made (bytes values),
// for as long as it lives.
StreamRefs refs_of_dict(const py::dict& set) {
  StreamRefs refs;
  for (auto item : set) {
    if (!PyUnicode_Check(item.first.ptr()) || !PyBytes_Check(item.second.ptr())) continue;
    refs[text_of(item.first)] =
        std::string_view(PyBytes_AS_STRING(item.second.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(item.second.ptr())));
  }
  return refs;
}

// The stream directory of a primed directory frame: each stream as a primed payload,
// primed by the stream of the same name in refs (none, or no such stream: by nothing).
std::string primed_directory(const std::vector<c::PackEntry>& entries, const StreamRefs* refs, uint32_t preset,
                             const std::atomic<bool>* cancel, uint64_t dict_cap) {
  std::string body;
  put_varint(body, static_cast<uint64_t>(entries.size()));
  for (const auto& e : entries) {
    const std::string payload = pipeline::primed_compress(ref_of(refs, e.name), e.data, preset, cancel, dict_cap);
    put_varint(body, static_cast<uint64_t>(e.name.size()));
    body.append(e.name);
    body.push_back(static_cast<char>(c::B_XZ));
    put_varint(body, static_cast<uint64_t>(payload.size()));
    body.append(payload);
  }
  return body;
}

// The stream set of a primed directory frame (body: the payload after its kind byte),
// walked with unpack's checks, each stream decoded against refs. ceiling bounds the
// whole set.
py::dict primed_stream_set(std::string_view body, const StreamRefs* refs, uint64_t ceiling) {
  uint64_t end;
  const std::vector<c::StreamRef> entries = c::directory_refs(body, 0, end);
  std::vector<std::string> data(entries.size());
  {
    py::gil_scoped_release nogil;
    uint64_t left = ceiling;
    for (size_t i = 0; i < entries.size(); ++i) {
      data[i] = pipeline::primed_decompress(ref_of(refs, entries[i].name),
                                            body.substr(entries[i].offset, entries[i].length), left);
      left -= data[i].size();
    }
  }
  py::dict out;
  for (size_t i = 0; i < entries.size(); ++i) {
    out[py::str(entries[i].name)] = to_bytes(data[i]);
    data[i] = std::string();
  }
  return out;
}

// One chunk of the primed frames: read and encoded at the front, its primed raw form
// and primed directory compressed beside the other chunks in flight, then chosen,
// gated and written in input order. REQUIRES: the GIL to destroy it.
struct PrimedJob {
  ~PrimedJob() {
    if (forms_task || raw_task) {
      py::gil_scoped_release nogil;
      forms_task.reset();
      raw_task.reset();
    }
  }
  std::shared_ptr<PrimedJob> prev;     // the chunk before, which primes this one
  std::string chunk;
  std::unique_ptr<PackInput> streams;  // the stream set the encoding codec made
  StreamRefs refs;                     // its streams by name (they prime the next chunk's)
  bool make_raw = true, make_dir = true;  // the forms this chunk is given
  bool raw_beside = false;             // a chunk given both: its raw form on a thread of its own
  bool oversized = false;              // given only its raw form for its size, not by a trial
  std::string raw;                     // primed payload of the chunk (by prev's bytes)
  std::string dir;                     // primed directory (by prev's streams)
  // The chunk's forms one after the other (its directory, then its raw form unless that
  // runs beside it), and the raw form beside. Last: stopped before what they touch goes.
  std::unique_ptr<Task> forms_task, raw_task;
};

// The work of one task: on a thread when one was granted, else here; work that ran out
// of memory beside the rest runs once more on its own.
void settle(Task& task, const std::function<void()>& redo) {
  const bool threaded = task.on_thread();
  try {
    finish_task(task);
  } catch (const std::bad_alloc&) {
    if (!threaded) throw;
    py::gil_scoped_release nogil;
    redo();
  }
}

// The per-call state of the primed frames: as StreamEncoder's, and the kind of the
// frame written last (a primed directory frame takes its references from a directory
// frame only).
struct PrimedEncoder {
  py::object encoder, decoder;
  AtomicFile& file;
  py::handle backend;
  uint32_t preset;
  bool threads;
  uint64_t ceiling;
  // The dictionary of every encoder: no more than the memory plan counted on, whatever
  // a chunk holds (one line longer than the plan's mean makes a chunk larger).
  uint64_t dict_cap = UINT64_MAX;
  bool raw_beside = false;  // the memory plan holds a second encoder for a chunk given both forms
  progress::Part* part = nullptr;
  Sha256 digest{};
  uint64_t in_bytes = 0, frames = 0, raw_frames = 0;
  bool lossless = true;
  bool last_directory = false;
  std::shared_ptr<PrimedJob> last_read;
  // Which forms a chunk is given: both in every PROBE_EVERY-th chunk, the first among
  // them; else the form that won in the latest of those at least `lag` places before,
  // or the directory while there is none (the codec was chosen for its structure).
  // lag is at least the chunks in flight, so that chunk is written when this one is
  // read: the forms, and so the bytes, do not depend on how many chunks go side by side.
  // The chunks in flight are never more than PROBE_EVERY (primed_frames), so at most one
  // of them is given both forms: the memory plan counts one encoder beside them.
  static constexpr uint64_t PROBE_EVERY = 8;
  std::vector<bool> raw_won;  // per chunk written: whether its raw form was
  uint64_t lag = 1, read = 0;

  // A chunk more than twice the largest dictionary (four times the chunk the memory plan
  // counted on: a line far longer than the input's mean) is given only its raw form, whose
  // encoder holds no more than that dictionary: the codec would hold its lines several
  // times over. It tells nothing of which form wins.
  void choose_forms(PrimedJob& job) {
    const uint64_t n = read++;
    if (dict_cap != UINT64_MAX && job.chunk.size() / 2 > dict_cap) {
      job.make_raw = job.oversized = true;
      job.make_dir = false;
      return;
    }
    if (n % PROBE_EVERY == 0) return;
    job.make_raw = n >= lag && raw_won.at((n - lag) / PROBE_EVERY * PROBE_EVERY);
    job.make_dir = !job.make_raw;
  }

  // The chunk's forms, on the thread that runs them (cancel: nullptr when none).
  static void make_forms(PrimedJob& j, const StreamRefs* refs, uint32_t p, uint64_t cap,
                         const std::atomic<bool>* cancel) {
    if (j.make_dir) j.dir = primed_directory(j.streams->entries(), refs, p, cancel, cap);
    if (j.make_raw && !j.raw_beside) make_raw(j, p, cap, cancel);
  }
  static void make_raw(PrimedJob& j, uint32_t p, uint64_t cap, const std::atomic<bool>* cancel) {
    j.raw = pipeline::primed_compress(history_of(j), j.chunk, p, cancel, cap);
  }
  // The streams that prime a chunk's directory: the chunk before's, when it was given a
  // directory (a chunk given only its raw form is not encoded).
  static const StreamRefs* refs_for(const PrimedJob& j) {
    return j.prev && j.prev->make_dir ? &j.prev->refs : nullptr;
  }
  static std::string_view history_of(const PrimedJob& j) {
    return j.prev ? std::string_view(j.prev->chunk) : std::string_view();
  }

  std::shared_ptr<PrimedJob> front(ChunkSource& source) {
    auto job = std::make_shared<PrimedJob>();
    if (!source.next(job->chunk)) return nullptr;
    {
      py::gil_scoped_release nogil;
      digest.update(job->chunk);
    }
    job->prev = last_read;
    choose_forms(*job);
    PrimedJob* j = job.get();
    const uint32_t p = preset;
    const uint64_t cap = dict_cap;
    const StreamRefs* refs = refs_for(*j);
    job->forms_task = std::make_unique<Task>(
        [j, refs, p, cap](const std::atomic<bool>& cancelled) { make_forms(*j, refs, p, cap, &cancelled); });
    // The shape of the frames (py_bounded.cpp) plans the memory of one encoder a chunk
    // in flight within the budget, and one more for the raw form of the one chunk given
    // both when raw_beside: the threads count only against what the system gives. The
    // raw form needs no encoding, so it starts at once.
    const uint64_t raw_need = pipeline::primed_encoder_memory(p, history_of(*j).size(), j->chunk.size(), cap) +
                              j->chunk.size() + THREAD_OVERHEAD;
    if (threads && raw_beside && j->make_raw && j->make_dir) {
      job->raw_task = std::make_unique<Task>(
          [j, p, cap](const std::atomic<bool>& cancelled) { make_raw(*j, p, cap, &cancelled); });
      j->raw_beside = job->raw_task->start_planned(raw_need);
      if (!j->raw_beside) job->raw_task.reset();  // its directory's thread makes it after
    }
    if (threads && !j->make_dir) job->forms_task->start_planned(raw_need);
    if (j->make_dir) {
      py::tuple lines = lines_of(job->chunk);
      py::tuple encoded(encoder.attr("encode_lines")(lines[0], lines[1]));
      lines = py::tuple();
      job->streams = std::make_unique<PackInput>(encoded[0], backend, py::tuple());
      encoded = py::tuple();
      uint64_t total = 0, most = 0;
      for (const auto& e : job->streams->entries()) {
        job->refs[std::string(e.name)] = e.data;
        total += e.data.size();
        most = std::max(most, pipeline::primed_encoder_memory(p, ref_of(refs, e.name).size(), e.data.size(), cap));
      }
      if (threads) job->forms_task->start_planned(std::max(most + total + THREAD_OVERHEAD,
                                                           j->make_raw && !j->raw_beside ? raw_need : 0));
    }
    last_read = job;
    check_signals();
    return job;
  }

  void back(PrimedJob& job) {
    PrimedJob* j = &job;
    const uint32_t p = preset;
    const uint64_t cap = dict_cap;
    const std::string_view history = history_of(job);
    const StreamRefs* refs = refs_for(job);
    settle(*job.forms_task, [j, refs, p, cap] { make_forms(*j, refs, p, cap, nullptr); });
    if (job.raw_task) settle(*job.raw_task, [j, p, cap] { make_raw(*j, p, cap, nullptr); });
    // The directory was primed by the streams of the chunk before, which the decoder
    // holds only when that chunk's frame is a directory frame: after a raw frame it is
    // made again, primed by nothing, unless the raw form is the smaller already.
    bool directory_valid = job.make_dir && (!refs || last_directory);
    const bool raw_smaller = job.make_raw && (!job.make_dir || job.raw.size() + 1 < job.dir.size());
    if (!directory_valid && !raw_smaller) {
      py::gil_scoped_release nogil;
      job.dir = primed_directory(job.streams->entries(), nullptr, p, nullptr, cap);
      directory_valid = true;
      refs = nullptr;
    }
    const bool raw_taken = !directory_valid || (job.make_raw && job.raw.size() + 1 < job.dir.size());
    raw_won.push_back(raw_taken && !job.oversized);
    // The gate: the frame as it is written, decoded as the decoder will.
    bool same;
    if (raw_taken) {
      py::gil_scoped_release nogil;
      same = pipeline::primed_decompress(history, job.raw, ceiling, job.chunk.size()) == job.chunk;
    } else {
      py::dict set = primed_stream_set(job.dir, refs, ceiling);
      py::object decoded = decoder.attr("decode")(set);
      set = py::dict();
      ByteView d(decoded);
      py::gil_scoped_release nogil;
      same = d.view() == job.chunk;
    }
    if (!same) lossless = false;
    {
      py::gil_scoped_release nogil;
      std::string frame;
      const std::string& rest = raw_taken ? job.raw : job.dir;
      put_varint(frame, static_cast<uint64_t>(rest.size() + (raw_taken ? 2 : 1)));
      frame.push_back(static_cast<char>(raw_taken ? pipeline::FRAME_PRIMED_RAW : pipeline::FRAME_PRIMED_DIRECTORY));
      if (raw_taken) frame.push_back(static_cast<char>(c::B_XZ));
      file.write(frame);
      file.write(rest);
      std::string().swap(job.raw);
      std::string().swap(job.dir);
    }
    last_directory = !raw_taken;
    job.prev.reset();
    raw_frames += raw_taken;
    in_bytes += job.chunk.size();
    progress::advance(part, job.chunk.size());
    ++frames;
    check_signals();
  }
};

// The primed frames of a source: up to in_flight chunks compressed side by side,
// written in input order. Errors come in the order a chunk-by-chunk run meets them.
void primed_frames(PrimedEncoder& enc, ChunkSource& source, unsigned in_flight) {
  std::deque<std::shared_ptr<PrimedJob>> pending;
  // Left on an error or a stop, every chunk still in flight is called off at once,
  // before the first of them is waited for.
  struct CallOff {
    std::deque<std::shared_ptr<PrimedJob>>& jobs;
    ~CallOff() {
      for (const auto& j : jobs)
        for (Task* t : {j->forms_task.get(), j->raw_task.get()})
          if (t) t->cancel();
    }
  } call_off{pending};
  // No more than one chunk given both forms is ever in flight.
  const size_t most = std::clamp<size_t>(in_flight, 1, PrimedEncoder::PROBE_EVERY);
  while (true) {
    std::shared_ptr<PrimedJob> next;
    std::exception_ptr deferred;
    try {
      next = enc.front(source);
    } catch (py::error_already_set& e) {
      if (pending.empty() || !e.matches(PyExc_Exception)) throw;
      deferred = std::current_exception();
    } catch (const std::exception&) {
      if (pending.empty()) throw;
      deferred = std::current_exception();
    }
    const bool ended = !next;
    if (next) pending.push_back(std::move(next));
    while (!pending.empty() && (ended || pending.size() >= most)) {
      enc.back(*pending.front());
      pending.pop_front();
    }
    if (deferred) std::rethrow_exception(deferred);
    if (ended) break;
  }
  enc.last_read.reset();
}

}  // namespace

void bind_line_chunks(py::module_& m) {
  py::class_<LineChunks>(m, "_LineChunks", "Chunks of whole lines of a file or an open byte stream.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &LineChunks::next);
  m.def(
      "_line_chunks", [](py::object src, py::object chunk_lines) { return LineChunks(std::move(src), chunk_lines); },
      py::arg("src"), py::arg("chunk_lines"),
      "Lazy chunks of at most chunk_lines whole lines of a path (opened on the first request) or an open byte "
      "stream (never closed).");
}

py::tuple chunk_to_lines(py::handle chunk) {
  ByteView v(chunk);
  return lines_of(v.view());
}

py::int_ compress_stream(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                         py::handle chunk_lines, py::handle delimiter, py::handle quote_aware, py::handle backend,
                         py::handle label) {
  return compress_stream_run(domain, input_path, output_path, preset, chunk_lines, delimiter, quote_aware, backend,
                             label, StreamRun{});
}

py::int_ compress_stream_run(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                             py::handle chunk_lines, py::handle delimiter, py::handle quote_aware,
                             py::handle backend, py::handle label, const StreamRun& run) {
  py::module_ qz7 = py::module_::import("qz7");
  py::object streamable = qz7.attr("STREAMABLE");
  if (!streamable.contains(domain)) {
    py::object names = py::module_::import("builtins").attr("sorted")(streamable);
    throw ValueError("domain '" + text_of(domain) + "' does not support streaming (use " + text_of(py::repr(names)) +
                     ")");
  }
  py::object encoder = qz7.attr("make_codec")(domain, py::arg("delimiter") = delimiter,
                                              py::arg("quote_aware") = quote_aware);
  py::object decoder = qz7.attr("make_codec")(domain, py::arg("delimiter") = delimiter);
  refuse_same_file(input_path, output_path);
  const int64_t t0 = now_ns();
  const int64_t p = clamp_int(preset);
  const int64_t b = clamp_int(backend);
  const int codec_id = py::cast<int>(qz7.attr("CODEC_ID")[domain]);
  const std::string out_path = fs_path(output_path);

  std::optional<AtomicFile> file;
  {
    py::gil_scoped_release nogil;
    file.emplace(out_path);
  }
  std::string header(c::MAGIC_STREAM);
  header.push_back(static_cast<char>(codec_id));
  put_varint_py(header, chunk_lines);
  file->write(header);

  ChunkSource source(py::reinterpret_borrow<py::object>(input_path), chunk_lines);
  // Progress, when a meter runs and the input is a file: its bytes as the chunks go
  // through their steps.
  progress::Part* here = progress::current();
  const uint64_t in_size = here ? input_size(input_path) : 0;
  // Each chunk is encoded, compressed twice (its streams and whole) and decoded.
  const double chunk_cost = progress::cost::ENCODE + 2 * progress::cost::compress(b, p) + progress::cost::DECODE;
  progress::Part* streaming =
      in_size ? progress::add(here, static_cast<double>(in_size) * chunk_cost, in_size, "compressing") : nullptr;
  std::optional<progress::Scope> quiet;
  if (streaming) quiet.emplace(nullptr);  // each chunk's work reports to its own part
  Sha256Digest sum{};
  uint64_t in_bytes, frames, raw_frames;
  bool lossless;
  const bool primed = run.primed && b == c::B_XZ && p >= 0 && p <= UINT32_MAX &&
                      xz_preset_supported(static_cast<uint32_t>(p));
  if (primed) {
    // Up to run.in_flight chunks side by side, each keeping one encoder busy, as the
    // threads allow (this thread reads, checks and writes while they run); the bytes are
    // the same however many go.
    const unsigned jobs = std::max(1u, run.in_flight);
    const unsigned in_flight = std::min(jobs, thread_limit());
    PrimedEncoder enc{encoder,       decoder, *file, backend, static_cast<uint32_t>(p), thread_limit() > 1,
                      backend_ceiling()};
    enc.part = streaming;
    enc.lag = jobs;
    if (run.primed_dict_cap) enc.dict_cap = run.primed_dict_cap;
    // The raw form of a chunk given both goes beside its directory only on a thread the
    // chunks in flight leave spare: else it would take the thread of the chunk after it.
    enc.raw_beside = run.raw_beside && in_flight < thread_limit();
    primed_frames(enc, source, in_flight);
    sum = enc.digest.digest();
    in_bytes = enc.in_bytes, frames = enc.frames, raw_frames = enc.raw_frames;
    lossless = enc.lossless;
  } else {
    StreamEncoder enc{encoder, decoder, *file, backend, p, b, thread_limit() > 1};
    if (streaming) {
      streaming->fill_by_parts();
      enc.written = streaming->add(1.0, in_size);
    }
    enc.part = streaming;
    // Chunk N + 1 is read, encoded and compressed while chunk N is gated and written
    // (when threads allow), so at most two chunks are held. What goes wrong in chunk
    // N + 1 waits until chunk N is written, and surfaces only when chunk N went
    // through: errors come in the order a chunk-by-chunk run meets them. An interrupt
    // or a request to end the process does not wait.
    std::unique_ptr<ChunkJob> pending;
    while (true) {
      std::unique_ptr<ChunkJob> next;
      std::exception_ptr deferred;
      try {
        next = enc.front(source);
      } catch (py::error_already_set& e) {
        if (!pending || !e.matches(PyExc_Exception)) throw;
        deferred = std::current_exception();
      } catch (const std::exception&) {
        if (!pending) throw;
        deferred = std::current_exception();
      }
      if (pending) {
        enc.back(*pending);
        pending.reset();
      }
      if (deferred) std::rethrow_exception(deferred);
      if (!next) break;
      if (enc.overlap) {
        pending = std::move(next);
      } else {
        enc.back(*next);
      }
    }
    sum = enc.digest.digest();
    in_bytes = enc.in_bytes, frames = enc.frames, raw_frames = enc.raw_frames;
    lossless = enc.lossless;
  }
  quiet.reset();
  progress::finish(streaming);
  {
    py::gil_scoped_release nogil;
    file->write(c::integrity_trailer(sum));
  }
  if (!lossless && !run.keep_refused) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
  commit_checked(*file);
  uint64_t size;
  {
    py::gil_scoped_release nogil;
    size = file_size(out_path);
  }
  const double dt = seconds_since(t0);
  std::string name;
  if (!label.is_none() && truthy(label)) {
    name = text_of(label);
  } else if (is_path_like(input_path)) {
    name = basename_text(input_path);
  } else {
    name = "stream";
  }
  if (run.quiet) {
    if (!lossless) refuse("  !! REFUSING TO TRUST THIS OUTPUT");
    return py::int_(size);
  }
  if (!run.first_line.empty()) print_out(run.first_line);
  print_out("[" + text_of(domain) + "/stream] " + name);
  print_out("  original : " + count14(in_bytes) + " bytes   (" + std::to_string(frames) + " frames x " +
            grouped(chunk_lines) + " lines, " + std::to_string(raw_frames) + " raw-fallback)");
  print_out("  QZ-7     : " + count14(size) + " bytes  (" +
            (in_bytes ? fixed(static_cast<double>(size) / static_cast<double>(in_bytes) * 100.0, 2) +
                            "% of original)"
                      : std::string("empty input)")));
  print_out(std::string("  LOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "   (" + fixed(dt, 1) +
            "s, peak memory ~ one chunk)");
  if (!lossless) refuse("  !! REFUSING TO TRUST THIS OUTPUT");
  return py::int_(size);
}

namespace {

constexpr const char* kNoTrailer = "truncated stream container: no integrity trailer";

// The domain named by byte 4 of a framed container's header (at least 5 bytes).
const c::Domain& framed_domain(std::string_view head) {
  const int id = static_cast<uint8_t>(head[4]);
  const c::Domain* domain = c::domain_of(id);
  if (!domain) raise_qz7_error("unknown codec id " + std::to_string(id));
  return *domain;
}

// Decodes the frames in order into output_path, written only when the digest of
// all of them matches expected. Frames is FrameReader or FileFrameReader over a
// container of size bytes.
template <class Frames>
void decode_frames(const c::Domain& domain, Frames& frames, py::handle output_path, std::string_view expected,
                   uint64_t size, bool quiet) {
  py::object codec = py::module_::import("qz7").attr("make_codec")(py::str(domain.name));
  const uint64_t ceiling = backend_ceiling();
  const std::string out_path = fs_path(output_path);
  std::optional<AtomicFile> file;
  {
    py::gil_scoped_release nogil;
    file.emplace(out_path);
  }
  Sha256 digest;
  pipeline::Frame frame;
  // What a primed frame is primed by: the bytes of the frame before, and its stream set
  // when it was a directory frame.
  std::string prev_chunk;
  py::dict prev_set;
  StreamRefs prev_refs;
  bool has_prev_set = false;
  // Progress, when a meter runs: the container's bytes as the frames are decoded; the
  // work of each frame reports nothing of its own.
  progress::Part* here = progress::current();
  progress::Part* decoding = progress::add(here, 1.0, size, "decoding");
  std::optional<progress::Scope> frames_silent;
  if (decoding) frames_silent.emplace(nullptr);
  while (true) {
    {
      py::gil_scoped_release nogil;
      if (!frames.next(frame)) break;
    }
    progress::advance(decoding, frame.rest.size());
    std::string chunk;
    if (frame.kind == pipeline::FRAME_RAW || frame.kind == pipeline::FRAME_PRIMED_RAW) {
      if (frame.rest.empty()) raise_qz7_error("truncated raw frame");
      {
        py::gil_scoped_release nogil;
        if (frame.kind == pipeline::FRAME_RAW) {
          chunk = c::backend_decompress(frame.rest.substr(1), static_cast<uint8_t>(frame.rest[0]), ceiling);
        } else {
          chunk = pipeline::primed_decompress(prev_chunk, frame.rest.substr(1), ceiling);
        }
      }
      prev_refs.clear();
      prev_set = py::dict();
      has_prev_set = false;
    } else {
      py::dict set = frame.kind == pipeline::FRAME_PRIMED_DIRECTORY
                         ? primed_stream_set(frame.rest, has_prev_set ? &prev_refs : nullptr, ceiling)
                         : unpack_view(frame.rest, 0);
      {
        py::object decoded = codec.attr("decode")(set);
        ByteView v(decoded);
        chunk.assign(v.view());
      }
      prev_refs = refs_of_dict(set);
      prev_set = std::move(set);
      has_prev_set = true;
    }
    {
      py::gil_scoped_release nogil;
      digest.update(chunk);
      file->write(chunk);
      prev_chunk.swap(chunk);
    }
    check_signals();
  }
  frames_silent.reset();
  progress::finish(decoding);
  if (!quiet) print_out("[" + std::string(domain.name) + "/stream] decompressed -> " + text_of(output_path));
  if (digest_bytes(digest.digest()) != expected)
    raise_qz7_error("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  commit_checked(*file);
  if (!quiet) print_out("  integrity: SHA-256 verified (decode == original)");
}

}  // namespace

// The writer always ends a framed container with its trailer: one without it was cut
// short (at a frame boundary, or down to its header), and is refused before anything
// is written rather than decoded to a prefix.
void decompress_stream_view(std::string_view core, py::handle output_path, py::object expected, bool quiet) {
  if (expected.is_none()) raise_qz7_error(kNoTrailer);
  if (core.size() < 5) raise_qz7_error("not a QZ-7 file (only " + std::to_string(core.size()) + " bytes)");
  const c::Domain& domain = framed_domain(core);
  size_t pos = 5;
  read_varint128(core, pos);  // lines per chunk: not needed to decode
  ByteView want(expected);
  pipeline::FrameReader frames(core, pos);
  decode_frames(domain, frames, output_path, want.view(), core.size(), quiet);
}

void decompress_stream_file(const InputFile& file, uint64_t core_end, const std::optional<std::string>& digest,
                            py::handle output_path, bool quiet) {
  if (!digest) raise_qz7_error(kNoTrailer);
  std::string head;
  {
    py::gil_scoped_release nogil;
    // Magic, codec id and the lines-per-chunk varint (at most ten bytes).
    file.read_at(0, static_cast<size_t>(std::min<uint64_t>(15, core_end)), head);
  }
  if (head.size() < 5) raise_qz7_error("not a QZ-7 file (only " + std::to_string(head.size()) + " bytes)");
  const c::Domain& domain = framed_domain(head);
  size_t pos = 5;
  read_varint128(head, pos);
  pipeline::FileFrameReader frames(file, pos, core_end);
  decode_frames(domain, frames, output_path, *digest, core_end, quiet);
}

void decompress_stream(py::handle blob, py::handle output_path, py::handle expected) {
  ByteView core(blob);
  decompress_stream_view(core.view(), output_path, py::reinterpret_borrow<py::object>(expected), false);
}

}  // namespace qz7::py
