// The framed encode without priming: each chunk's stream directory and its whole
// compression, the smaller written (frame_payload). Chunk N + 1 is read, encoded and
// compressed while chunk N is gated and written (when threads allow), so at most two
// chunks are held.
#include <memory>
#include <new>

#include "framework/container/backend.h"
#include "framework/pipeline/framed.h"
#include "framework/pipeline/framed_compress.h"
#include "framework/support/threads.h"
#include "framework/support/varint.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// One chunk on its way: read and encoded at the front, packed and compressed whole
// beside the rest when threads allow, then gated and written in input order.
struct ChunkJob {
  std::string chunk;
  bool cut = false;  // a piece of a line too long for a chunk: given only its raw frame
  // Progress, when a meter runs: the chunk's part of the input, made of its encode,
  // its pack, its whole compression and its gate, each weighed by the time it takes.
  progress::Part *part = nullptr, *encoding = nullptr, *packing = nullptr, *raw_part = nullptr, *gating = nullptr;
  EncodedStreams streams;                     // the stream set the encoding codec made
  std::string raw;                            // the chunk compressed whole, by raw_task
  c::PackResult packed;                       // the stream directory, by pack_task
  std::unique_ptr<Task> raw_task, pack_task;  // last: stopped before what they touch goes

  void call_off() const {
    for (Task* t : {raw_task.get(), pack_task.get()})
      if (t) t->cancel();
  }
};

// The per-call state: the two codecs, the output, the running digest and the counters.
class PlainFrames {
 public:
  PlainFrames(LineCodec& encoder, LineCodec& decoder, AtomicFile& file, const FramedOptions& o,
              progress::Part* part, Host& host)
      : encoder_(encoder), decoder_(decoder), file_(file), o_(o), part_(part), host_(host),
        // Chunks overlap one another when more than one thread is allowed and the memory
        // available holds two of them.
        overlap_(thread_limit() > 1 && fitting_now(o.plan.chunk_memory, 2) == 2) {
    if (part_) part_->fill_by_parts();
  }

  FrameTotals run(ChunkSource& source);

 private:
  std::unique_ptr<ChunkJob> front(ChunkSource& source);
  void add_parts(ChunkJob& job);
  void start_tasks(ChunkJob& job);
  std::string body_of(ChunkJob& job);
  std::string raw_of(ChunkJob& job);
  void back(ChunkJob& job);
  void back_chunk(ChunkJob& job);
  void back_raw(ChunkJob& job);

  LineCodec &encoder_, &decoder_;
  AtomicFile& file_;
  const FramedOptions& o_;
  // Progress: part_ stands for the input's bytes, advanced by each chunk written, and
  // made of the part of each chunk on its way, removed once it is written.
  progress::Part* part_;
  Host& host_;
  bool overlap_;
  Sha256 digest_{};
  FrameTotals totals_;
};

void PlainFrames::add_parts(ChunkJob& j) {
  if (!part_) return;
  const int64_t b = o_.backend, p = o_.preset;
  const double n = static_cast<double>(j.chunk.size()), xz = progress::cost::compress(b, p);
  j.part = part_->add(1.0, j.chunk.size());
  j.encoding = j.part->add(n * progress::cost::ENCODE, j.chunk.size());
  j.packing = j.part->add(n * xz, 0);
  j.raw_part = j.part->add(n * xz, j.chunk.size());
  j.gating = j.part->add(n * progress::cost::DECODE, 0);
}

// Starts the chunk's whole compression on a thread of its own when a slot is granted.
void PlainFrames::start_tasks(ChunkJob& job) {
  ChunkJob* j = &job;
  const int64_t b = o_.backend, p = o_.preset;
  job.raw_task = std::make_unique<Task>([j, b, p](const std::atomic<bool>& cancelled) {
    j->raw = c::backend_compress(j->chunk, b, p, &cancelled);
  });
  progress::Scope reporting(j->raw_part);  // the task reports where its starter does
  job.raw_task->start(c::encoder_memory(b, p, job.chunk.size()) + job.chunk.size() + THREAD_OVERHEAD);
}

// Reads, hashes and encodes the next chunk, and starts its pack and its whole
// compression on threads of their own when slots are granted; nullptr at the end.
std::unique_ptr<ChunkJob> PlainFrames::front(ChunkSource& source) {
  auto job = std::make_unique<ChunkJob>();
  if (!source.next(job->chunk)) return nullptr;
  digest_.update(job->chunk);
  job->cut = source.cut();
  ChunkJob* j = job.get();
  add_parts(*j);
  if (overlap_) start_tasks(*j);
  if (job->cut) {
    progress::skip(j->encoding);
    progress::skip(j->packing);
    host_.check_stop();
    return job;
  }
  {
    progress::Scope reporting(j->encoding);
    job->streams = encoder_.encode_lines(job->chunk, o_.backend);
  }
  progress::finish(j->encoding);
  const uint64_t stream_total = job->streams.total();
  progress::set_size(j->packing, stream_total);
  progress::set_weight(j->packing, static_cast<double>(stream_total) * progress::cost::compress(o_.backend, o_.preset));
  if (overlap_) {
    const int64_t p = o_.preset;
    progress::Scope reporting(j->packing);
    job->pack_task = std::make_unique<Task>([j, p](const std::atomic<bool>& cancelled) {
      j->packed = c::pack(
          j->streams.entries, p,
          [&cancelled] {
            if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
          },
          &cancelled);
    });
    job->pack_task->start(c::encoder_memory(o_.backend, p, stream_total) + stream_total + THREAD_OVERHEAD);
  }
  host_.check_stop();
  return job;
}

// The chunk's stream directory: packed beside the rest when a thread was granted and
// that did not run out of memory, else here.
std::string PlainFrames::body_of(ChunkJob& job) {
  if (job.pack_task && job.pack_task->on_thread()) {
    try {
      finish_task(*job.pack_task, host_);
      return std::move(job.packed.body);
    } catch (const std::bad_alloc&) {
    }
  }
  progress::Scope reporting(job.packing);
  return c::pack(job.streams.entries, o_.preset, [this] { host_.check_stop(); }).body;
}

// The chunk compressed whole: beside the rest when a thread was granted and that did
// not run out of memory, else here.
std::string PlainFrames::raw_of(ChunkJob& job) {
  if (job.raw_task && job.raw_task->on_thread()) {
    try {
      finish_task(*job.raw_task, host_);
      return std::move(job.raw);
    } catch (const std::bad_alloc&) {
    }
  }
  progress::Scope reporting(job.raw_part);
  return c::backend_compress(job.chunk, o_.backend, o_.preset);
}

// Gates a piece of a line and writes its raw frame.
void PlainFrames::back_raw(ChunkJob& job) {
  const std::string raw = raw_of(job);
  const int64_t b = o_.backend;
  if (b < 0 || b > 255) throw ValueError("bytes must be in range(0, 256)");
  {
    progress::set_size(job.gating, raw.size());
    progress::Scope reporting(job.gating);
    if (c::backend_decompress(raw, static_cast<uint8_t>(b), o_.ceiling) != job.chunk) totals_.lossless = false;
  }
  progress::finish(job.gating);
  std::string frame;
  put_varint(frame, static_cast<uint64_t>(raw.size() + 2));
  frame.push_back(static_cast<char>(FRAME_RAW));
  frame.push_back(static_cast<char>(b));
  file_.write(frame);
  file_.write(raw);
  ++totals_.raw_frames;
}

// Gates the chunk and writes its frame.
void PlainFrames::back(ChunkJob& job) {
  if (job.cut) {
    back_raw(job);
  } else {
    back_chunk(job);
  }
  totals_.in_bytes += job.chunk.size();
  progress::advance(part_, job.chunk.size());
  if (part_ && job.part) part_->remove(job.part);  // its tasks have ended
  job.part = job.encoding = job.packing = job.raw_part = job.gating = nullptr;
  ++totals_.frames;
  host_.check_stop();
}

// Gates a chunk of whole lines and writes the smaller of its two forms.
void PlainFrames::back_chunk(ChunkJob& job) {
  const std::string body = body_of(job);
  progress::finish(job.packing);
  job.streams = EncodedStreams();
  {
    progress::set_size(job.gating, body.size());
    progress::Scope reporting(job.gating);
    const Decoded decoded = decoder_.decode_prepared(decoder_.prepare(body, 0, o_.ceiling));
    if (decoded.bytes != job.chunk) totals_.lossless = false;
  }
  progress::finish(job.gating);
  const std::string raw = raw_of(job);
  const int64_t b = o_.backend;
  if (raw.size() + 1 < body.size() && (b < 0 || b > 255)) throw ValueError("bytes must be in range(0, 256)");
  bool raw_taken = false;
  const std::string payload = frame_payload(body, raw, static_cast<uint8_t>(b), raw_taken);
  std::string frame;
  put_varint(frame, static_cast<uint64_t>(payload.size()));
  frame.append(payload);
  file_.write(frame);
  totals_.raw_frames += raw_taken;
}

// Chunk N + 1 is read and encoded while chunk N is gated and written when chunks
// overlap; else each is written before the next is read.
FrameTotals PlainFrames::run(ChunkSource& source) {
  run_in_order([&] { return front(source); }, [&](ChunkJob& job) { back(job); }, overlap_ ? 2 : 1, host_);
  totals_.digest = digest_.digest();
  return totals_;
}

}  // namespace

FrameTotals write_plain_frames(LineCodec& encoder, LineCodec& decoder, ChunkSource& source, AtomicFile& file,
                               const FramedOptions& options, progress::Part* part, Host& host) {
  PlainFrames frames(encoder, decoder, file, options, part, host);
  return frames.run(source);
}

}  // namespace qz7::pipeline
