#include "py_select.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/scratch_path.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/stored_limit.h"
#include "framework/pybridge/tasks.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/pipeline/py_codecs.h"
#include "framework/pipeline/py_spool.h"
#include "framework/pipeline/work_ahead.h"
#include "framework/select/candidates.h"
#include "framework/select/detect.h"
#include "framework/select/table_shape.h"
#include "framework/select/trial_slice.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"
#include "framework/support/threads.h"
#include "framework/support/xz.h"

namespace qz7::py {
namespace {

namespace sel = qz7::select;

sel::Text text_arg(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_UCS4* buf = PyUnicode_AsUCS4Copy(s.ptr());
  if (!buf) throw py::error_already_set();
  sel::Text t(reinterpret_cast<const char32_t*>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
  PyMem_Free(buf);
  return t;
}

py::str str_of(char32_t c) {
  const Py_UCS4 u = c;
  return py::reinterpret_steal<py::str>(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &u, 1));
}

size_t size_arg(py::handle n) {
  if (n.is_none()) return SIZE_MAX;
  Py_ssize_t v = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v < 0 ? SIZE_MAX : static_cast<size_t>(v);
}

std::string head_of(py::handle path, size_t n) {
  const std::string p = fs_path(path);
  py::gil_scoped_release nogil;
  return read_file_prefix(p, n);
}

bool is_one_of(py::handle value, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const int eq = PyObject_RichCompareBool(value.ptr(), py::str(n).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return true;
  }
  return false;
}

}  // namespace

py::bytes read_head(py::handle path, py::handle n) { return to_bytes(head_of(path, size_arg(n))); }

py::object detect_delim(py::handle sample_text) {
  const sel::Text text = text_arg(sample_text);
  std::optional<char32_t> d;
  {
    py::gil_scoped_release nogil;
    d = sel::detect_delim(text);
  }
  if (!d) return py::none();
  return str_of(*d);
}

bool looks_like_json(py::handle stripped) {
  const sel::Text text = text_arg(stripped);
  py::gil_scoped_release nogil;
  return sel::looks_like_json(text);
}

py::tuple detect_family(py::handle path) {
  const std::string p = fs_path(path);
  sel::Family f;
  {
    py::gil_scoped_release nogil;
    f = sel::detect_file_family(p);
  }
  return py::make_tuple(py::str(f.family), f.delim ? py::object(str_of(*f.delim)) : py::object(py::none()));
}

namespace {

// The locks of the trial slices handed to callers of _newline_slice_to_tmp, each held
// until its file is gone (the caller removes it), or the process ends.
std::mutex handed_locks_mutex;
std::vector<int> handed_locks;

// Keeps the lock held by fd (none when -1), first dropping those of slices their
// callers removed.
void hold_handed_lock(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(handed_locks_mutex);
  std::erase_if(handed_locks, [](int held) {
    struct stat st{};
    if (::fstat(held, &st) == 0 && st.st_nlink > 0) return false;
    ::close(held);
    return true;
  });
  handed_locks.push_back(fd);
}

// The first selection or slice of a process removes the trial slices (and the other
// run temporaries, run_scratch.h) that runs stopped outright left in the temporary
// folder, whether or not it holds a trial itself; later ones leave that folder
// unlisted, however many files it holds.
// A temporary folder that cannot be found fails only a selection that makes a slice.
void remove_slices_left_once() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) remove_runs_left();
}

// The head slice of path (at most cap bytes, cut at a newline) in a new trial slice in
// the temporary folder (trial_slice.h).
std::unique_ptr<sel::TrialSlice> trial_slice_of(py::handle path, size_t cap) {
  remove_slices_left_once();
  const size_t want = cap > SIZE_MAX - (1 << 20) ? SIZE_MAX : cap + (1 << 20);
  const std::string head = head_of(path, want);
  const std::string dir = temp_dir();
  py::gil_scoped_release nogil;
  return sel::write_trial_slice(dir, sel::newline_slice(head, cap));
}

py::str path_str(const std::string& path) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(path.c_str()));
}

}  // namespace

py::str newline_slice_to_tmp(py::handle path, py::handle cap_obj) {
  const std::unique_ptr<sel::TrialSlice> slice = trial_slice_of(path, size_arg(cap_obj));
  slice->file().keep();
  hold_handed_lock(slice->release_lock());
  return path_str(slice->file().path());
}

namespace {

// The trials' xz preset, and the RAW container's head: magic, the RAW id and the backend byte.
constexpr int TRIAL_PRESET = 6;
constexpr size_t RAW_HEAD = container::MAGIC.size() + 2;

// The length of a structured container whose directory body is body_len bytes.
size_t structured_size(size_t body_len) { return container::MAGIC.size() + 1 + body_len; }

// The length of the RAW container of original (xz at the trials' preset).
size_t raw_size(py::handle original) {
  ByteView bytes(original);
  py::gil_scoped_release nogil;
  return RAW_HEAD + container::backend_compress(bytes.view(), container::B_XZ, TRIAL_PRESET).size();
}

// Whether a bytes-like object holds exactly these bytes.
bool holds_bytes(py::handle obj, const std::string& bytes) {
  ByteView view(obj);
  py::gil_scoped_release nogil;
  return view.view() == bytes;
}

// The codec of a candidate, its delimiter "," when none is given.
py::object trial_codec(py::module_& qz7, py::handle domain, py::handle delimiter) {
  const int given = PyObject_IsTrue(delimiter.ptr());
  if (given < 0) throw py::error_already_set();
  py::object delim = given ? py::reinterpret_borrow<py::object>(delimiter) : py::object(py::str(","));
  return qz7.attr("make_codec")(domain, py::arg("delimiter") = delim);
}

}  // namespace

py::object trial_size(py::handle domain, py::handle path, py::handle delimiter) {
  namespace c = qz7::container;
  try {
    py::module_ qz7 = py::module_::import("qz7");
    py::object codec = trial_codec(qz7, domain, delimiter);
    py::tuple result(codec.attr("encode")(path));
    if (result.size() != 3) throw ValueError("encode must return (streams, counts, original)");
    py::object stored = py::getattr(codec, "stored_streams", py::tuple());
    py::tuple packed = qz7.attr("pack")(result[0], py::arg("preset") = TRIAL_PRESET, py::arg("backend") = c::B_XZ,
                                        py::arg("stored") = stored);
    const size_t structured = structured_size(py::len(packed[0]));
    return py::int_(std::min(structured, raw_size(result[2])));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  } catch (const std::exception&) {
    return py::none();
  }
}

namespace {

// The module's own _trial_size, remembered when the module loads: auto_select runs
// its trials side by side only while qz7._trial_size is still that function.
PyObject* own_trial_size = nullptr;

// One candidate's trial: encoded on the calling thread, packed beside the others.
struct Trial {
  ~Trial() {
    if (pack_task) {
      py::gil_scoped_release nogil;
      pack_task.reset();
    }
  }
  bool failed = false;
  bool same = false;         // its input bytes are the slice's: its RAW estimate is the shared one
  bool holds_slice = false;  // one of its xz streams is the slice itself
  py::object original;
  progress::Part* packing = nullptr;  // its pack's progress, finished with it
  std::unique_ptr<PackInput> streams;
  std::vector<container::PackEntry> entries;  // what its pack compresses
  container::PackResult packed;
  std::unique_ptr<Task> pack_task;  // last: stopped before what it reads goes
};
using Trials = std::vector<std::unique_ptr<Trial>>;

// Lowers limit to bound when it is lower.
void lower_to(std::atomic<uint64_t>& limit, uint64_t bound) {
  uint64_t now = limit.load();
  while (bound < now && !limit.compare_exchange_weak(now, bound)) {
  }
}

// The order of the candidates' names as the interpreter compares them (ties of trial
// sizes go to the name that sorts first), compared once.
class NameOrder {
 public:
  explicit NameOrder(const py::list& candidates) : n_(candidates.size()), before_(n_ * n_) {
    for (size_t j = 0; j < n_; ++j)
      for (size_t i = 0; i < n_; ++i) before_[j * n_ + i] = sorts_before(candidates[j], candidates[i]);
  }
  size_t size() const { return n_; }
  // Whether candidate a's name sorts before candidate b's.
  bool before(size_t a, size_t b) const { return before_[a * n_ + b]; }

 private:
  static bool sorts_before(py::handle a, py::handle b) {
    const int lt = PyObject_RichCompareBool(a.cast<py::tuple>()[0].ptr(), b.cast<py::tuple>()[0].ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    return lt == 1;
  }

  const size_t n_;
  std::vector<char> before_;  // [a * n + b]: a's name sorts before b's
};

// The limits the candidates' stored streams are held to while they encode. A
// candidate's structured container is longer than its stored streams (packed as they
// are), so once they reach the structured size S of a candidate whose name sorts
// before its own, its trial size cannot be below that candidate's (at most S, or the
// same RAW estimate) and ties go to that name: it is never chosen. Limit i is one less
// than the smallest such S of a candidate whose input bytes are the slice's, lowered
// as their packs end, on any thread.
class StoredLimits {
 public:
  explicit StoredLimits(const NameOrder& order) : order_(order), limits_(new std::atomic<uint64_t>[order.size()]) {
    for (size_t i = 0; i < order.size(); ++i) limits_[i] = UINT64_MAX;
  }
  std::atomic<uint64_t>& of(size_t i) { return limits_[i]; }
  // Candidate j, whose input bytes are the slice's, has structured size S.
  void sized(size_t j, uint64_t structured) {
    for (size_t i = 0; i < order_.size(); ++i)
      if (order_.before(j, i)) lower_to(limits_[i], structured > 0 ? structured - 1 : 0);
  }

 private:
  const NameOrder& order_;
  std::unique_ptr<std::atomic<uint64_t>[]> limits_;
};

// The RAW estimate of the slice, the same for every candidate whose encode hands back
// the slice's bytes: made once, on a thread of its own when one is granted, and given
// up as soon as its payload passes the limit the structured sizes set (only whether
// it exceeds the smallest of them matters). Called off and joined when it goes; its
// progress part is finished then.
class RawEstimate {
 public:
  RawEstimate(const std::string& bytes, progress::Part* part)
      : bytes_(bytes), part_(part), task_([this](const std::atomic<bool>& cancelled) {
          std::optional<std::string> payload = xz_compress_within(bytes_, TRIAL_PRESET, limit_, &cancelled);
          over_ = !payload;
          if (payload) payload_ = payload->size();
        }) {}
  ~RawEstimate() {
    {
      py::gil_scoped_release nogil;
      task_.cancel();
      task_.wait_for(std::chrono::hours(1));
    }
    progress::finish(part_);
  }
  RawEstimate(const RawEstimate&) = delete;
  RawEstimate& operator=(const RawEstimate&) = delete;

  // Starts the pass beside the caller's work; false when no thread was granted.
  bool start() {
    progress::Scope reporting(part_);
    return task_.start(container::encoder_memory(container::B_XZ, TRIAL_PRESET, bytes_.size()) + bytes_.size() +
                       THREAD_OVERHEAD);
  }
  // Asks the pass to end at its next check, without waiting for it.
  void call_off() { task_.cancel(); }
  // A structured size m is known: a payload past m less the RAW head is not needed.
  void matters_up_to(uint64_t m) { lower_to(limit_, m > RAW_HEAD ? m - RAW_HEAD : 0); }
  // The estimate, m + 1 when it was given up past m; nullopt when it failed, which every
  // later call answers too. Out of memory beside the packs, it is made once more on its
  // own. An error of the interpreter (an interruption) passes through.
  std::optional<size_t> size(std::optional<size_t> m) {
    if (size_ || failed_) return size_;
    try {
      progress::Scope reporting(part_);  // where a pass not on a thread of its own runs
      finish_task(task_);
      size_ = over_ ? *m + 1 : RAW_HEAD + payload_;
    } catch (py::error_already_set&) {
      throw;
    } catch (const std::bad_alloc&) {
      try {
        py::gil_scoped_release nogil;  // once more, on its own
        progress::Scope reporting(part_);
        size_ = RAW_HEAD + container::backend_compress(bytes_, container::B_XZ, TRIAL_PRESET).size();
      } catch (py::error_already_set&) {
        throw;  // a stop that this pass met, as below
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        failed_ = true;
      }
    } catch (const std::exception&) {
      failed_ = true;  // every trial of these bytes fails the same way
    }
    return size_;
  }

 private:
  const std::string& bytes_;
  progress::Part* const part_;
  std::atomic<uint64_t> limit_{UINT64_MAX};  // payload bytes past which the estimate is not needed
  size_t payload_ = 0;
  bool over_ = false;
  std::optional<size_t> size_;
  bool failed_ = false;
  Task task_;  // last: stopped before what it reads goes
};

// What every trial of one selection shares.
struct TrialSet {
  py::module_& qz7;
  py::handle slice;
  const std::string& bytes;  // the slice's
  const NameOrder& order;
  StoredLimits& limits;
  bool offer_packs;  // each trial's streams are offered for packing ahead
  uint64_t input_bytes;  // the size of the whole input
  uint64_t thread_need;  // what each thread of a trial's encode beside this one holds
  // The progress of each candidate's encode and pack, all added before the first
  // begins, so that the whole only grows.
  std::vector<std::pair<progress::Part*, progress::Part*>> parts;
};

// Input bytes a thread of a codec's trial encode is given: a small input is encoded by
// few threads, each with encoders of its own, so that its compression holds about what
// one xz encoder of the input holds (the threads never change the bytes).
constexpr uint64_t TRIAL_BYTES_A_THREAD = uint64_t{1} << 20;

// The threads beside this one that a codec's trial encode may keep busy, each granted
// while what it holds fits the memory left (threads.h: claim_encoder_thread), so that
// the trials keep the budget however many cores there are; held until the encode ends.
std::vector<EncoderSlot> trial_threads(const TrialSet& set) {
  const uint64_t by_size = std::max<uint64_t>(1, set.input_bytes / TRIAL_BYTES_A_THREAD);
  const uint64_t most = std::min<uint64_t>(spare_threads(), by_size);
  std::vector<EncoderSlot> slots;
  py::gil_scoped_release nogil;
  while (slots.size() + 1 < most) {
    EncoderSlot slot = claim_encoder_thread(set.thread_need);
    if (!slot) break;
    slots.push_back(std::move(slot));
  }
  return slots;
}

// The encode of the slice by candidate index's codec. A codec that can tell from its
// stored streams that it is never chosen (_encode_within) gives up then: nullopt when
// it gave up on the slice's own bytes. Its limit comes from the packs of the
// candidates named before it: they end first, so that it gives up as early as it can
// and its threads do not slow them.
std::optional<py::tuple> encode_slice(const TrialSet& set, py::object codec, size_t index, const Trials& trials) {
  py::object within = py::getattr(codec, "_encode_within", py::none());
  if (within.is_none()) return py::tuple(codec.attr("encode")(set.slice));
  for (size_t j = 0; j < index; ++j)
    if (set.order.before(j, index) && !trials[j]->failed && trials[j]->same && !trials[j]->holds_slice)
      wait_task(*trials[j]->pack_task);
  py::tuple result;
  {
    std::vector<EncoderSlot> beside = trial_threads(set);
    result = within(set.slice, stored_limit_capsule(set.limits.of(index)), static_cast<int64_t>(beside.size() + 1));
  }
  if (result.size() == 3 && result[0].is_none()) {
    if (holds_bytes(result[2], set.bytes)) return std::nullopt;
    result = codec.attr("encode")(set.slice);
  }
  return result;
}

// The trial's stream set as its pack takes it: whether its input bytes are the
// slice's, and a stream that is the slice itself left out (its size is the RAW
// estimate's). The bytes the pack compresses.
uint64_t prepare_pack(Trial& t, const py::tuple& result, py::handle stored, const std::string& bytes) {
  namespace c = qz7::container;
  t.streams = std::make_unique<PackInput>(result[0], py::int_(c::B_XZ), stored);
  t.original = result[2];
  t.entries = t.streams->entries();
  {
    ByteView original(t.original);
    py::gil_scoped_release nogil;
    t.same = original.view() == bytes;
    for (auto& e : t.entries) {
      if (!t.same || e.backend != c::B_XZ || e.data != bytes) continue;
      t.holds_slice = true;
      e.data = std::string_view();
      break;
    }
  }
  uint64_t total = 0;
  for (const auto& e : t.entries) total += e.data.size();
  return total;
}

// Starts the pack of trial index on a thread of its own, when one is granted: its
// structured size, once known, lowers the limits of the candidates named after it.
void start_pack(Trial& t, size_t index, uint64_t total, StoredLimits& limits) {
  namespace c = qz7::container;
  Trial* tp = &t;
  t.pack_task = std::make_unique<Task>([tp, index, &limits](const std::atomic<bool>& cancelled) {
    tp->packed = c::pack(
        tp->entries, TRIAL_PRESET,
        [&cancelled] {
          if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
        },
        &cancelled);
    if (tp->same && !tp->holds_slice) limits.sized(index, structured_size(tp->packed.body.size()));
  });
  progress::set_size(t.packing, total);
  progress::Scope reporting(t.packing);  // the pack's thread reports here
  t.pack_task->start(c::encoder_memory(c::B_XZ, TRIAL_PRESET, total) + total + THREAD_OVERHEAD);
}

// Offers compress a candidate's stream set of the whole input to pack ahead
// (work_ahead.h), its streams given the pass's backend byte; a stream set that does not
// convert is left to compress, which meets it and reports it.
void offer_pack_ahead(py::handle domain, py::handle streams, py::handle stored) {
  const std::optional<int64_t> backend = pipeline::pack_ahead_backend();
  if (!backend) return;
  pipeline::EncodedStreams held;
  try {
    held = encoded_streams(streams, *backend, stored);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  pipeline::offer_pack_ahead(text_of(domain), std::move(held));
}

// Candidate cand's encode of the slice, then its pack started; false when its codec
// gave up (never chosen).
bool encode_and_start_pack(const TrialSet& set, py::handle cand, size_t index, const Trials& trials, Trial& t) {
  py::tuple cd = py::reinterpret_borrow<py::tuple>(cand);
  py::object codec = trial_codec(set.qz7, cd[0], cd[1]);
  std::optional<py::tuple> result = encode_slice(set, codec, index, trials);
  if (!result) return false;
  if (result->size() != 3) throw ValueError("encode must return (streams, counts, original)");
  py::object stored = py::getattr(codec, "stored_streams", py::tuple());
  start_pack(t, index, prepare_pack(t, *result, stored, set.bytes), set.limits);
  progress::Scope unmetered(nullptr);  // a pack ahead is compress's work, not the choice's
  if (set.offer_packs && !t.holds_slice) offer_pack_ahead(cd[0], (*result)[0], stored);
  return true;
}

// The trial of the next candidate, cand: failed when its codec gave up or it failed
// with an Exception (SystemExit and KeyboardInterrupt pass through).
std::unique_ptr<Trial> run_trial(const TrialSet& set, py::handle cand, const Trials& trials) {
  auto trial = std::make_unique<Trial>();
  progress::Part* encoding = set.parts[trials.size()].first;
  trial->packing = set.parts[trials.size()].second;
  {
    // The codec's lines as it encodes them: the slice's read, at once, counts for nothing.
    progress::Scope reporting(encoding, nullptr);
    try {
      trial->failed = !encode_and_start_pack(set, cand, trials.size(), trials, *trial);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      trial->failed = true;
    } catch (const std::exception&) {
      trial->failed = true;
    }
  }
  progress::finish(encoding);
  if (trial->failed) progress::finish(trial->packing);
  return trial;
}

// The first-named of the trials that did not fail, how many did not, and whether
// all of those encoded the slice's bytes.
struct Survivors {
  std::optional<size_t> first;
  size_t alive = 0;
  bool all_same = true;
};

Survivors survivors(const Trials& trials, const NameOrder& order) {
  Survivors s;
  for (size_t i = 0; i < trials.size(); ++i) {
    if (trials[i]->failed) continue;
    ++s.alive;
    s.all_same = s.all_same && trials[i]->same;
    if (!s.first || order.before(i, *s.first)) s.first = i;
  }
  return s;
}

// A first-named candidate that holds the slice has no structured size: beside others,
// the estimate decides whether it is chosen, so it starts beside the packs, and each
// structured size lowers its limit as it comes.
bool estimate_beside_packs(const Trials& trials, const NameOrder& order) {
  const Survivors s = survivors(trials, order);
  return s.first && s.alive > 1 && s.all_same && trials[*s.first]->holds_slice;
}

// The directory body of the trial's pack: its thread's, or packed here when it never
// had one (or ran out of memory beside the others, unless it holds the slice).
std::string pack_result(Trial& t) {
  progress::Scope reporting(t.packing);  // where a pack not on a thread of its own runs
  if (t.pack_task->on_thread() || t.holds_slice) {
    try {
      finish_task(*t.pack_task);
      return std::move(t.packed.body);
    } catch (const std::bad_alloc&) {
      if (t.holds_slice) throw;
    }
  }
  return pack_body(*t.streams, TRIAL_PRESET);
}

// The trials' structured sizes (none for a trial that holds the slice, or failed),
// and m, the smallest one beside the shared RAW estimate.
struct StructuredSizes {
  std::vector<std::optional<size_t>> of;
  std::optional<size_t> m;
};

// Collects the packs in candidate order; each size beside the shared estimate lowers
// its limit as it comes. A pack that fails with an Exception fails its trial.
StructuredSizes structured_sizes(Trials& trials, RawEstimate& estimate) {
  StructuredSizes sizes{std::vector<std::optional<size_t>>(trials.size()), std::nullopt};
  for (size_t i = 0; i < trials.size(); ++i) {
    Trial& t = *trials[i];
    if (t.failed) continue;
    try {
      const std::string body = pack_result(t);
      if (!t.holds_slice) {
        sizes.of[i] = structured_size(body.size());
        if (t.same && (!sizes.m || *sizes.of[i] < *sizes.m)) {
          sizes.m = sizes.of[i];
          estimate.matters_up_to(*sizes.m);
        }
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      t.failed = true;
    } catch (const std::exception&) {
      t.failed = true;
    }
    progress::finish(t.packing);
  }
  return sizes;
}

// With every candidate's input bytes the slice's, the RAW estimate decides only
// between two answers: the candidate whose name sorts first (every size the
// estimate, when it is at most m) and the first-named of those whose structured size
// is m (when it exceeds m). When they are one candidate, it is the answer, without an
// estimate; else nullopt.
std::optional<size_t> answer_without_estimate(const Trials& trials, const NameOrder& order,
                                              const StructuredSizes& sizes) {
  const Survivors s = survivors(trials, order);
  if (!s.first || !s.all_same) return std::nullopt;
  std::optional<size_t> first_at_m;
  for (size_t i = 0; i < trials.size(); ++i)
    if (!trials[i]->failed && sizes.of[i] && sizes.of[i] == sizes.m &&
        (!first_at_m || order.before(i, *first_at_m)))
      first_at_m = i;
  if (first_at_m && *first_at_m != *s.first) return std::nullopt;
  return s.first;
}

// Each trial's size with its RAW estimate: the shared one for the trials whose input
// bytes are the slice's (left out when it fails), a RAW pass of their own for the
// others. A trial whose estimate fails with an Exception is left out.
py::list sizes_with_estimate(const py::list& candidates, const Trials& trials, const StructuredSizes& sizes,
                             RawEstimate& estimate) {
  py::list sized;
  for (size_t i = 0; i < trials.size(); ++i) {
    const Trial& t = *trials[i];
    if (t.failed) continue;
    py::tuple cd = candidates[i].cast<py::tuple>();
    try {
      const std::optional<size_t> raw = t.same ? estimate.size(sizes.m) : raw_size(t.original);
      if (!raw) continue;
      const size_t size = t.holds_slice ? *raw : std::min(*sizes.of[i], *raw);
      sized.append(py::make_tuple(py::int_(size), cd[0], cd[1]));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
    }
  }
  return sized;
}

// The bytes of the slice, or nullopt when they cannot be read here.
std::optional<std::string> read_slice(py::handle slice) {
  const std::string path = fs_path(slice);
  try {
    py::gil_scoped_release nogil;
    return read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The trials of _trial_size for every candidate, with the same choice, side by side:
// each candidate's pack runs on a thread of its own once its encode is done, and the
// RAW estimate, the same for every candidate whose encode hands back the slice's
// bytes, is made once. The encodes run one after another in
// candidate order on this thread, so an interruption or a request to end the process
// stops the trials exactly where it stops them one by one. nullopt when the slice
// cannot be read here (the caller then runs the trials one by one).
//
// Only the smallest trial size decides, so two sizes are not made in full:
// - A candidate with a stream that is the slice itself, packed with xz at preset 6,
//   has a structured container longer than the RAW estimate (the same payload plus
//   the magic, the directory and that stream's name and length): its size is the RAW
//   estimate, and that stream is not compressed again (the rest of its set is packed,
//   so a stream set pack refuses still drops the candidate).
// - Once the packs give m, the smallest structured size beside the shared RAW
//   estimate, that estimate matters only as far as whether it exceeds m: at or below
//   m every such candidate's size is the estimate and the names decide, above it the
//   structured sizes do. It is made after the packs, only when the two answers
//   differ (or beside them when the first-named candidate holds the slice, whose
//   answer is never the structured one), and stops as soon as its output passes m;
//   m + 1 stands for it in the list then. The list then holds the sizes that decide,
//   not every trial's.
//
// Progress, when a meter runs: each candidate's encode and pack, and the estimate,
// are parts of the calling thread's current part.
std::optional<py::list> trials_side_by_side(py::module_& qz7, py::list candidates, py::handle slice,
                                            bool offer_packs, uint64_t input_bytes, const pipeline::Shape& shape) {
  const std::optional<std::string> bytes = read_slice(slice);
  if (!bytes) return std::nullopt;
  progress::Part* choosing = progress::current();
  // Each part weighs the time it takes: the packs and the estimate compress at preset 6.
  const double n = static_cast<double>(bytes->size()), xz6 = n * progress::cost::compress(0, 6);
  RawEstimate estimate(*bytes, progress::add(choosing, xz6, bytes->size()));
  const NameOrder order(candidates);
  StoredLimits limits(order);  // outlives the trials' tasks
  TrialSet set{qz7, slice, *bytes, order, limits, offer_packs, input_bytes,
               pipeline::trial_thread_need(bytes->size(), shape), {}};
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A queryable codec compresses its row groups' blocks as it encodes.
    const container::Domain* d = container::domain_named(text_of(py::tuple(candidates[i])[0]));
    const double encode = n * progress::cost::ENCODE + (d && d->queryable ? xz6 : 0.0);
    set.parts.emplace_back(progress::add(choosing, encode, bytes->size()), progress::add(choosing, xz6, 0));
  }
  Trials trials;
  // A stop that a trial meets calls the passes beside it off at once, rather than once
  // it has unwound to them.
  const StopRelay call_off([&estimate, &trials] {
    estimate.call_off();
    for (const auto& t : trials)
      if (t->pack_task) t->pack_task->cancel();
  });
  for (py::handle cand : candidates) trials.push_back(run_trial(set, cand, trials));
  const bool estimating = estimate_beside_packs(trials, order) && estimate.start();
  const StructuredSizes sizes = structured_sizes(trials, estimate);
  if (const std::optional<size_t> only = answer_without_estimate(trials, order, sizes)) {
    py::tuple cd = candidates[*only].cast<py::tuple>();
    return py::list(py::make_tuple(py::make_tuple(py::int_(sizes.m ? *sizes.m : 0), cd[0], cd[1])));
  }
  if (!estimating) estimate.start();
  return sizes_with_estimate(candidates, trials, sizes, estimate);
}

// The shape of the input's head (memory_plan.h: shape_of), the trials' estimate of
// what their codecs hold; that of an empty text when it cannot be read here (the
// trials meet the same file and fail as they do).
pipeline::Shape head_shape(py::handle path) {
  if (!is_path_like(path)) return {};
  const std::string p = fs_path(path);
  py::gil_scoped_release nogil;
  try {
    return pipeline::shape_of(p);
  } catch (const std::exception&) {
    return {};
  }
}

// The bytes of the head slice the trials encode: _AUTO_SLICE, or less when the trials
// of that many bytes would not fit the room the memory budget leaves (memory_plan.h:
// bounded_room, which the budget and the hard limits alone decide, so that they
// decide the choice too, never the threads or the memory other programs use).
py::object trial_slice_cap(py::module_& qz7, const pipeline::Shape& shape) {
  py::object cap = qz7.attr("_AUTO_SLICE");
  if (!PyLong_Check(cap.ptr())) return cap;
  const int64_t asked = clamp_int(cap);
  if (asked <= 0) return cap;
  const uint64_t within =
      pipeline::trial_slice_within(static_cast<uint64_t>(asked), shape, pipeline::bounded_room());
  return within < static_cast<uint64_t>(asked) ? py::object(py::int_(within)) : cap;
}

// The trial slice of path that the trials read, removed when it goes: a part of
// choosing, which weighs what a read takes (the trials' parts come later).
std::unique_ptr<sel::TrialSlice> slice_for_trials(py::handle path, py::handle cap, progress::Part* choosing) {
  const uint64_t want = static_cast<uint64_t>(std::max<int64_t>(0, clamp_int(cap)));
  const uint64_t size = choosing ? std::min<uint64_t>(input_size(path), want + (1 << 20)) : 0;
  progress::Part* slicing = progress::add(choosing, static_cast<double>(size) * progress::cost::READ, size);
  progress::Scope reading(slicing);
  std::unique_ptr<sel::TrialSlice> slice = trial_slice_of(path, size_arg(cap));
  progress::finish(slicing);
  return slice;
}

// The trials one by one through trial (qz7._trial_size): (size, domain, delimiter) of
// each candidate that gets a size, each a part of choosing.
py::list trials_one_by_one(py::handle trial, const py::list& candidates, py::handle slice,
                           progress::Part* choosing) {
  std::vector<progress::Part*> trying;  // added before the first trial begins
  for (size_t i = 0; i < candidates.size(); ++i) trying.push_back(progress::add(choosing, 1.0, 0));
  py::list sized;
  for (size_t i = 0; i < candidates.size(); ++i) {
    py::tuple c = candidates[i].cast<py::tuple>();
    py::object size;
    {
      progress::Scope reporting(trying[i]);
      size = trial(c[0], slice, c[1]);
    }
    progress::finish(trying[i]);
    if (!size.is_none()) sized.append(py::make_tuple(size, c[0], c[1]));
  }
  return sized;
}

py::tuple select_codec(py::handle input, py::handle optimize, bool streaming) {
  // The detection, the shape and the trial slice each read the input's head: one read
  // only once is read from its copy.
  const SpooledInput spooled(input);
  const py::object path = read_path(input);
  // Progress, when a meter runs: choosing is a part of the calling thread's current
  // part, made of the slice's read and the trials.
  progress::Part* choosing = progress::add(progress::current(), 1.0, 0, "choosing");
  struct Finish {
    progress::Part* part;
    ~Finish() { progress::finish(part); }
  } finish_choosing{choosing};
  progress::Scope reporting(choosing);
  py::module_ qz7 = py::module_::import("qz7");
  remove_slices_left_once();
  py::tuple fam = qz7.attr("detect_family")(path);
  py::object family = fam[0], delim = fam[1];
  // Asked for a queryable archive, every table gets its queryable codec, told by the rule
  // the searchable page follows too (table_shape.h); anything else is chosen as for size.
  if (is_one_of(optimize, {"query"})) {
    std::optional<sel::QueryableTable> table;
    {
      const std::string p = fs_path(path), family_text = text_of(family);
      py::gil_scoped_release nogil;
      table = sel::queryable_table(p, family_text);
    }
    if (table) {
      const py::str domain(table->domain.data(), table->domain.size());
      if (table->domain == "qjson") return py::make_tuple(domain, py::none());
      return py::make_tuple(domain, py::str(std::string(1, table->shape.delimiter)));
    }
  }
  py::list candidates;
  // "sshd[" is ASCII, and ASCII bytes never fall inside a replaced sequence, so the
  // bytes hold it exactly when the replace-decoded text does.
  const auto sshd = [&] { return head_of(path, sel::HEAD_SIZE).find("sshd[") != std::string::npos; };
  for (const sel::Candidate& c : sel::candidates(text_of(family), sshd, streaming))
    candidates.append(py::make_tuple(py::str(c.domain.data(), c.domain.size()), c.delimited ? delim : py::none()));
  if (candidates.size() == 1) return candidates[0].cast<py::tuple>();
  // The trials' parts, added once the slice is read, go below trying, which is added
  // now: the slice's read alone never shows the choice done (a figure never goes back).
  progress::Part* trying = progress::add(choosing, 1.0, 0);
  if (trying) trying->weigh_by_parts();
  const pipeline::Shape shape = head_shape(path);
  // Removed, still locked, on every way out.
  const std::unique_ptr<sel::TrialSlice> sliced = slice_for_trials(path, trial_slice_cap(qz7, shape), choosing);
  py::object slice = path_str(sliced->file().path());
  py::list sized;
  py::object trial = qz7.attr("_trial_size");
  std::optional<py::list> side_by_side;
  if (thread_limit() > 1 && trial.ptr() == own_trial_size) {
    // compress packs the winner's streams of the whole input again at its own preset:
    // when it asked for that work ahead and the slice is the whole input, each
    // candidate's streams are packed so beside the trials.
    bool offer = is_path_like(path) && pipeline::packs_ahead_wanted(fs_path(path));
    if (offer) {
      const std::string whole = fs_path(path), sliced = fs_path(slice);
      py::gil_scoped_release nogil;
      try {
        offer = file_size(whole) == file_size(sliced);
      } catch (const std::exception&) {
        offer = false;
      }
    }
    progress::Scope reporting(trying);
    side_by_side = trials_side_by_side(qz7, candidates, slice, offer, input_size(path), shape);
  }
  sized = side_by_side ? *side_by_side : trials_one_by_one(trial, candidates, slice, trying);
  progress::finish(trying);
  py::tuple chosen;
  if (sized.empty()) {
    chosen = candidates[0].cast<py::tuple>();
  } else {
    py::list order = py::module_::import("builtins").attr("sorted")(sized);
    py::tuple best = order[0].cast<py::tuple>();
    chosen = py::make_tuple(best[1], best[2]);
  }
  {
    const std::string domain = text_of(chosen[0]);
    py::gil_scoped_release nogil;  // the packs of the other domains stop
    pipeline::keep_pack_ahead(domain);
  }
  return chosen;
}

}  // namespace

void remember_own_trial_size(py::handle fn) {
  Py_XDECREF(own_trial_size);
  own_trial_size = fn.inc_ref().ptr();
}

py::tuple auto_select(py::handle input, py::handle optimize) { return select_codec(input, optimize, false); }

py::tuple auto_select_for_stream(py::handle input, py::handle optimize) {
  return select_codec(input, optimize, true);
}

}  // namespace qz7::py
