// Module qz7_cloud's object store on Python objects: CloudStore with its lock,
// counters and reader memo, and the pieces the SQL runner and the HTTP service share.
//
// Link qz7_cloud_py. Every member function needs the GIL; each releases it around
// file work, hashing and scans, and never waits for the store's lock while holding it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/support/file_io.h"
#include "framework/support/memory.h"
#include "readers/common/footer.h"
#include "services/cloud/decoded_cache.h"
#include "services/cloud/store_layout.h"
#include "services/cloud/work_admission.h"

namespace qz7::cloud::py {

namespace py = pybind11;

// The store's one lock: not reentrant, held only for counter updates and memo
// look-ups, stores and removals. C++ code takes it through StoreLock::Held; Python
// code sees it as the store's _lock (acquire, release, a context manager).
class StoreLock {
 public:
  void lock();
  bool try_lock();
  // Throws RuntimeError "release unlocked lock" when it is not held.
  void unlock();
  bool locked();

  // Holds the lock for its lifetime; waits with the GIL released when the caller
  // holds it, so a holder that needs the GIL can always finish.
  class Held {
   public:
    explicit Held(StoreLock& l);
    ~Held() { l_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    StoreLock& l_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The store's counters (StoreStats), in the order the statistics list them. Changed
// only while the store's lock is held; they only grow.
struct StoreStats {
  uint64_t puts = 0, gets = 0, deletes = 0, sql = 0, orig_bytes_in = 0, stored_bytes = 0, bytes_served = 0,
           sql_bytes_read = 0, sql_block_bytes = 0, sql_rows = 0;
  uint64_t etags_learnt = 0;  // MD5s learnt in the background (not one of StoreStats)
  // Staged objects whose compressed form took their place, and those a write or a
  // delete replaced first (their compression dropped); not StoreStats either.
  uint64_t staged_compressed = 0, staged_superseded = 0;
};

// What a scan of a memoised reader needs, held in C++ so that scans run without the
// GIL, any number at once: the parsed footer and views of the reader's streams (the
// bytes objects are held here). Immutable. REQUIRES: destroyed with the GIL held.
struct ScanSource {
  readers::Footer footer;
  readers::QueryStreams streams;
  py::object held_meta, held_index, held_blocks, held_bloom;
};

// One memo entry: the reader of one container version and its column names.
struct ReaderEntry {
  FileIdentity id;
  py::object reader, names;
  std::shared_ptr<const ScanSource> source;
  uint64_t weight = 0;  // bytes of the reader's streams
};

// A stored object opened for queries: reader, names (a list or None) and the scan
// source; reader is None when the object is missing or not queryable, and then
// pending tells an object that will be queryable once compressed (a staged object of a
// queryable codec) from one that never will. Of a pending object, held_up says why its
// compression is not under way (CloudStore::compression_held_up); empty while it is.
struct OpenedReader {
  py::object reader = py::none(), names = py::none();
  std::shared_ptr<const ScanSource> source;
  bool pending = false;
  std::string held_up;
};

// A query of an object whose compressed form has not taken its place yet while its
// compression is under way (pending): nothing is answered, the client asks again
// shortly. SqlError with this message in Python.
struct CompressionPending : Error {
  explicit CompressionPending(const std::string& key)
      : Error("object " + key + " is being compressed: ask again shortly") {}
};

// A query of a pending object whose compression is not under way (it found no memory
// or no room, or waits behind one that did): refused, not to be asked again at once.
// SqlError with this message in Python.
struct CompressionHeldUp : Error {
  CompressionHeldUp(const std::string& key, const std::string& why)
      : Error("object " + key + " is stored as it was sent and cannot be queried until it is compressed: " + why) {}
};

// A new private folder under the store's WORK_FOLDER, from the interpreter's
// tempfile.mkdtemp(prefix=..., dir=...) and locked while it lives (so that the sweep of
// a starting store leaves it alone), removed with everything in it when the object
// goes away, whatever the way out (an error, or the SystemExit of the verification
// gate), and WORK_FOLDER with it when nothing else works there; errors of the removal
// are ignored. A process killed meanwhile leaves it for that sweep.
// REQUIRES: made and destroyed with the GIL held.
class WorkFolder {
 public:
  WorkFolder(const std::string& root, const char* prefix);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // A file of the folder, as file-system bytes and as a str.
  std::string file(const char* name) const { return fs_ + "/" + name; }
  const std::string& path() const { return fs_; }
  py::str file_str(const char* name) const;

 private:
  std::string root_, fs_;
  int fd_ = -1;
};

// One version of an object and its ETag, as a read found them.
struct SeenVersion {
  FileIdentity id;
  std::string etag;
};

// What a write or a delete requires of the object in place, checked while its folder's
// writers and readers wait, right before the object is replaced or removed: no object
// (must_be_absent), or an object whose ETag (the MD5 of its original bytes, as its
// sidecar records it, or as seen gives it for the version seen read) the If-Match value
// if_match lists.
struct PutCondition {
  bool must_be_absent = false;
  std::optional<std::string> if_match;
  std::optional<SeenVersion> seen;  // filled by CloudStore::check_condition
};

// A PutCondition that did not hold: nothing was stored.
struct PreconditionFailed : Error {
  PreconditionFailed() : Error("precondition failed") {}
};

// An If-Match write of a key that has no object: nothing was stored.
struct NoSuchObject : Error {
  NoSuchObject() : Error("no such object") {}
};

// The standard headers of an object kept with it as its content type is: the sidecar
// field of each, and the header it is sent back as.
struct StoredHeader {
  const char* field;
  const char* header;
};
inline constexpr StoredHeader STORED_HEADERS[] = {{"content_encoding", "Content-Encoding"},
                                                  {"cache_control", "Cache-Control"},
                                                  {"content_disposition", "Content-Disposition"},
                                                  {"content_language", "Content-Language"},
                                                  {"expires", "Expires"}};

// One version of a stored object read whole: its original bytes, their SHA-256 and
// MD5 (lower-case hex; the MD5 is its ETag), the container's identity, and the sidecar's
// record when that sidecar is the version's own (its sha256 is the digest; else None).
struct ObjectVersion {
  std::unique_ptr<InputFile> file;  // the original bytes: a private copy, open
  std::string digest;
  std::string md5;
  FileIdentity id;
  py::object record = py::none();
};

// One version of a stored object held open for a read (read_version_held): no copy is
// made and no room taken, and the version stays readable whatever replaces it. Its
// original size and SHA-256 come from its integrity trailer and its own sidecar, or
// from a decode of this version before; nullopt while unknown (a decoded_copy learns
// them). Move-only; closes the container when it goes.
struct HeldVersion {
  HeldVersion() = default;
  HeldVersion(HeldVersion&& o) noexcept;
  HeldVersion& operator=(HeldVersion&& o) noexcept;
  HeldVersion(const HeldVersion&) = delete;
  ~HeldVersion();
  // The container as a path any reader can open ("/proc/self/fd/N").
  std::string container_path() const;

  std::string cpath;                   // the container's file in the store
  std::string mpath;                   // its sidecar's path
  std::optional<std::string> sidecar;  // its text, when it could be read
  int fd = -1;
  FileIdentity id;
  std::optional<std::string> digest;
  std::optional<uint64_t> size;
  std::optional<std::string> md5;  // MD5 of the original bytes (hex), the ETag
  py::object record = py::none();  // the sidecar's record when it is the version's own
  // A staged container (store_layout.h): its original bytes are the file's from
  // STAGED_OFFSET on, to be read without a decode.
  bool staged = false;
};

// True when e is an OSError for want of room on disk (ENOSPC, EDQUOT).
// REQUIRES: the GIL.
bool is_no_room(py::error_already_set& e);

// Held while the HTTP service answers a request on this thread: the store reads its
// containers back without the two lines qz7.decompress prints (a served request is no
// call of the user's, and its work folder is no path of theirs). Direct calls of put
// and get print them. Not to be nested.
class QuietDecoding {
 public:
  QuietDecoding();
  ~QuietDecoding();
  QuietDecoding(const QuietDecoding&) = delete;
  QuietDecoding& operator=(const QuietDecoding&) = delete;
};

// What a listing shows of one version of an object.
struct ObjectSummary {
  std::string digest;  // SHA-256 of the original bytes, lower-case hex
  std::string md5;     // MD5 of the original bytes, lower-case hex: the ETag
  uint64_t size = 0;   // of the original bytes
  FileIdentity id;     // of the container
};

// The data of an upload as it was received: the file "in" of a work folder of the
// store ("qz7cloud..."), its size and the lower-case hex of its SHA-256 and MD5.
struct ReceivedData {
  std::unique_ptr<WorkFolder> work;
  uint64_t size = 0;
  std::string sha256, md5;
};

class CloudStore {
 public:
  // Makes root absolute (os.path.abspath) and creates it with its parents
  // (os.makedirs, an existing folder accepted); errors of both propagate. Work folders
  // that killed processes left in it are removed, and so are the temporary files of
  // interrupted writes, a sidecar whose container is in place put in place first
  // (recover_interrupted_writes).
  explicit CloudStore(py::handle root);
  ~CloudStore();

  // The absolute path of the file of key with suffix appended (store_layout.h's
  // object_path); ValueError "invalid key" for a refused key, TypeError for a key
  // that is not a str.
  std::string path(py::handle key, std::string_view suffix) const;

  // The keys of all objects that begin with prefix (a str), sorted by code point.
  py::list list_keys(py::handle prefix) const;

  // Stores data (a bytes-like object) under key and returns its ObjectMeta (key as
  // given, content_type, the headers given (field: value, STORED_HEADERS), orig_bytes,
  // compressed_bytes, ratio, sha256, md5, codec, ts, and metadata when the object has
  // user metadata), the mapping its sidecar holds as json.dumps writes it. metadata: None or
  // a dict of str names and values, none holding a control character but a tab in a
  // value (ValueError "invalid metadata"), the names not empty (TypeError for other
  // kinds). Keys no listing could write are refused first (InvalidKey,
  // check_writable_key), then file names longer than the file system takes
  // (KeyTooLong). In a private work folder ("qz7cloud...", removed on every way out):
  // qz7.auto_select(..., "query") picks the codec, qz7.compress runs it through the
  // verification gate (preset 9, xz, quoted delimiters kept in their cell, queryable
  // layout kept, quiet), and qz7.decompress of the written container must give back
  // data's SHA-256, else RuntimeError "verify_failed". Then, under the exclusive
  // FolderLock of the key's folder, condition is checked (PreconditionFailed,
  // NoSuchObject) and the container and the sidecar each replace their file through a
  // temporary name in its folder, both or neither and on disk before it returns
  // (place_object); a file or folder of another kind in their way is KeyClash. Last, under the store's lock, the counters
  // grow and the memo entry of the container goes. Errors of qz7 (the gate's
  // SystemExit(2) included) pass unchanged; on any failure nothing under the root
  // changes but new folders.
  py::dict put(py::handle key, py::handle data, py::handle content_type, py::handle metadata = py::none(),
               const PutCondition& condition = {},
               const std::vector<std::pair<std::string, py::object>>& headers = {});

  // put of data already received into a work folder of the store (ReceivedData),
  // compressed from there; the folder goes when the call returns, or after a failure
  // when received goes.
  py::dict put_received(py::handle key, ReceivedData& received, py::handle content_type,
                        py::handle metadata = py::none(), const PutCondition& condition = {},
                        const std::vector<std::pair<std::string, py::object>>& headers = {});

  // put_received that stores the data staged (store_layout.h) rather than compressed:
  // its bytes copied into a staged container (their SHA-256 taken on the way must be
  // received's, else RuntimeError "verify_failed"), placed as put places a container,
  // on disk before it returns, with the sidecar a put writes (its codec the one
  // qz7.auto_select picks for the compression, compressed_bytes and ratio those of the
  // staged container), and queued for the background compressor (compress_later). The
  // counters grow as for a put, but for stored_bytes, which grows when the compressed
  // form takes its place.
  // short_of_memory: its compression before the answer found no memory, which the
  // object's queries then give as the reason until a compression of it is under way.
  py::dict stage_received(py::handle key, ReceivedData& received, py::handle content_type,
                          py::handle metadata = py::none(), const PutCondition& condition = {},
                          const std::vector<std::pair<std::string, py::object>>& headers = {},
                          bool short_of_memory = false);

  // Throws PreconditionFailed or NoSuchObject when condition does not hold for the
  // object under key as it is now (read under the shared FolderLock): the early check
  // of a write or a delete, which put and remove make again before they change
  // anything. An If-Match of an object whose sidecar records no MD5 reads it whole
  // (admitted by the memory gate, through decoded_copy, which records it) and keeps
  // what it saw in condition.seen.
  void check_condition(py::handle key, PutCondition& condition);

  // The original bytes of the object, or None when its container is not a regular
  // file (a symbolic link is not read).
  py::object get(py::handle key) const;

  // The version of the object under key as it is at one moment (read_version, then
  // its container decompressed in a private work folder "qz7cloudr..."; the folder is
  // gone on return, the decompressed file stays open in the version), or nullopt
  // when there is none. Errors of qz7.decompress pass unchanged. The MD5 comes from the
  // version's own sidecar, or from the bytes; an object stored before sidecars
  // recorded it gets it recorded now (replace_sidecar; a failure to write it is
  // ignored, the read never needs free space).
  std::optional<ObjectVersion> read_object(py::handle key) const;

  // The version of the object under key held open, or nullopt when there is none.
  // Nothing is decoded and nothing written.
  std::optional<HeldVersion> hold_object(py::handle key) const;

  // The decoded copy of version v that the service's readers share (DecodedCache):
  // the one kept, the one another reader is making (waited for), or one decoded now
  // through qz7.decompress, admitted by the memory gate. v's size and digest are
  // learnt from it when unknown. nullptr when the copy cannot be written for want of
  // room on disk, or when the copies held by readers leave no room under the cache's
  // bound (refused, when given, says which); in the latter case what is not known of v
  // is learnt without a copy (learn_without_copy). Errors of qz7.decompress pass
  // unchanged. REQUIRES: the GIL.
  std::shared_ptr<DecodedCopy> decoded_copy(HeldVersion& v, DecodedCache::Refusal* refused = nullptr);

  // A reader's own copy of the rest of an object of which it has had all but bytes
  // (DecodedCache::reader_copy), in the cache's folder while the store's file system
  // has room for it; nullptr otherwise. REQUIRES: the GIL is not held.
  std::shared_ptr<ReaderCopy> reader_copy(uint64_t bytes);
  // How long a reader decoded straight from the container may take nothing before the
  // rest of its object is kept in a copy of its own and the decode gives its memory
  // back (DecodedStream). Set before the service serves.
  std::chrono::milliseconds reader_idle() const { return reader_idle_; }
  void set_reader_idle(std::chrono::milliseconds idle) { reader_idle_ = idle; }

  // A reader's hold of a decoded copy (DecodedCache::hold). Throws SysError.
  std::shared_ptr<CopyHold> hold_copy(std::shared_ptr<DecodedCopy> copy) { return cache_.hold(std::move(copy)); }

  // Learns v's size, digest and MD5 from its bytes decoded straight from its container
  // (admitted by the memory gate), writing no file. False when the decode failed.
  // REQUIRES: the GIL.
  bool learn_without_copy(HeldVersion& v);

  // Decodes version v straight into out (a path a writer opens directly, such as a
  // pipe), admitted by the memory gate: no file is written. still_wanted, when given,
  // is asked while the decode waits for its turn: when it answers false nothing is
  // decoded and false is returned. Errors of qz7.decompress pass unchanged.
  // REQUIRES: the GIL.
  bool decode_into(const HeldVersion& v, py::handle out, const std::function<bool()>& still_wanted = {});

  // A new work folder of the store for an upload's data (ReceivedData).
  std::unique_ptr<WorkFolder> upload_folder() const { return std::make_unique<WorkFolder>(root_fs_, "qz7cloud"); }

  // Room on the store's file system for bytes more, as far as statvfs can tell: the kept
  // decoded copies that nobody holds give way, least recently read first, then those
  // that readers hold, the slowest reader's first, then the paused readers' own copies
  // (their readers go on decoding from the container), until the bytes are free or none
  // is left; nothing gives way when all of them would not make the room. Returns whether
  // the room is there. Needs no GIL.
  bool make_room(uint64_t bytes);
  // Whether bytes more would find room once every decoded copy went. Needs no GIL.
  bool could_make_room(uint64_t bytes) const;
  // After a write found no room on the store's file system anyway: every kept decoded
  // copy that nobody holds gives way, or, when there is none, the copy of the slowest
  // reader, or else the largest of the readers' own copies (DecodedCache::give_way). True
  // when any did (the write may try again).
  // Needs no GIL.
  bool give_way_all();
  // Runs write, which must be able to start over; while it finds no room on the
  // store's file system (ENOSPC or EDQUOT, as SysError or OSError) and copies gave way
  // (give_way_all), it runs again. The last failure passes.
  template <class F>
  auto with_room(F&& write) -> decltype(write());
  // How long a decoded copy that nobody reads is kept (give_up_idle_copies). Set before
  // the service serves.
  void set_cache_idle(std::chrono::milliseconds idle) { cache_idle_ = idle; }
  // Gives up the decoded copies that nobody has read for the idle time; the learner
  // calls it while it waits.
  void give_up_idle_copies() { cache_.give_up_idle(cache_idle_); }

  // The gate of memory-heavy work (uploads are admitted by the service, decodes here)
  // and the figures of the decoded copies.
  WorkAdmission& admission() { return admission_; }
  DecodedCache::Figures cache_figures() { return cache_.figures(); }

  // What a listing shows of the object under key, never decoding it: from its sidecar
  // when that is the version's own, or from what a read learnt of the version; what is
  // not known yet (the MD5 of an object stored before sidecars recorded it, the size
  // of one without a sidecar) is learnt later in the background (learn_later), and
  // meanwhile the ETag is the first half of its SHA-256 (as such objects were stored)
  // and the size 0. nullopt when there is no object.
  std::optional<ObjectSummary> summary(py::handle key);

  // Queues the object under key for the background learner (at most MAX_LEARN_QUEUE
  // waiting, each once).
  void learn_later(py::handle key);
  // The background learner: learns the MD5 and size of the queued objects one at a
  // time, each a decode admitted by the memory gate through the readers' shared copy, or
  // without one when none finds room (decoded_copy, which records the MD5 in the
  // object's own sidecar), counted in decodes (when a copy was made) and etags_learnt.
  // Runs on the calling thread (the service's daemon thread)
  // until stop_learning(). REQUIRES: the GIL (released while it waits).
  void learning_loop();
  void start_learning();
  void stop_learning();

  // Queues the object of key (file-system bytes) for the background compressor, once
  // while it waits.
  void compress_later(std::string key);
  // The background compressor: first queues every staged object of the store (those a
  // stop or a crash left), then compresses the queued objects one at a time
  // (compress_staged) until stop_compressing(), which calls off the compression under
  // way (the object stays staged for the next start). Runs on the calling thread (the
  // service's daemon thread). Failures leave the object staged. REQUIRES: the GIL
  // (released while it waits).
  void compressing_loop();
  void start_compressing();
  void stop_compressing();
  // The staged objects queued for the compressor, and the one it compresses.
  uint64_t staged_waiting();
  // Why the compression of the staged object under key (file-system bytes) is not under
  // way, in words for its client: its last compression found no memory or no room (until
  // one is under way again), or the compressor waits after such a failure, or it was
  // stopped; nullopt while the object is compressed now or waits in the line of a
  // compressor at work.
  std::optional<std::string> compression_held_up(const std::string& key);

  // The object's sidecar record, the record computed from its container, or None.
  py::object meta(py::handle key) const;

  // Removes container and sidecar under the exclusive FolderLock of their folder,
  // when condition holds for the object then (else PreconditionFailed or NoSuchObject,
  // and nothing is removed); true when the container was removed.
  bool remove(py::handle key, const PutCondition& condition = {});

  // (reader, names) of a queryable object, or (None, None) and whether it is pending
  // (OpenedReader). A version that replaces the one read meanwhile is read in its place
  // up to retries times.
  OpenedReader open_reader(py::handle key, int retries = 2);

  // Adds to the counters under the lock.
  template <class F>
  void count(F&& update) {
    StoreLock::Held held(lock_);
    update(stats_);
  }
  // A copy of the counters, taken under the lock.
  StoreStats stats();
  // The counters as the insertion-ordered dict StoreStats.
  py::dict stats_dict();
  // The memo, least recently used last: {container path: (mtime, reader, names)}.
  py::dict readers_dict();
  int64_t reader_budget();
  void set_reader_budget(int64_t bytes);

  StoreLock& lock() { return lock_; }
  const py::str& root() const { return root_; }
  double t0() const { return t0_; }

 private:
  // Where an upload of key goes: its container and sidecar paths, checked as a write
  // checks them (InvalidKey, KeyTooLong), and the JSON text of its metadata.
  struct Target {
    std::string dest, meta_dest, metadata_json;
  };
  Target target(py::handle key, py::handle metadata) const;
  // A container made for a new version in a work folder: its file, size and the codec
  // domain chosen.
  struct Compressed {
    std::string path;
    uint64_t bytes = 0;
    py::object domain;
  };
  // The bytes in the file "in" of work compressed through the gate into "out.qz7" (the
  // codec qz7.auto_select picks, in frames side by side for a large upload of lines),
  // and decoded once more into "chk", whose SHA-256 must be expected (else RuntimeError
  // "verify_failed").
  Compressed compress_verified(const WorkFolder& work, const std::string& expected);
  // Places c under t as the new version of key, with the sidecar of received's bytes,
  // under the exclusive FolderLock of its folder, when condition holds then; the
  // counters grow (stored_bytes by counted_bytes) and what is kept of the old version
  // goes. Returns the ObjectMeta.
  py::dict place_new(py::handle key, const Target& t, const ReceivedData& received, const Compressed& c,
                     py::handle content_type, py::handle metadata, const PutCondition& condition,
                     const std::vector<std::pair<std::string, py::object>>& headers, uint64_t counted_bytes);
  // Compresses the object under key when it is staged: admitted by the memory gate as an
  // upload of its size, its bytes decoded from the staged container into a work folder
  // (which checks them against its trailer), compressed through the gate
  // (compress_verified), given the staged container's modification time, and placed
  // with its sidecar brought up to date (compressed_bytes, ratio, codec; the rest as it
  // is then) while the staged version and that sidecar are still in place
  // (replace_object); a version written meanwhile wins, and the compressed one is
  // dropped.
  void compress_staged(py::handle key);

  // The record of v's own sidecar (its sha256 is v's digest), and v's size from it
  // when not known yet. REQUIRES: v.digest.
  void take_record(HeldVersion& v) const;
  // What a read learnt of v's bytes, kept for later reads (and its MD5 recorded in its
  // own sidecar when that lacks it). REQUIRES: the GIL.
  void learnt(HeldVersion& v, uint64_t size, std::string digest, std::string md5);
  // The kept decoded copies that nobody holds given up, least recently read first, until
  // enough() (DecodedCache::give_way), with the GIL released when the caller holds it.
  uint64_t give_way_until(const std::function<bool()>& enough);
  // What decoding v holds (decode_cost of its container's shape); a size not known yet
  // is taken as a generous ratio of the container, at most the whole budget.
  uint64_t decode_cost_of(const HeldVersion& v);
  // The folder of the decoded copies, made on first use. REQUIRES: the GIL is not held.
  std::string cache_folder();
  // Writes md5 into the sidecar text (of the version id of container cpath, whose record
  // is record) written before sidecars recorded the MD5, while that version is still the
  // one in place; nothing when it is not, or the sidecar cannot be written.
  void record_md5(const std::string& cpath, const std::string& mpath, const FileIdentity& id,
                  const std::string& sidecar, py::handle record, const std::string& md5) const;
  using Memo = std::list<std::pair<std::string, std::shared_ptr<ReaderEntry>>>;
  // Removes the memo entry of container path; the entry is handed back so that the
  // caller drops it after the lock, with the GIL held.
  std::shared_ptr<ReaderEntry> forget_locked(const std::string& cpath);

  py::str root_;
  std::string root_fs_, root_real_;
  double t0_ = 0;
  StoreLock lock_;
  StoreStats stats_;
  // The reader memo by container path, most recently used first, bounded by the
  // bytes of its readers' streams.
  Memo memo_;
  std::unordered_map<std::string, Memo::iterator> memo_index_;
  uint64_t memo_bytes_ = 0;
  uint64_t memo_budget_ = uint64_t{1} << 30;
  // The folder of the decoded copies (made on first use, under cache_folder_mutex_
  // taken without the GIL), then the cache, which goes first.
  std::mutex cache_folder_mutex_;
  std::unique_ptr<WorkFolder> cache_folder_;
  mutable DecodedCache cache_{cache_bound()};
  std::chrono::milliseconds reader_idle_{5000};
  std::chrono::milliseconds cache_idle_{DEFAULT_CACHE_IDLE};
  // The background learner's queue (learn_later), of keys as file-system bytes.
  static constexpr size_t MAX_LEARN_QUEUE = 100000;
  std::mutex learn_m_;
  std::condition_variable learn_cv_;
  std::deque<std::string> learn_queue_;
  std::unordered_set<std::string> learn_pending_;
  bool learn_stop_ = false;
  // The background compressor's queue (compress_later), of keys as file-system bytes,
  // and the flag that calls off its work.
  std::mutex compress_m_;
  std::condition_variable compress_cv_;
  std::deque<std::string> compress_queue_;
  std::unordered_set<std::string> compress_pending_;
  bool compressing_ = false;
  std::string compressing_key_;
  // The compressor waits after a compression that found no memory or no room.
  bool compress_pausing_ = false;
  // Of the keys whose last compression found no memory or no room: what it lacked.
  std::unordered_map<std::string, std::string> compress_short_;
  std::atomic<bool> compress_stop_{false};
  // The budget in force at each admission: the stated budget, or less while the system
  // lets the service hold less (an address-space limit, a control group, the memory
  // available): what the service holds now, the work admitted included, and the room
  // the system leaves it. (What the service held at its start and the room left now
  // would count the admitted work's memory twice: once as room gone, once in use.)
  // Under an address-space limit each piece of work also fits what the process may
  // still map when it goes beside others: what it maps counts, touched or not.
  WorkAdmission admission_{[] { return budget_in_force(resident_memory()); }, [] { return address_space_room(); }};
};

template <class F>
auto CloudStore::with_room(F&& write) -> decltype(write()) {
  while (true) {
    try {
      return write();
    } catch (py::error_already_set& e) {
      if (!is_no_room(e) || !give_way_all()) throw;
    } catch (const SysError& e) {
      if ((e.err != ENOSPC && e.err != EDQUOT) || !give_way_all()) throw;
    }
  }
}

}  // namespace qz7::cloud::py
