#include "framework/pipeline/queryable_bounded.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/pipeline/file_compare.h"
#include "framework/pipeline/report.h"
#include "framework/select/detect.h"
#include "framework/support/format.h"
#include "framework/support/memory.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"
#include "framework/support/varint.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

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

std::string record_of(uint64_t hash) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((hash >> (8 * i)) & 0xFF));
  out.append(c::DIRCHECK_MAGIC);
  return out;
}

[[noreturn]] void cannot_keep(const QueryableOptions& o, const std::string& why) {
  throw c::ContainerError("cannot keep " + o.name + " queryable: " + why);
}

// Where the blocks lie in the written container, and its size so far.
struct Written {
  uint64_t size = 0, blocks_at = 0;
};

// Writes the container's core: its head, every stream in the codec's order (the blocks
// copied from the spill file, the others from body, their packed directory) and the
// directory's record.
Written write_core(AtomicFile& file, const BoundedTable& table, std::string_view body, const SpillFile& spill,
                   int codec_id) {
  uint64_t end = 0;
  const std::vector<c::StreamRef> packed = c::directory_refs(body, 0, end);
  std::vector<c::StreamRef> all;
  std::string head(c::MAGIC);
  head.push_back(static_cast<char>(codec_id));
  put_varint(head, static_cast<uint64_t>(packed.size() + 1));
  file.write(head);
  Written w;
  w.size = head.size();
  size_t next = 0;
  for (const auto& entry : table.streams.entries) {
    std::string header;
    if (entry.name == "blocks") {
      c::put_stream_header(header, entry.name, c::B_STORED, table.blocks_len);
      file.write(header);
      w.size += header.size();
      w.blocks_at = w.size;
      copy_into(spill.fd(), table.blocks_len, file, spill.path());
      w.size += table.blocks_len;
      all.push_back({std::string(entry.name), static_cast<int>(c::B_STORED), w.blocks_at, table.blocks_len});
    } else {
      const c::StreamRef& ref = packed.at(next++);
      c::put_stream_header(header, ref.name, ref.backend, ref.length);
      file.write(header);
      file.write(body.substr(static_cast<size_t>(ref.offset), static_cast<size_t>(ref.length)));
      w.size += header.size();
      all.push_back({ref.name, ref.backend, w.size, ref.length});
      w.size += ref.length;
    }
  }
  const std::string record = record_of(c::directory_hash(codec_id, all));
  file.write(record);
  w.size += record.size();
  return w;
}

// Every stream but the blocks, packed as compress packs them. The encode's threads are
// over: the pack's encoder has what the hard limits still let the process claim, halved
// (an encoder taken from one stream to the next may hold its old tables while it makes
// new ones).
std::string pack_others(const BoundedTable& table, const QueryableOptions& o, Host& host) {
  std::vector<c::PackEntry> others;
  for (const auto& entry : table.streams.entries)
    if (entry.name != "blocks") others.push_back(entry);
  const int64_t preset = preset_reserving_within(o.backend, o.preset, hard_headroom() / 2);
  return c::pack(others, preset, [&host] { host.check_stop(); }).body;
}

void print_report(const QueryableOptions& o, const BoundedTable& table, uint64_t orig, uint64_t written, double dt,
                  Host& host) {
  host.say("[" + o.domain + " stream] " + o.name);
  host.say("  original : " + count14(orig) + " bytes");
  host.say("  QZ-7     : " + count14(written) + " bytes  (" + percent_of_original(written, orig) +
           ")  [bounded-memory]");
  host.say("  stats    : " + table.stats_text);
  host.say("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)");
}

}  // namespace

uint64_t compress_queryable_bounded(TableCodec& encoder, const TableCodecMaker& make_decoder,
                                    const std::string& input, const std::string& output, const QueryableRoom& room,
                                    const QueryableOptions& o, Host& host) {
  // An NDJSON file is told from its first bytes before any work: a file of another
  // shape would keep every line whole, where no query reaches it.
  if (o.domain == "qjson" && select::detect_file_family(input).family != "ndjson")
    cannot_keep(o, "it does not read as NDJSON (one JSON record a line), so no query would reach its records");
  if (!o.quiet && !o.first_line.empty()) host.say(o.first_line);
  const int64_t t0 = now_ns();
  progress::Part* here = progress::current();
  const uint64_t in_size = here ? file_size(input) : 0;
  progress::Part* encoding = progress::add(here, 1.0, in_size, "compressing");
  progress::Part* gating = progress::add(here, 0.5, in_size, "verifying");

  AtomicFile file(output);
  const SpillFile spill(file.temp_path().empty() ? temp_folder() : folder_of(file.temp_path()));
  BoundedTable table;
  {
    progress::Scope reporting(encoding);
    table = encoder.encode_bounded(input, spill.path(), room.group_bytes, room.side_limit, room.workers, o.backend);
  }
  progress::finish(encoding);
  host.check_stop();
  if (!table.not_queryable.empty()) cannot_keep(o, table.not_queryable);
  if (table.structured == 0 && table.rows > 0) cannot_keep(o, "no line is a row of a table");
  const std::string body = pack_others(table, o, host);
  const Written written = write_core(file, table, body, spill, o.codec_id);
  table.streams = EncodedStreams();

  // The gate: a fresh codec decodes what was written (the blocks where they lie in the
  // output, or in the spilled file when the output cannot be read back), a row group
  // at a time, each piece compared with the input read beside it.
  FileCompare compare(input, true);
  {
    progress::Scope reporting(nullptr);  // the gate counts the bytes it compares, not the blocks read
    const std::unique_ptr<TableCodec> decoder = make_decoder();
    const bool readable = !file.temp_path().empty();
    StopPoll poll(host);
    decoder->decode_pieces(c::unpack(body, 0, o.ceiling), readable ? file.temp_path() : spill.path(),
                           readable ? written.blocks_at : 0, table.blocks_len, [&](std::string_view piece) {
                             compare.take(piece);
                             progress::advance(gating, piece.size());
                             poll();
                           });
  }
  progress::finish(gating);
  if (!compare.same_to_the_end()) throw ReconstructionMismatch(MISMATCH_LINE);
  const std::string trailer = c::integrity_trailer(compare.digest());
  file.write(trailer);
  commit(file, host);
  const uint64_t size = written.size + trailer.size();
  if (!o.quiet) print_report(o, table, compare.bytes_read(), size, seconds_since(t0), host);
  return size;
}

namespace {

// The container's refs, its digest, and where its blocks lie.
struct QueryableLayout {
  std::vector<c::StreamRef> refs;
  std::optional<std::string> digest;
};

QueryableLayout layout_of(const InputFile& file, const std::string& path) {
  QueryableLayout layout;
  std::string tail;
  const uint64_t n = std::min<uint64_t>(file.size(), c::INTEG_LEN);
  file.read_at(file.size() - n, static_cast<size_t>(n), tail);
  const auto split = c::split_integrity(tail);
  if (split.digest) layout.digest = std::string(*split.digest);
  uint64_t dir_end = 0;
  layout.refs = c::index_directory(file.fd(), file.size(), 5, path, &dir_end);
  c::check_directory_file(file.fd(), file.size(), layout.refs, dir_end, path);
  return layout;
}

void report_decode(const std::string& domain, const QueryableDecode& how, uint64_t produced, bool has_digest,
                   bool match, Host& host) {
  if (!how.quiet)
    host.say("[" + domain + "] decompressed -> " + how.output_text + " (" + group(produced) + " bytes)");
  if (!has_digest) {
    if (!how.quiet) host.say("  (no integrity hash in file)");
    return;
  }
  if (!match)
    throw c::ContainerError(
        "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
        "output); output discarded");
  if (!how.quiet) host.say("  integrity: SHA-256 verified (decode == original)");
}

}  // namespace

bool decode_queryable_file(const InputFile& file, int codec_id,
                           const std::function<std::unique_ptr<TableCodec>(const std::string& domain)>& make_codec,
                           const QueryableDecode& how, Host& host) {
  const c::Domain* domain = c::domain_of(codec_id);
  if (!domain || (domain->name != "qcolumnar" && domain->name != "qjson")) return false;
  // Small containers are decoded whole, as they always were: a row group at a time only
  // where the whole output (a few times the container) might not fit the budget.
  if (file.size() <= bounded_room() / CONTAINER_SHARE) return false;
  const QueryableLayout layout = layout_of(file, how.input);
  const auto blocks = std::find_if(layout.refs.begin(), layout.refs.end(),
                                   [](const c::StreamRef& r) { return r.name == "blocks"; });
  if (blocks == layout.refs.end() || blocks->backend != c::B_STORED) return false;
  const bool stored = std::any_of(layout.refs.begin(), layout.refs.end(),
                                  [](const c::StreamRef& r) { return r.backend == c::B_STORED; });
  if (!layout.digest && stored)
    throw c::ContainerError("stored streams without an integrity trailer cannot be verified");
  refuse_same_file(how.input, how.output, how.output_text);
  StreamSet streams;
  for (const c::StreamRef& ref : layout.refs)
    if (ref.name != "blocks") streams.put(ref.name, c::read_stream(file.fd(), ref, how.ceiling, how.input));
  progress::Part* decoding = progress::add(progress::current(), 1.0, blocks->length, "decoding");
  const std::unique_ptr<TableCodec> codec = make_codec(std::string(domain->name));
  AtomicFile out(how.output);
  Sha256 sha;
  uint64_t produced = 0;
  {
    progress::Scope reporting(decoding);
    StopPoll poll(host);
    codec->decode_pieces(streams, how.input, blocks->offset, blocks->length, [&](std::string_view piece) {
      sha.update(piece);
      out.write(piece);
      produced += piece.size();
      poll();
    });
  }
  progress::finish(decoding);
  const bool match = !layout.digest || digest_bytes(sha.digest()) == *layout.digest;
  commit_if(match, out, host);
  report_decode(std::string(domain->name), how, produced, layout.digest.has_value(), match, host);
  return true;
}

}  // namespace qz7::pipeline
