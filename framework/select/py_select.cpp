#include "py_select.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/stored_limit.h"
#include "framework/pybridge/tasks.h"
#include "framework/pipeline/py_pipeline.h"
#include "framework/select/detect.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/progress.h"
#include "framework/support/threads.h"
#include "framework/support/xz.h"

namespace qz7::py {
namespace {

namespace sel = qz7::select;

sel::Text text_of(py::handle s) {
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
  const sel::Text text = text_of(sample_text);
  std::optional<char32_t> d;
  {
    py::gil_scoped_release nogil;
    d = sel::detect_delim(text);
  }
  if (!d) return py::none();
  return str_of(*d);
}

bool looks_like_json(py::handle stripped) {
  const sel::Text text = text_of(stripped);
  py::gil_scoped_release nogil;
  return sel::looks_like_json(text);
}

py::tuple detect_family(py::handle path) {
  const std::string head = head_of(path, sel::HEAD_SIZE);
  sel::Family f;
  {
    py::gil_scoped_release nogil;
    f = sel::detect_family(head);
  }
  return py::make_tuple(py::str(f.family), f.delim ? py::object(str_of(*f.delim)) : py::object(py::none()));
}

py::str newline_slice_to_tmp(py::handle path, py::handle cap_obj) {
  const size_t cap = size_arg(cap_obj);
  const size_t want = cap > SIZE_MAX - (1 << 20) ? SIZE_MAX : cap + (1 << 20);
  const std::string head = head_of(path, want);
  const std::string dir = temp_dir();
  std::string tmpl = dir + "/tmpXXXXXX.qz7autosel";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  {
    py::gil_scoped_release nogil;
    const int fd = ::mkstemps(name.data(), 11);
    if (fd < 0) throw SysError(errno, tmpl);
    std::string_view rest = sel::newline_slice(head, cap);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        ::unlink(name.data());
        throw SysError(err, name.data());
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(name.data());
      throw SysError(err, name.data());
    }
  }
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(name.data()));
}

py::object trial_size(py::handle domain, py::handle path, py::handle delimiter) {
  namespace c = qz7::container;
  try {
    py::module_ qz7 = py::module_::import("qz7");
    const int given = PyObject_IsTrue(delimiter.ptr());
    if (given < 0) throw py::error_already_set();
    py::object delim = given ? py::reinterpret_borrow<py::object>(delimiter) : py::object(py::str(","));
    py::object codec = qz7.attr("make_codec")(domain, py::arg("delimiter") = delim);
    py::tuple result(codec.attr("encode")(path));
    if (result.size() != 3) throw ValueError("encode must return (streams, counts, original)");
    py::object stored = py::getattr(codec, "stored_streams", py::tuple());
    py::tuple packed = qz7.attr("pack")(result[0], py::arg("preset") = 6, py::arg("backend") = c::B_XZ,
                                        py::arg("stored") = stored);
    const size_t structured = c::MAGIC.size() + 1 + py::len(packed[0]);
    ByteView original(result[2]);
    size_t raw_payload;
    {
      py::gil_scoped_release nogil;
      raw_payload = c::backend_compress(original.view(), c::B_XZ, 6).size();
    }
    const size_t raw = c::MAGIC.size() + 2 + raw_payload;
    return py::int_(std::min(structured, raw));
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

// Lowers limit to bound when it is lower.
void lower_to(std::atomic<uint64_t>& limit, uint64_t bound) {
  uint64_t now = limit.load();
  while (bound < now && !limit.compare_exchange_weak(now, bound)) {
  }
}

// Lowers limit, the RAW payload bytes past which the estimate exceeds a structured
// size of `structured` bytes, to that bound when it is lower.
void lower_limit(std::atomic<uint64_t>& limit, uint64_t structured, uint64_t raw_head) {
  lower_to(limit, structured > raw_head ? structured - raw_head : 0);
}

// The limits the candidates' stored streams are held to while they encode. A
// candidate's structured container is longer than its stored streams (packed as they
// are), so once they reach the structured size S of a candidate whose name sorts
// before its own, its trial size cannot be below that candidate's (at most S, or the
// same RAW estimate) and ties go to that name: it is never chosen. Limit i is one less
// than the smallest such S of a candidate whose input bytes are the slice's, lowered
// as their packs end, on any thread.
class StoredLimits {
 public:
  StoredLimits(std::vector<char> sorts_before, size_t n)
      : n_(n), before_(std::move(sorts_before)), limits_(new std::atomic<uint64_t>[n]) {
    for (size_t i = 0; i < n; ++i) limits_[i] = UINT64_MAX;
  }
  std::atomic<uint64_t>& of(size_t i) { return limits_[i]; }
  // Candidate j, whose input bytes are the slice's, has structured size S.
  void sized(size_t j, uint64_t structured) {
    for (size_t i = 0; i < n_; ++i)
      if (before_[j * n_ + i]) lower_to(limits_[i], structured > 0 ? structured - 1 : 0);
  }

 private:
  const size_t n_;
  const std::vector<char> before_;  // [j * n + i]: j's name sorts before i's
  std::unique_ptr<std::atomic<uint64_t>[]> limits_;
};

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
std::optional<py::list> trials_side_by_side(py::module_& qz7, py::list candidates, py::handle slice,
                                            bool offer_packs) {
  namespace c = qz7::container;
  const std::string slice_path = fs_path(slice);
  std::string bytes;
  try {
    py::gil_scoped_release nogil;
    bytes = read_file(slice_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Progress, when a meter runs: each candidate's encode and pack, and the estimate,
  // are parts of the calling thread's current part.
  progress::Part* choosing = progress::current();
  progress::Part* estimating = progress::add(choosing, 1.0, bytes.size());
  const size_t raw_head = c::MAGIC.size() + 2;  // magic, the RAW id and the backend byte
  std::atomic<uint64_t> raw_limit{UINT64_MAX};  // payload bytes past which the estimate is not needed
  size_t raw_payload = 0;
  bool raw_over = false;
  Task raw_task([&](const std::atomic<bool>& cancelled) {
    std::optional<std::string> payload = xz_compress_within(bytes, 6, raw_limit, &cancelled);
    raw_over = !payload;
    if (payload) raw_payload = payload->size();
  });
  struct StopRaw {
    Task& task;
    progress::Part* part;
    ~StopRaw() {
      {
        py::gil_scoped_release nogil;
        task.cancel();
        task.wait_for(std::chrono::hours(1));
      }
      progress::finish(part);
    }
  } stop_raw{raw_task, estimating};
  auto start_raw = [&] {
    progress::Scope reporting(estimating);
    return raw_task.start(c::encoder_memory(c::B_XZ, 6) + bytes.size() + THREAD_OVERHEAD);
  };

  const size_t n = candidates.size();
  auto sorts_before = [&](size_t a, size_t b) {
    const int lt = PyObject_RichCompareBool(candidates[a].cast<py::tuple>()[0].ptr(),
                                            candidates[b].cast<py::tuple>()[0].ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    return lt == 1;
  };
  std::vector<char> before(n * n);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) before[j * n + i] = sorts_before(j, i);
  StoredLimits stored_limits(std::move(before), n);  // outlives the trials' tasks

  std::vector<std::unique_ptr<Trial>> trials;
  for (py::handle cand : candidates) {
    const size_t index = trials.size();
    py::tuple cd = py::reinterpret_borrow<py::tuple>(cand);
    auto trial = std::make_unique<Trial>();
    progress::Part* encoding = progress::add(choosing, 1.0, bytes.size());
    trial->packing = progress::add(choosing, 1.0, 0);
    progress::Scope reporting(encoding);
    try {
      const int given = PyObject_IsTrue(cd[1].ptr());
      if (given < 0) throw py::error_already_set();
      py::object delim = given ? py::reinterpret_borrow<py::object>(cd[1]) : py::object(py::str(","));
      py::object codec = qz7.attr("make_codec")(cd[0], py::arg("delimiter") = delim);
      py::tuple result;
      // A codec that can tell from its stored streams that it is never chosen gives up then.
      if (py::object within = py::getattr(codec, "_encode_within", py::none()); !within.is_none()) {
        // Its limit comes from the packs of the candidates named before it: they end
        // first, so that it gives up as early as it can and its threads do not slow them.
        for (size_t j = 0; j < index; ++j)
          if (sorts_before(j, index) && !trials[j]->failed && trials[j]->same && !trials[j]->holds_slice)
            wait_task(*trials[j]->pack_task);
        result = within(slice, stored_limit_capsule(stored_limits.of(index)), spare_threads());
        if (result.size() == 3 && result[0].is_none()) {
          bool same;
          {
            ByteView original(result[2]);
            py::gil_scoped_release nogil;
            same = original.view() == bytes;
          }
          if (same) {
            trial->failed = true;  // left out: never chosen
            progress::finish(encoding);
            progress::finish(trial->packing);
            trials.push_back(std::move(trial));
            continue;
          }
          result = codec.attr("encode")(slice);
        }
      } else {
        result = codec.attr("encode")(slice);
      }
      if (result.size() != 3) throw ValueError("encode must return (streams, counts, original)");
      py::object stored = py::getattr(codec, "stored_streams", py::tuple());
      trial->streams = std::make_unique<PackInput>(result[0], py::int_(c::B_XZ), stored);
      trial->original = result[2];
      Trial* t = trial.get();
      t->entries = t->streams->entries();
      {
        ByteView original(t->original);
        py::gil_scoped_release nogil;
        t->same = original.view() == bytes;
        for (auto& e : t->entries) {
          if (!t->same || e.backend != c::B_XZ || e.data != bytes) continue;
          t->holds_slice = true;
          e.data = std::string_view();
          break;
        }
      }
      uint64_t total = 0;
      for (const auto& e : t->entries) total += e.data.size();
      progress::finish(encoding);
      progress::set_size(t->packing, total);
      trial->pack_task = std::make_unique<Task>([t, index, &stored_limits](const std::atomic<bool>& cancelled) {
        t->packed = c::pack(
            t->entries, 6,
            [&cancelled] {
              if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
            },
            &cancelled);
        if (t->same && !t->holds_slice) stored_limits.sized(index, c::MAGIC.size() + 1 + t->packed.body.size());
      });
      {
        progress::Scope packing(t->packing);  // the pack's thread reports here
        trial->pack_task->start(c::encoder_memory(c::B_XZ, 6) + total + THREAD_OVERHEAD);
      }
      progress::Scope unmetered(nullptr);  // a pack ahead is compress's work, not the choice's
      if (offer_packs && !t->holds_slice) offer_pack_ahead(cd[0], result[0], stored);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      trial->failed = true;
    } catch (const std::exception&) {
      trial->failed = true;
    }
    progress::finish(encoding);
    if (trial->failed) progress::finish(trial->packing);
    trials.push_back(std::move(trial));
  }

  // A first-named candidate that holds the slice has no structured size: beside others,
  // the estimate decides whether it is chosen, so it starts now, beside the packs, and
  // each structured size lowers its limit as it comes.
  bool raw_started = false;
  {
    std::optional<size_t> first;
    size_t alive = 0;
    bool all_same = true;
    for (size_t i = 0; i < trials.size(); ++i) {
      if (trials[i]->failed) continue;
      ++alive;
      all_same = all_same && trials[i]->same;
      if (!first || sorts_before(i, *first)) first = i;
    }
    if (first && alive > 1 && all_same && trials[*first]->holds_slice) raw_started = start_raw();
  }

  // The structured sizes.
  std::vector<std::optional<size_t>> structured(trials.size());
  std::optional<size_t> m;  // the smallest one beside the shared RAW estimate
  for (size_t i = 0; i < trials.size(); ++i) {
    Trial& t = *trials[i];
    if (t.failed) continue;
    try {
      std::string body;
      bool packed = false;
      {
        progress::Scope reporting(t.packing);  // where a pack not on a thread of its own runs
        if (t.pack_task->on_thread() || t.holds_slice) {
          try {
            finish_task(*t.pack_task);
            body = std::move(t.packed.body);
            packed = true;
          } catch (const std::bad_alloc&) {
            if (t.holds_slice) throw;
          }
        }
        if (!packed) body = pack_body(*t.streams, 6);
      }
      progress::finish(t.packing);
      if (t.holds_slice) continue;
      structured[i] = c::MAGIC.size() + 1 + body.size();
      if (t.same && (!m || *structured[i] < *m)) {
        m = structured[i];
        lower_limit(raw_limit, *m, raw_head);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      t.failed = true;
    } catch (const std::exception&) {
      t.failed = true;
    }
    progress::finish(t.packing);
  }

  // With every candidate's input bytes the slice's, the RAW estimate decides only
  // between two answers: the candidate whose name sorts first (every size the
  // estimate, when it is at most m) and the first-named of those whose structured size
  // is m (when it exceeds m). When they are one candidate, no estimate is made.
  std::optional<size_t> first, first_at_m;
  bool all_same = true;
  for (size_t i = 0; i < trials.size(); ++i) {
    if (trials[i]->failed) continue;
    all_same = all_same && trials[i]->same;
    if (!first || sorts_before(i, *first)) first = i;
    if (structured[i] && structured[i] == m && (!first_at_m || sorts_before(i, *first_at_m))) first_at_m = i;
  }
  if (first && all_same && (!first_at_m || *first_at_m == *first)) {
    py::tuple cd = candidates[*first].cast<py::tuple>();
    return py::list(py::make_tuple(py::make_tuple(py::int_(m ? *m : 0), cd[0], cd[1])));
  }
  if (!raw_started) start_raw();

  std::optional<size_t> shared_raw;  // the RAW estimate of the slice, or m + 1 when it exceeds m
  bool shared_raw_failed = false;
  py::list sized;
  for (size_t i = 0; i < trials.size(); ++i) {
    Trial& t = *trials[i];
    if (t.failed) continue;
    py::tuple cd = candidates[i].cast<py::tuple>();
    try {
      size_t raw;
      if (t.same) {
        if (!shared_raw && !shared_raw_failed) {
          try {
            finish_task(raw_task);
            shared_raw = raw_over ? *m + 1 : raw_head + raw_payload;
          } catch (py::error_already_set&) {
            throw;
          } catch (const std::bad_alloc&) {
            try {
              py::gil_scoped_release nogil;  // once more, on its own
              progress::Scope reporting(estimating);
              shared_raw = raw_head + c::backend_compress(bytes, c::B_XZ, 6).size();
            } catch (const std::exception&) {
              shared_raw_failed = true;
            }
          } catch (const std::exception&) {
            shared_raw_failed = true;  // every trial of these bytes fails the same way
          }
        }
        if (!shared_raw) continue;
        raw = *shared_raw;
      } else {
        ByteView original(t.original);
        py::gil_scoped_release nogil;
        raw = raw_head + c::backend_compress(original.view(), c::B_XZ, 6).size();
      }
      const size_t size = t.holds_slice ? raw : std::min(*structured[i], raw);
      sized.append(py::make_tuple(py::int_(size), cd[0], cd[1]));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
    }
  }
  return sized;
}

}  // namespace

void remember_own_trial_size(py::handle fn) {
  Py_XDECREF(own_trial_size);
  own_trial_size = fn.inc_ref().ptr();
}

py::tuple auto_select(py::handle path, py::handle optimize) {
  // Progress, when a meter runs: choosing is a part of the calling thread's current
  // part, made of the slice's read and the trials.
  progress::Part* choosing = progress::add(progress::current(), 1.0, 0, "choosing");
  struct Finish {
    progress::Part* part;
    ~Finish() { progress::finish(part); }
  } finish_choosing{choosing};
  progress::Scope reporting(choosing);
  py::module_ qz7 = py::module_::import("qz7");
  py::tuple fam = qz7.attr("detect_family")(path);
  py::object family = fam[0], delim = fam[1];
  if (is_one_of(family, {"vcf", "jsondoc", "dicom", "embed"})) return py::make_tuple(family, py::none());
  py::list candidates;
  if (is_one_of(family, {"ndjson"})) {
    candidates.append(py::make_tuple("json", py::none()));
    candidates.append(py::make_tuple("jsondoc", py::none()));
  } else if (is_one_of(family, {"table"})) {
    candidates.append(py::make_tuple("columnar", delim));
    candidates.append(py::make_tuple("qcolumnar", delim));
  } else {
    candidates.append(py::make_tuple("log", py::none()));
    // "sshd[" is ASCII, and ASCII bytes never fall inside a replaced sequence, so the
    // bytes hold it exactly when the replace-decoded text does.
    const std::string head = head_of(path, sel::HEAD_SIZE);
    if (head.find("sshd[") != std::string::npos) candidates.append(py::make_tuple("ssh", py::none()));
  }
  if (is_one_of(optimize, {"query"})) {
    for (py::handle cand : candidates)
      if (is_one_of(py::reinterpret_borrow<py::tuple>(cand)[0], {"qcolumnar"}))
        return py::reinterpret_borrow<py::tuple>(cand);
  }
  if (candidates.size() == 1) return candidates[0].cast<py::tuple>();
  py::object slice;
  {
    progress::Part* slicing = progress::add(
        choosing, 0.5, choosing ? std::min<uint64_t>(input_size(path), container::AUTO_SLICE + (1 << 20)) : 0);
    progress::Scope reading(slicing);
    slice = qz7.attr("_newline_slice_to_tmp")(path, qz7.attr("_AUTO_SLICE"));
    progress::finish(slicing);
  }
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }  // a failed removal is ignored
  } remove{fs_path(slice)};
  py::list sized;
  py::object trial = qz7.attr("_trial_size");
  std::optional<py::list> side_by_side;
  if (thread_limit() > 1 && trial.ptr() == own_trial_size) {
    // compress packs the winner's streams of the whole input again at its own preset:
    // when it asked for that work ahead and the slice is the whole input, each
    // candidate's streams are packed so beside the trials.
    bool offer = packs_ahead_wanted(path);
    if (offer) {
      const std::string whole = fs_path(path), sliced = fs_path(slice);
      py::gil_scoped_release nogil;
      try {
        offer = file_size(whole) == file_size(sliced);
      } catch (const std::exception&) {
        offer = false;
      }
    }
    side_by_side = trials_side_by_side(qz7, candidates, slice, offer);
  }
  if (side_by_side) {
    sized = *side_by_side;
  } else {
    for (py::handle cand : candidates) {
      py::tuple c = py::reinterpret_borrow<py::tuple>(cand);
      progress::Part* trying = progress::add(choosing, 1.0, 0);
      py::object size;
      {
        progress::Scope reporting(trying);
        size = trial(c[0], slice, c[1]);
      }
      progress::finish(trying);
      if (!size.is_none()) sized.append(py::make_tuple(size, c[0], c[1]));
    }
  }
  py::tuple chosen;
  if (sized.empty()) {
    chosen = candidates[0].cast<py::tuple>();
  } else {
    py::list order = py::module_::import("builtins").attr("sorted")(sized);
    py::tuple best = order[0].cast<py::tuple>();
    chosen = py::make_tuple(best[1], best[2]);
  }
  keep_pack_ahead(chosen[0]);
  return chosen;
}

}  // namespace qz7::py
