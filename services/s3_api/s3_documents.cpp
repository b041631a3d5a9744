/*
 * Builds the XML answers by appending to strings, and holds the base64, time and cell helpers
 * around them. The document functions escape names and messages but don't test whether XML can
 * carry them, so callers check with xml_writable first. continuation_token and
 * decode_continuation_token mirror each other over base64 and base64_decode: a change to the
 * alphabet or the mark in one has to be made in the other.
 */
#include "services/s3_api/s3_documents.h"

#include <openssl/evp.h>

#include "framework/support/civil_date.h"
#include "framework/support/utf8.h"

namespace qz7::s3 {

namespace {

constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Writes the last two decimal digits, zero-padded: 7 gives 07.
void two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday: 0 Monday
};

Civil civil(int64_t seconds) {
  int64_t days = seconds / 86400, rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative rest. Second -1 gives
  // day 0 and rest -1, corrected to day -1 and rest 86399, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  // Adding 7 keeps the sum positive for days before 1970: day -1 gives (-1 + 7 + 3) % 7 = 2, a
  // Wednesday.
  c.weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
  return c;
}

// hh:mm:ss
void clock(std::string& out, const Civil& c) {
  two(out, c.hour);
  out.push_back(':');
  two(out, c.minute);
  out.push_back(':');
  two(out, c.second);
}

}  // namespace

std::string base64(std::string_view data) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. Five bytes of data
  // reserve 4 * 2 + 1 = 9, and the resize below cuts that to the 8 characters returned.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// text with "&", "<" and ">" as entities and, with line_chars, tab, line feed and
// carriage return as character references.
std::string escaped(std::string_view text, bool line_chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input means the "&" of an entity just written is not escaped again.
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (line_chars && c == '\t') out += "&#9;";
    else if (line_chars && c == '\n') out += "&#10;";
    else if (line_chars && c == '\r') out += "&#13;";
    else out.push_back(c);
  }
  return out;
}

bool is_xml_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// U+FFFE and U+FFFF: EF BF BE, EF BF BF.
bool is_xml_nonchar_at(std::string_view text, size_t i) {
  // The mask drops the lowest bit, so BE and BF both match. The bound comes first, so a sequence
  // cut off by the end of text is never read past.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
         static_cast<unsigned char>(text[i + 1]) == 0xBF && (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE;
}

}  // namespace

bool xml_writable(std::string_view text) {
  // Validity comes first because the scan below looks at bytes: in valid UTF-8 a byte under 0x20
  // is a character of its own, and EF can only be a lead byte.
  if (!valid_utf8(text)) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (is_xml_control(static_cast<unsigned char>(text[i])) || is_xml_nonchar_at(text, i)) return false;
  return true;
}

std::string xml_escape(std::string_view text) { return escaped(text, false); }

std::string xml_text(std::string_view text) { return escaped(text, true); }

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      // Escapes go byte by byte, so a two-byte character gives two of them: C3 A9 becomes %C3%A9.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string xml_error(std::string_view code, std::string_view message) {
  std::string out(XML_DECLARATION);
  out += "\n<Error><Code>";
  out += xml_escape(code);
  out += "</Code><Message>";
  out += xml_escape(message);
  out += "</Message></Error>";
  return out;
}

std::string csv_cell(std::string_view cell) {
  // The size test keeps a lone quote, which is both first and last character, from counting as a
  // quoted cell.
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return std::string(cell);
  const std::string_view inner = cell.substr(1, cell.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Skips the second quote of a pair after writing the first. Three quotes in a row inside the
    // cell therefore give two: one for the pair and one for the quote left over.
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

std::string location_xml(std::string_view region) {
  std::string out(XML_DECLARATION);
  out += "<LocationConstraint xmlns=\"";
  out += S3_NAMESPACE;
  out += "\">";
  out += xml_escape(region);
  out += "</LocationConstraint>";
  return out;
}

std::string list_objects_xml(const ListingPage& page) {
  // Applies to the texts that encoding-type=url covers. The bucket name stays outside it and is
  // XML-escaped on both kinds of page.
  const auto text = [&](std::string_view t) { return page.url_encoded ? url_encode(t) : xml_text(t); };
  std::string out(XML_DECLARATION);
  out += "\n<ListBucketResult xmlns=\"";
  out += S3_NAMESPACE;
  out += "\">\n<Name>" + xml_escape(page.bucket) + "</Name>";
  out += "\n<Prefix>" + text(page.prefix) + "</Prefix>";
  const std::string truncated =
      page.truncated ? "\n<IsTruncated>true</IsTruncated>" : "\n<IsTruncated>false</IsTruncated>";
  // Built ahead of the branches because the two versions place it differently: version 1 before
  // IsTruncated, version 2 after the token.
  const std::string delimiter = page.delimiter ? "\n<Delimiter>" + text(*page.delimiter) + "</Delimiter>" : "";
  if (page.v1) {
    out += "\n<Marker>" + text(page.marker) + "</Marker>";
    if (page.next_marker) out += "\n<NextMarker>" + text(*page.next_marker) + "</NextMarker>";
    out += "\n<MaxKeys>" + std::to_string(page.max_keys) + "</MaxKeys>";
    out += delimiter + truncated;
  } else {
    // Counts what the page really holds, which can be less than the places used up when the caller
    // left out an entry for a vanished object.
    out += "\n<KeyCount>" + std::to_string(page.entries.size() + page.common_prefixes.size()) + "</KeyCount>";
    out += page.counts_on_one_line ? "<MaxKeys>" : "\n<MaxKeys>";
    out += std::to_string(page.max_keys) + "</MaxKeys>" + truncated;
    // Written without escaping: the URL-safe base64 alphabet and its padding hold no character
    // that XML reserves.
    if (page.next_token) out += "\n<NextContinuationToken>" + *page.next_token + "</NextContinuationToken>";
    out += delimiter;
  }
  if (page.url_encoded) out += "\n<EncodingType>url</EncodingType>";
  for (const ListingEntry& e : page.entries) {
    out += "\n<Contents><Key>";
    out += text(e.key);
    out += "</Key><LastModified>";
    out += listing_time(e.mtime_seconds);
    out += "</LastModified><ETag>&quot;";
    out += e.etag;
    out += "&quot;</ETag><Size>";
    out += std::to_string(e.size);
    out += "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  for (const std::string& p : page.common_prefixes) out += "\n<CommonPrefixes><Prefix>" + text(p) + "</Prefix></CommonPrefixes>";
  out += "\n</ListBucketResult>";
  return out;
}

std::string list_buckets_xml(std::string_view bucket, int64_t created_seconds) {
  std::string out(XML_DECLARATION);
  out += "\n<ListAllMyBucketsResult xmlns=\"";
  out += S3_NAMESPACE;
  out += "\"><Buckets><Bucket><Name>";
  out += xml_escape(bucket);
  out += "</Name><CreationDate>";
  out += listing_time(created_seconds);
  out += "</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>";
  return out;
}

std::string listing_time(int64_t seconds) {
  const Civil c = civil(seconds);
  std::string out = std::to_string(c.year);
  out.push_back('-');
  two(out, c.month);
  out.push_back('-');
  two(out, c.day);
  out.push_back('T');
  clock(out, c);
  // The input is whole seconds, so the fraction is constant.
  out += ".000Z";
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  // Padded base64 comes in groups of four, and each group yields up to three bytes, which sizes
  // the buffer below.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the bytes of the padding; drop them.
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // Without this test the unsigned subtraction below could wrap to a huge size.
  if (static_cast<size_t>(n) < pad) return std::nullopt;
  // "QQ==" decodes to n = 3 with pad = 2, leaving the one byte "A". "QR==" leaves the same byte,
  // but that encodes back to "QQ==", so the comparison below refuses it.
  out.resize(static_cast<size_t>(n) - pad);
  // Canonical only: the text must be exactly what these bytes encode to.
  if (base64(out) != text) return std::nullopt;
  return out;
}

namespace {
// Leads the bytes of a token made for a common prefix. A key in UTF-8 can't begin with it, so the
// two kinds of cursor stay apart without a separate flag.
constexpr char PREFIX_MARK = '\xFF';
}  // namespace

std::string continuation_token(const ListingCursor& cursor) {
  // The key "a" gives "YQ==". The common prefix "a/" gives the bytes FF 61 2F, in base64 "/2Ev",
  // and after the swap below "_2Ev".
  std::string t = base64(cursor.past_prefix ? PREFIX_MARK + cursor.after : cursor.after);
  for (char& c : t) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return t;
}

std::optional<ListingCursor> decode_continuation_token(std::string_view token) {
  // base64_decode accepts empty text as zero bytes, so an empty token has to be refused here.
  if (token.empty()) return std::nullopt;
  std::string standard(token);
  // Besides swapping the alphabet back, this refuses "+" and "/", so a cursor has just one
  // accepted spelling.
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return std::nullopt;
  }
  auto bytes = base64_decode(standard);
  if (!bytes) return std::nullopt;
  ListingCursor cursor;
  if (!bytes->empty() && bytes->front() == PREFIX_MARK) {
    cursor.past_prefix = true;
    bytes->erase(0, 1);
  }
  // Runs after the mark is removed, since the mark itself would fail it. A second 0xFF behind the
  // first is refused here.
  if (!valid_utf8(*bytes)) return std::nullopt;
  cursor.after = std::move(*bytes);
  return cursor;
}

}  // namespace qz7::s3
