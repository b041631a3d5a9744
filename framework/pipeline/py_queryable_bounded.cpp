// compress of a queryable table or NDJSON file whose in-memory encode would not fit the
// memory budget: the codec reads the input and writes its row groups as it goes (a few
// groups of cells at a time, its blocks spilled to a file with no name), the container
// is written around the spilled blocks, and the gate decodes what was written a row
// group at a time against the input read beside it.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCParams
#include <fcntl.h>
#include <sys/stat.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/py_container.h"
#include "framework/pipeline/py_pipeline.h"
#include "framework/pipeline/py_report.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/memory_text.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"
#include "framework/support/varint.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

// The xz preset and zstd level of the codecs' blocks (their own settings).
constexpr int64_t BLOCK_XZ_PRESET = 6;
constexpr int BLOCK_ZSTD_LEVEL = 19;
// What the work holds besides the codec's groups and coders: read and write buffers,
// the gate's decoder and its piece, the allocator's slack.
constexpr uint64_t MARGIN = uint64_t{24} << 20;
// The bytes of cells a row group may hold: the most that leaves room for one encode
// thread, within these bounds (a group of the default rows of lines up to 512 bytes
// fits the most).
constexpr uint64_t LEAST_GROUP = uint64_t{256} << 10;
constexpr uint64_t MOST_GROUP = uint64_t{8} << 20;
// The lines kept whole and the row modes: at most this share of the room.
constexpr uint64_t SIDE_SHARE = 8;
constexpr size_t PIECE = size_t{1} << 20;
// A plain container of a queryable codec is decoded a row group at a time when it is
// larger than this share of the room: its whole decode holds its output about four
// times, and a table's output is seldom more than ten times its container.
constexpr uint64_t CONTAINER_SHARE = 40;

// A file with no name in dir (or the platform's temporary folder), gone with its last
// descriptor: nothing is left behind, whatever ends the process. path() reopens it.
class SpillFile {
 public:
  explicit SpillFile(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string name = dir + "/.qz7-blocks-XXXXXX";
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ < 0) throw SysError(errno, dir);
      ::unlink(name.c_str());
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~SpillFile() { ::close(fd_); }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// Copies length bytes of fd from its start into file.
void copy_into(int fd, uint64_t length, AtomicFile& file, const std::string& name) {
  std::string piece(PIECE, '\0');
  uint64_t at = 0;
  while (at < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(PIECE, length - at));
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SysError(errno, name);
    if (n == 0) throw ValueError("the spilled blocks ended early: " + name);
    file.write(std::string_view(piece.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
}

// The xz preset at or below preset (its level lowered, its flags kept) whose whole
// encoder fits room: an xz encoder reserves all its tables, whatever it touches of them.
int64_t preset_reserving_within(int64_t backend, int64_t preset, uint64_t room) {
  if (backend == c::B_STORED || backend == c::B_ZSTD || preset < 0 || preset > UINT32_MAX) return preset;
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  int64_t level = preset & LZMA_PRESET_LEVEL_MASK;
  while (level > 0 && c::encoder_memory(backend, flags | level) > room) --level;
  return flags | level;
}

std::string record_of(uint64_t hash) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((hash >> (8 * i)) & 0xFF));
  out.append(c::DIRCHECK_MAGIC);
  return out;
}

// Compares the decoded pieces with the input read beside them, digesting the input.
class InputCompare {
 public:
  explicit InputCompare(const std::string& path) : in_(path) {}
  void take(std::string_view piece) {
    if (!same_) return;
    want_.resize(piece.size());
    size_t got = 0;
    while (got < piece.size()) {
      const size_t n = in_.read_some(want_.data() + got, piece.size() - got);
      if (n == 0) break;
      got += n;
    }
    digest_.update(std::string_view(want_.data(), got));
    read_ += got;
    if (got != piece.size() || std::memcmp(want_.data(), piece.data(), got) != 0) same_ = false;
  }
  // Whether every piece matched and the input ended with the last one.
  bool same() {
    char extra;
    return same_ && in_.read_some(&extra, 1) == 0;
  }
  Sha256Digest digest() { return digest_.digest(); }
  uint64_t bytes_read() const { return read_; }

 private:
  InputFile in_;
  Sha256 digest_;
  std::string want_;
  uint64_t read_ = 0;
  bool same_ = true;
};

}  // namespace

std::optional<QueryableRoom> queryable_room(uint64_t room, int64_t workers) {
  // The largest group (halved from its most, down to its least) with which one thread fits.
  for (uint64_t group = MOST_GROUP; group >= LEAST_GROUP; group /= 2) {
    QueryableRoom r;
    r.side_limit = room / SIDE_SHARE;
    r.group_bytes = group;
    // Each encode thread keeps an xz and a zstd encoder (zstd sizes its tables to the
    // block it is given); the groups in flight are about the threads plus three, each
    // with its cells and its two compressed candidates.
    const uint64_t coders = c::encoder_memory(c::B_XZ, BLOCK_XZ_PRESET, group) +
                            ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(BLOCK_ZSTD_LEVEL, group, 0));
    const uint64_t per_thread = coders + 3 * group;
    const uint64_t fixed = MARGIN + r.side_limit + 3 * 3 * group;
    if (room < fixed + per_thread) continue;
    const uint64_t threads = (room - fixed) / per_thread;
    r.workers = static_cast<int64_t>(std::clamp<uint64_t>(threads, 1, static_cast<uint64_t>(std::max<int64_t>(1, workers))));
    r.need = fixed + per_thread;
    return r;
  }
  return std::nullopt;
}

uint64_t least_queryable_room() {
  uint64_t room = MARGIN;
  while (!queryable_room(room, 1)) room += uint64_t{1} << 20;  // a few hundred steps at most
  return room;
}

py::int_ compress_queryable_bounded(py::handle domain, py::handle codec, py::handle input_path,
                                    py::handle output_path, int64_t preset, py::handle delimiter, py::handle backend,
                                    bool quiet, const std::string& first_line, const QueryableRoom& room) {
  py::module_ qz7 = py::module_::import("qz7");
  const std::string dom = text_of(domain);
  const std::string in = fs_path(input_path), out_path = fs_path(output_path);
  // An NDJSON file is told from its first 64 KiB before any work: a file of another
  // shape would keep every line whole, where no query reaches it.
  if (dom == "qjson") {
    py::tuple family = qz7.attr("detect_family")(input_path);
    if (text_of(family[0]) != "ndjson")
      raise_qz7_error("cannot keep " + basename_text(input_path) + " queryable: it does not read as NDJSON " +
                      "(one JSON record a line), so no query would reach its records");
  }
  // The path taken, and why, before the work.
  if (!quiet && !first_line.empty()) print_out(first_line);
  const int64_t t0 = now_ns();
  progress::Part* here = progress::current();
  const uint64_t in_size = here ? input_size(input_path) : 0;
  progress::Part* encoding = progress::add(here, 1.0, in_size, "compressing");
  progress::Part* gating = progress::add(here, 0.5, in_size, "verifying");

  std::optional<AtomicFile> file;
  {
    py::gil_scoped_release nogil;
    file.emplace(out_path);
  }
  const std::string spill_dir = file->temp_path().empty() ? temp_folder() : folder_of(file->temp_path());
  SpillFile spill(spill_dir);

  py::tuple encoded;
  {
    progress::Scope reporting(encoding);
    encoded = codec.attr("encode_bounded")(input_path, spill.path(), room.group_bytes, room.side_limit, room.workers);
  }
  progress::finish(encoding);
  check_signals();
  py::dict streams = encoded[0];
  py::object stats = encoded[1];
  const uint64_t blocks_len = py::cast<uint64_t>(encoded[2]);
  encoded = py::tuple();
  if (stats.contains("not_queryable"))
    raise_qz7_error("cannot keep " + basename_text(input_path) + " queryable: " +
                    text_of(stats["not_queryable"]));
  if (py::cast<uint64_t>(stats["structured"]) == 0 && py::cast<uint64_t>(stats["rows"]) > 0)
    raise_qz7_error("cannot keep " + basename_text(input_path) + " queryable: no line is a row of a table");

  // Every stream but the blocks, packed as compress packs them.
  py::dict others;
  std::vector<std::string> names;
  for (auto item : streams) {
    names.push_back(text_of(item.first));
    if (names.back() != "blocks") others[item.first] = item.second;
  }
  // The encode's threads are over: the pack's encoder has what the system still lets the
  // process claim, halved (an encoder taken from one stream to the next may hold its old
  // tables while it makes new ones).
  const int64_t pack_preset = preset_reserving_within(clamp_int(backend), preset, hard_headroom() / 2);
  const std::string body =
      pack_body(others, pack_preset, backend, py::getattr(codec, "stored_streams", py::tuple()));
  streams = py::dict();
  others = py::dict();
  const int codec_id = py::cast<int>(qz7.attr("CODEC_ID")[domain]);

  uint64_t written = 0, blocks_at = 0;
  {
    py::gil_scoped_release nogil;
    uint64_t end = 0;
    const std::vector<c::StreamRef> packed = c::directory_refs(body, 0, end);
    std::vector<c::StreamRef> all;
    std::string head(c::MAGIC);
    head.push_back(static_cast<char>(codec_id));
    put_varint(head, static_cast<uint64_t>(packed.size() + 1));
    file->write(head);
    written = head.size();
    size_t next = 0;
    for (const std::string& name : names) {
      std::string header;
      if (name == "blocks") {
        c::put_stream_header(header, name, c::B_STORED, blocks_len);
        file->write(header);
        written += header.size();
        blocks_at = written;
        copy_into(spill.fd(), blocks_len, *file, spill.path());
        written += blocks_len;
        all.push_back({name, static_cast<int>(c::B_STORED), blocks_at, blocks_len});
      } else {
        const c::StreamRef& ref = packed.at(next++);
        c::put_stream_header(header, ref.name, ref.backend, ref.length);
        file->write(header);
        file->write(std::string_view(body).substr(static_cast<size_t>(ref.offset), static_cast<size_t>(ref.length)));
        written += header.size();
        all.push_back({ref.name, ref.backend, written, ref.length});
        written += ref.length;
      }
    }
    const std::string record = record_of(c::directory_hash(codec_id, all));
    file->write(record);
    written += record.size();
  }

  // The gate: a fresh codec decodes what was written (the blocks where they lie in the
  // output, or in the spilled file when the output cannot be read back), a row group
  // at a time, each piece compared with the input read beside it.
  InputCompare compare(in);
  {
    progress::Scope reporting(gating);
    py::object decoder = qz7.attr("make_codec")(domain, py::arg("delimiter") = delimiter);
    py::dict decoded = unpack_view(body, 0);
    const bool readable = !file->temp_path().empty();
    const std::string blocks_file = readable ? file->temp_path() : spill.path();
    const uint64_t offset = readable ? blocks_at : 0;
    py::cpp_function sink([&compare, gating](py::bytes piece) {
      const std::string_view view(PyBytes_AS_STRING(piece.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(piece.ptr())));
      {
        py::gil_scoped_release nogil;
        compare.take(view);
      }
      progress::advance(gating, view.size());
      check_signals();
    });
    decoder.attr("decode_pieces")(decoded, blocks_file, offset, blocks_len, sink);
  }
  progress::finish(gating);
  bool same;
  {
    py::gil_scoped_release nogil;
    same = compare.same();
  }
  if (!same) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
  const uint64_t orig = compare.bytes_read();
  {
    py::gil_scoped_release nogil;
    const std::string trailer = c::integrity_trailer(compare.digest());
    file->write(trailer);
    written += trailer.size();
  }
  commit_checked(*file);
  if (!quiet) {
    const double dt = seconds_since(t0);
    print_out("[" + dom + " stream] " + basename_text(input_path));
    print_out("  original : " + count14(orig) + " bytes");
    print_out("  QZ-7     : " + count14(written) + " bytes  (" + percent_of_original(written, orig) +
              ")  [bounded-memory]");
    print_out("  stats    : " + text_of(py::repr(stats)));
    print_out("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)");
  }
  return py::int_(written);
}

bool decompress_queryable_file(const InputFile& file, int codec_id, py::handle input_path, py::handle output_path,
                               bool quiet) {
  const c::Domain* domain = c::domain_of(codec_id);
  if (!domain || (domain->name != "qcolumnar" && domain->name != "qjson")) return false;
  // Small containers are decoded whole, as they always were: a row group at a time only
  // where the whole output (a few times the container) might not fit the budget.
  if (file.size() <= bounded_room() / CONTAINER_SHARE) return false;
  const std::string path = fs_path(input_path);
  std::vector<c::StreamRef> refs;
  std::optional<std::string> digest;
  {
    py::gil_scoped_release nogil;
    std::string tail;
    const uint64_t n = std::min<uint64_t>(file.size(), c::INTEG_LEN);
    file.read_at(file.size() - n, static_cast<size_t>(n), tail);
    const auto split = c::split_integrity(tail);
    if (split.digest) digest = std::string(*split.digest);
    uint64_t dir_end = 0;
    refs = c::index_directory(file.fd(), file.size(), 5, path, &dir_end);
    c::check_directory_file(file.fd(), file.size(), refs, dir_end, path);
  }
  const auto blocks = std::find_if(refs.begin(), refs.end(), [](const c::StreamRef& r) { return r.name == "blocks"; });
  if (blocks == refs.end() || blocks->backend != c::B_STORED) return false;  // the whole decode tells what is wrong
  const bool stored = std::any_of(refs.begin(), refs.end(), [](const c::StreamRef& r) { return r.backend == c::B_STORED; });
  if (!digest && stored) raise_qz7_error("stored streams without an integrity trailer cannot be verified");
  refuse_same_file(input_path, output_path);
  py::dict streams;
  const uint64_t ceiling = backend_ceiling();
  for (const c::StreamRef& ref : refs) {
    if (ref.name == "blocks") continue;
    std::string data;
    {
      py::gil_scoped_release nogil;
      data = c::read_stream(file.fd(), ref, ceiling, path);
    }
    streams[py::str(ref.name)] = to_bytes(data);
  }
  progress::Part* decoding = progress::add(progress::current(), 1.0, blocks->length, "decoding");
  py::object codec = py::module_::import("qz7").attr("make_codec")(py::str(std::string(domain->name)));
  const std::string out_path = fs_path(output_path);
  std::optional<AtomicFile> out;
  {
    py::gil_scoped_release nogil;
    out.emplace(out_path);
  }
  Sha256 sha;
  uint64_t produced = 0;
  {
    progress::Scope reporting(decoding);
    py::cpp_function sink([&](py::bytes piece) {
      const std::string_view view(PyBytes_AS_STRING(piece.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(piece.ptr())));
      {
        py::gil_scoped_release nogil;
        sha.update(view);
        out->write(view);
      }
      produced += view.size();
      check_signals();
    });
    codec.attr("decode_pieces")(streams, path, blocks->offset, blocks->length, sink);
  }
  progress::finish(decoding);
  bool match = true;
  if (digest) {
    py::gil_scoped_release nogil;
    match = digest_bytes(sha.digest()) == *digest;
  }
  if (match) commit_checked(*out);
  out.reset();
  if (!quiet)
    print_out("[" + std::string(domain->name) + "] decompressed -> " + text_of(output_path) + " (" + group(produced) +
              " bytes)");
  if (!digest) {
    if (!quiet) print_out("  (no integrity hash in file)");
    return true;
  }
  if (!match)
    raise_qz7_error(
        "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
        "output); output discarded");
  if (!quiet) print_out("  integrity: SHA-256 verified (decode == original)");
  return true;
}

}  // namespace qz7::py
