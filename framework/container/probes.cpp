/*
 * Tells what an archive holds from its first bytes: a four-byte magic, then a codec id byte.
 * file_codec_id reads just these; stored_data and non_table_contents read a longer prefix, since a
 * RAW id says nothing of the content, and run detect_family on the decoded start of the payload.
 * stored_data gives the enum value that not_queryable_message turns into advice, while
 * non_table_contents gives finished words or nullopt. Read and decode errors caught here come back
 * as other or nullopt, without a reason.
 */
#include "probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/select/detect.h"
#include "framework/support/file_io.h"
#include "framework/support/utf8.h"

namespace qz7::container {

std::optional<int> file_codec_id(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char head[5];
  size_t got = 0;
  bool failed = false;
  // read may return fewer bytes than asked for, so it is repeated until five are there or the file
  // ends. A file of three bytes leaves got at 3 and yields nullopt below.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed || got < sizeof head) return std::nullopt;
  const std::string_view magic(head, 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  // Cast through uint8_t because char may be signed: id byte 200 would otherwise come out as -56.
  return static_cast<uint8_t>(head[4]);
}

namespace {

// Whether head (the first bytes of a file, perhaps cut inside a character) is lines of
// text: UTF-8 with a line feed and no control character but tab, CR and form feed.
bool text_lines(std::string_view head) {
  if (head.find('\n') == std::string_view::npos) return false;
  // The bytes are taken as unsigned because those of a multi-byte UTF-8 character are 0x80 or
  // more; as signed char they would be negative and count as control characters.
  for (const unsigned char ch : head)
    if (ch < 0x20 && ch != '\n' && ch != '\t' && ch != '\r' && ch != '\f') return false;
  // A head cut at a fixed length can end inside a character, of which at most three bytes are then
  // left. In a head of 65536 bytes an error at offset 65533 is therefore accepted, one at 65532 is
  // not.
  const size_t bad = utf8_error_offset(head);
  return bad == std::string_view::npos || head.size() - bad < 4;
}

// Whether head is at most two non-blank lines (too few for the delimiter's detection)
// that one delimiter splits into the same number of fields, two or more: a table
// small enough for a plain compressed copy.
bool small_table(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    // The third non-blank line settles it, so a long head is not split to its end.
    if (lines.size() > 2) return false;
    start = end + 1;
  }
  if (lines.empty()) return false;
  for (const char delim : {',', '\t', ';', '|'}) {
    const auto fields = [&](std::string_view line) { return std::count(line.begin(), line.end(), delim); };
    const auto first = fields(lines.front());
    // Equal counts of a delimiter mean equal numbers of fields: a,b over 1,2 has one comma in each
    // line and passes, a,b over 1,2,3 has one against two and fails. The count must be above zero,
    // or text without the delimiter would match as 0 == 0.
    if (first > 0 && std::all_of(lines.begin(), lines.end(), [&](std::string_view l) { return fields(l) == first; }))
      return true;
  }
  return false;
}

// The words for what a codec's archive holds when that is no table; nullopt for the
// codecs of tables and of queryable records.
std::optional<std::string> codec_contents(int id) {
  switch (id) {
    case 0:
      return "lines of an SSH server's log";
    case 1:
      return "NDJSON records stored without the queryable layout";
    case 2:
      return "OpenStreetMap data";
    case 3:
      return "lines of text (a log)";
    case 5:
      return "a VCF file (genomic variants)";
    case 6:
      return "a JSON document";
    case 9:
      return "a DICOM image";
    case 10:
      return "a NumPy array";
    case 11:
      return "JSON records stored by the qjson2 codec";
    case BUNDLE_ID:
      return "a bundle of files";
    default:
      return std::nullopt;
  }
}

}  // namespace

bool is_queryable_id(std::optional<int> id) { return id && (*id == 7 || *id == 8); }

bool is_table_id(std::optional<int> id) { return id && (*id == 4 || *id == 7); }

StoredData stored_data(const std::string& path) {
  std::string head;
  try {
    head = read_regular_file_prefix(path, MAGIC.size() + 2 + STORED_HEAD_INPUT);
  } catch (const SysError&) {
    return StoredData::other;
  }
  const std::string_view magic = std::string_view(head).substr(0, MAGIC.size());
  // A file of just the magic has no id byte: without the length test, head[MAGIC.size()] would
  // read the string's terminating zero and pass for codec id 0.
  if (head.size() <= MAGIC.size() || (magic != MAGIC && magic != MAGIC_STREAM)) return StoredData::other;
  const int id = static_cast<uint8_t>(head[MAGIC.size()]);
  if (id == domain_named("columnar")->id) return StoredData::table;
  if (id == domain_named("json")->id) return StoredData::records;
  if (id == domain_named("log")->id || id == domain_named("ssh")->id) return StoredData::lines;
  // Only a plain container goes on to have its payload decoded; a framed RAW one is other. The
  // length test makes sure the second byte after the magic exists and keeps substr below from
  // starting past the end, where it throws.
  if (magic != MAGIC || id != RAW_ID || head.size() < MAGIC.size() + 2) return StoredData::other;
  // A RAW container: the table or records it holds show in the head of its payload.
  std::string original;
  try {
    original = backend_decompress_head(std::string_view(head).substr(MAGIC.size() + 2),
                                       static_cast<uint8_t>(head[MAGIC.size() + 1]), STORED_HEAD);
  } catch (const Error&) {
    return StoredData::other;
  }
  const std::string family = select::detect_family(original).family;
  if (family == "table") return StoredData::table;
  if (family == "ndjson") return StoredData::records;
  if (family == "log" && text_lines(original)) return StoredData::lines;
  return StoredData::other;
}

std::optional<std::string> non_table_contents(const std::string& path) {
  const std::optional<int> id = file_codec_id(path);
  if (!id) return std::nullopt;
  if (*id != RAW_ID) return codec_contents(*id);
  std::string head;
  try {
    head = read_regular_file_prefix(path, MAGIC.size() + 2 + STORED_HEAD_INPUT);
  } catch (const SysError&) {
    return std::nullopt;
  }
  // The file was opened anew after file_codec_id, so its length and magic are checked again. A
  // framed RAW container leaves here with nullopt.
  if (head.size() < MAGIC.size() + 2 || std::string_view(head).substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  std::string original;
  try {
    original = backend_decompress_head(std::string_view(head).substr(MAGIC.size() + 2),
                                       static_cast<uint8_t>(head[MAGIC.size() + 1]), STORED_HEAD);
  } catch (const Error&) {
    return std::nullopt;  // a damaged archive: decoding it says so
  }
  const std::string family = select::detect_family(original).family;
  if (family == "table") return std::nullopt;
  if (family == "ndjson") return "NDJSON records stored without the queryable layout";
  if (family == "jsondoc") return "a JSON document";
  if (family == "vcf") return codec_contents(5);
  if (family == "dicom") return codec_contents(9);
  if (family == "embed") return codec_contents(10);
  if (original.empty()) return "an empty file";
  // One line without its line feed is text too.
  if (!text_lines(original.find('\n') == std::string::npos ? original + '\n' : original))
    return "bytes that are not lines of text";
  // Asked once the bytes are known to be text. name,age over Ann,30 has one comma in each line and
  // counts as a table, hence nullopt; a lone hello has no delimiter and falls through to lines of
  // text.
  if (small_table(original)) return std::nullopt;
  return "lines of text (a log)";
}

// data is tested before id, so the bundle text is reached only when data is other; in the branches
// before it, id only words how the content was stored.
std::string not_queryable_message(std::string_view base_name, std::optional<int> id, StoredData data) {
  std::string out(base_name);
  const bool raw = id && *id == RAW_ID;
  if (data == StoredData::table) {
    out += std::string(" can't be searched - it holds a table stored without the queryable layout (") +
           (raw ? "as a plain compressed copy" : "by the columnar codec") +
           "). To make a queryable archive, decompress it and compress the table with 'qz7 compress qcolumnar "
           "TABLE OUT.qz7 --keep-queryable'.";
  } else if (data == StoredData::records) {
    out += std::string(" can't be searched - it holds JSON records stored without the queryable layout (") +
           (raw ? "as a plain compressed copy" : "by the json codec") +
           "). To make a queryable archive, decompress it and compress the records with 'qz7 compress qjson "
           "RECORDS OUT.qz7 --keep-queryable'.";
  } else if (data == StoredData::lines) {
    out += std::string(" can't be searched - it holds lines of text stored without the queryable layout (") +
           (raw ? "as a plain compressed copy" : "by the log codec") +
           "). If they are a table (a table of one column too), decompress it and compress the table with 'qz7 "
           "compress qcolumnar TABLE OUT.qz7 --keep-queryable' to make a queryable archive.";
  } else if (id && *id == BUNDLE_ID) {
    out +=
        " is a bundle of files. To search the PDFs/Word docs inside it, export a quorvane-database (.html) "
        "from it (Quorvane DB tab / 'qz7 page'). To get the original files back, use 'decompress'.";
  } else {
    out +=
        " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
        "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
        "originals, or export a quorvane-database to full-text search documents.";
  }
  return out;
}

}  // namespace qz7::container
