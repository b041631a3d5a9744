// The primed frames: each frame primed by the one before it (primed.h, framed.h), up to
// plan.in_flight chunks compressed side by side and written in input order. The forms
// a chunk is given, and so the bytes, do not depend on how many go side by side.
#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#include "framework/container/format.h"
#include "framework/pipeline/framed.h"
#include "framework/pipeline/framed_compress.h"
#include "framework/pipeline/primed.h"
#include "framework/support/threads.h"
#include "framework/support/varint.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// One chunk: read and encoded at the front, its primed raw form and primed directory
// compressed beside the other chunks in flight, then chosen, gated and written.
struct PrimedJob {
  std::shared_ptr<PrimedJob> prev;        // the chunk before, which primes this one
  std::string chunk;
  EncodedStreams streams;                 // the stream set the encoding codec made
  StreamRefs refs;                        // its streams by name (they prime the next chunk's)
  bool make_raw = true, make_dir = true;  // the forms this chunk is given
  bool raw_beside = false;                // a chunk given both: its raw form on a thread of its own
  bool cut = false;                       // a piece of a line too long for a chunk
  bool oversized = false;                 // given only its raw form for its size, not by a trial
  std::string raw;                        // primed payload of the chunk (by prev's bytes)
  std::string dir;                        // primed directory (by prev's streams)
  // Progress, when a meter runs: the chunk's part of the input, made of its encode, its
  // directory's compression, its raw form's and its gate, each weighed by its time.
  progress::Part *part = nullptr, *encoding = nullptr, *dir_part = nullptr, *raw_part = nullptr, *gating = nullptr;
  // The chunk's forms one after the other (its directory, then its raw form unless that
  // runs beside it), and the raw form beside. Last: stopped before what they touch goes.
  std::unique_ptr<Task> forms_task, raw_task;

  void call_off() const {
    for (Task* t : {forms_task.get(), raw_task.get()})
      if (t) t->cancel();
  }
};

// The streams that prime a chunk's directory: the chunk before's, when it was given a
// directory (a chunk given only its raw form is not encoded).
const StreamRefs* refs_for(const PrimedJob& j) { return j.prev && j.prev->make_dir ? &j.prev->refs : nullptr; }
std::string_view history_of(const PrimedJob& j) { return j.prev ? std::string_view(j.prev->chunk) : std::string_view(); }

void make_raw(PrimedJob& j, uint32_t p, uint64_t cap, const std::atomic<bool>* cancel) {
  progress::Scope reporting(j.raw_part);
  j.raw = primed_compress(history_of(j), j.chunk, p, cancel, cap);
  progress::finish(j.raw_part);
}
// The chunk's directory, primed by refs.
void make_dir(PrimedJob& j, const StreamRefs* refs, uint32_t p, uint64_t cap, const std::atomic<bool>* cancel) {
  progress::Scope reporting(j.dir_part);
  j.dir = primed_directory(j.streams.entries, refs, p, cancel, cap);
  progress::finish(j.dir_part);
}
// The chunk's forms, on the thread that runs them (cancel: nullptr when none).
void make_forms(PrimedJob& j, const StreamRefs* refs, uint32_t p, uint64_t cap, const std::atomic<bool>* cancel) {
  if (j.make_dir) make_dir(j, refs, p, cap, cancel);
  if (j.make_raw && !j.raw_beside) make_raw(j, p, cap, cancel);
}

class PrimedFrames {
 public:
  PrimedFrames(LineCodec& encoder, LineCodec& decoder, AtomicFile& file, const FramedOptions& o,
               progress::Part* part, Host& host);
  FrameTotals run(ChunkSource& source);

 private:
  void choose_forms(PrimedJob& job);
  void add_parts(PrimedJob& job);
  void start_raw_beside(PrimedJob& job, uint64_t raw_need);
  void encode(PrimedJob& job, uint64_t raw_need);
  std::shared_ptr<PrimedJob> front(ChunkSource& source);
  void settle(Task& task, const std::function<void()>& redo);
  bool choose_written_form(PrimedJob& job, const StreamRefs*& refs);
  bool gate(PrimedJob& job, bool raw_taken, const StreamRefs* refs);
  void write(PrimedJob& job, bool raw_taken);
  void back(PrimedJob& job);

  // Which forms a chunk is given: both in every PROBE_EVERY-th chunk, the first among
  // them; else the form that won in the latest of those at least `lag` places before,
  // or the directory while there is none (the codec was chosen for its structure).
  // lag is the chunks the plan puts in flight, at least the chunks in flight, so that
  // chunk is written when this one is read. The chunks in flight are never more than
  // PROBE_EVERY, so at most one of them is given both forms: the memory plan counts one
  // encoder beside them.
  static constexpr uint64_t PROBE_EVERY = 8;

  LineCodec &encoder_, &decoder_;
  AtomicFile& file_;
  const FramedOptions& o_;
  // Progress: part_ stands for the input's bytes, advanced by each chunk written, and
  // made of the part of each chunk on its way, removed once it is written, so that the
  // line moves while the chunks in flight are compressed, not only as each is written.
  progress::Part* part_;
  Host& host_;
  uint32_t preset_;
  // The dictionary of every encoder: no more than the memory plan counted on, whatever
  // a chunk holds (one line longer than the plan's mean makes a chunk larger).
  uint64_t dict_cap_ = UINT64_MAX;
  bool threads_;
  bool raw_beside_;  // the memory plan holds a second encoder for a chunk given both forms
  unsigned in_flight_;
  uint64_t lag_;
  Sha256 digest_{};
  FrameTotals totals_;
  bool last_directory_ = false;  // a primed directory frame takes its references from a directory frame only
  std::shared_ptr<PrimedJob> last_read_;
  std::vector<bool> raw_won_;  // per chunk written: whether its raw form was
  uint64_t read_ = 0;
};

PrimedFrames::PrimedFrames(LineCodec& encoder, LineCodec& decoder, AtomicFile& file, const FramedOptions& o,
                           progress::Part* part, Host& host)
    : encoder_(encoder), decoder_(decoder), file_(file), o_(o), part_(part), host_(host),
      preset_(static_cast<uint32_t>(o.preset)), threads_(thread_limit() > 1) {
  // Up to the plan's chunks side by side, each keeping one encoder busy, as the threads
  // and the memory available allow (this thread reads, checks and writes while they run).
  const unsigned jobs = std::max(1u, o.plan.in_flight);
  in_flight_ = std::min({jobs, thread_limit(), fitting_now(o.plan.chunk_memory, jobs)});
  in_flight_ = static_cast<unsigned>(std::clamp<uint64_t>(in_flight_, 1, PROBE_EVERY));
  lag_ = jobs;
  if (o.plan.dict_cap) dict_cap_ = o.plan.dict_cap;
  // The raw form of a chunk given both goes beside its directory only on a thread the
  // chunks in flight leave spare: else it would take the thread of the chunk after it.
  raw_beside_ = o.plan.raw_beside && in_flight_ < thread_limit();
  if (part_) part_->fill_by_parts();
}

// The chunk's parts, once its forms are chosen: those it is not given weigh nothing.
void PrimedFrames::add_parts(PrimedJob& j) {
  if (!part_) return;
  const double n = static_cast<double>(j.chunk.size());
  const double xz = progress::cost::compress(o_.backend, o_.preset);
  j.part = part_->add(1.0, j.chunk.size());
  j.encoding = j.part->add(n * progress::cost::ENCODE, j.chunk.size());
  j.dir_part = j.part->add(n * xz, 0);  // sized once the chunk's streams are known
  j.raw_part = j.part->add(n * xz, j.chunk.size());
  j.gating = j.part->add(n * progress::cost::DECODE, 0);
  if (!j.make_dir) {
    progress::skip(j.encoding);
    progress::skip(j.dir_part);
  }
  if (!j.make_raw) progress::skip(j.raw_part);
}

// A piece of a line too long for a chunk, and a chunk more than twice the largest
// dictionary (four times the chunk the memory plan counted on: a line far longer than the
// input's mean, from a source that does not cut such lines), is given only its raw
// form, whose encoder holds no more than that dictionary: the codec would hold its lines
// several times over. It tells nothing of which form wins.
void PrimedFrames::choose_forms(PrimedJob& job) {
  const uint64_t n = read_++;
  if (job.cut || (dict_cap_ != UINT64_MAX && job.chunk.size() / 2 > dict_cap_)) {
    job.make_raw = job.oversized = true;
    job.make_dir = false;
    return;
  }
  if (n % PROBE_EVERY == 0) return;
  job.make_raw = n >= lag_ && raw_won_.at((n - lag_) / PROBE_EVERY * PROBE_EVERY);
  job.make_dir = !job.make_raw;
}

// The raw form of a chunk given both, on a thread of its own when one is granted: it
// needs no encoding, so it starts at once.
void PrimedFrames::start_raw_beside(PrimedJob& job, uint64_t raw_need) {
  PrimedJob* j = &job;
  const uint32_t p = preset_;
  const uint64_t cap = dict_cap_;
  job.raw_task =
      std::make_unique<Task>([j, p, cap](const std::atomic<bool>& cancelled) { make_raw(*j, p, cap, &cancelled); });
  j->raw_beside = job.raw_task->start_planned(raw_need);
  if (!j->raw_beside) job.raw_task.reset();  // its directory's thread makes it after
}

// Encodes the chunk, keeps its streams' views to prime the next chunk's, and starts its
// forms on a thread of their own when one is granted.
void PrimedFrames::encode(PrimedJob& job, uint64_t raw_need) {
  {
    progress::Scope reporting(job.encoding);
    job.streams = encoder_.encode_lines(job.chunk, o_.backend);
  }
  progress::finish(job.encoding);
  const StreamRefs* refs = refs_for(job);
  uint64_t total = 0, most = 0;
  for (const auto& e : job.streams.entries) {
    job.refs[std::string(e.name)] = e.data;
    total += e.data.size();
    const auto it = refs ? refs->find(std::string(e.name)) : StreamRefs::const_iterator();
    const uint64_t history = refs && it != refs->end() ? it->second.size() : 0;
    most = std::max(most, primed_encoder_memory(preset_, history, e.data.size(), dict_cap_));
  }
  progress::set_size(job.dir_part, total);
  if (threads_)
    job.forms_task->start_planned(
        std::max(most + total + THREAD_OVERHEAD, job.make_raw && !job.raw_beside ? raw_need : 0));
}

std::shared_ptr<PrimedJob> PrimedFrames::front(ChunkSource& source) {
  auto job = std::make_shared<PrimedJob>();
  if (!source.next(job->chunk)) return nullptr;
  digest_.update(job->chunk);
  job->cut = source.cut();
  job->prev = last_read_;
  choose_forms(*job);
  add_parts(*job);
  PrimedJob* j = job.get();
  const uint32_t p = preset_;
  const uint64_t cap = dict_cap_;
  const StreamRefs* refs = refs_for(*j);
  job->forms_task = std::make_unique<Task>(
      [j, refs, p, cap](const std::atomic<bool>& cancelled) { make_forms(*j, refs, p, cap, &cancelled); });
  // The memory plan (memory_plan.h) holds one encoder a chunk in flight within the
  // budget, and one more for the raw form of the one chunk given both when raw_beside:
  // the threads count only against what the system gives.
  const uint64_t raw_need =
      primed_encoder_memory(p, history_of(*j).size(), j->chunk.size(), cap) + j->chunk.size() + THREAD_OVERHEAD;
  if (threads_ && raw_beside_ && j->make_raw && j->make_dir) start_raw_beside(*j, raw_need);
  if (threads_ && !j->make_dir) job->forms_task->start_planned(raw_need);
  if (j->make_dir) encode(*j, raw_need);
  last_read_ = job;
  host_.check_stop();
  return job;
}

// The work of one task: on a thread when one was granted, else here; work that ran out
// of memory beside the rest runs once more on its own.
void PrimedFrames::settle(Task& task, const std::function<void()>& redo) {
  const bool threaded = task.on_thread();
  try {
    finish_task(task, host_);
  } catch (const std::bad_alloc&) {
    if (!threaded) throw;
    redo();
  }
}

// Whether the chunk is written as its raw frame. The directory was primed by the
// streams of the chunk before, which the decoder holds only when that chunk's frame is
// a directory frame: after a raw frame it is made again, primed by nothing (refs then
// none), unless the raw form is the smaller already.
bool PrimedFrames::choose_written_form(PrimedJob& job, const StreamRefs*& refs) {
  bool directory_valid = job.make_dir && (!refs || last_directory_);
  const bool raw_smaller = job.make_raw && (!job.make_dir || job.raw.size() + 1 < job.dir.size());
  if (!directory_valid && !raw_smaller) {
    make_dir(job, nullptr, preset_, dict_cap_, nullptr);
    directory_valid = true;
    refs = nullptr;
  }
  return !directory_valid || (job.make_raw && job.raw.size() + 1 < job.dir.size());
}

// The gate: the frame as it is written, decoded as the decoder will.
bool PrimedFrames::gate(PrimedJob& job, bool raw_taken, const StreamRefs* refs) {
  if (raw_taken) return primed_decompress(history_of(job), job.raw, o_.ceiling, job.chunk.size()) == job.chunk;
  StreamSet set = primed_stream_set(job.dir, refs, o_.ceiling);
  const Decoded decoded = decoder_.decode_taking(std::move(set));
  return decoded.bytes == job.chunk;
}

void PrimedFrames::write(PrimedJob& job, bool raw_taken) {
  std::string frame;
  const std::string& rest = raw_taken ? job.raw : job.dir;
  put_varint(frame, static_cast<uint64_t>(rest.size() + (raw_taken ? 2 : 1)));
  frame.push_back(static_cast<char>(raw_taken ? FRAME_PRIMED_RAW : FRAME_PRIMED_DIRECTORY));
  if (raw_taken) frame.push_back(static_cast<char>(c::B_XZ));
  file_.write(frame);
  file_.write(rest);
  std::string().swap(job.raw);
  std::string().swap(job.dir);
}

void PrimedFrames::back(PrimedJob& job) {
  PrimedJob* j = &job;
  const uint32_t p = preset_;
  const uint64_t cap = dict_cap_;
  const StreamRefs* refs = refs_for(job);
  settle(*job.forms_task, [j, refs, p, cap] { make_forms(*j, refs, p, cap, nullptr); });
  if (job.raw_task) settle(*job.raw_task, [j, p, cap] { make_raw(*j, p, cap, nullptr); });
  const bool raw_taken = choose_written_form(job, refs);
  raw_won_.push_back(raw_taken && !job.oversized);
  {
    progress::Scope reporting(job.gating);
    if (!gate(job, raw_taken, refs)) totals_.lossless = false;
  }
  progress::finish(job.gating);
  write(job, raw_taken);
  last_directory_ = !raw_taken;
  job.prev.reset();
  totals_.raw_frames += raw_taken;
  totals_.in_bytes += job.chunk.size();
  progress::advance(part_, job.chunk.size());
  if (part_ && job.part) part_->remove(job.part);  // its tasks have ended
  job.part = job.encoding = job.dir_part = job.raw_part = job.gating = nullptr;
  ++totals_.frames;
  host_.check_stop();
}

FrameTotals PrimedFrames::run(ChunkSource& source) {
  run_in_order([&] { return front(source); }, [&](PrimedJob& job) { back(job); }, in_flight_, host_);
  last_read_.reset();
  totals_.digest = digest_.digest();
  return totals_;
}

}  // namespace

FrameTotals write_primed_frames(LineCodec& encoder, LineCodec& decoder, ChunkSource& source, AtomicFile& file,
                                const FramedOptions& options, progress::Part* part, Host& host) {
  PrimedFrames frames(encoder, decoder, file, options, part, host);
  return frames.run(source);
}

}  // namespace qz7::pipeline
