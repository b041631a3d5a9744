#include "framework/pipeline/raw_bounded.h"

#include <sys/stat.h>

#include <optional>

#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/pipeline/file_compare.h"
#include "framework/pipeline/raw_stream.h"
#include "framework/pipeline/report.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// Input read per step.
constexpr size_t PIECE = size_t{256} << 10;

// Reads file from its start in pieces, handing each to take; the bytes read. A stop is
// acted on between two pieces.
template <class Take>
uint64_t read_pieces(InputFile& file, StopPoll& poll, Take&& take) {
  std::string piece(PIECE, '\0');
  uint64_t total = 0;
  while (size_t n = file.read_some(piece.data(), piece.size())) {
    take(std::string_view(piece.data(), n));
    total += n;
    poll();
  }
  return total;
}

// The size of a regular file, else 0.
uint64_t regular_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// Moves the read position of archive past its first n bytes; false when it is shorter.
bool skip_head(InputFile& archive, size_t n) {
  std::string skip(n, '\0');
  for (size_t got = 0; got < n;) {
    const size_t k = archive.read_some(skip.data() + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

// Decodes the RAW payload of the container at path (written by raw_to_file) and
// compares it with the file at input, a piece at a time: true when they are the same
// bytes.
bool raw_matches_input(const std::string& path, int64_t backend, const std::string& input, StopPoll& poll) {
  InputFile archive(path);
  FileCompare original(input);
  const uint64_t head = c::MAGIC.size() + 2;
  if (archive.size() < head + c::INTEG_LEN || !skip_head(archive, head)) return false;
  uint64_t left = archive.size() - head - c::INTEG_LEN;
  RawDecoder decoder(backend, UINT64_MAX, [&](std::string_view out) { original.take(out); });
  std::string piece(PIECE, '\0');
  while (left > 0 && original.same()) {
    const size_t n = archive.read_some(piece.data(), static_cast<size_t>(std::min<uint64_t>(left, piece.size())));
    if (n == 0) return false;
    decoder.update(std::string_view(piece.data(), n));
    left -= n;
    poll();
  }
  if (!original.same()) return false;
  decoder.finish();
  return original.same_to_the_end();
}

struct RawWritten {
  uint64_t in_bytes = 0, size = 0;
  bool checked = false, same = false;  // checked as written (check_as_written), and how
};

// The RAW container of the file at input, written into file a piece at a time: head,
// payload, trailer. With check_as_written, for an output that cannot be read back (a
// pipe, a device), every piece of the payload is decoded as it is written and compared
// with the input read once more.
RawWritten raw_to_file(const std::string& input, AtomicFile& file, const RawOptions& o, progress::Part* part,
                       bool check_as_written, StopPoll& poll) {
  InputFile in(input);
  RawWritten written;
  std::string head(c::MAGIC);
  head.push_back(static_cast<char>(c::RAW_ID));
  head.push_back(static_cast<char>(o.backend));
  file.write(head);
  written.size = head.size();
  std::optional<FileCompare> original;
  std::optional<RawDecoder> decoder;
  if (check_as_written) {
    original.emplace(input);
    decoder.emplace(o.backend, UINT64_MAX, [&](std::string_view out) { original->take(out); });
  }
  RawEncoder encoder(o.backend, o.preset, in.size(), [&](std::string_view out) {
    if (decoder) decoder->update(out);
    file.write(out);
    written.size += out.size();
  });
  Sha256 digest;
  written.in_bytes = read_pieces(in, poll, [&](std::string_view piece) {
    digest.update(piece);
    encoder.update(piece);
    progress::advance(part, piece.size());
  });
  encoder.finish();
  if (decoder) {
    decoder->finish();
    written.checked = true;
    written.same = original->same_to_the_end();
  }
  const std::string trailer = c::integrity_trailer(digest.digest());
  file.write(trailer);
  written.size += trailer.size();
  return written;
}

void print_report(const RawOptions& o, const RawWritten& written, double dt, Host& host) {
  if (!o.first_line.empty()) host.say(o.first_line);
  host.say("[" + o.domain + "] " + o.name);
  host.say("  original : " + count14(written.in_bytes) + " bytes");
  host.say("  QZ-7     : " + count14(written.size) + " bytes  (" + percent_of_original(written.size, written.in_bytes) +
           ")  [RAW-LZMA fallback, bounded memory]");
  host.say("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s" +
           (written.checked ? ", checked as it was written" : "") + ")");
}

}  // namespace

uint64_t compress_raw_streaming(const std::string& input, const std::string& output, const RawOptions& o,
                                Host& host) {
  if (o.backend < 0 || o.backend > 255) throw ValueError("bytes must be in range(0, 256)");
  const int64_t t0 = now_ns();
  progress::Part* here = progress::current();
  const uint64_t in_size = here ? regular_size(input) : 0;
  const double bytes = static_cast<double>(in_size);
  progress::Part* encoding =
      progress::add(here, bytes * progress::cost::compress(o.backend, o.preset), in_size, "compressing");
  progress::Part* gating = progress::add(here, bytes * progress::cost::DECODE, in_size, "verifying");
  StopPoll poll(host);
  AtomicFile file(output);
  // An output written directly (a pipe, a device) cannot be read back: its payload is
  // checked as it is written.
  const RawWritten written = raw_to_file(input, file, o, encoding, file.temp_path().empty(), poll);
  file.sync();
  progress::finish(encoding);
  host.check_stop();
  // The gate: the payload as written, decoded and compared with the input file.
  bool same = written.same;
  if (written.checked) {
    progress::skip(gating);
  } else {
    progress::Scope reporting(gating);
    same = raw_matches_input(file.temp_path(), o.backend, input, poll);
  }
  progress::finish(gating);
  if (!same) throw ReconstructionMismatch(MISMATCH_LINE);
  commit(file, host);
  if (!o.quiet) print_report(o, written, seconds_since(t0), host);
  return written.size;
}

}  // namespace qz7::pipeline
