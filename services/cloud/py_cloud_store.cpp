#include "services/cloud/py_cloud_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "framework/container/format.h"
#include "framework/http/conditional.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/interrupt.h"
#include "framework/support/md5.h"
#include "framework/support/memory.h"
#include "framework/support/sha256.h"
#include "readers/common/py_readers.h"
#include "services/cloud/py_decoded_stream.h"

namespace qz7::cloud::py {
namespace {

using namespace pybind11::literals;

// An upload of lines this large is compressed in frames side by side rather than in
// memory: there its largest stream keeps one core busy for about a second a MiB at
// preset 9 (a 42 MB log: 98 s against 11 s in frames, past the minute a client waits),
// while the frames cost about 1 % in size.
constexpr uint64_t FRAMED_FROM = uint64_t{8} << 20;

using readers::py::steal;

double wall_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The file-system bytes of a key: the interpreter's file-system encoding with
// surrogate escapes, a NUL kept (the key rule refuses it).
std::string key_bytes(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) {
    PyErr_Format(PyExc_TypeError, "a key must be str, not %.200s", Py_TYPE(key.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object b = steal(PyUnicode_EncodeFSDefault(key.ptr()));
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The whole of a private file as a bytes object, read with the GIL released.
py::bytes read_bytes(const InputFile& in) {
  const uint64_t size = in.size();
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!raw) throw py::error_already_set();
  py::bytes out = py::reinterpret_steal<py::bytes>(raw);
  size_t got = 0;
  {
    py::gil_scoped_release nogil;
    std::string chunk;
    while (got < size) {
      const size_t want = size - got < (size_t{1} << 24) ? size - got : size_t{1} << 24;
      in.read_at(got, want, chunk);
      std::memcpy(PyBytes_AS_STRING(raw) + got, chunk.data(), chunk.size());
      got += chunk.size();
      if (chunk.size() < want) break;
    }
  }
  if (got < size) {
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(got)) != 0) {
      out.release();
      throw py::error_already_set();
    }
    out.release();
    return py::reinterpret_steal<py::bytes>(raw);
  }
  return out;
}

// The SHA-256 of a file in lower-case hex, read in pieces.
std::string file_sha256_hex(const std::string& path) {
  InputFile in(path);
  Sha256 h;
  std::string chunk;
  uint64_t off = 0;
  while (true) {
    const bool full = in.read_at(off, size_t{1} << 20, chunk);
    h.update(chunk);
    off += chunk.size();
    if (!full || chunk.empty()) break;
  }
  return digest_hex(h.digest());
}

py::module_ qz7_module() { return py::module_::import("qz7"); }

// The JSON text of an object's user metadata (json.dumps of the dict), empty when it
// has none. TypeError for a value that is not a dict of str; ValueError "invalid
// metadata" for an empty name or a control character a header line cannot carry.
std::string metadata_text(py::handle metadata) {
  if (metadata.is_none()) return std::string();
  if (!PyDict_Check(metadata.ptr())) {
    PyErr_Format(PyExc_TypeError, "metadata must be a dict, not %.200s", Py_TYPE(metadata.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (PyDict_GET_SIZE(metadata.ptr()) == 0) return std::string();
  const auto header_safe = [](py::handle text, bool name) {
    if (!PyUnicode_Check(text.ptr())) {
      PyErr_Format(PyExc_TypeError, "metadata names and values must be str, not %.200s", Py_TYPE(text.ptr())->tp_name);
      throw py::error_already_set();
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (name && n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
      if ((c < 0x20 && !(c == '\t' && !name)) || c == 0x7F) return false;
    }
    return true;
  };
  for (auto item : py::reinterpret_borrow<py::dict>(metadata))
    if (!header_safe(item.first, true) || !header_safe(item.second, false)) throw py::value_error("invalid metadata");
  return py::module_::import("json").attr("dumps")(metadata).cast<std::string>();
}

// Throws PreconditionFailed or NoSuchObject when condition does not hold for the object
// at dest (sidecar meta_dest). REQUIRES: a FolderLock of dest's folder is held.
void require(const PutCondition& condition, const std::string& dest, const std::string& meta_dest) {
  if (!condition.must_be_absent && !condition.if_match) return;
  const std::optional<FileIdentity> id = regular_file(dest);
  if (condition.must_be_absent && id) throw PreconditionFailed();
  if (!condition.if_match) return;
  if (!id) throw NoSuchObject();
  std::optional<std::string> sidecar;
  try {
    sidecar = read_file_nofollow(meta_dest);
  } catch (const SysError&) {
  }
  std::optional<std::string> etag = recorded_md5(sidecar, container_digest(dest));
  if (!etag && condition.seen && condition.seen->id == *id) etag = condition.seen->etag;
  if (!etag || !http::etag_matches(*condition.if_match, *etag)) throw PreconditionFailed();
}

// A file or folder of another kind where an object's folder or file goes: KeyClash
// naming it below root; other errors pass.
[[noreturn]] void clash_or_rethrow(const SysError& e, const std::string& root) {
  if (e.err == EEXIST || e.err == ENOTDIR || e.err == EISDIR || e.err == ENOTEMPTY) {
    std::string_view taken = e.filename;
    if (taken.substr(0, root.size()) == root && taken.size() > root.size() && taken[root.size()] == '/')
      taken.remove_prefix(root.size() + 1);
    throw KeyClash(taken);
  }
  throw e;
}

// The sidecar record of a version when it is the version's own: a JSON object whose
// sha256 is digest; None otherwise.
py::object own_record(const std::optional<std::string>& sidecar, const std::string& digest) {
  if (!sidecar) return py::none();
  try {
    py::object rec = py::module_::import("json").attr("loads")(qz7::py::utf8_str_strict(*sidecar));
    if (!PyDict_Check(rec.ptr())) return py::none();
    PyObject* sha = PyDict_GetItemString(rec.ptr(), "sha256");
    if (!sha || !PyUnicode_Check(sha) || !py::str(sha).equal(py::str(digest))) return py::none();
    return rec;
  } catch (const ValueError&) {
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return py::none();
}

// The ratio a sidecar records: original bytes over stored bytes (at least 1), to three
// decimals as the interpreter's round() gives it.
py::object ratio_of(uint64_t orig_bytes, uint64_t stored_bytes) {
  const double ratio = static_cast<double>(orig_bytes) / static_cast<double>(stored_bytes > 1 ? stored_bytes : 1);
  return py::module_::import("builtins").attr("round")(ratio, 3);
}

// Removes an upload's work folder when the call that took it ends, on every way out.
struct DropWork {
  ReceivedData& r;
  ~DropWork() { r.work.reset(); }
};

// Set while a QuietDecoding lives on this thread.
thread_local bool quiet_decoding = false;

// qz7.decompress(src, dst), with quiet=True under a QuietDecoding.
void decompress(py::handle qz7, py::handle src, py::handle dst) {
  if (quiet_decoding) qz7.attr("decompress")(src, dst, "quiet"_a = true);
  else qz7.attr("decompress")(src, dst);
}

}  // namespace

QuietDecoding::QuietDecoding() { quiet_decoding = true; }
QuietDecoding::~QuietDecoding() { quiet_decoding = false; }

// --- StoreLock ---------------------------------------------------------------

void StoreLock::lock() {
  std::unique_lock g(m_);
  cv_.wait(g, [&] { return !held_; });
  held_ = true;
}

bool StoreLock::try_lock() {
  std::lock_guard g(m_);
  if (held_) return false;
  held_ = true;
  return true;
}

void StoreLock::unlock() {
  {
    std::lock_guard g(m_);
    if (!held_) throw std::runtime_error("release unlocked lock");
    held_ = false;
  }
  cv_.notify_one();
}

bool StoreLock::locked() {
  std::lock_guard g(m_);
  return held_;
}

StoreLock::Held::Held(StoreLock& l) : l_(l) {
  if (l_.try_lock()) return;
  if (PyGILState_Check()) {
    py::gil_scoped_release nogil;
    l_.lock();
  } else {
    l_.lock();
  }
}

// --- WorkFolder --------------------------------------------------------------

WorkFolder::WorkFolder(const std::string& root, const char* prefix) : root_(root) {
  const py::str base = qz7::py::fs_str(root + "/" + std::string(WORK_FOLDER));
  py::object mkdtemp = py::module_::import("tempfile").attr("mkdtemp");
  // The work root goes when the last work folder in it goes: make it again and retry
  // when that happens between its creation and ours.
  for (int attempt = 0;; ++attempt) {
    {
      py::gil_scoped_release nogil;
      make_work_root(root);
    }
    py::object made;
    try {
      made = mkdtemp("prefix"_a = prefix, "dir"_a = base);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError) || attempt >= 100) throw;
      continue;
    }
    fs_ = qz7::py::fs_path(made);
    {
      py::gil_scoped_release nogil;
      fd_ = lock_work_folder(fs_);
    }
    if (fd_ >= 0) return;
    if (attempt >= 100) throw SysError(ENOENT, fs_);
  }
}

WorkFolder::~WorkFolder() {
  py::gil_scoped_release nogil;
  std::error_code ignored;
  std::filesystem::remove_all(fs_, ignored);
  ::close(fd_);
  drop_work_root(root_);
}

py::str WorkFolder::file_str(const char* name) const { return qz7::py::fs_str(file(name)); }

// --- CloudStore --------------------------------------------------------------

CloudStore::CloudStore(py::handle root) {
  py::module_ os = py::module_::import("os");
  root_ = os.attr("fsdecode")(os.attr("path").attr("abspath")(root));
  os.attr("makedirs")(root_, "exist_ok"_a = true);
  root_fs_ = qz7::py::fs_path(root_);
  auto real = real_path(root_fs_);
  if (!real) throw SysError(errno, root_fs_);
  root_real_ = std::move(*real);
  {
    py::gil_scoped_release nogil;
    sweep_work_folders(root_fs_);
    recover_interrupted_writes(root_fs_, [this](const std::string& text) -> std::string {
      py::gil_scoped_acquire gil;
      try {
        const py::object rec = py::module_::import("json").attr("loads")(qz7::py::utf8_str_strict(text));
        if (PyDict_Check(rec.ptr()) && rec.contains("key")) return path(rec["key"], META_SUFFIX);
      } catch (py::error_already_set&) {
      } catch (const std::exception&) {
      }
      return std::string();
    });
  }
  // The temporary folder is settled now, before anything is stored: tempfile finds it on
  // its first use by writing and removing a probe file there, and a service killed in the
  // middle of an upload that made that first use would leave the probe behind.
  (void)qz7::py::temp_dir();
  t0_ = wall_clock();
}

CloudStore::~CloudStore() = default;

std::string CloudStore::path(py::handle key, std::string_view suffix) const {
  return object_path(root_fs_, root_real_, key_bytes(key), suffix);
}

py::list CloudStore::list_keys(py::handle prefix) const {
  if (!PyUnicode_Check(prefix.ptr())) {
    PyErr_Format(PyExc_TypeError, "a prefix must be str, not %.200s", Py_TYPE(prefix.ptr())->tp_name);
    throw py::error_already_set();
  }
  std::vector<std::string> keys;
  {
    py::gil_scoped_release nogil;
    keys = walk_keys(root_fs_);
    // A key in an escaped folder and in one of the same name from before is one key.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  py::list out;
  for (const auto& k : keys) {
    py::str key = qz7::py::fs_str(k);
    const Py_ssize_t hit = PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (hit < 0) throw py::error_already_set();
    if (hit) out.append(key);
  }
  if (PyList_Sort(out.ptr()) != 0) throw py::error_already_set();
  return out;
}

py::dict CloudStore::put(py::handle key, py::handle data, py::handle content_type, py::handle metadata,
                         const PutCondition& condition,
                         const std::vector<std::pair<std::string, py::object>>& headers) {
  // The key first: a refused one touches nothing.
  (void)path(key, QZ7_SUFFIX);
  check_writable_key(key_bytes(key));
  qz7::py::ByteView bytes(data);
  ReceivedData received;
  received.size = bytes.view().size();
  (void)make_room(received.size);
  received.work = with_room([&] { return upload_folder(); });
  with_room([&] {
    py::gil_scoped_release nogil;
    OutputFile f(received.work->file("in"));
    f.write(bytes.view());
    f.close();
  });
  {
    py::gil_scoped_release nogil;
    received.sha256 = digest_hex(sha256(bytes.view()));
    received.md5 = md5_hex(bytes.view());
  }
  return put_received(key, received, content_type, metadata, condition, headers);
}

CloudStore::Target CloudStore::target(py::handle key, py::handle metadata) const {
  Target t;
  t.dest = path(key, QZ7_SUFFIX);
  t.meta_dest = path(key, META_SUFFIX);
  check_writable_key(key_bytes(key));
  check_name_lengths(root_fs_, t.dest);
  check_name_lengths(root_fs_, t.meta_dest);
  t.metadata_json = metadata_text(metadata);
  return t;
}

CloudStore::Compressed CloudStore::compress_verified(const WorkFolder& work, const std::string& expected) {
  const std::string out = work.file("out.qz7"), chk = work.file("chk");
  const py::str in_s = work.file_str("in"), out_s = work.file_str("out.qz7"), chk_s = work.file_str("chk");
  uint64_t size = 0;
  {
    py::gil_scoped_release nogil;
    size = file_size(work.file("in"));
  }
  // Room for the container (at most about the input's size) and then for the check.
  (void)make_room(size);
  // 5-6. Codec choice and the gated compression (quoted delimiters stay in their cell).
  py::module_ qz7 = qz7_module();
  py::tuple choice = qz7.attr("auto_select")(in_s, "query");
  py::object domain = choice[0], delimiter = choice[1];
  const py::object delim = delimiter.is_none() ? py::object(py::str(",")) : delimiter;
  // A large upload of lines goes in frames side by side.
  const bool framed = size >= FRAMED_FROM &&
                      !qz7.attr("_compress_framed")(domain, in_s, out_s, 9, delim, true, qz7.attr("B_XZ")).is_none();
  if (!framed)
    qz7.attr("compress")(domain, in_s, out_s, 9, py::none(), py::none(), delim, true, qz7.attr("B_XZ"), py::none(),
                         "quiet"_a = true, "keep_queryable"_a = true);

  // 7-8. The container as written, read back once more through the whole read path.
  Compressed c;
  c.path = out;
  c.domain = domain;
  {
    py::gil_scoped_release nogil;
    c.bytes = file_size(out);
  }
  (void)make_room(size);
  decompress(qz7, out_s, chk_s);
  std::string rebuilt;
  {
    py::gil_scoped_release nogil;
    rebuilt = file_sha256_hex(chk);
  }
  if (rebuilt != expected) throw std::runtime_error("verify_failed");
  return c;
}

py::dict CloudStore::put_received(py::handle key, ReceivedData& received, py::handle content_type,
                                  py::handle metadata, const PutCondition& condition,
                                  const std::vector<std::pair<std::string, py::object>>& headers) {
  // 1. The key first: a refused one touches nothing.
  const Target t = target(key, metadata);
  // 2-4. The work folder holds the input (its digests were taken as it was written);
  // after a failure it stays with received, which may still store it staged.
  const Compressed c = with_room([&] { return compress_verified(*received.work, received.sha256); });
  py::dict meta =
      with_room([&] { return place_new(key, t, received, c, content_type, metadata, condition, headers, c.bytes); });
  received.work.reset();
  return meta;
}

py::dict CloudStore::stage_received(py::handle key, ReceivedData& received, py::handle content_type,
                                    py::handle metadata, const PutCondition& condition,
                                    const std::vector<std::pair<std::string, py::object>>& headers,
                                    bool short_of_memory) {
  const Target t = target(key, metadata);
  const DropWork drop{received};
  const WorkFolder& work = *received.work;
  // The codec its compression will take, named in the sidecar from now on.
  Compressed staged;
  staged.path = work.file("staged.qz7");
  staged.domain = qz7_module().attr("auto_select")(work.file_str("in"), "query").cast<py::tuple>()[0];
  std::string copied;
  {
    py::gil_scoped_release nogil;
    // What a compression called off left goes first.
    for (const char* left : {"out.qz7", "chk"}) ::unlink(work.file(left).c_str());
    (void)make_room(received.size + STAGED_OVERHEAD);
    with_room([&] {
      copied = write_staged(work.file("in"), staged.path);
      staged.bytes = file_size(staged.path);
    });
  }
  // The bytes placed are those received.
  if (copied != received.sha256) throw std::runtime_error("verify_failed");
  // Its stored bytes are counted when its compressed form takes its place.
  py::dict meta =
      with_room([&] { return place_new(key, t, received, staged, content_type, metadata, condition, headers, 0); });
  std::string k = key_bytes(key);
  {
    std::lock_guard<std::mutex> lock(compress_m_);
    if (short_of_memory) compress_short_[k] = "its compression found no memory";
    else compress_short_.erase(k);
  }
  compress_later(std::move(k));
  return meta;
}

py::dict CloudStore::place_new(py::handle key, const Target& t, const ReceivedData& received, const Compressed& c,
                               py::handle content_type, py::handle metadata, const PutCondition& condition,
                               const std::vector<std::pair<std::string, py::object>>& headers,
                               uint64_t counted_bytes) {
  const uint64_t orig_bytes = received.size;
  // The sidecar, all but its time stamp, written as json.dumps writes the record.
  py::dict meta;
  meta["key"] = key;
  meta["content_type"] = content_type;
  for (const auto& [field, value] : headers) meta[py::str(field)] = value;
  meta["orig_bytes"] = py::int_(orig_bytes);
  meta["compressed_bytes"] = py::int_(c.bytes);
  meta["ratio"] = ratio_of(orig_bytes, c.bytes);
  meta["sha256"] = py::str(received.sha256);
  meta["md5"] = py::str(received.md5);
  meta["codec"] = c.domain;
  std::string head = py::module_::import("json").attr("dumps")(meta).cast<std::string>();
  head.pop_back();  // the closing brace; the time stamp follows
  head += ", \"ts\": ";

  // 9-12. Folders, then, while the folder's readers and other writers wait, the
  // condition and container and sidecar together.
  int64_t ts = 0;
  {
    py::gil_scoped_release nogil;
    const std::string folder = folder_of(t.dest);
    try {
      make_folders(folder);
    } catch (const SysError& e) {
      clash_or_rethrow(e, root_fs_);
    }
    FolderLock writers(folder, FolderLock::Mode::exclusive);
    require(condition, t.dest, t.meta_dest);
    ts = static_cast<int64_t>(::time(nullptr));
    std::string sidecar = head + std::to_string(ts);
    if (!t.metadata_json.empty()) sidecar += ", \"metadata\": " + t.metadata_json;
    try {
      place_object(c.path, t.dest, sidecar + "}", t.meta_dest);
    } catch (const SysError& e) {
      clash_or_rethrow(e, root_fs_);
    }
  }
  meta["ts"] = py::int_(ts);
  if (!t.metadata_json.empty()) meta["metadata"] = metadata;

  // 13. Counters, and the memo entry of the replaced container (under any spelling).
  std::shared_ptr<ReaderEntry> dropped;
  {
    StoreLock::Held held(lock_);
    stats_.puts += 1;
    stats_.orig_bytes_in += orig_bytes;
    stats_.stored_bytes += counted_bytes;
    dropped = forget_locked(t.dest);
  }
  cache_.forget(t.dest);
  return meta;
}

py::object CloudStore::get(py::handle key) const {
  const std::optional<ObjectVersion> version = read_object(key);
  if (!version) return py::none();
  return read_bytes(*version->file);
}

void CloudStore::check_condition(py::handle key, PutCondition& condition) {
  const std::string dest = path(key, QZ7_SUFFIX), meta_dest = path(key, META_SUFFIX);
  if (condition.if_match) {
    std::optional<StoredVersion> version;
    {
      py::gil_scoped_release nogil;
      version = read_version(dest, meta_dest, std::string());
    }
    // An object whose MD5 is not recorded is decoded like any read: admitted by the
    // memory gate, through the readers' shared copy, which records it.
    if (version && !version->md5)
      if (std::optional<HeldVersion> held = hold_object(key)) {
        if (!held->md5) (void)decoded_copy(*held);
        if (held->md5) condition.seen = SeenVersion{held->id, *held->md5};
      }
  }
  py::gil_scoped_release nogil;
  FolderLock readers(folder_of(dest), FolderLock::Mode::shared);
  require(condition, dest, meta_dest);
}

std::optional<ObjectVersion> CloudStore::read_object(py::handle key) const {
  const std::string cpath = path(key, QZ7_SUFFIX), mpath = path(key, META_SUFFIX);
  WorkFolder work(root_fs_, "qz7cloudr");
  const std::string pinned = work.file("object.qz7");
  std::optional<StoredVersion> version;
  {
    py::gil_scoped_release nogil;
    version = read_version(cpath, mpath, pinned);
  }
  if (!version) return std::nullopt;
  decompress(qz7_module(), qz7::py::fs_str(pinned), work.file_str("out"));
  ObjectVersion out;
  // Open, the file outlives its folder, which goes on the way out.
  out.file = std::make_unique<InputFile>(work.file("out"));
  out.id = version->id;
  if (version->digest) {
    out.digest = *version->digest;  // decompress checked the bytes against it
  } else {
    py::gil_scoped_release nogil;
    out.digest = digest_hex(sha256_of_file(*out.file).digest);
  }
  out.record = own_record(version->sidecar, out.digest);
  if (version->md5) {
    out.md5 = *version->md5;
    return out;
  }
  {
    py::gil_scoped_release nogil;
    out.md5 = md5_hex_of_file(*out.file);
  }
  if (version->digest && version->sidecar) record_md5(cpath, mpath, version->id, *version->sidecar, out.record, out.md5);
  return out;
}

void CloudStore::record_md5(const std::string& cpath, const std::string& mpath, const FileIdentity& id,
                            const std::string& sidecar, py::handle record, const std::string& md5) const {
  // Only a sidecar of the version's own; the MD5 goes right after the member sha256.
  if (record.is_none()) return;
  py::dict updated;
  for (auto item : py::reinterpret_borrow<py::dict>(record)) {
    if (py::str(item.first).equal(py::str("md5"))) continue;
    updated[item.first] = item.second;
    if (py::str(item.first).equal(py::str("sha256"))) updated["md5"] = py::str(md5);
  }
  const std::string text = py::module_::import("json").attr("dumps")(updated).cast<std::string>();
  py::gil_scoped_release nogil;
  try {
    (void)replace_sidecar(cpath, id, mpath, sidecar, text);
  } catch (const SysError&) {
  }
}

bool is_no_room(py::error_already_set& e) {
  if (!e.matches(PyExc_OSError)) return false;
  const py::object err = e.value().attr("errno");
  if (err.is_none()) return false;
  const int n = err.cast<int>();
  return n == ENOSPC || n == EDQUOT;
}

HeldVersion::HeldVersion(HeldVersion&& o) noexcept
    : cpath(std::move(o.cpath)), mpath(std::move(o.mpath)), sidecar(std::move(o.sidecar)), fd(o.fd), id(o.id),
      digest(std::move(o.digest)), size(o.size), md5(std::move(o.md5)), record(std::move(o.record)), staged(o.staged) {
  o.fd = -1;
}

HeldVersion& HeldVersion::operator=(HeldVersion&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    cpath = std::move(o.cpath);
    mpath = std::move(o.mpath);
    sidecar = std::move(o.sidecar);
    fd = o.fd;
    o.fd = -1;
    id = o.id;
    digest = std::move(o.digest);
    size = o.size;
    md5 = std::move(o.md5);
    record = std::move(o.record);
    staged = o.staged;
  }
  return *this;
}

HeldVersion::~HeldVersion() {
  if (fd >= 0) ::close(fd);
}

std::string HeldVersion::container_path() const { return "/proc/self/fd/" + std::to_string(fd); }

std::optional<HeldVersion> CloudStore::hold_object(py::handle key) const {
  HeldVersion v;
  v.cpath = path(key, QZ7_SUFFIX);
  v.mpath = path(key, META_SUFFIX);
  std::optional<StoredVersion> version;
  {
    py::gil_scoped_release nogil;
    version = read_version_held(v.cpath, v.mpath, v.fd);
    if (version) v.staged = staged_container(v.fd);
  }
  if (!version) return std::nullopt;
  v.id = version->id;
  v.digest = version->digest;
  v.md5 = version->md5;
  v.sidecar = std::move(version->sidecar);
  if (const auto known = cache_.known(v.cpath, v.id)) {
    v.size = known->size;
    v.digest = known->digest;
    v.md5 = known->md5;
  }
  if (v.digest) take_record(v);
  return v;
}

void CloudStore::take_record(HeldVersion& v) const {
  v.record = own_record(v.sidecar, *v.digest);
  if (v.record.is_none() || v.size) return;
  PyObject* size = PyDict_GetItemString(v.record.ptr(), "orig_bytes");
  if (size && PyLong_Check(size) && !PyBool_Check(size)) v.size = static_cast<uint64_t>(qz7::py::clamp_int(py::handle(size)));
}

namespace {

// Whether the folder's file system has room for bytes more (and a margin), as far as
// statvfs can tell, once besides bytes more are freed; true when it cannot tell.
bool has_room(const std::string& folder, uint64_t bytes, uint64_t besides = 0) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return true;
  const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return free_bytes + besides >= bytes + (uint64_t{64} << 10);
}

}  // namespace

uint64_t CloudStore::give_way_until(const std::function<bool()>& enough) {
  if (!PyGILState_Check()) return cache_.give_way(enough);
  py::gil_scoped_release nogil;
  return cache_.give_way(enough);
}

bool CloudStore::could_make_room(uint64_t bytes) const {
  const uint64_t copies = cache_.disposable_bytes();
  return has_room(root_fs_, bytes, copies);
}

bool CloudStore::make_room(uint64_t bytes) {
  const auto enough = [&] { return has_room(root_fs_, bytes); };
  if (enough()) return true;
  // Copies give way only when that makes the room: giving them all up for a write that
  // finds no room anyway helps nobody. Those that readers hold count: their readers go
  // on from the container.
  if (!could_make_room(bytes)) return false;
  (void)give_way_until(enough);
  return enough();
}

bool CloudStore::give_way_all() {
  // Every copy nobody holds; when there is none, the copy of the slowest reader.
  bool first = true;
  return give_way_until([&] {
           if (first) {
             first = false;
             return false;
           }
           return cache_.unheld_bytes() == 0;
         }) > 0;
}

uint64_t CloudStore::decode_cost_of(const HeldVersion& v) {
  std::string head(DECODE_SHAPE_HEAD, '\0');
  const ssize_t got = ::pread(v.fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // A size not known yet: a generous ratio, at most the whole budget (which admits it
  // alone).
  const uint64_t original = v.size.value_or(std::min<uint64_t>(v.id.size * 20, admission_.figures().budget));
  return decode_cost(original, v.id.size, decode_shape(head));
}

void CloudStore::learnt(HeldVersion& v, uint64_t size, std::string digest, std::string md5) {
  v.size = size;
  if (!v.digest) v.digest = std::move(digest);
  if (!v.md5) v.md5 = std::move(md5);
  cache_.learn(v.cpath, v.id, DecodedCache::Known{*v.size, *v.digest, *v.md5});
  take_record(v);
  if (v.sidecar) record_md5(v.cpath, v.mpath, v.id, *v.sidecar, v.record, *v.md5);
}

std::string CloudStore::cache_folder() {
  std::lock_guard<std::mutex> held(cache_folder_mutex_);
  py::gil_scoped_acquire gil;
  if (!cache_folder_) cache_folder_ = std::make_unique<WorkFolder>(root_fs_, "qz7cache");
  return cache_folder_->path();
}

std::shared_ptr<ReaderCopy> CloudStore::reader_copy(uint64_t bytes) {
  try {
    const std::string folder = cache_folder();
    if (!has_room(folder, bytes)) return nullptr;
    return cache_.reader_copy(bytes, folder);
  } catch (py::error_already_set&) {
    return nullptr;  // no room for the cache's folder itself
  } catch (const std::exception&) {
    return nullptr;  // nor for a file in it
  }
}

std::shared_ptr<DecodedCopy> CloudStore::decoded_copy(HeldVersion& v, DecodedCache::Refusal* refused) {
  uint64_t cost = 0;
  {
    py::gil_scoped_release nogil;
    cost = decode_cost_of(v);
  }
  const auto folder = [this] { return cache_folder(); };
  const auto make = [&](const std::string& out) -> bool {
    if (v.size && !has_room(folder_of(out), *v.size)) return false;
    py::gil_scoped_acquire gil;
    std::optional<WorkAdmission::Ticket> admitted;
    {
      py::gil_scoped_release nogil;
      admitted = admission_.admit(cost);
    }
    std::optional<ThreadBudget> share;
    if (const auto s = admitted->share()) share.emplace(*s);
    try {
      decompress(qz7_module(), qz7::py::fs_str(v.container_path()), qz7::py::fs_str(out));
    } catch (py::error_already_set& e) {
      if (is_no_room(e)) return false;
      throw;
    }
    return true;
  };
  std::shared_ptr<DecodedCopy> copy;
  DecodedCache::Refusal why = DecodedCache::Refusal::none;
  try {
    py::gil_scoped_release nogil;
    copy = cache_.acquire(v.cpath, v.id, v.size.value_or(0), folder, make, why);
    if (refused) *refused = why;
  } catch (py::error_already_set& e) {
    if (!is_no_room(e)) throw;  // no room for the cache's folder itself
    return nullptr;
  } catch (const SysError& e) {
    if (e.err != ENOSPC && e.err != EDQUOT) throw;
    return nullptr;
  }
  // No room for a copy: what is not known yet is learnt from the bytes decoded
  // straight from the container.
  if (!copy && why == DecodedCache::Refusal::busy && (!v.size || !v.digest || !v.md5)) (void)learn_without_copy(v);
  if (copy && (!v.size || !v.digest || !v.md5)) {
    const std::string& bytes = copy->path();
    std::string digest, md5;
    {
      py::gil_scoped_release nogil;
      if (!v.digest) digest = digest_hex(sha256_of_file(bytes).digest);
      if (!v.md5) md5 = md5_hex_of_file(InputFile(bytes));
    }
    learnt(v, copy->size(), std::move(digest), std::move(md5));
  }
  return copy;
}

bool CloudStore::learn_without_copy(HeldVersion& v) {
  uint64_t size = 0;
  Sha256 sha;
  Md5 md5;
  bool whole = false;
  {
    py::gil_scoped_release nogil;
    DecodedStream stream(*this, v, 0);
    std::string piece(size_t{256} << 10, '\0');
    while (const size_t got = stream.read(piece.data(), piece.size())) {
      const std::string_view bytes(piece.data(), got);
      sha.update(bytes);
      md5.update(bytes);
      size += got;
    }
    whole = stream.whole();
  }
  if (!whole) return false;
  learnt(v, size, digest_hex(sha.digest()), md5.hex());
  return true;
}

bool CloudStore::decode_into(const HeldVersion& v, py::handle out, const std::function<bool()>& still_wanted) {
  std::optional<WorkAdmission::Ticket> admitted;
  {
    py::gil_scoped_release nogil;
    admitted = admission_.admit(decode_cost_of(v), still_wanted);
  }
  if (!admitted) return false;
  std::optional<ThreadBudget> share;
  if (const auto s = admitted->share()) share.emplace(*s);
  decompress(qz7_module(), qz7::py::fs_str(v.container_path()), out);
  return true;
}

std::optional<ObjectSummary> CloudStore::summary(py::handle key) {
  const std::string cpath = path(key, QZ7_SUFFIX), mpath = path(key, META_SUFFIX);
  std::optional<StoredVersion> version;
  {
    py::gil_scoped_release nogil;
    version = read_version(cpath, mpath, std::string());
  }
  if (!version) return std::nullopt;
  std::optional<std::string> digest = version->digest, md5 = version->md5;
  std::optional<uint64_t> size;
  if (digest) {
    const py::object rec = own_record(version->sidecar, *digest);
    if (!rec.is_none()) {
      PyObject* n = PyDict_GetItemString(rec.ptr(), "orig_bytes");
      if (n && PyLong_Check(n) && !PyBool_Check(n)) size = static_cast<uint64_t>(qz7::py::clamp_int(py::handle(n)));
    }
  }
  if (!md5 || !size) {
    if (const auto known = cache_.known(cpath, version->id)) {
      digest = known->digest;
      md5 = known->md5;
      size = known->size;
    }
  }
  // Never decoded here: what is not recorded yet is learnt in the background, and shown
  // meanwhile as the object was stored (its ETag then was the first half of its SHA-256).
  if (!md5 || !size) learn_later(key);
  std::string etag = md5 ? *md5 : digest ? digest->substr(0, 32) : std::string();
  return ObjectSummary{digest.value_or(std::string()), std::move(etag), size.value_or(0), version->id};
}

void CloudStore::learn_later(py::handle key) {
  std::string k = key_bytes(key);
  {
    std::lock_guard<std::mutex> lock(learn_m_);
    if (learn_stop_ || learn_queue_.size() >= MAX_LEARN_QUEUE || !learn_pending_.insert(k).second) return;
    learn_queue_.push_back(std::move(k));
  }
  learn_cv_.notify_all();
}

void CloudStore::learning_loop() {
  while (true) {
    std::string k;
    {
      py::gil_scoped_release nogil;
      give_up_idle_copies();
      std::unique_lock<std::mutex> lock(learn_m_);
      // While it waits, the copies nobody has read for the idle time go, checked a few
      // times within that time.
      const auto every = std::clamp<std::chrono::milliseconds>(cache_idle_ / 4, std::chrono::seconds(1),
                                                                std::chrono::seconds(60));
      while (!learn_cv_.wait_for(lock, every, [&] { return learn_stop_ || !learn_queue_.empty(); })) {
        lock.unlock();
        give_up_idle_copies();
        lock.lock();
      }
      if (learn_stop_) return;
      k = std::move(learn_queue_.front());
      learn_queue_.pop_front();
    }
    try {
      const QuietDecoding quiet;
      std::optional<HeldVersion> v = hold_object(qz7::py::fs_str(k));
      if (v && (!v->md5 || !v->size)) {
        (void)decoded_copy(*v);
        if (v->md5 && v->size) count([](StoreStats& s) { s.etags_learnt += 1; });
      }
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(learn_m_);
    learn_pending_.erase(k);
  }
}

void CloudStore::start_learning() {
  std::lock_guard<std::mutex> lock(learn_m_);
  learn_stop_ = false;
}

void CloudStore::stop_learning() {
  {
    std::lock_guard<std::mutex> lock(learn_m_);
    learn_stop_ = true;
    learn_queue_.clear();
  }
  learn_cv_.notify_all();
}

void CloudStore::compress_later(std::string key) {
  {
    std::lock_guard<std::mutex> lock(compress_m_);
    if (!compress_pending_.insert(key).second) return;
    compress_queue_.push_back(std::move(key));
  }
  compress_cv_.notify_all();
}

namespace {
// How much nicer than the service the thread that compresses staged objects after their
// answer runs (niceness ends at 19).
constexpr int STAGED_NICENESS = 10;
constexpr int NICEST = 19;
// How long the compressor waits before it tries again after a compression found no
// memory or no room on disk, the first time and at most (the wait doubles each time
// until one succeeds).
constexpr std::chrono::seconds STAGED_RETRY_FIRST{5}, STAGED_RETRY_MOST{300};
// How often a pause looks whether the room came back.
constexpr std::chrono::seconds ROOM_LOOK{1};
}  // namespace

void CloudStore::compressing_loop() {
  // The work of this thread is called off when the service stops.
  const CancelScope called_off(&compress_stop_);
  // Its compressions were answered already: the requests waiting on the cores go first.
  // The threads a compression starts take this thread's priority; a refusal leaves it.
  // The step is taken from the niceness the service was started with, so a service started
  // niced still answers ahead of its compressions.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int started = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(started + STAGED_NICENESS, NICEST));
  std::vector<std::string> staged;
  {
    py::gil_scoped_release nogil;
    try {
      staged = staged_keys(root_fs_);
    } catch (const std::exception&) {
    }
  }
  for (std::string& k : staged) compress_later(std::move(k));
  // After a compression that found no memory or no room: how long until the next try,
  // and, after one that found no memory under a hard limit (an address-space limit, a
  // control group), the room the limit left then: the next try comes as soon as the
  // load that took the room is over (the room grew by an arena's worth), or when the
  // pause ends.
  std::optional<std::chrono::seconds> pause;
  std::optional<uint64_t> room_then;
  const auto room_came_back = [&] {
    return room_then && qz7::hard_headroom() >= *room_then + qz7::ARENA_RESERVE;
  };
  while (true) {
    std::string k;
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> lock(compress_m_);
      if (pause) {
        compress_pausing_ = true;
        const auto until = std::chrono::steady_clock::now() + *pause;
        while (!compress_stop_.load() && !room_came_back()) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= until) break;
          compress_cv_.wait_until(lock, std::min(until, now + ROOM_LOOK), [&] { return compress_stop_.load(); });
        }
        compress_pausing_ = false;
      }
      compress_cv_.wait(lock, [&] { return compress_stop_.load() || !compress_queue_.empty(); });
      if (compress_stop_.load()) return;
      k = std::move(compress_queue_.front());
      compress_queue_.pop_front();
      // A write of the key from now on queues it again.
      compress_pending_.erase(k);
      compressing_ = true;
      compressing_key_ = k;
    }
    // An object whose compression found no memory or no room stays staged and is tried
    // again later: the load that took them may be gone by then.
    bool short_of_room = false;
    const char* lacked = "its compression found no memory";
    bool no_memory = false;
    try {
      const QuietDecoding quiet;
      compress_staged(qz7::py::fs_str(k));
    } catch (py::error_already_set& e) {
      no_memory = qz7::py::is_memory_failure(e);
      short_of_room = no_memory || is_no_room(e);
      if (is_no_room(e)) lacked = "its compression found no room on disk";
    } catch (const SysError& e) {
      short_of_room = e.err == ENOSPC || e.err == EDQUOT;
      lacked = "its compression found no room on disk";
    } catch (const std::exception& e) {
      short_of_room = no_memory = qz7::py::is_memory_failure(e);
    }
    {
      std::lock_guard<std::mutex> lock(compress_m_);
      compressing_ = false;
      compressing_key_.clear();
      // What the object's queries say until its next compression is under way.
      if (short_of_room) compress_short_[k] = lacked;
      else compress_short_.erase(k);
    }
    if (short_of_room) {
      pause = pause ? std::min(*pause * 2, STAGED_RETRY_MOST) : STAGED_RETRY_FIRST;
      room_then.reset();
      if (no_memory) {
        if (const uint64_t room = qz7::hard_headroom(); room != UINT64_MAX) room_then = room;
      }
      compress_later(std::move(k));
    } else {
      pause.reset();
      room_then.reset();
    }
  }
}

uint64_t CloudStore::staged_waiting() {
  std::lock_guard<std::mutex> lock(compress_m_);
  return compress_queue_.size() + (compressing_ ? 1 : 0);
}

std::optional<std::string> CloudStore::compression_held_up(const std::string& key) {
  std::lock_guard<std::mutex> lock(compress_m_);
  if (compressing_ && compressing_key_ == key) return std::nullopt;
  if (const auto it = compress_short_.find(key); it != compress_short_.end())
    return it->second + "; it is tried again later";
  if (compress_stop_.load()) return "the service's compressor does not run";
  if (compress_pausing_) return "its compression waits while the one before it found no memory or no room";
  return std::nullopt;
}

void CloudStore::start_compressing() { compress_stop_.store(false); }

void CloudStore::stop_compressing() {
  {
    std::lock_guard<std::mutex> lock(compress_m_);
    compress_stop_.store(true);
    compress_queue_.clear();
    compress_pending_.clear();
  }
  compress_cv_.notify_all();
}

void CloudStore::compress_staged(py::handle key) {
  const auto superseded = [this] { count([](StoreStats& s) { s.staged_superseded += 1; }); };
  std::optional<HeldVersion> held = hold_object(key);
  if (!held || !held->staged) return superseded();
  if (!held->digest || held->record.is_none()) return;
  const std::string cpath = held->cpath, mpath = held->mpath, digest = *held->digest;
  const FileIdentity id = held->id;
  const uint64_t size = id.size - STAGED_OVERHEAD;
  // The staged body back out first (a stored container: a copy, nothing held), so that
  // the compression is counted by the shape of what it compresses.
  const std::unique_ptr<WorkFolder> work_folder = with_room([&] { return upload_folder(); });
  const WorkFolder& work = *work_folder;
  (void)make_room(size);
  with_room([&] { decompress(qz7_module(), qz7::py::fs_str(held->container_path()), work.file_str("in")); });
  held.reset();  // read: a version written meanwhile frees it
  std::optional<WorkAdmission::Ticket> admitted;
  {
    py::gil_scoped_release nogil;
    const uint64_t cost = upload_cost(size, pipeline::shape_of(work.file("in")));
    admitted = admission_.admit(cost, [this] { return !compress_stop_.load(); });
  }
  if (!admitted) return;
  std::optional<ThreadBudget> share;
  if (const auto s = admitted->share()) share.emplace(*s);
  const Compressed c = with_room([&] { return compress_verified(work, digest); });
  {
    py::gil_scoped_release nogil;
    // The object keeps its time (Last-Modified, the listing, conditional reads).
    int64_t sec = id.mtime_ns / 1000000000, nsec = id.mtime_ns % 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
    if (::utimensat(AT_FDCWD, c.path.c_str(), times, 0) != 0) throw SysError(errno, c.path);
  }
  // The sidecar as it is when the compressed form takes its place (a metadata replace
  // may have rewritten it meanwhile), with the compressed form's figures.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::optional<StoredVersion> now;
    {
      py::gil_scoped_release nogil;
      now = read_version(cpath, mpath, std::string());
    }
    if (!now || now->id != id) return superseded();  // replaced or removed: that write wins
    if (!now->sidecar) return;
    py::object record = own_record(now->sidecar, digest);
    if (record.is_none()) return;
    py::dict updated = py::reinterpret_borrow<py::dict>(record);
    PyObject* orig = PyDict_GetItemString(updated.ptr(), "orig_bytes");
    if (!orig || !PyLong_Check(orig) || PyBool_Check(orig) || qz7::py::clamp_int(py::handle(orig)) != static_cast<int64_t>(size))
      return;
    updated["compressed_bytes"] = py::int_(c.bytes);
    updated["ratio"] = ratio_of(size, c.bytes);
    updated["codec"] = c.domain;
    const std::string text = py::module_::import("json").attr("dumps")(updated).cast<std::string>();
    bool replaced = false;
    {
      py::gil_scoped_release nogil;
      replaced = with_room([&] { return replace_object(c.path, cpath, id, mpath, *now->sidecar, text); });
    }
    if (!replaced) continue;
    // No longer waiting before counted as compressed: the stats read the count first,
    // so a reader that sees this one compressed never sees it still waiting as well.
    {
      std::lock_guard<std::mutex> lock(compress_m_);
      compressing_ = false;
    }
    std::shared_ptr<ReaderEntry> dropped;
    {
      StoreLock::Held held_lock(lock_);
      stats_.stored_bytes += c.bytes;
      stats_.staged_compressed += 1;
      dropped = forget_locked(cpath);
    }
    cache_.forget(cpath);
    return;
  }
}

py::object CloudStore::meta(py::handle key) const {
  const std::string cpath = path(key, QZ7_SUFFIX), mpath = path(key, META_SUFFIX);
  std::optional<StoredVersion> version;
  {
    py::gil_scoped_release nogil;
    version = read_version(cpath, mpath, std::string());
  }
  if (!version) return py::none();
  if (version->sidecar) {
    try {
      return py::module_::import("json").attr("loads")(qz7::py::utf8_str_strict(*version->sidecar));
    } catch (const ValueError&) {
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  // No readable sidecar: the record computed from the container itself.
  const std::optional<ObjectVersion> whole = read_object(key);
  if (!whole) return py::none();
  py::dict rec;
  rec["key"] = key;
  rec["content_type"] = "application/octet-stream";
  rec["orig_bytes"] = py::int_(whole->file->size());
  rec["compressed_bytes"] = py::int_(whole->id.size);
  rec["sha256"] = py::str(whole->digest);
  return rec;
}

bool CloudStore::remove(py::handle key, const PutCondition& condition) {
  std::string cpath, mpath;
  try {
    cpath = path(key, QZ7_SUFFIX);
    mpath = path(key, META_SUFFIX);
  } catch (const ValueError&) {
    return false;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
  bool removed;
  {
    py::gil_scoped_release nogil;
    FolderLock writers(folder_of(cpath), FolderLock::Mode::exclusive);
    require(condition, cpath, mpath);
    removed = writers.held() && remove_object(cpath, mpath);
  }
  std::shared_ptr<ReaderEntry> dropped;
  {
    StoreLock::Held held(lock_);
    dropped = forget_locked(cpath);
    if (removed) stats_.deletes += 1;
  }
  cache_.forget(cpath);
  return removed;
}

OpenedReader CloudStore::open_reader(py::handle key, int retries) {
  // 1. The reader module first: when it cannot load, nothing else happens.
  py::module_ mod = py::module_::import("qz7reader");
  py::object reader_class = mod.attr("QZ7Reader"), not_queryable = mod.attr("NotQueryable");
  // 2-4. The container, as it is now.
  const std::string cpath = path(key, QZ7_SUFFIX);
  std::optional<FileIdentity> id;
  {
    py::gil_scoped_release nogil;
    id = regular_file(cpath);
  }
  OpenedReader out;
  if (!id) return out;
  // 5-6. The memo, for exactly this version of the file.
  {
    StoreLock::Held held(lock_);
    const auto it = memo_index_.find(cpath);
    if (it != memo_index_.end() && it->second->second->id == *id) {
      memo_.splice(memo_.begin(), memo_, it->second);
      const ReaderEntry& e = *it->second->second;
      out.reader = e.reader;
      out.names = e.names;
      out.source = e.source;
    }
  }
  if (out.source) return out;
  // 7-8. A new reader, without the lock.
  py::object reader;
  try {
    reader = reader_class(qz7::py::fs_str(cpath));
  } catch (py::error_already_set& e) {
    if (!e.matches(not_queryable)) throw;
    // A staged object waits for the compressed form that a query reads.
    std::optional<HeldVersion> held = hold_object(key);
    if (held && held->id != *id && retries > 0) return open_reader(key, retries - 1);  // replaced meanwhile
    if (held && held->id == *id && held->staged && !held->record.is_none()) {
      PyObject* codec = PyDict_GetItemString(held->record.ptr(), "codec");
      const container::Domain* domain =
          codec && PyUnicode_Check(codec) ? container::domain_named(py::str(codec).cast<std::string>()) : nullptr;
      out.pending = domain && domain->queryable;
      if (out.pending) out.held_up = compression_held_up(key_bytes(key)).value_or("");
    }
    return out;
  }
  py::object names = reader.attr("column_names")();
  auto source = std::make_shared<ScanSource>();
  py::dict streams = reader.attr("_streams");
  auto held = [&](const char* name) -> py::object {
    PyObject* v = PyDict_GetItemString(streams.ptr(), name);
    if (!v || !PyBytes_Check(v)) return py::object();
    return py::reinterpret_borrow<py::object>(v);
  };
  auto view = [](const py::object& b) {
    return b ? std::string_view(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())))
             : std::string_view();
  };
  source->held_meta = held("meta");
  source->held_index = held("index");
  source->held_blocks = held("blocks");
  source->held_bloom = held("bloom");
  const readers::Kind kind =
      reader.attr("kind").cast<std::string>() == "qjson" ? readers::Kind::qjson : readers::Kind::qcolumnar;
  {
    const py::object held_verbatim = held("verbatim"), held_row_modes = held("row_modes");
    const py::object held_template = held("template");
    const std::string_view meta = view(source->held_meta), index = view(source->held_index);
    const std::string_view verbatim = view(held_verbatim), row_modes = view(held_row_modes);
    const uint64_t ceiling = readers::py::max_block_out();
    py::gil_scoped_release nogil;
    const readers::BlockBytes block = readers::blocks_in(view(source->held_blocks));
    source->footer =
        readers::parse_footer(kind, meta, index, verbatim, row_modes, &block, ceiling, view(held_template));
  }
  source->streams.index = view(source->held_index);
  if (source->held_blocks) source->streams.blocks = view(source->held_blocks);
  else source->streams.blocks = std::string_view();
  if (kind == readers::Kind::qcolumnar) source->streams.bloom = view(source->held_bloom);
  uint64_t weight = 0;
  for (auto item : streams)
    if (PyBytes_Check(item.second.ptr())) weight += static_cast<uint64_t>(PyBytes_GET_SIZE(item.second.ptr()));

  auto entry = std::make_shared<ReaderEntry>();
  entry->id = *id;
  entry->reader = reader;
  entry->names = names;
  entry->source = source;
  entry->weight = weight;
  // 9. Stored, replacing any entry of the container; the least recently used go
  // while the memo holds more than its budget (never the new one).
  std::vector<std::shared_ptr<ReaderEntry>> evicted;
  {
    StoreLock::Held held_lock(lock_);
    if (auto old = forget_locked(cpath)) evicted.push_back(std::move(old));
    memo_.emplace_front(cpath, entry);
    memo_index_[cpath] = memo_.begin();
    memo_bytes_ += weight;
    while (memo_bytes_ > memo_budget_ && memo_.size() > 1) {
      auto& last = memo_.back();
      memo_bytes_ -= last.second->weight;
      evicted.push_back(std::move(last.second));
      memo_index_.erase(last.first);
      memo_.pop_back();
    }
  }
  out.reader = reader;
  out.names = names;
  out.source = std::move(source);
  return out;
}

std::shared_ptr<ReaderEntry> CloudStore::forget_locked(const std::string& cpath) {
  const auto it = memo_index_.find(cpath);
  if (it == memo_index_.end()) return nullptr;
  std::shared_ptr<ReaderEntry> e = std::move(it->second->second);
  memo_bytes_ -= e->weight;
  memo_.erase(it->second);
  memo_index_.erase(it);
  return e;
}

StoreStats CloudStore::stats() {
  StoreLock::Held held(lock_);
  return stats_;
}

py::dict CloudStore::stats_dict() {
  const StoreStats s = stats();
  py::dict d;
  d["puts"] = s.puts;
  d["gets"] = s.gets;
  d["deletes"] = s.deletes;
  d["sql"] = s.sql;
  d["orig_bytes_in"] = s.orig_bytes_in;
  d["stored_bytes"] = s.stored_bytes;
  d["bytes_served"] = s.bytes_served;
  d["sql_bytes_read"] = s.sql_bytes_read;
  d["sql_block_bytes"] = s.sql_block_bytes;
  d["sql_rows"] = s.sql_rows;
  return d;
}

py::dict CloudStore::readers_dict() {
  std::vector<std::pair<std::string, std::shared_ptr<ReaderEntry>>> entries;
  {
    StoreLock::Held held(lock_);
    entries.assign(memo_.begin(), memo_.end());
  }
  py::dict d;
  for (const auto& [p, e] : entries) {
    // Seconds as os.stat gives st_mtime.
    int64_t sec = e->id.mtime_ns / 1000000000, nsec = e->id.mtime_ns % 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    const double mtime = static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
    d[qz7::py::fs_str(p)] = py::make_tuple(mtime, e->reader, e->names);
  }
  return d;
}

int64_t CloudStore::reader_budget() {
  StoreLock::Held held(lock_);
  return static_cast<int64_t>(memo_budget_);
}

void CloudStore::set_reader_budget(int64_t bytes) {
  StoreLock::Held held(lock_);
  memo_budget_ = bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

}  // namespace qz7::cloud::py
