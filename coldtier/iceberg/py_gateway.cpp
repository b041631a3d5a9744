// ColdTierGateway: the store (caches, counters, materialisation) and its HTTP service.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coldtier/iceberg/cold_store.h"
#include "coldtier/iceberg/py_iceberg.h"
#include "framework/http/byte_range.h"
#include "framework/http/conditional.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/md5.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"
#include "framework/support/percent.h"

namespace qz7::py::iceberg {

using namespace pybind11::literals;
using coldtier::Source;

namespace {

// The bytes made for one source version: held in memory (bytes) when the memory cache
// took them, else read from an open file (file: the plain file itself, or the disk
// cache's file, which is never written once published); their size, their ETag (the
// lower-case hex MD5 of the bytes) and whether the source was still that version once
// they were made (else they may be another version's, and are neither cached nor
// served as this one's).
struct Made {
  py::object bytes = py::none();
  std::shared_ptr<InputFile> file;
  int64_t size = 0;
  std::string etag;
  bool current = false;
};

// One materialisation under way; its waiters take its outcome.
struct Flight {
  bool done = false;  // guarded by Gateway::flight_mu
  Made made;          // set with the GIL held, before done
  py::object error;
};

// Bounds the conversions that run at once in this process: one per CPU. A conversion
// that ran short of memory beside others is tried again alone: it takes every slot,
// and holds off new ones while it waits for them.
class Slots {
 public:
  void acquire() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return free_ > 0 && wanting_all_ == 0; });
    --free_;
  }
  void acquire_all() {
    std::unique_lock l(mu_);
    ++wanting_all_;
    cv_.wait(l, [&] { return free_ == total_; });
    --wanting_all_;
    free_ = 0;
  }
  void release(unsigned n = 1) {
    {
      std::lock_guard l(mu_);
      free_ += n;
    }
    cv_.notify_all();
  }
  // How many conversions hold a slot now.
  unsigned held() {
    std::lock_guard l(mu_);
    return total_ - free_;
  }
  unsigned total() const { return total_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const unsigned total_ = std::max(1u, std::thread::hardware_concurrency());
  unsigned free_ = total_;
  unsigned wanting_all_ = 0;
};

Slots& slots() {
  static Slots* s = new Slots();  // never destroyed: request threads may outlive the interpreter's exit
  return *s;
}

// A table whose Parquet cannot be made in the room the process has when nothing else is
// being made: asking again cannot help. Its text names the table, its size and the limit.
struct NoRoom : Error {
  using Error::Error;
};

// An archive whose records are not all rows of its table: no Parquet file can be made
// of it, however often it is asked for. Its text names the key and the records.
struct NoTable : Error {
  using Error::Error;
};

// The disk of the cache is too full for a table's Parquet file now, while room held
// there may come back (files being read, or being made): asking again later may help.
struct DiskFull : Error {
  using Error::Error;
};

// The Python forms, made when the module loads: iceberg_front.NoRoom of NoRoom (an
// OSError), iceberg_front.NoTable of NoTable (a ValueError) and iceberg_front.DiskFull
// of DiskFull (an OSError of errno ENOSPC).
PyObject* no_room_class = nullptr;
PyObject* no_room_type() { return no_room_class; }
PyObject* no_table_class = nullptr;
PyObject* no_table_type() { return no_table_class; }
PyObject* disk_full_class = nullptr;
PyObject* disk_full_type() { return disk_full_class; }

// Whether errno err is the file system's refusal for space.
bool no_space(int err) { return err == ENOSPC || err == EDQUOT; }

// DiskFull as the Python error its waiters and callers take.
py::object disk_full_error(const char* why) {
  return py::reinterpret_borrow<py::object>(disk_full_type())(ENOSPC, why);
}

// How much more room than the last attempt had a table's Parquet file is given before
// it is made again, and at least how much more room there must be for another attempt.
constexpr uint64_t DISK_STEP = uint64_t{16} << 20;
constexpr uint64_t DISK_MARGIN = uint64_t{1} << 20;
// Attempts at one table while the disk's room changes under them.
constexpr int DISK_ATTEMPTS = 8;

// Holds a slot, or every slot (alone), for its lifetime; waits for it with the
// interpreter's lock released.
class SlotHold {
 public:
  explicit SlotHold(bool alone = false) : count_(alone ? slots().total() : 1) {
    py::gil_scoped_release unlocked;
    if (alone)
      slots().acquire_all();
    else
      slots().acquire();
  }
  ~SlotHold() { slots().release(count_); }

 private:
  unsigned count_;
};

// The gateway's _lock (a threading.Lock), held for a scope. Taken only with the GIL
// held and never held across a release of it.
class LockHold {
 public:
  explicit LockHold(py::handle lock) : lock_(lock) { lock_.attr("acquire")(); }
  ~LockHold() {
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }

 private:
  py::handle lock_;
};

}  // namespace

// What a key serves at one moment: the bytes of one version of its source (in memory,
// or in an open file), their size and ETag, and that version's last modification.
struct Version {
  py::object bytes = py::none();
  std::shared_ptr<InputFile> file;
  int64_t size = 0;
  std::string etag;
  int64_t mtime_ns = 0;
};

namespace {

// Reads the size bytes of file into a new bytes object, without the GIL.
py::bytes read_whole(const InputFile& file, int64_t size) {
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!raw) throw py::error_already_set();
  py::bytes out = py::reinterpret_steal<py::bytes>(raw);
  char* into = PyBytes_AS_STRING(raw);
  {
    py::gil_scoped_release unlocked;
    for (int64_t at = 0; at < size;) {
      const ssize_t got = ::pread(file.fd(), into + at, static_cast<size_t>(size - at), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw SysError(errno, "read");
      if (got == 0) throw Error("the file ended before its size");
      at += got;
    }
  }
  return out;
}

// What names the bytes of an open file for the ETag memo: the cache file name of the
// source they were made for, and the file's device, inode and size.
std::string file_identity(const std::string& name, const InputFile& file) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw SysError(errno, "fstat");
  return name + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size);
}

// How many times a table whose conversion process ended without an answer is made again.
constexpr int LOST_RETRIES = 2;

// How long a stop waits for the Parquet files being made to let go of their staged
// files once called off.
constexpr std::chrono::milliseconds STAGING_STOP_WAIT{3000};

// The ETags of files served from disk, so that a file is digested once, not at every
// read. Bounded: emptied when it holds ETAG_MEMO_ENTRIES.
constexpr size_t ETAG_MEMO_ENTRIES = 4096;

}  // namespace

struct Gateway {
  py::object root, host, port, cache_dir;
  int64_t max_cache = 0;
  py::object mem;  // OrderedDict: key -> bytes, least recently used first
  int64_t mem_bytes = 0;
  int64_t max_mem = 0;
  py::object lock;
  int64_t hits = 0, misses = 0;
  py::object httpd = py::none(), thread = py::none();
  py::dict mem_source;  // key -> cache file name of the source its bytes came from
  py::dict mem_etag;    // key -> ETag of its bytes
  std::unique_ptr<coldtier::DiskCache> disk;

  // Materialisations under way, by cache file name; the map is guarded by the GIL.
  std::map<std::string, std::shared_ptr<Flight>> flights;
  std::mutex flight_mu;
  std::condition_variable flight_cv;

  // Bytes being read in for the memory cache; guarded by lock.
  int64_t mem_filling = 0;
  std::mutex etag_mu;
  std::map<std::string, std::string> etag_memo;  // file_identity -> ETag

  // The most the memory cache may hold now: the room the process has (cache_room) less
  // half of what its conversion processes hold, whatever max_mem allows. REQUIRES: lock
  // held.
  int64_t mem_room() const {
    // The room the conversion processes hold is theirs (convert_apart).
    const uint64_t room = cache_room(static_cast<uint64_t>(mem_bytes)), theirs = conversions_held() / 2;
    return static_cast<int64_t>(std::min<uint64_t>(room > theirs ? room - theirs : 0, INT64_MAX));
  }

  // Gives up the least recently used entries while the memory cache holds more than
  // max_mem (one entry may stay beyond it) or more than the room the process has now.
  // REQUIRES: lock held.
  void mem_trim() {
    const int64_t room = mem_room();
    while ((mem_bytes > max_mem && py::len(mem) > 1) || (mem_bytes > room && py::len(mem) > 0)) {
      py::tuple item = mem.attr("popitem")("last"_a = false);
      mem_bytes -= static_cast<int64_t>(py::len(item[1]));
      mem_source.attr("pop")(item[0], py::none());
      mem_etag.attr("pop")(item[0], py::none());
    }
  }

  // Whether the memory cache takes size more bytes now; if so, they count as being read
  // in until the caller gives them back (mem_filling). REQUIRES: lock held.
  bool mem_admits(int64_t size) {
    mem_trim();
    if (size + mem_filling > mem_room()) return false;
    mem_filling += size;
    return true;
  }

  // The ETag of the bytes of file, made for the source of cache file name: memoised by
  // the file's identity. Without the GIL.
  std::string etag_of_file(const std::string& name, const InputFile& file) {
    const std::string id = file_identity(name, file);
    {
      std::lock_guard held(etag_mu);
      if (const auto it = etag_memo.find(id); it != etag_memo.end()) return it->second;
    }
    std::string etag = md5_hex_of_file(file);
    std::lock_guard held(etag_mu);
    if (etag_memo.size() >= ETAG_MEMO_ENTRIES) etag_memo.clear();
    etag_memo[id] = etag;
    return etag;
  }

  // REQUIRES: lock held. source: the cache file name the bytes were made for (None:
  // unknown, never served from memory); etag: theirs.
  void mem_put(py::handle key, py::handle buf, py::handle source, const std::string& etag) {
    if (PySequence_Contains(mem.ptr(), key.ptr()) == 1) mem_bytes -= static_cast<int64_t>(py::len(mem.attr("pop")(key)));
    mem[key] = buf;
    mem_bytes += static_cast<int64_t>(py::len(buf));
    if (source.is_none()) {
      mem_source.attr("pop")(key, py::none());
      mem_etag.attr("pop")(key, py::none());
    } else {
      mem_source[key] = source;
      mem_etag[key] = py::str(etag);
    }
    mem_trim();
  }

  std::string cache_path_of(const std::string& name) const { return fs_path(cache_dir) + "/" + name; }

  std::optional<Source> source_of(py::handle key) const {
    if (!PyUnicode_Check(key.ptr())) throw TypeError("a key must be str");
    // A NUL cannot be in a file name: no source, as for any other missing file.
    if (PyUnicode_FindChar(key.ptr(), 0, 0, PyUnicode_GET_LENGTH(key.ptr()), 1) != -1) return std::nullopt;
    const std::string root_bytes = fs_path(root), key_bytes = fs_path(key);
    py::gil_scoped_release unlocked;
    return coldtier::locate_source(root_bytes, key_bytes);
  }

  py::object cache_path(py::handle key) const {
    const auto source = source_of(key);
    if (!source) return py::none();
    return fs_str(cache_path_of(coldtier::cache_file_name(*source)));
  }

  // Keeps the disk cache within max_cache; full: list its folder first.
  void evict(bool full) {
    const int64_t bound = max_cache;
    py::gil_scoped_release unlocked;
    disk->evict(bound, full);
  }

  // The bytes of the key's source as it is now, with their ETag and the source's last
  // modification, all of one version; nullopt when the key has no source. A source
  // that changes while it is read is read again (a few times at most; then the bytes
  // read last are served, with their own ETag).
  std::optional<Version> materialize(py::handle key) {
    for (int attempt = 0;; ++attempt) {
      const auto source = source_of(key);
      if (!source) return std::nullopt;
      const std::string name = coldtier::cache_file_name(*source);
      const Made made = made_for(key, *source, name, attempt >= 3);
      if (made.current || attempt >= 3) return Version{made.bytes, made.file, made.size, made.etag, source->mtime_ns};
    }
  }

  // materialize() with the bytes in memory whatever their size (the library call that
  // answers bytes).
  std::optional<Version> materialize_bytes(py::handle key) {
    auto v = materialize(key);
    if (v && v->bytes.is_none()) {
      v->bytes = read_whole(*v->file, v->size);
      v->file.reset();
    }
    return v;
  }

  // The bytes of one source version: from memory, from a materialisation under way, or
  // made now.
  // last: the last attempt, which serves what it reads even when the source changes.
  Made made_for(py::handle key, const Source& source, const std::string& name, bool last) {
    py::str name_text(name);
    {
      LockHold held(lock);
      if (PySequence_Contains(mem.ptr(), key.ptr()) == 1 && mem_source.contains(key) &&
          py::str(mem_source[key]).equal(name_text)) {
        ++hits;
        mem.attr("move_to_end")(key);
        py::object bytes = mem[key];
        return Made{bytes, nullptr, static_cast<int64_t>(py::len(bytes)), py::str(mem_etag[key]).cast<std::string>(),
                    true};
      }
    }
    if (auto it = flights.find(name); it != flights.end()) return wait_for(it->second);
    auto flight = std::make_shared<Flight>();
    flights[name] = flight;
    try {
      Made made = produce(key, source, name, name_text, last);
      finish(name, *flight, made, py::none());
      evict(false);
      return made;
    } catch (py::error_already_set& e) {
      finish(name, *flight, Made{}, e.value());
      throw;
    } catch (const NoRoom& e) {
      finish_failed(name, *flight, no_room_type(), e.what(), false);
      throw;
    } catch (const NoTable& e) {
      finish_failed(name, *flight, no_table_type(), e.what(), false);
      throw;
    } catch (const DiskFull& e) {
      py::object error;
      try {
        error = disk_full_error(e.what());
      } catch (...) {
        PyErr_Clear();
        error = py::reinterpret_borrow<py::object>(disk_full_type());
      }
      finish(name, *flight, Made{}, std::move(error));
      throw;
    } catch (const std::exception& e) {
      // A C++ error: its Python form is made when it leaves the binding; the waiters
      // take one of the same kind (a lack of memory or descriptors stays one).
      finish_failed(name, *flight, qz7::py::is_resource_failure(e) ? PyExc_MemoryError : PyExc_RuntimeError, e.what());
      throw;
    } catch (...) {
      finish_failed(name, *flight, PyExc_RuntimeError, "");
      throw;
    }
  }

  // Ends a failed materialisation: its waiters take an error of kind, with its reason
  // when there is memory to make it. Throws nothing, so that no waiter waits for ever.
  // prefixed: the reason follows "materialisation failed: ".
  void finish_failed(const std::string& name, Flight& flight, PyObject* kind, const char* why,
                     bool prefixed = true) noexcept {
    py::object error;
    try {
      error = py::reinterpret_borrow<py::object>(kind)(
          prefixed ? std::string("materialisation failed") + (*why ? ": " : "") + why : std::string(why));
    } catch (...) {
      PyErr_Clear();
      error = py::reinterpret_borrow<py::object>(kind);
    }
    finish(name, flight, Made{}, std::move(error));
  }

  // The bytes for a source not in memory: the disk cache, else the archive or plain
  // file. What the memory cache takes (memory_admits) is read into memory and enters it;
  // the rest is served from its file. An archive's Parquet file is written to the disk
  // cache's folder and published there; a plain file that the memory cache takes is
  // published too (a larger one is served from itself: a copy would be no better).
  // Nothing is published when the source changed meanwhile. Counts.
  Made produce(py::handle key, const Source& source, const std::string& name, py::handle name_text, bool last) {
    Made made;
    std::shared_ptr<InputFile> cached;
    {
      py::gil_scoped_release unlocked;
      cached = disk->open(name);
      if (cached) {
        made.file = cached;
        made.size = static_cast<int64_t>(cached->size());
        made.etag = etag_of_file(name, *cached);
        made.current = true;
      }
    }
    if (cached) {
      {
        LockHold held(lock);
        ++hits;
      }
      keep_in_memory(key, made, name_text);
      return made;
    }
    const std::string root_bytes = fs_path(root), key_bytes = fs_path(key);
    // Whether the key's source is still the one the bytes were made for.
    const auto still_current = [&] {
      const auto now = coldtier::locate_source(root_bytes, key_bytes);
      return now && coldtier::cache_file_name(*now) == name;
    };
    if (source.kind == Source::Kind::Archive) {
      const std::unique_ptr<coldtier::StagedFile> staged = staged_table(key_bytes, source, name);
      py::gil_scoped_release unlocked;
      // Opened before it is published, so that an eviction cannot take it away, and
      // marked as being read, so that no give_way takes it for room while it is served.
      made.file = std::make_shared<InputFile>(staged->path());
      coldtier::hold_for_reading(*made.file);
      made.size = static_cast<int64_t>(made.file->size());
      made.etag = etag_of_file(name, *made.file);
      made.current = still_current();
      if (made.current) disk->publish(name, *staged);
    } else {
      py::gil_scoped_release unlocked;
      made.file = coldtier::open_source(source);
      // The file changed since it was found: read again, or, at the last attempt,
      // served as it is now.
      if (!made.file && last) made.file = std::make_shared<InputFile>(source.path);
      if (made.file) {
        made.size = static_cast<int64_t>(made.file->size());
        made.etag = etag_of_file(name, *made.file);
        made.current = still_current();
      }
    }
    if (!made.file) return made;
    {
      LockHold held(lock);
      ++misses;
    }
    if (made.current && keep_in_memory(key, made, name_text) && source.kind == Source::Kind::Plain) {
      const std::string_view view(PyBytes_AS_STRING(made.bytes.ptr()),
                                  static_cast<size_t>(PyBytes_GET_SIZE(made.bytes.ptr())));
      py::gil_scoped_release unlocked;
      try {
        disk->publish(name, view);
      } catch (const SysError& e) {
        // A copy of a plain file the memory holds: without room for it, none is kept.
        if (!no_space(e.err)) throw;
      }
    }
    return made;
  }

  // The staged file of the archive source's Parquet file, written in full (make_apart).
  // Where the disk of the cache has no room for it, cached files give way (give_way,
  // the least recently used first) and it is made again, given at least twice the room
  // the last attempt had; nothing partial stays. When none is left to give up: DiskFull
  // where room held on the disk may come back (a file being read or being made), else
  // NoRoom, naming the room it takes and the room there is.
  std::unique_ptr<coldtier::StagedFile> staged_table(const std::string& key_bytes, const Source& source,
                                                     const std::string& name) {
    for (int attempt = 1;; ++attempt) {
      std::unique_ptr<coldtier::StagedFile> staged;
      try {
        py::gil_scoped_release unlocked;
        staged = disk->stage(name);
      } catch (const SysError& e) {
        if (!no_space(e.err)) throw;
      }
      if (staged && make_apart(key_bytes, source, *staged)) return staged;
      py::gil_scoped_release unlocked;
      // The room the attempt had: what it wrote, and what was left beside it.
      struct stat st{};
      const uint64_t written = staged && ::fstat(staged->file().fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      const uint64_t had = written + disk->free_bytes().value_or(0);
      staged.reset();
      disk->give_way(std::max(2 * had, had + DISK_STEP));
      const uint64_t free = disk->free_bytes().value_or(0);
      if (free > had + DISK_MARGIN && attempt < DISK_ATTEMPTS) continue;
      if (disk->room_held() || attempt >= DISK_ATTEMPTS)
        throw DiskFull("no room on the disk of the cache for the Parquet file of " + key_bytes +
                       " now: it takes more than " + budget_text(had) + ", " + budget_text(free) +
                       " are free and the rest is in use");
      throw NoRoom("no room on the disk of the cache for the Parquet file of " + key_bytes + ": it takes more than " +
                   budget_text(had) + ", and the file system of the cache folder has " + budget_text(free) +
                   " free with no cached file left to give up");
    }
  }

  // Writes the Parquet file of the archive source into staged, in a process of its own
  // (convert_apart); false when the disk had no room for it (staged then holds what was
  // written). One that runs short of memory in a process that converted tables
  // before is made again in a new one; with a share of the room beside other work that
  // gives its room back, again alone with all the room; and once more after the memory
  // cache gave way. Then no room the process can have would serve it: NoRoom, naming
  // what it needs. One whose process ended without an answer (killed from outside, as
  // the out-of-memory killer does, or crashed) is made again in a new process alone, a
  // few times; then it is a shortage that may clear: MemoryError, which is answered 503.
  // Records that are not rows of the table: NoTable, naming them.
  bool make_apart(const std::string& key_bytes, const Source& source, coldtier::StagedFile& staged) {
    const py::str archive = fs_str(source.path);
    const int out = staged.file().fd();
    bool fresh = false, alone = false, gave_way = false;
    int lost = 0;
    for (;;) {
      Conversion c;
      {
        SlotHold slot(alone);
        c = convert_apart(archive, out, fresh, alone);
        if (c.end == Conversion::End::done) return true;
        if (c.end == Conversion::End::failed) {
          if (c.kind == "space") return false;
          if (c.kind == "value") throw NoTable("no Parquet file can be made of " + key_bytes + ": " + c.why);
          raise_failed(c);
        }
        if (c.end == Conversion::End::lost) {
          if (++lost > LOST_RETRIES) {
            PyErr_SetString(PyExc_MemoryError, ("the Parquet file of " + key_bytes + " could not be made: " + c.why +
                                                ", at each of " + std::to_string(lost) + " attempts")
                                                   .c_str());
            throw py::error_already_set();
          }
          fresh = alone = true;
          continue;
        }
        if (!c.fresh) {
          fresh = true;
          continue;
        }
        if (!alone && (!c.whole || others_hold_room())) {
          alone = true;
          continue;
        }
      }
      if (!gave_way && mem_give_up()) {
        gave_way = true;
        continue;
      }
      throw NoRoom("no room to make the Parquet file of " + key_bytes + ": " + c.why);
    }
  }

  // Whether work other than one materialisation holds room now that it gives back when
  // it ends: another materialisation, or bytes being read in for the memory cache.
  bool others_hold_room() {
    if (slots().held() > 1) return true;
    LockHold held(lock);
    return mem_filling > 0;
  }

  // Empties the memory cache; false when it held nothing.
  bool mem_give_up() {
    LockHold held(lock);
    if (py::len(mem) == 0) return false;
    mem.attr("clear")();
    mem_source.clear();
    mem_etag.clear();
    mem_bytes = 0;
    return true;
  }

  // Reads made's file into memory and enters it in the memory cache when the cache
  // takes it now; true when it did.
  bool keep_in_memory(py::handle key, Made& made, py::handle name_text) {
    {
      LockHold held(lock);
      if (!mem_admits(made.size)) return false;
    }
    py::object bytes;
    try {
      bytes = read_whole(*made.file, made.size);
    } catch (py::error_already_set& e) {
      LockHold held(lock);
      mem_filling -= made.size;
      // No memory for a copy: the bytes are served from their file.
      if (is_resource_failure(e)) return false;
      throw;
    } catch (const std::exception& e) {
      LockHold held(lock);
      mem_filling -= made.size;
      if (is_resource_failure(e)) return false;
      throw;
    }
    LockHold held(lock);
    mem_filling -= made.size;
    made.bytes = bytes;
    made.file.reset();
    mem_put(key, made.bytes, name_text, made.etag);
    return true;
  }

  // Ends a materialisation and wakes its waiters. Throws nothing.
  void finish(const std::string& name, Flight& flight, Made made, py::object error) noexcept {
    {
      std::lock_guard l(flight_mu);
      flight.made = std::move(made);
      flight.error = std::move(error);
      flight.done = true;
    }
    flight_cv.notify_all();
    flights.erase(name);
  }

  Made wait_for(std::shared_ptr<Flight> flight) {
    {
      py::gil_scoped_release unlocked;
      std::unique_lock l(flight_mu);
      flight_cv.wait(l, [&] { return flight->done; });
    }
    if (!flight->error.is_none()) {
      if (PyExceptionClass_Check(flight->error.ptr()))
        PyErr_SetNone(flight->error.ptr());
      else
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(flight->error.ptr())), flight->error.ptr());
      throw py::error_already_set();
    }
    LockHold held(lock);
    ++hits;
    return flight->made;
  }
};

namespace {

// Keys are paths relative to the root, "/" between folders (the layout tier leaves);
// the store serves only files whose real paths lie inside the root.
bool refused_key(py::handle key) {
  py::str k = py::reinterpret_borrow<py::str>(key);
  for (const char* bad : {"..", "\\", ":"})
    if (PySequence_Contains(k.ptr(), py::str(bad).ptr()) == 1) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(k.ptr());
  const int kind = PyUnicode_KIND(k.ptr());
  const void* data = PyUnicode_DATA(k.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // NUL and every control character
  }
  return false;
}

// The key a request path names: the path without its query and leading slashes,
// percent-decoded segment by segment into the file-system bytes of a name, as a str
// (os.fsdecode); nullopt when a segment decodes to a "/" of its own ("%2F").
std::optional<py::str> key_of(py::handle path) {
  std::string_view raw = latin1_view(path);
  raw = raw.substr(0, raw.find('?'));
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  std::string key;
  for (size_t i = 0;;) {
    const size_t slash = raw.find('/', i);
    const std::string segment = percent_decode(raw.substr(i, slash == std::string_view::npos ? slash : slash - i));
    if (segment.find('/') != std::string::npos) return std::nullopt;
    key += segment;
    if (slash == std::string_view::npos) break;
    key += '/';
    i = slash + 1;
  }
  return fs_str(key);
}

Gateway& gateway_of(py::handle self) { return self.attr("gateway").cast<Gateway&>(); }

void send_headers(py::handle self, int code, const std::vector<std::pair<std::string, std::string>>& headers) {
  self.attr("send_response")(code);
  for (const auto& [name, value] : headers) self.attr("send_header")(name, value);
  self.attr("end_headers")();
}

// 503 with Retry-After: the process lacks the memory (or a descriptor) the request
// needs now; the client asks again.
void send_busy(py::handle self) {
  send_headers(self, 503, {{"Retry-After", "1"}, {"Content-Length", "0"}});
}

// A refusal whose body says why, one line of text: 507 for good when the key's Parquet
// file cannot be made in the room the process or its disk has (the table's size and
// the limit); 409 when the archive's records are not all rows of its table.
void send_refusal(py::handle self, int code, const std::string& why, bool body) {
  const std::string text = why + "\n";
  send_headers(self, code,
               {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(text.size())}});
  if (body) self.attr("wfile").attr("write")(py::bytes(text));
}

// Answers one GET or HEAD: the bytes of one version of the key's source with its ETag
// and Last-Modified, whole or one byte range. The conditional headers are evaluated as
// RFC 9110 says (http::read_condition: 412, or 304 without a body); an If-Range that
// does not name this version sends it whole.
void serve(py::handle self, bool body) {
  const std::optional<py::str> key = key_of(self.attr("path"));
  if (!key || refused_key(*key)) {
    self.attr("send_error")(403);
    return;
  }
  std::optional<Version> version;
  try {
    version = gateway_of(self).materialize(*key);
  } catch (const NoRoom& e) {
    send_refusal(self, 507, e.what(), body);
    return;
  } catch (const NoTable& e) {
    send_refusal(self, 409, e.what(), body);
    return;
  } catch (const DiskFull&) {
    send_busy(self);
    return;
  } catch (py::error_already_set& e) {
    if (e.matches(no_room_type()) || e.matches(no_table_type())) {
      send_refusal(self, e.matches(no_room_type()) ? 507 : 409, text_of(py::str(e.value())), body);
      return;
    }
    if (!e.matches(PyExc_Exception) || !(is_resource_failure(e) || e.matches(disk_full_type()))) throw;
    send_busy(self);
    return;
  } catch (const std::exception& e) {
    if (!is_resource_failure(e)) throw;
    send_busy(self);
    return;
  }
  if (!version) {
    self.attr("send_error")(404);
    return;
  }
  const py::object& data = version->bytes;
  const int64_t total = version->size;
  const auto header = [&](const char* name) -> std::optional<std::string> {
    py::object v = self.attr("headers").attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return text_of(v);
  };
  int64_t modified = version->mtime_ns / 1000000000;
  if (version->mtime_ns < 0 && version->mtime_ns % 1000000000 != 0) --modified;
  const std::pair<std::string, std::string> etag{"ETag", "\"" + version->etag + "\""},
      last_modified{"Last-Modified", http::http_date(modified)};
  http::ReadConditions conditions;
  conditions.if_match = header("If-Match");
  conditions.if_unmodified_since = header("If-Unmodified-Since");
  conditions.if_none_match = header("If-None-Match");
  conditions.if_modified_since = header("If-Modified-Since");
  switch (http::read_condition(conditions, version->etag, modified)) {
    case http::ReadCondition::failed:
      self.attr("send_error")(412);
      return;
    case http::ReadCondition::not_modified:
      send_headers(self, 304, {etag, last_modified});
      return;
    case http::ReadCondition::proceed:
      break;
  }
  std::optional<std::string> range_value = header("Range");
  if (const auto if_range = header("If-Range");
      if_range && !http::if_range_holds(*if_range, version->etag, modified, static_cast<int64_t>(::time(nullptr))))
    range_value.reset();
  std::optional<http::ByteRange> range;
  try {
    range = http::range_to_serve(range_value, total);
  } catch (const ValueError&) {
    self.attr("send_error")(400, "malformed Range");
    return;
  } catch (const http::RangeNotSatisfiable&) {
    send_headers(self, 416, {{"Content-Range", "bytes */" + std::to_string(total)}, {"Content-Length", "0"}});
    return;
  }
  const int64_t start = range ? range->start : 0, length = range ? range->length() : total;
  if (range) {
    send_headers(self, 206,
                 {{"Content-Range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                                        std::to_string(total)},
                  {"Accept-Ranges", "bytes"},
                  {"Content-Length", std::to_string(range->length())},
                  etag,
                  last_modified});
  } else {
    send_headers(self, 200, {{"Content-Length", std::to_string(total)}, {"Accept-Ranges", "bytes"}, etag, last_modified});
  }
  if (!body || length == 0) return;
  if (version->file) {
    http::write_body_file(self, version->file->fd(), static_cast<uint64_t>(start), static_cast<uint64_t>(length));
    return;
  }
  py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
  if (!view) throw py::error_already_set();
  self.attr("wfile").attr("write")(view[py::slice(start, start + length, 1)]);
}

// The frame of this service: HTTP/1.0 (one request per connection), no error reports.
http::FrameOptions frame_options() {
  http::FrameOptions options;
  options.module = "iceberg_front";
  options.protocol = "HTTP/1.0";
  options.report_errors = false;
  return options;
}

// The request handler class of one gateway.
py::object make_handler(py::handle gateway) {
  py::dict ns;
  ns["gateway"] = gateway;
  py::object cls = http::handler_class(
      "Handler", "Answers GET and HEAD of keys from the gateway's store, whole or as one byte range.", ns,
      frame_options());
  method(cls, "_serve", [](py::handle self, bool body) { serve(self, body); }, py::arg("body") = true);
  method(cls, "do_GET", [](py::handle self) { serve(self, true); });
  method(cls, "do_HEAD", [](py::handle self) { serve(self, false); });
  return cls;
}

// A new exception class of the module, iceberg_front.<name>, bound there.
PyObject* module_error(py::module_& m, const char* name, const char* doc, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(("iceberg_front." + std::string(name)).c_str(), doc, base, nullptr);
  if (!cls) throw py::error_already_set();
  m.attr(name) = py::reinterpret_borrow<py::object>(cls);
  return cls;
}

}  // namespace

void bind_gateway(py::module_& m) {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const coldtier::CacheDirRefused& e) {
      py::object err = py::reinterpret_borrow<py::object>(PyExc_PermissionError)(EACCES, e.what(), fs_str(e.path));
      PyErr_SetObject(PyExc_PermissionError, err.ptr());
    } catch (const NoRoom& e) {
      PyErr_SetString(no_room_type(), e.what());
    } catch (const NoTable& e) {
      PyErr_SetString(no_table_type(), e.what());
    } catch (const DiskFull& e) {
      py::object err = disk_full_error(e.what());
      PyErr_SetObject(disk_full_type(), err.ptr());
    }
  });
  no_room_class = module_error(m, "NoRoom",
                               "The Parquet file of a key cannot be made in the room the process has, even a run of "
                               "row groups at a time, while nothing else is being made: asking again does not help.",
                               PyExc_OSError);
  no_table_class = module_error(m, "NoTable",
                                "The archive of a key holds records that are not rows of its table, so no Parquet "
                                "file can be made of it: asking again does not help.",
                                PyExc_ValueError);
  disk_full_class = module_error(m, "DiskFull",
                                 "The disk of the cache has no room for the Parquet file of a key now, while room "
                                 "held there (files being read or made) may come back: asking again later may help. "
                                 "Its errno is ENOSPC.",
                                 PyExc_OSError);

  py::class_<Gateway>(m, "ColdTierGateway", py::dynamic_attr(),
                      "Materialises Parquet files from their cold-tier archives on demand, behind a disk cache and "
                      "a memory cache, and serves them over HTTP with byte ranges.")
      .def(py::init([](py::object root, py::object host, py::object port, py::object cache_dir,
                       py::object max_cache_mb) {
             auto g = std::make_unique<Gateway>();
             py::module_ os = py::module_::import("os");
             g->root = os.attr("path").attr("abspath")(root);
             g->host = host;
             g->port = port;
             if (py::bool_(cache_dir)) {
               g->cache_dir = cache_dir;
             } else {
               g->cache_dir = os.attr("path").attr("join")(py::module_::import("tempfile").attr("gettempdir")(),
                                                           "qz7_coldtier_cache-" + std::to_string(::geteuid()));
             }
             py::object bound = py::int_(py::module_::import("builtins").attr("int")(max_cache_mb)) * py::int_(1048576);
             g->max_cache = clamp_int(bound);
             g->mem = py::module_::import("collections").attr("OrderedDict")();
             g->max_mem = g->max_cache;
             g->lock = py::module_::import("threading").attr("Lock")();
             const std::string dir = fs_path(g->cache_dir);
             {
               py::gil_scoped_release unlocked;
               coldtier::prepare_cache_dir(dir);
               g->disk = std::make_unique<coldtier::DiskCache>(dir);
             }
             return g;
           }),
           py::arg("root"), py::arg("host") = "127.0.0.1", py::arg("port") = 0, py::arg("cache_dir") = py::none(),
           py::arg("max_cache_mb") = 2048)
      .def_readonly("root", &Gateway::root)
      .def_readwrite("host", &Gateway::host)
      .def_readwrite("port", &Gateway::port)
      .def_readonly("cache_dir", &Gateway::cache_dir)
      .def_readwrite("max_cache", &Gateway::max_cache)
      .def_readonly("_mem", &Gateway::mem)
      .def_readwrite("_mem_bytes", &Gateway::mem_bytes)
      .def_readwrite("max_mem", &Gateway::max_mem)
      .def_readonly("_lock", &Gateway::lock)
      .def_readonly("hits", &Gateway::hits)
      .def_readonly("misses", &Gateway::misses)
      .def_readonly("_httpd", &Gateway::httpd)
      .def_readonly("_thread", &Gateway::thread)
      .def("_cache_path", &Gateway::cache_path, py::arg("key"),
           "The cache file of the key's current source, or None when the key has no source.")
      .def(
          "_materialize",
          [](Gateway& g, py::handle key) -> py::object {
            const auto v = g.materialize_bytes(key);
            return v ? v->bytes : py::none();
          },
          py::arg("key"), "The complete bytes of the Parquet (or plain) file for the key, or None when there is none.")
      .def(
          "_materialize_version",
          [](Gateway& g, py::handle key) -> py::object {
            const auto v = g.materialize_bytes(key);
            if (!v) return py::none();
            return py::make_tuple(v->bytes, v->etag, v->mtime_ns);
          },
          py::arg("key"),
          "(bytes, ETag, last modification in ns) of one version of the key's source, or None when it has none.")
      .def(
          "_open_version",
          [](Gateway& g, py::handle key) -> py::object {
            const auto v = g.materialize(key);
            if (!v) return py::none();
            py::object body = v->bytes;
            if (body.is_none()) {
              // The caller's own descriptor of the same open file, closed with the object.
              const int fd = ::fcntl(v->file->fd(), F_DUPFD_CLOEXEC, 0);
              if (fd < 0) throw SysError(errno, "dup");
              body = py::module_::import("io").attr("FileIO")(fd, "rb", "closefd"_a = true);
            }
            return py::make_tuple(body, v->size, v->etag, v->mtime_ns);
          },
          py::arg("key"),
          "(body, size, ETag, last modification in ns) of one version of the key's source, or None when it has "
          "none: body is the bytes when the memory cache holds them, else a binary file open on them (the "
          "caller closes it), read at any offset, never written.")
      .def(
          "_mem_put",
          [](Gateway& g, py::handle key, py::handle buf) { g.mem_put(key, buf, py::none(), std::string()); },
          py::arg("key"), py::arg("buf"), "Puts bytes in the memory cache and enforces its bound; hold _lock.")
      .def(
          "_evict_if_needed", [](Gateway& g) { g.evict(true); },
          "Lists the disk cache and removes its oldest files beyond max_cache.")
      .def(
          "start",
          [](py::object self) {
            Gateway& g = self.cast<Gateway&>();
            http::start_service(g, make_handler(self), frame_options());
            g.httpd.attr("_frame_when_quiet") = self.attr("_when_quiet");
            return py::str("http://{}:{}").format(g.host, g.port);
          },
          "Starts the HTTP service on a daemon thread; returns its base URL.")
      .def(
          "_when_quiet",
          [](Gateway& g) {
            // Under an address-space limit what the process maps counts, touched or not:
            // the copies a burst of requests left in memory go back once it is over, so
            // that the room is there for the next table to be made or read. Their files
            // serve them meanwhile.
            if (address_space_limited()) g.mem_give_up();
            end_idle_conversions();
          },
          "Called once the service is quiet: under an address-space limit, empties the memory cache; ends the "
          "conversion processes idle too long to be taken again.")
      .def(
          "stop",
          [](Gateway& g) {
            // What is being made is called off before the service winds down (which
            // takes a moment), so that none of it is finished and published meanwhile;
            // then what began in that moment.
            {
              py::gil_scoped_release unlocked;
              g.disk->call_off_staging(std::chrono::milliseconds(0));
            }
            if (!g.httpd.is_none()) http::stop_server(g.httpd);
            py::gil_scoped_release unlocked;
            g.disk->call_off_staging(STAGING_STOP_WAIT);
          },
          "Ends the HTTP service and calls off the Parquet files being made, removing what they wrote (other "
          "requests under way are not waited for).");
}

}  // namespace qz7::py::iceberg
