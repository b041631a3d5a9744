// The cloud service's HTTP side: starting and stopping the server, the request
// frame (body framing, 100-continue, signature before body), the dispatcher and the
// S3 object surface (listing, location, upload, download with ranges, delete), the
// statistics path, the SQL endpoint and the select endpoint.
#include <openssl/evp.h>
#include <pybind11/detail/exception_translation.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/http/byte_range.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/hmac.h"
#include "framework/support/interrupt.h"
#include "framework/support/sha256.h"
#include "services/cloud/aws_chunked.h"
#include "framework/http/conditional.h"
#include "framework/support/chunk_size.h"
#include "services/cloud/upload_body.h"
#include "services/cloud/py_cloud_select.h"
#include "services/cloud/py_cloud_service.h"
#include "services/cloud/py_decoded_stream.h"
#include "services/cloud/store_layout.h"
#include "services/s3_api/json_text.h"
#include "services/s3_api/request_text.h"
#include "services/s3_api/s3_documents.h"
#include "services/s3_api/s3_listing.h"
#include "services/s3_api/s3_py.h"
#include "services/s3_api/s3_replies.h"
#include "services/s3_api/s3_requests.h"

namespace qz7::cloud::py {

using namespace pybind11::literals;
using http::Headers;
using s3::py::or_internal_error;
using s3::py::str_of;
using s3::py::utf8_of;

namespace {

constexpr std::string_view UNSIGNED = "UNSIGNED-PAYLOAD";
constexpr std::string_view UNSIGNED_TRAILER = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
constexpr std::string_view SIGNED_CHUNKS = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr const char* CHECKSUMS[] = {"crc32", "crc32c", "crc64nvme", "sha1", "sha256"};
// How long stopping the service waits for the learner to finish the object it decodes,
// and for the compressor to leave the compression it calls off.
constexpr double LEARNER_STOP_SECONDS = 60;
// An upload this large is stored staged at once (answered once its bytes are on disk,
// compressed in the background): its compression takes seconds even on a quiet machine
// (a log in frames: 8 MiB in about 6 s, 100 MB in 25 s on eight cores) and far longer on
// a busy one.
constexpr uint64_t STAGED_FROM = uint64_t{8} << 20;
// The default of the longest a smaller upload's compression may keep its answer
// waiting (QZ7_CLOUD_PUT_WAIT), well within the minute S3 clients wait for it.
constexpr double PUT_WAIT_SECONDS = 20;
// The default of how long a reader decoded straight from the container may take
// nothing before the decode gives its memory back (QZ7_CLOUD_READER_IDLE).
constexpr double READER_IDLE_SECONDS = 5;

// What a query that found no memory, thread or descriptor for itself is answered.
constexpr std::string_view QUERY_SLOW_DOWN = "SlowDown: not enough memory for the request now: ask again shortly";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int64_t module_int(const char* name) {
  return qz7::py::clamp_int(py::module_::import("qz7_cloud").attr(name));
}

// The base64 form of a checksum S3 clients send (x-amz-checksum-<name>): the digest,
// or the CRC as big-endian bytes. The CRCs come from the AWS common runtime.
std::string checksum_of(std::string_view name, py::handle data) {
  if (name == "sha256") {
    qz7::py::ByteView v(data);
    Sha256Digest d;
    {
      py::gil_scoped_release nogil;
      d = sha256(v.view());
    }
    return s3::base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  if (name == "sha1") {
    qz7::py::ByteView v(data);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    {
      py::gil_scoped_release nogil;
      EVP_Digest(v.view().data(), v.view().size(), d, &n, EVP_sha1(), nullptr);
    }
    return s3::base64(std::string_view(reinterpret_cast<const char*>(d), n));
  }
  const uint64_t crc = py::module_::import("awscrt.checksums").attr(std::string(name).c_str())(data).cast<uint64_t>();
  const int width = name == "crc64nvme" ? 8 : 4;
  std::string be(static_cast<size_t>(width), '\0');
  for (int i = 0; i < width; ++i) be[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * (width - 1 - i)));
  return s3::base64(be);
}

// Tells whether the client of a request that waits has gone. A client that closed its
// sending side may still wait for the answer (a half-close), so that first sign is
// probed once with an interim "100 Continue", which HTTP/1.1 clients skip; a client that
// has gone answers it with a reset. (An HTTP/1.0 client is never probed.)
struct PeerWatch {
  int fd = -1;
  bool may_probe = true, probed = false;
  bool gone() {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    bool eof = (p.revents & POLLRDHUP) != 0;
    if (!eof && (p.revents & POLLIN)) {
      char c;
      eof = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    if (!eof || !may_probe || probed) return false;
    probed = true;
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    return ::send(fd, interim.data(), interim.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
           (errno == EPIPE || errno == ECONNRESET);
  }
  // A reset already seen, without a probe.
  bool reset() const {
    if (fd < 0) return false;
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
  }
};

// The refusal message of a method on the bucket itself, which this service does not
// carry out (its one bucket is there from the start).
std::string bucket_operation(const std::string& method) {
  if (method == "PUT") return "CreateBucket is not implemented";
  if (method == "DELETE") return "DeleteBucket is not implemented";
  return method + " on the bucket is not implemented";
}

// The refusal message of a request this service does not carry out, or nullopt: a
// feature named in the query or the headers (s3_requests.h), or a write to the bucket
// itself. Multipart upload names the limit of the one PUT the service takes instead.
std::optional<std::string> unimplemented(const std::string& method, bool bucket_level, const s3::QueryMap& q,
                                         const s3::HeaderMap& hdrs) {
  for (const char* name : {"uploads", "uploadId", "partNumber"})
    if (q.count(name))
      return "multipart upload is not supported: send each object in one PUT of at most " +
             std::to_string(module_int("_MAX_PUT_BODY") >> 20) + " MiB (raise the client's multipart threshold)";
  if (auto refusal = s3::unimplemented_feature(method, !bucket_level, q, hdrs)) return refusal;
  if (bucket_level && method != "GET" && method != "HEAD") return bucket_operation(method);
  // A delete is made conditional by If-Match alone.
  if (method == "DELETE")
    for (const char* name : {"if-none-match", "x-amz-if-match-last-modified-time", "x-amz-if-match-size"})
      if (hdrs.count(name)) return "DeleteObject with a condition other than If-Match (" + std::string(name) + ") is not implemented";
  return std::nullopt;
}

// S3's longest key, in bytes of UTF-8.
constexpr size_t MAX_KEY_BYTES = 1024;

// The refusal of a key with a segment longer than the file names under root can be:
// its last segment names files with a suffix of up to META_SUFFIX's length, every
// other one a folder whose name may take an escaping ":".
std::string key_segment_limit(const std::string& root) {
  long name_max = ::pathconf(root.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  return "key too long for this store: the last segment of a key (after its last \"/\") may hold at most " +
         std::to_string(name_max - static_cast<long>(META_SUFFIX.size())) + " bytes and every other segment " +
         std::to_string(name_max - 1);
}

// The bytes of a str sent as a header value: its Latin-1 bytes (what arrived as a
// header comes back as it came), else its UTF-8.
std::string header_bytes(py::handle text) {
  py::str t = py::str(text);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(t.ptr()); ++i)
    if (PyUnicode_READ_CHAR(t.ptr(), i) > 0xFF) return utf8_of(t);
  return std::string(qz7::py::latin1_view(t));
}

// A header value that cannot be sent back as it came: it holds a control character
// other than a tab (a folded line brings CR LF).
bool unsendable_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

// A Content-Encoding value without its aws-chunked coding (any letter case), the other
// codings in their order.
std::string without_aws_chunked(std::string_view value) {
  std::string out;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view coding = s3::trim_space(value.substr(0, comma));
    if (!coding.empty() && s3::latin1_lower(coding) != "aws-chunked") {
      if (!out.empty()) out += ",";
      out += coding;
    }
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// The credential scope and the signature of a verified Authorization value.
struct SignedParts {
  std::string scope, signature;
};
SignedParts signed_parts(std::string_view auth) {
  SignedParts out;
  const auto field = [&](std::string_view name) -> std::string_view {
    const size_t at = auth.find(name);
    if (at == std::string_view::npos) return {};
    std::string_view rest = auth.substr(at + name.size());
    return rest.substr(0, rest.find(','));
  };
  const std::string_view cred = field("Credential=");
  const size_t slash = cred.find('/');
  if (slash != std::string_view::npos) out.scope = std::string(cred.substr(slash + 1));
  out.signature = std::string(s3::trim_space(field("Signature=")));
  out.scope = std::string(s3::trim_space(out.scope));
  return out;
}

// Checks the signatures of aws-chunked chunks as they end, each chained to the one
// before it (the request's own signature before the first); it holds the running
// signature only. Refuses every chunk when the request lacks its date or scope.
AwsChunkCheck chunk_signature_check(std::string_view secret, const std::string* amz_date, const SignedParts& parts) {
  const std::string_view scope = parts.scope;
  const size_t s1 = scope.find('/'), s2 = s1 == scope.npos ? s1 : scope.find('/', s1 + 1),
               s3_ = s2 == scope.npos ? s2 : scope.find('/', s2 + 1);
  if (!amz_date || s3_ == scope.npos) return [](std::string_view, std::string_view) { return false; };
  const HmacSha256 key = s3::sigv4_signing_key(secret, scope.substr(0, s1), scope.substr(s1 + 1, s2 - s1 - 1),
                                                   scope.substr(s2 + 1, s3_ - s2 - 1));
  return [key, date = *amz_date, scope = parts.scope, previous = parts.signature](
             std::string_view signature, std::string_view data_sha256) mutable {
    const std::string expected =
        s3::sigv4_signature_with(key, chunk_string_to_sign_digest(date, scope, previous, data_sha256));
    previous = std::string(signature);
    return constant_time_equal(expected, signature);
  };
}

// ---- one request ------------------------------------------------------------------

struct Handler : s3::py::Replies {
  CloudService& svc;
  // The data of the upload this request carries, received to disk (PUT of an object).
  mutable ReceivedData* received = nullptr;

  void json(int code, py::handle value, bool include_body = true) const {
    std::string out;
    s3::py::append_json_value(out, value);
    reply(code, out, "application/json", {}, include_body);
  }
  void json_error(int code, std::string_view message, bool include_body = true) const {
    reply(code, s3::json_error_text(message), "application/json", {}, include_body);
  }
  // 503 with Retry-After for a query that found no memory, thread or descriptor of
  // the process's for itself: its client asks again.
  void query_slow_down() const {
    reply(503, s3::json_error_text(QUERY_SLOW_DOWN), "application/json", {{"Retry-After", "1"}});
  }

  // The descriptor of the request's connection, or -1.
  int connection_fd() const {
    try {
      return self.attr("connection").attr("fileno")().cast<int>();
    } catch (py::error_already_set&) {
      return -1;
    }
  }
  std::string target() const { return std::string(qz7::py::latin1_view(self.attr("path"))); }
  py::object headers() const { return self.attr("headers"); }
  // The first value of a header, as Latin-1 text, or nullopt.
  std::optional<std::string> header(const char* name) const {
    py::object v = headers().attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return std::string(qz7::py::latin1_view(v));
  }
  // Every header, names lower-cased, values as UTF-8 of their Latin-1 text; the last
  // line of a name wins.
  s3::HeaderMap header_map() const {
    s3::HeaderMap out;
    for (py::handle item : headers().attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      out[s3::latin1_to_utf8(s3::latin1_lower(qz7::py::latin1_view(pair[0])))] =
          s3::latin1_to_utf8(qz7::py::latin1_view(pair[1]));
    }
    return out;
  }

  // Sends "100 Continue" when the client asked for it and it was not sent yet.
  void continue_if_expected() const {
    if (!py::bool_(self.attr("_expect_100"))) return;
    self.attr("_expect_100") = false;
    self.attr("send_response_only")(100);
    self.attr("end_headers")();
  }

  // The header signature; a refusal is answered here.
  bool signature_ok(const std::string& method, const std::string& raw_path, const std::string& raw_query,
                    const s3::HeaderMap& hdrs, bool include_body) const {
    const std::string p = s3::latin1_to_utf8(raw_path), q = s3::latin1_to_utf8(raw_query);
    s3::Verdict verdict;
    {
      py::gil_scoped_release nogil;
      verdict = svc.check->verify(method, p, q, hdrs, s3::wall_clock());
    }
    if (verdict.ok()) return true;
    if (const auto refusal = s3::presigned_refusal(s3::query_map(raw_query))) {
      error(501, "NotImplemented", *refusal, include_body);
      return false;
    }
    denied(s3::py::verdict_reason(verdict), include_body);
    return false;
  }

  // The claimed payload hash of a body-less request against the empty body.
  bool empty_payload_ok(const s3::HeaderMap& hdrs, bool include_body) const {
    const auto it = hdrs.find("x-amz-content-sha256");
    if (it == hdrs.end() || it->second == UNSIGNED) return true;
    if (constant_time_equal(digest_hex(sha256(std::string_view())), it->second)) return true;
    denied("payload hash mismatch", include_body);
    return false;
  }

  bool payload_ok(const s3::HeaderMap& hdrs, py::object& body, int64_t cap) const;
  // An upload's body read into a work folder of the store as it arrives, its framing
  // and digests checked as payload_ok checks them; a refusal is answered here.
  std::optional<ReceivedData> receive_upload(const http::DeclaredBody& d, int64_t wire_cap, int64_t cap,
                                             const s3::HeaderMap& hdrs) const;
  bool received_ok(const s3::HeaderMap& hdrs, UploadBody& body, const std::string& path) const;
  // Answers a chunked body's fault (413 past the cap, 400 malformed or cut short);
  // false when there is none.
  bool chunked_fault_answered(http::ChunkedBody::Fault fault) const;
  // Whether every trailer the request's x-amz-trailer announces is among trailers; else
  // answers 400 MalformedTrailerError naming the first that never came.
  bool announced_trailers_came(const s3::HeaderMap& hdrs,
                               const std::vector<std::pair<std::string, std::string>>& trailers) const;
  // The digests a request states of its body, after its announced trailers came: each
  // x-amz-checksum-* header or trailer against checksum(name, got) (false: a failure
  // already answered), Content-MD5 against md5_hex() (made only when the header is
  // there). A refusal is answered here.
  bool digests_ok(const s3::HeaderMap& hdrs, const std::vector<std::pair<std::string, std::string>>& trailers,
                  const std::function<bool(const char* name, std::string& got)>& checksum,
                  const std::function<std::string()>& md5_hex) const;
  void with_body(const std::string& method) const;
  void without_body(const std::string& method) const;
  std::optional<py::object> read_body(const http::DeclaredBody& d, int64_t cap) const;
  void route(const std::string& method, py::handle body, bool include_body, bool authenticated) const;
  bool ticker(const std::string& raw_path, bool include_body) const;
  // The bearer token of POST /sql (or a loopback client when the service has none),
  // checked from the head; a refusal is answered here.
  bool sql_allowed() const;
  // A statement of an admitted POST /sql.
  void sql(py::handle body) const;
  void list(const std::unordered_map<std::string, std::string>& q, bool include_body) const;
  // Whether key may be reached by method; a refusal is answered here.
  bool key_allowed(const std::string& method, const std::string& key, bool include_body) const;

  // An upload: what is kept with the object, the condition it is written under, the
  // write and its reply. Each step answers its own refusal and then gives nullopt.
  void put(const std::string& key, py::handle body, const s3::HeaderMap& hdrs) const;
  struct UploadHeaders {
    py::object content_type;
    std::vector<std::pair<std::string, py::object>> kept;  // STORED_HEADERS given, by sidecar field
  };
  std::optional<UploadHeaders> upload_headers() const;
  std::optional<py::object> upload_metadata() const;
  std::optional<PutCondition> upload_condition(const std::string& key, const s3::HeaderMap& hdrs) const;
  std::optional<py::dict> store_upload(const std::string& key, py::handle body, const UploadHeaders& headers,
                                       py::handle metadata, const PutCondition& condition) const;

  // A delete, under If-Match when the request names one.
  void remove(const std::string& key, const s3::HeaderMap& hdrs) const;
  // CreateBucket of the service's own bucket, which is there: answered as S3 answers
  // it for a bucket the caller owns.
  void create_bucket(py::handle body) const;
  // CopyObject (a PUT with x-amz-copy-source): served when it copies an object onto
  // itself with x-amz-metadata-directive REPLACE, which replaces what is kept with the
  // object (its content type, standard headers and user metadata) and leaves its bytes
  // and ETag as they are (how rclone sets a time); refused otherwise.
  void copy_object(const std::string& key, const s3::QueryMap& q, const s3::HeaderMap& hdrs) const;
  void get(const std::string& key, const s3::HeaderMap& hdrs, bool include_body) const;
  // 507: an upload the store's file system has no room for.
  void no_space() const;
  // 507: a read that needs a decoded copy (its size is not recorded) with no room for one.
  void no_room(bool include_body) const;
};

// ---- body framing -------------------------------------------------------------------

// The framing problems every request is refused for, or nullopt: both a
// Transfer-Encoding and a Content-Length, Content-Lengths that disagree, a coding
// other than chunked.
std::optional<http::DeclaredBody> framing(const Handler& h, bool include_body) {
  h.set_close(false);
  const http::DeclaredBody d = http::declared_body(h.self);
  if (d.kind == http::DeclaredBody::conflicting ||
      (d.kind == http::DeclaredBody::chunked && !h.headers().attr("get")("Content-Length").is_none())) {
    h.set_close(true);
    h.error(400, "InvalidArgument", "content-length", include_body);
    return std::nullopt;
  }
  if (d.kind == http::DeclaredBody::chunked) {
    std::string te = s3::latin1_lower(*h.header("Transfer-Encoding"));
    if (std::string(s3::trim_space(te)) != "chunked") {
      h.set_close(true);
      h.error(501, "NotImplemented", "Transfer-Encoding", include_body);
      return std::nullopt;
    }
  }
  return d;
}

bool declares_body(const http::DeclaredBody& d) {
  return d.kind == http::DeclaredBody::chunked || d.kind == http::DeclaredBody::malformed ||
         (d.kind == http::DeclaredBody::sized && d.length != 0);
}

// Reads a declared body of at most cap bytes: Content-Length bytes, or chunked
// transfer coding decoded. A refusal (the body ends early, bad chunk framing, over
// the cap) is answered here, the connection closing, and gives nullopt.
std::optional<py::object> Handler::read_body(const http::DeclaredBody& d, int64_t cap) const {
  py::object rfile = self.attr("rfile");
  if (d.kind == http::DeclaredBody::sized) {
    if (d.length == 0) return py::object(py::bytes());
    py::object body = rfile.attr("read")(d.length);
    if (static_cast<int64_t>(py::len(body)) < d.length) {
      set_close(true);
      error(400, "IncompleteBody", "body");
      return std::nullopt;
    }
    return body;
  }
  if (d.kind != http::DeclaredBody::chunked) return py::object(py::bytes());
  set_close(true);  // until the whole framing has been read
  const http::ChunkedBody chunked = http::read_chunked_body(self, static_cast<uint64_t>(cap < 0 ? 0 : cap));
  if (chunked_fault_answered(chunked.fault)) return std::nullopt;
  set_close(false);
  return py::object(qz7::py::to_bytes(chunked.data));
}

// The payload of a signed or framed upload: the claimed SHA-256 (with a key pair),
// aws-chunked framing decoded into body (chunk signatures checked), and every
// x-amz-checksum-* header or trailer compared; at most cap bytes of decoded data. A
// refusal is answered here.
bool Handler::chunked_fault_answered(http::ChunkedBody::Fault fault) const {
  switch (fault) {
    case http::ChunkedBody::none:
      return false;
    case http::ChunkedBody::too_large:
      error(413, "EntityTooLarge", "body");
      return true;
    case http::ChunkedBody::malformed:
      error(400, "InvalidArgument", "chunked body");
      return true;
    case http::ChunkedBody::incomplete:
      error(400, "IncompleteBody", "chunked body");
      return true;
  }
  return false;
}

bool Handler::announced_trailers_came(const s3::HeaderMap& hdrs,
                                      const std::vector<std::pair<std::string, std::string>>& trailers) const {
  const auto it = hdrs.find("x-amz-trailer");
  if (it == hdrs.end()) return true;
  for (std::string_view rest = it->second; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string name = s3::latin1_lower(s3::trim_space(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (name.empty()) continue;
    if (std::none_of(trailers.begin(), trailers.end(), [&](const auto& t) { return t.first == name; })) {
      error(400, "MalformedTrailerError", "the trailer announced in x-amz-trailer never came: " + name);
      return false;
    }
  }
  return true;
}

bool Handler::payload_ok(const s3::HeaderMap& hdrs, py::object& body, int64_t cap) const {
  const auto find = [&](const std::string& name) -> const std::string* {
    const auto it = hdrs.find(name);
    return it == hdrs.end() ? nullptr : &it->second;
  };
  const std::string* claimed_p = find("x-amz-content-sha256");
  const std::string claimed = claimed_p ? *claimed_p : std::string(UNSIGNED);
  const bool streaming = starts_with(claimed, "STREAMING-");
  std::vector<std::pair<std::string, std::string>> trailers;
  if (streaming) {
    if (claimed != UNSIGNED_TRAILER && claimed != SIGNED_CHUNKS) {
      set_close(true);
      error(501, "NotImplemented", "PutObject with the payload signing " + claimed + " (x-amz-content-sha256) is not implemented");
      return false;
    }
    const bool signed_chunks = claimed == SIGNED_CHUNKS;
    AwsChunkCheck check;
    if (signed_chunks && svc.check)
      check = chunk_signature_check(svc.check->secret_key(), find("x-amz-date"), signed_parts(*find("authorization")));
    qz7::py::ByteView raw(body);
    AwsChunkedFault fault{};
    std::optional<AwsChunkedBody> decoded;
    {
      py::gil_scoped_release nogil;
      decoded = decode_aws_chunked(raw.view(), static_cast<uint64_t>(cap < 0 ? 0 : cap), signed_chunks, fault,
                                   std::move(check));
    }
    if (!decoded) {
      if (fault == AwsChunkedFault::bad_signature) denied("chunk signature mismatch");
      else if (fault == AwsChunkedFault::too_large) error(413, "EntityTooLarge", "body");
      else error(400, "IncompleteBody", "aws-chunked body");
      return false;
    }
    const std::string* declared = find("x-amz-decoded-content-length");
    if (!declared || *declared != std::to_string(decoded->data.size())) {
      error(400, "IncompleteBody", "x-amz-decoded-content-length");
      return false;
    }
    trailers = std::move(decoded->trailers);
    body = qz7::py::to_bytes(decoded->data);
  } else if (svc.check && claimed != UNSIGNED) {
    qz7::py::ByteView v(body);
    std::string digest;
    {
      py::gil_scoped_release nogil;
      digest = digest_hex(sha256(v.view()));
    }
    if (!constant_time_equal(digest, claimed)) {
      denied("payload hash mismatch");
      return false;
    }
  }
  qz7::py::ByteView v(body);
  return digests_ok(
      hdrs, trailers,
      [&](const char* name, std::string& got) {
        got = checksum_of(name, body);
        return true;
      },
      [&] {
        py::gil_scoped_release nogil;
        return md5_hex(v.view());
      });
}

bool Handler::digests_ok(const s3::HeaderMap& hdrs,
                         const std::vector<std::pair<std::string, std::string>>& trailers,
                         const std::function<bool(const char* name, std::string& got)>& checksum,
                         const std::function<std::string()>& md5_hex) const {
  // Every trailer the request announces must have come, as S3 requires.
  if (!announced_trailers_came(hdrs, trailers)) return false;
  for (const char* name : CHECKSUMS) {
    const std::string header = std::string("x-amz-checksum-") + name;
    const auto it = hdrs.find(header);
    const std::string* want = it == hdrs.end() ? nullptr : &it->second;
    for (const auto& [n, v] : trailers)
      if (n == header) want = &v;
    if (!want) continue;
    std::string got;
    if (!checksum(name, got)) return false;
    if (got != *want) {
      error(400, "BadDigest", header);
      return false;
    }
  }
  const s3::DigestCheck md5 = s3::check_content_md5(hdrs, md5_hex);
  if (md5 == s3::DigestCheck::invalid || md5 == s3::DigestCheck::mismatch) {
    error(400, md5 == s3::DigestCheck::invalid ? "InvalidDigest" : "BadDigest", "Content-MD5");
    return false;
  }
  return true;
}

void Handler::with_body(const std::string& method) const {
  const auto d = framing(*this, true);
  if (!d) return;
  if (declares_body(*d)) set_close(true);  // until the body has been read
  if (d->kind == http::DeclaredBody::malformed) {
    error(400, "InvalidArgument", "content-length");
    return;
  }
  const std::string t = target();
  const std::string raw_path = t.substr(0, t.find('?'));
  const std::string raw_query = t.find('?') == std::string::npos ? std::string() : t.substr(t.find('?') + 1);
  const bool s3_request = !starts_with(raw_path, "/_qz7/") && raw_path != "/sql";
  // An object's upload goes to disk; any other body (a bucket's configuration, a
  // statement) is small and read whole.
  const bool upload = s3_request && method == "PUT" && !s3::bucket_and_key(raw_path).key.empty();
  const int64_t cap = module_int(upload ? "_MAX_PUT_BODY" : "_MAX_SQL_BODY");
  // aws-chunked framing adds to the bytes on the wire: the raw body may exceed the cap
  // by its framing.
  const std::optional<std::string> sha = header("x-amz-content-sha256");
  const bool framed = sha && starts_with(*sha, "STREAMING-");
  const int64_t wire_cap = framed ? cap + cap / 4 + 65536 : cap;
  if (d->kind == http::DeclaredBody::sized && (d->length < 0 || d->length > wire_cap)) {
    error(413, "EntityTooLarge", "body");
    return;
  }
  s3::HeaderMap hdrs;
  if (s3_request) {
    hdrs = header_map();
    if (svc.check && !signature_ok(method, raw_path, raw_query, hdrs, true)) return;
  } else if (raw_path != "/sql" || method != "POST") {
    // The statistics path and /sql by another method are answered without a body.
    route(method, py::bytes(), true, true);
    return;
  } else if (!sql_allowed()) {
    return;
  }
  continue_if_expected();
  if (upload) {
    // An upload goes to disk as it arrives; nothing of it stays in memory.
    std::optional<ReceivedData> data = receive_upload(*d, wire_cap, cap, hdrs);
    if (!data) return;
    received = &*data;
    route(method, py::bytes(), true, true);
    received = nullptr;
    return;
  }
  std::optional<py::object> body = read_body(*d, wire_cap);
  if (!body) return;
  set_close(false);
  if (s3_request && !payload_ok(hdrs, *body, cap)) return;
  route(method, *body, true, true);
}

std::optional<ReceivedData> Handler::receive_upload(const http::DeclaredBody& d, int64_t wire_cap, int64_t cap,
                                                    const s3::HeaderMap& hdrs) const {
  const auto it = hdrs.find("x-amz-content-sha256");
  const std::string claimed = it == hdrs.end() ? std::string(UNSIGNED) : it->second;
  const bool streaming = starts_with(claimed, "STREAMING-");
  if (streaming && claimed != UNSIGNED_TRAILER && claimed != SIGNED_CHUNKS) {
    set_close(true);
    error(501, "NotImplemented", "PutObject with the payload signing " + claimed + " (x-amz-content-sha256) is not implemented");
    return std::nullopt;
  }
  // The SHA-1 is taken on the way when a header or a trailer asks for it.
  bool with_sha1 = hdrs.count("x-amz-checksum-sha1") > 0;
  if (const auto t = hdrs.find("x-amz-trailer"); t != hdrs.end())
    with_sha1 = with_sha1 || s3::latin1_lower(t->second).find("x-amz-checksum-sha1") != std::string::npos;
  // Signed chunks are checked as they end, so nothing is kept per chunk.
  AwsChunkCheck check;
  if (claimed == SIGNED_CHUNKS && svc.check) {
    const auto date = hdrs.find("x-amz-date"), auth = hdrs.find("authorization");
    check = chunk_signature_check(svc.check->secret_key(), date == hdrs.end() ? nullptr : &date->second,
                                  signed_parts(auth == hdrs.end() ? std::string_view() : auth->second));
  }
  ReceivedData data;
  std::optional<UploadBody> body;
  // No room on the store's file system: the rest of the body is read and dropped, and
  // the upload refused.
  bool no_room = false;
  const auto room_lacking = [&](const auto& write) {
    try {
      write();
    } catch (const SysError& e) {
      if (e.err != ENOSPC && e.err != EDQUOT) throw;
      no_room = true;
    }
  };
  // Room for the data it declares: the decoded copies give way to it (those readers
  // hold too), and to whatever it turns out to need; none gives way to data that would
  // not find room once all of them went.
  CloudStore& store = *svc.store;
  const auto declared = hdrs.find(streaming ? "x-amz-decoded-content-length" : "content-length");
  bool hopeless = false;
  if (const std::optional<int64_t> n = declared == hdrs.end() ? std::nullopt : http::parse_int(declared->second);
      n && *n > 0 && (cap < 0 || *n <= cap)) {
    py::gil_scoped_release nogil;
    hopeless = !store.make_room(static_cast<uint64_t>(*n)) && !store.could_make_room(static_cast<uint64_t>(*n));
  }
  if (!or_internal_error(*this, true, [&] {
        try {
          data.work = store.with_room([&] { return store.upload_folder(); });
        } catch (py::error_already_set& e) {
          if (!is_no_room(e)) throw;
          no_room = true;
          return;
        }
        room_lacking([&] {
          store.with_room([&] {
            body.emplace(data.work->file("in"), static_cast<uint64_t>(cap < 0 ? 0 : cap), streaming,
                         claimed == SIGNED_CHUNKS, with_sha1, check);
          });
          body->on_no_room([&store, hopeless] { return !hopeless && store.give_way_all(); });
        });
      }))
    return std::nullopt;
  py::object rfile = self.attr("rfile");
  constexpr int64_t PIECE = int64_t{1} << 20;
  // Feeds a piece of the wire body; after a refusal the rest is read and dropped, so
  // that the connection stays in step.
  const auto feed = [&](py::handle piece) {
    if (no_room) return;
    qz7::py::ByteView v(piece);
    py::gil_scoped_release nogil;
    room_lacking([&] { (void)body->feed(v.view()); });
  };
  bool short_body = false;
  http::ChunkedBody::Fault http_fault = http::ChunkedBody::none;
  if (d.kind == http::DeclaredBody::sized) {
    for (int64_t left = d.length; left > 0;) {
      py::object piece = rfile.attr("read")(std::min(left, PIECE));
      const auto n = static_cast<int64_t>(py::len(piece));
      if (n == 0) {
        short_body = true;
        break;
      }
      feed(piece);
      left -= n;
    }
  } else if (d.kind == http::DeclaredBody::chunked) {
    set_close(true);  // until the whole framing has been read
    uint64_t wire = 0;
    while (http_fault == http::ChunkedBody::none) {
      const std::string line = py::bytes(rfile.attr("readline")(4098));
      if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
        http_fault = line.find('\n') == std::string::npos && line.size() < 2 ? http::ChunkedBody::incomplete
                                                                            : http::ChunkedBody::malformed;
        break;
      }
      const auto size = chunk_size_line(std::string_view(line).substr(0, line.size() - 2));
      if (!size) {
        http_fault = http::ChunkedBody::malformed;
        break;
      }
      if (*size > static_cast<uint64_t>(wire_cap) - std::min<uint64_t>(static_cast<uint64_t>(wire_cap), wire)) {
        http_fault = http::ChunkedBody::too_large;
        break;
      }
      if (*size == 0) break;
      wire += *size;
      for (uint64_t left = *size; left > 0;) {
        py::object piece = rfile.attr("read")(static_cast<int64_t>(std::min<uint64_t>(left, PIECE)));
        const auto n = static_cast<uint64_t>(py::len(piece));
        if (n == 0) {
          http_fault = http::ChunkedBody::incomplete;
          break;
        }
        feed(piece);
        left -= n;
      }
      if (http_fault != http::ChunkedBody::none) break;
      if (std::string_view(py::bytes(rfile.attr("read")(2))) != "\r\n") http_fault = http::ChunkedBody::incomplete;
    }
    for (int n = 0; http_fault == http::ChunkedBody::none; ++n) {
      const std::string line = py::bytes(rfile.attr("readline")(8192));
      if (line == "\r\n" || line == "\n") break;
      if (line.empty() || line.back() != '\n' || n >= 100) http_fault = http::ChunkedBody::incomplete;
    }
  }
  if (short_body) {
    set_close(true);
    error(400, "IncompleteBody", "body");
    return std::nullopt;
  }
  if (chunked_fault_answered(http_fault)) return std::nullopt;
  set_close(false);
  bool finished = false;
  if (!or_internal_error(*this, true, [&] {
        if (no_room) return;
        py::gil_scoped_release nogil;
        room_lacking([&] { finished = body->finish(); });
      }))
    return std::nullopt;
  if (no_room) {
    no_space();
    return std::nullopt;
  }
  if (!finished) {
    if (body->fault() == UploadBody::Fault::bad_signature) denied("chunk signature mismatch");
    else if (body->fault() == UploadBody::Fault::too_large) error(413, "EntityTooLarge", "body");
    else error(400, "IncompleteBody", streaming ? "aws-chunked body" : "body");
    return std::nullopt;
  }
  if (!received_ok(hdrs, *body, data.work->file("in"))) return std::nullopt;
  data.size = body->size();
  data.sha256 = body->sha256_hex();
  data.md5 = body->md5_hex();
  return data;
}

// The CRC S3 clients send for name (crc32, crc32c, crc64nvme) of the file at path, in
// base64 of its big-endian bytes, from the AWS common runtime a piece at a time.
std::string file_crc(std::string_view name, const std::string& path) {
  py::object fn = py::module_::import("awscrt.checksums").attr(std::string(name).c_str());
  InputFile in(path);
  uint64_t crc = 0, off = 0;
  std::string piece;
  while (true) {
    bool full;
    {
      py::gil_scoped_release nogil;
      full = in.read_at(off, size_t{1} << 20, piece);
    }
    if (piece.empty()) break;
    crc = fn(py::bytes(piece), crc).cast<uint64_t>();
    off += piece.size();
    if (!full) break;
  }
  const int width = name == "crc64nvme" ? 8 : 4;
  std::string be(static_cast<size_t>(width), '\0');
  for (int i = 0; i < width; ++i) be[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * (width - 1 - i)));
  return s3::base64(be);
}

std::string raw_of_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

bool Handler::received_ok(const s3::HeaderMap& hdrs, UploadBody& body, const std::string& path) const {
  const auto find = [&](const std::string& name) -> const std::string* {
    const auto it = hdrs.find(name);
    return it == hdrs.end() ? nullptr : &it->second;
  };
  const std::string* claimed_p = find("x-amz-content-sha256");
  const std::string claimed = claimed_p ? *claimed_p : std::string(UNSIGNED);
  std::vector<std::pair<std::string, std::string>> trailers;
  if (const AwsChunkedStream* framing = body.framing()) {
    const std::string* declared = find("x-amz-decoded-content-length");
    if (!declared || *declared != std::to_string(body.size())) {
      error(400, "IncompleteBody", "x-amz-decoded-content-length");
      return false;
    }
    trailers = framing->trailers();
  } else if (svc.check && claimed != UNSIGNED) {
    if (!constant_time_equal(body.sha256_hex(), claimed)) {
      denied("payload hash mismatch");
      return false;
    }
  }
  return digests_ok(
      hdrs, trailers,
      [&](const char* name, std::string& got) {
        return or_internal_error(*this, true, [&] {
          if (std::string_view(name) == "sha256") got = s3::base64(raw_of_hex(body.sha256_hex()));
          else if (std::string_view(name) == "sha1") got = s3::base64(body.sha1_raw());
          else got = file_crc(name, path);
        });
      },
      [&] { return body.md5_hex(); });
}

void Handler::without_body(const std::string& method) const {
  self.attr("_expect_100") = false;
  const bool head = method == "HEAD";
  const auto d = framing(*this, !head);
  if (!d) return;
  if (declares_body(*d)) set_close(true);  // the body is never read
  route(method, py::bytes(), !head, false);
}

// ---- dispatch -----------------------------------------------------------------------

void Handler::route(const std::string& method, py::handle body, bool include_body, bool authenticated) const {
  const QuietDecoding quiet;
  const std::string t = target();
  const size_t qmark = t.find('?');
  const std::string raw_path = t.substr(0, qmark);
  const std::string raw_query = qmark == std::string::npos ? std::string() : t.substr(qmark + 1);

  if (ticker(raw_path, include_body)) return;
  if (raw_path == "/sql") {
    if (method != "POST") json_error(405, "POST /sql", include_body);
    else sql(body);
    return;
  }
  if (!authenticated && svc.check) {
    const s3::HeaderMap hdrs = header_map();
    if (!signature_ok(method, raw_path, raw_query, hdrs, include_body)) return;
    if (!empty_payload_ok(hdrs, include_body)) return;
  }

  const auto [bucket, key] = s3::bucket_and_key(raw_path);
  if (answered_bucket_list(method, bucket, utf8_of(svc.bucket), static_cast<int64_t>(svc.store->t0()), include_body))
    return;
  const auto q = s3::query_map(raw_query);
  const s3::HeaderMap hdrs = header_map();
  if (bucket != utf8_of(svc.bucket)) {
    // A PUT of another bucket asks to create it.
    if (key.empty() && method == "PUT" && !bucket.empty()) error(501, "NotImplemented", bucket_operation(method), include_body);
    else error(404, "NoSuchBucket", bucket, include_body);
    return;
  }
  if (method == "PUT" && !key.empty() && hdrs.count("x-amz-copy-source")) return copy_object(key, q, hdrs);
  if (method == "PUT" && key.empty() && !s3::unimplemented_feature(method, false, q, hdrs)) return create_bucket(body);
  if (const auto refusal = unimplemented(method, key.empty(), q, hdrs)) {
    error(501, "NotImplemented", *refusal, include_body);
    return;
  }
  if (key.empty()) {
    list(q, include_body);
    return;
  }
  if (!key_allowed(method, key, include_body)) return;
  if (q.count("select") && method == "POST") {
    or_internal_error(
        *this, true,
        [&] {
          const SelectReply r = select_object(*svc.store, str_of(key), body);
          reply(r.status, r.body, r.ctype, r.retry_later ? Headers{{"Retry-After", "2"}} : Headers{});
        },
        [&] { query_slow_down(); });
    return;
  }
  if (method == "PUT") return put(key, body, hdrs);
  if (method == "DELETE") return remove(key, hdrs);
  if (method == "GET" || method == "HEAD") return get(key, hdrs, include_body);
  error(405, "MethodNotAllowed", method);
}

bool Handler::key_allowed(const std::string& method, const std::string& key, bool include_body) const {
  if (method == "PUT" && key.size() > MAX_KEY_BYTES) {
    error(400, "KeyTooLongError", "Your key is too long", include_body);
    return false;
  }
  try {
    (void)svc.store->path(str_of(key), QZ7_SUFFIX);
  } catch (const ReservedKey& e) {
    error(400, "InvalidArgument", e.what(), include_body);
    return false;
  } catch (const ValueError&) {
    denied("invalid key", include_body);
    return false;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    denied("invalid key", include_body);
    return false;
  }
  if (aliases_another_key(key)) {
    error(400, "InvalidArgument", ALIASING_KEY, include_body);
    return false;
  }
  return true;
}

bool Handler::ticker(const std::string& raw_path, bool include_body) const {
  if (!starts_with(raw_path, "/_qz7/")) return false;
  py::object peer = self.attr("client_address")[py::int_(0)];
  const std::string client = py::str(peer).cast<std::string>();
  if (client != "127.0.0.1" && client != "::1") {
    denied("ticker is loopback-only", include_body);
    return true;
  }
  if (raw_path != "/_qz7/stats") {
    error(404, "NoSuchKey", s3::latin1_to_utf8(raw_path), include_body);
    return true;
  }
  py::dict doc = svc.store->stats_dict();
  const int64_t block = qz7::py::clamp_int(doc["sql_block_bytes"]), read = qz7::py::clamp_int(doc["sql_bytes_read"]);
  doc["objects"] = py::len(svc.store->list_keys(py::str("")));
  doc["uptime_s"] = py::int_(static_cast<int64_t>(s3::wall_clock() - svc.store->t0()));
  doc["pushdown_bytes_saved"] = py::int_(block - read > 0 ? block - read : 0);
  // The shared decoded copies of the readers and the memory gate.
  const DecodedCache::Figures cache = svc.store->cache_figures();
  const WorkAdmission::Figures gate = svc.store->admission().figures();
  doc["decodes"] = py::int_(cache.decodes);
  doc["decoded_copy_hits"] = py::int_(cache.hits);
  doc["decoded_copy_bytes"] = py::int_(cache.bytes);
  doc["decoded_copy_bound"] = py::int_(cache.bound);
  doc["decoded_copies"] = py::int_(cache.copies);
  doc["decoded_copy_busy"] = py::int_(cache.busy);
  doc["memory_budget"] = py::int_(gate.budget);
  doc["work_admitted"] = py::int_(gate.admitted);
  doc["work_waited"] = py::int_(gate.waited);
  doc["work_peak_bytes"] = py::int_(gate.peak);
  doc["work_abandoned"] = py::int_(gate.abandoned);
  doc["etags_learnt"] = py::int_(svc.store->stats().etags_learnt);
  doc["memory_small_share"] = py::int_(gate.small_share);
  // Uploads answered before their compression, which goes on in the background.
  const StoreStats counted = svc.store->stats();
  doc["staged_waiting"] = py::int_(svc.store->staged_waiting());
  doc["staged_compressed"] = py::int_(counted.staged_compressed);
  doc["staged_superseded"] = py::int_(counted.staged_superseded);
  doc["decoded_copy_taken_back"] = py::int_(cache.taken_back);
  doc["decoded_reader_copies"] = py::int_(cache.reader_copies);
  doc["decoded_reader_copy_bytes"] = py::int_(cache.reader_copy_bytes);
  json(200, doc, include_body);
  return true;
}

bool Handler::sql_allowed() const {
  if (!svc.sql_token.is_none() && qz7::py::truthy(svc.sql_token)) {
    const std::string expected = "Bearer " + utf8_of(svc.sql_token);
    const std::optional<std::string> presented = header("Authorization");
    bool ascii = true;
    for (char c : presented.value_or(""))
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    for (char c : expected)
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (!ascii || !constant_time_equal(expected, presented.value_or(""))) {
      json_error(401, "missing or invalid bearer token");
      return false;
    }
  } else {
    // Without a token, statements are answered to loopback clients only.
    const std::string client = py::str(self.attr("client_address")[py::int_(0)]).cast<std::string>();
    if (client != "127.0.0.1" && client != "::1") {
      json_error(401, "missing or invalid bearer token");
      return false;
    }
  }
  return true;
}

void Handler::sql(py::handle body) const {
  const char* refusal = "body must be {\"sql\": \"...\"}";
  const std::optional<py::object> parsed = s3::py::json_of_body(body);
  if (!parsed) {
    json_error(400, refusal);
    return;
  }
  const py::object& req = *parsed;
  if (!PyDict_Check(req.ptr()) || !req.contains("sql") || !PyUnicode_Check(req["sql"].ptr())) {
    json_error(400, refusal);
    return;
  }
  std::string answer;
  try {
    try {
      py::dict result = svc.run_sql(req["sql"]);
      s3::py::append_json_value(answer, result);
    } catch (py::error_already_set&) {
      throw;
    } catch (const CompressionPending& e) {
      reply(503, s3::json_error_text(e.what()), "application/json", {{"Retry-After", "2"}});
      return;
    } catch (const CompressionHeldUp& e) {
      // Not under way: asking again at once would not help.
      json_error(409, e.what());
      return;
    } catch (...) {
      // The statement's refusals and the store's errors as the interpreter's.
      py::detail::try_translate_exceptions();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (qz7::py::is_resource_failure(e)) {
      query_slow_down();
    } else if (e.matches(py::module_::import("qz7_cloud").attr("SqlError"))) {
      json_error(400, utf8_of(py::str(e.value())));
    } else if (e.matches(PyExc_ValueError) && py::str(e.value()).equal(py::str("invalid key"))) {
      json_error(400, "invalid key");
    } else {
      json_error(500, "internal error");
    }
    return;
  }
  reply(200, answer, "application/json");
}

// ---- the S3 surface -----------------------------------------------------------------

void Handler::list(const std::unordered_map<std::string, std::string>& q, bool include_body) const {
  const auto value = [&](const char* name) -> const std::string* {
    const auto it = q.find(name);
    return it == q.end() ? nullptr : &it->second;
  };
  if (value("location")) {
    reply(200, s3::location_xml(utf8_of(svc.region)), "application/xml", {}, include_body);
    return;
  }
  const std::string prefix = value("prefix") ? s3::unquote(*value("prefix")) : std::string();
  int64_t max_keys = 1000;
  if (const std::string* mk = value("max-keys")) {
    const auto given = http::parse_int(*mk);
    const auto size = given ? s3::page_size(*given) : std::nullopt;
    if (!size) {
      error(400, "InvalidArgument", "max-keys", include_body);
      return;
    }
    max_keys = *size;
  }
  std::string refused;
  const std::optional<s3::ListingQuery> request = s3::listing_query(q, prefix, refused);
  if (!request) {
    error(400, "InvalidArgument", refused, include_body);
    return;
  }
  or_internal_error(*this, include_body, [&] {
    s3::ListingPage page;
    page.counts_on_one_line = true;
    page.bucket = utf8_of(svc.bucket);
    page.prefix = prefix;
    page.max_keys = max_keys;
    page.delimiter = request->delimiter;
    page.url_encoded = request->url_encoded;
    page.v1 = request->v1;
    page.marker = request->marker;
    s3::PageBuilder builder(page, request->cursor);
    py::list keys = svc.store->list_keys(str_of(prefix));
    for (py::handle k : keys) {
      const std::string key = utf8_of(k);
      const s3::PageBuilder::Step step = builder.offer(key);
      if (step == s3::PageBuilder::Step::full) break;
      if (step != s3::PageBuilder::Step::entry) continue;
      // Size, ETag and time of one version; an object deleted meanwhile leaves its place empty.
      const std::optional<ObjectSummary> version = svc.store->summary(k);
      if (!version) continue;
      page.entries.push_back(
          s3::ListingEntry{key, version->id.mtime_seconds(), static_cast<int64_t>(version->size), version->md5});
    }
    builder.finish();
    reply(200, s3::list_objects_xml(page), "application/xml", {}, include_body);
  });
}

void Handler::put(const std::string& key, py::handle body, const s3::HeaderMap& hdrs) const {
  const std::optional<UploadHeaders> headers = upload_headers();
  if (!headers) return;
  const std::optional<py::object> metadata = upload_metadata();
  if (!metadata) return;
  const std::optional<PutCondition> condition = upload_condition(key, hdrs);
  if (!condition) return;
  const std::optional<py::dict> meta = store_upload(key, body, *headers, *metadata, *condition);
  if (!meta) return;
  Headers hs = {{"ETag", "\"" + utf8_of(py::str((*meta)["md5"])) + "\""},
                {"x-qz7-codec", utf8_of(py::str((*meta)["codec"]))},
                {"x-qz7-original-bytes", utf8_of(py::str((*meta)["orig_bytes"]))},
                {"x-qz7-compressed-bytes", utf8_of(py::str((*meta)["compressed_bytes"]))},
                {"x-qz7-ratio", utf8_of(py::repr((*meta)["ratio"]))}};
  reply(200, py::bytes(), "application/xml", hs);
}

// The Content-Type and the other standard headers an upload keeps with its object, as
// they came (Latin-1 text). The aws-chunked coding names the framing of the upload's
// body, not the object's: it is not kept.
std::optional<Handler::UploadHeaders> Handler::upload_headers() const {
  UploadHeaders out;
  const std::optional<std::string> ctype = header("Content-Type");
  if (ctype && unsendable_header_value(*ctype)) {
    error(400, "InvalidArgument", "Content-Type");
    return std::nullopt;
  }
  out.content_type = ctype ? py::object(qz7::py::latin1_str(*ctype)) : py::object(py::str("application/octet-stream"));
  for (const StoredHeader& h : STORED_HEADERS) {
    std::optional<std::string> value = header(h.header);
    if (!value) continue;
    if (unsendable_header_value(*value)) {
      error(400, "InvalidArgument", h.header);
      return std::nullopt;
    }
    if (std::string_view(h.header) == "Content-Encoding") value = without_aws_chunked(*value);
    if (!value->empty()) out.kept.emplace_back(h.field, qz7::py::latin1_str(*value));
  }
  return out;
}

// The user metadata, kept with the object as it came (Latin-1 text): a dict, or None.
std::optional<py::object> Handler::upload_metadata() const {
  const s3::UserMetadata user = s3::user_metadata(http::read_head(self).lines);
  if (s3::metadata_size(user) > s3::MAX_USER_METADATA) {
    error(400, "MetadataTooLarge", "x-amz-meta-*");
    return std::nullopt;
  }
  if (user.empty()) return py::object(py::none());
  py::dict d;
  for (const auto& [name, value] : user) {
    if (name.empty() || unsendable_header_value(name) || unsendable_header_value(value)) {
      error(400, "InvalidArgument", "x-amz-meta-" + s3::latin1_to_utf8(name));
      return std::nullopt;
    }
    d[qz7::py::latin1_str(name)] = qz7::py::latin1_str(value);
  }
  return py::object(d);
}

// If-None-Match "*" and If-Match: looked at now, so that a write that cannot hold
// costs nothing; the store looks again right before it places the object.
std::optional<PutCondition> Handler::upload_condition(const std::string& key, const s3::HeaderMap& hdrs) const {
  const s3::WriteCondition wants = s3::write_condition(hdrs);
  if (wants.unsupported) {
    error(501, "NotImplemented", "PutObject with an If-None-Match other than * (If-None-Match) is not implemented");
    return std::nullopt;
  }
  PutCondition condition{wants.must_be_absent, wants.if_match, std::nullopt};
  bool holds = false;
  const bool checked = or_internal_error(*this, true, [&] {
    try {
      svc.store->check_condition(str_of(key), condition);
      holds = true;
    } catch (const PreconditionFailed&) {
      error(412, "PreconditionFailed", s3::PRECONDITION_FAILED);
    } catch (const NoSuchObject&) {
      error(404, "NoSuchKey", key);
    }
  });
  if (!checked || !holds) return std::nullopt;
  return condition;
}

// The write; its refusals and failures answered here.
std::optional<py::dict> Handler::store_upload(const std::string& key, py::handle body, const UploadHeaders& headers,
                                              py::handle metadata, const PutCondition& condition) const {
  try {
    if (!received) return svc.store->put(str_of(key), body, headers.content_type, metadata, condition, headers.kept);
    // Whether the compression before the answer found no memory.
    bool short_of_memory = false;
    // The client waits for the answer: an upload whose compression takes seconds even
    // on a quiet machine is stored staged at once, and any other one is compressed
    // before the answer while that takes at most svc.put_wait, its wait for the memory
    // gate included, and while no other request waits for a worker (this one holds
    // one), and stored staged past that (its compression is called off and made again
    // in the background).
    const std::shared_ptr<const std::atomic<bool>> wanted = http::workers_wanted(self);
    const auto worker_wanted = [&] { return wanted && wanted->load(std::memory_order_relaxed); };
    if (received->size < STAGED_FROM && svc.put_wait > 0 && !worker_wanted()) {
      using Clock = CancelScope::Clock;
      const Clock::time_point deadline =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(svc.put_wait));
      const auto waited_enough = [&] { return Clock::now() >= deadline || worker_wanted(); };
      // Compression waits its turn while the work admitted holds the memory budget; a
      // client that leaves meanwhile takes its upload with it.
      PeerWatch peer{connection_fd(), py::str(self.attr("request_version")).cast<std::string>() != "HTTP/1.0"};
      std::optional<WorkAdmission::Ticket> admitted;
      {
        py::gil_scoped_release nogil;
        // Counted by what its compression holds for an input of this size and shape.
        const uint64_t cost = upload_cost(received->size, pipeline::shape_of(received->work->file("in")));
        admitted = svc.store->admission().admit(cost, [&] { return !peer.gone() && !waited_enough(); });
      }
      if ((!admitted && !waited_enough()) || peer.reset()) {
        set_close(true);
        return std::nullopt;  // nobody to answer
      }
      if (admitted) {
        // The compression sizes its work to the share it was admitted with.
        std::optional<ThreadBudget> share;
        if (const auto s = admitted->share()) share.emplace(*s);
        // A compression called off for time, or that finds no memory for itself (the
        // process may never have that much again: its allocator keeps what the load
        // before mapped), leaves the upload to be stored staged.
        try {
          const CancelScope in_time(wanted.get(), deadline);
          return svc.store->put_received(str_of(key), *received, headers.content_type, metadata, condition,
                                         headers.kept);
        } catch (py::error_already_set& e) {
          short_of_memory = qz7::py::is_resource_failure(e);
          // Called off by this scope: its deadline, or the gate's flag (which may have
          // fallen again since).
          if (!(e.matches(PyExc_RuntimeError) && py::str(e.value()).equal(py::str("cancelled")) &&
                (Clock::now() >= deadline || wanted)) &&
              !short_of_memory)
            throw;
        } catch (const Cancelled&) {
        } catch (const std::exception& e) {
          short_of_memory = qz7::py::is_resource_failure(e);
          if (!short_of_memory) throw;
        }
      }
    }
    return svc.store->stage_received(str_of(key), *received, headers.content_type, metadata, condition, headers.kept,
                                     short_of_memory);
  } catch (const PreconditionFailed&) {
    error(412, "PreconditionFailed", s3::PRECONDITION_FAILED);
  } catch (const NoSuchObject&) {
    error(404, "NoSuchKey", key);
  } catch (const KeyTooLong&) {
    error(400, "KeyTooLongError", key_segment_limit(qz7::py::fs_path(svc.store->root())));
  } catch (const KeyClash& e) {
    error(400, "InvalidArgument", e.what());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // the gate's exit request: no reply
    // Short of memory: nothing is stored, the work folder goes, and the client asks again.
    if (qz7::py::is_resource_failure(e)) slow_down();
    else if (e.matches(PyExc_RuntimeError)) error(422, "VerifyFailed", "compressed object failed byte-exact verification");
    else if (is_no_room(e)) no_space();
    else internal_error();
  } catch (const ValueError& e) {
    if (std::string(e.what()) == "invalid key") denied("invalid key");
    else internal_error();
  } catch (const SysError& e) {
    if (e.err == ENAMETOOLONG) error(400, "KeyTooLongError", key_segment_limit(qz7::py::fs_path(svc.store->root())));
    else if (e.err == ENOSPC || e.err == EDQUOT) no_space();
    else if (qz7::py::is_resource_failure(e)) slow_down();
    else internal_error();
  } catch (const Error&) {
    internal_error();
  } catch (const std::runtime_error& e) {
    if (qz7::py::is_resource_failure(e)) slow_down();
    else error(422, "VerifyFailed", "compressed object failed byte-exact verification");
  } catch (const std::exception& e) {
    if (qz7::py::is_resource_failure(e)) slow_down();
    else internal_error();
  }
  return std::nullopt;
}

void Handler::remove(const std::string& key, const s3::HeaderMap& hdrs) const {
  PutCondition condition{false, s3::write_condition(hdrs).if_match, std::nullopt};
  or_internal_error(*this, true, [&] {
    try {
      if (condition.if_match) svc.store->check_condition(str_of(key), condition);
      svc.store->remove(str_of(key), condition);
      reply(204, py::bytes());
    } catch (const PreconditionFailed&) {
      error(412, "PreconditionFailed", s3::PRECONDITION_FAILED);
    } catch (const NoSuchObject&) {
      error(404, "NoSuchKey", key);
    }
  });
}

void Handler::get(const std::string& key, const s3::HeaderMap& hdrs, bool include_body) const {
  // Body, ETag, time, content type and metadata: all of one version, held open.
  std::optional<HeldVersion> held;
  if (!or_internal_error(*this, include_body, [&] { held = svc.store->hold_object(str_of(key)); })) return;
  if (!held) {
    error(404, "NoSuchKey", key, include_body);
    return;
  }
  HeldVersion& version = *held;
  // The readers' shared decoded copy, made when the body is sent, or now when the
  // version's size, digest or MD5 is not recorded (they are learnt from it, or from
  // the bytes decoded straight from the container when no copy finds room).
  std::shared_ptr<DecodedCopy> copy;
  DecodedCache::Refusal refused = DecodedCache::Refusal::none;
  const auto decoded = [&] {
    return or_internal_error(*this, include_body, [&] { copy = svc.store->decoded_copy(version, &refused); });
  };
  if (!version.size || !version.digest || !version.md5) {
    if (!decoded()) return;
    if (!version.size || !version.digest || !version.md5) {
      if (refused == DecodedCache::Refusal::no_room) no_room(include_body);
      else internal_error(include_body);  // the decode without a copy failed
      return;
    }
  }
  const py::dict record = version.record.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(version.record);
  const auto field = [&](const char* name) -> std::optional<std::string> {
    if (!record.contains(name) || !PyUnicode_Check(record[name].ptr())) return std::nullopt;
    return header_bytes(record[name]);
  };
  const int64_t total = static_cast<int64_t>(*version.size);
  const std::string etag = *version.md5;
  const int64_t modified = version.id.mtime_seconds();
  const std::string ctype = field("content_type").value_or("application/octet-stream");
  Headers hs = {{"ETag", "\"" + etag + "\""},
                {"Last-Modified", s3::http_date(modified)},
                {"Accept-Ranges", "bytes"},
                {"x-qz7-compressed-bytes", std::to_string(version.id.size)}};
  Headers kept;
  for (const StoredHeader& h : STORED_HEADERS)
    if (const auto value = field(h.field)) kept.emplace_back(h.header, *value);
  switch (s3::read_condition(hdrs, etag, modified)) {
    case s3::ReadCondition::proceed:
      break;
    case s3::ReadCondition::failed:
      error(412, "PreconditionFailed", s3::PRECONDITION_FAILED, include_body);
      return;
    case s3::ReadCondition::not_modified: {
      // ETag and the caching headers a 200 would carry.
      Headers not_modified = {hs[0], hs[1]};
      for (const auto& [name, value] : kept)
        if (name == "Cache-Control" || name == "Expires") not_modified.emplace_back(name, value);
      reply(304, py::bytes(), ctype, not_modified, false);
      return;
    }
  }
  hs.insert(hs.end(), kept.begin(), kept.end());
  if (record.contains("metadata") && PyDict_Check(record["metadata"].ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(record["metadata"]))
      hs.emplace_back("x-amz-meta-" + header_bytes(item.first), header_bytes(item.second));
  }

  std::optional<std::string> range_header;
  if (s3::range_applies(hdrs, etag, modified)) range_header = header("Range");
  std::optional<http::ByteRange> range;
  try {
    range = http::range_to_serve(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt, total);
  } catch (const ValueError&) {
    error(400, "InvalidRange", "malformed Range", include_body);
    return;
  } catch (const http::RangeNotSatisfiable&) {
    reply(416, s3::xml_error("InvalidRange", "unsatisfiable"), "application/xml",
          {{"Content-Range", "bytes */" + std::to_string(total)}}, include_body);
    return;
  }
  const int64_t n = range ? range->length() : total;
  const uint64_t start = range ? static_cast<uint64_t>(range->start) : 0;
  const int code = range ? 206 : 200;
  if (range)
    hs.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) +
                                         "/" + std::to_string(total));
  // A reply without a body (HEAD, an empty object) needs no decode, nor does one of a
  // staged object, whose bytes are read straight from its container.
  const bool body = include_body && n > 0;
  const bool staged = version.staged && version.id.size == static_cast<uint64_t>(total) + STAGED_OVERHEAD;
  if (body && !copy && !staged && !decoded()) return;
  svc.store->count([&](StoreStats& s) {
    s.gets += 1;
    s.bytes_served += static_cast<uint64_t>(n);
  });
  if (!body) {
    http::write_reply_file(self, code, -1, 0, static_cast<uint64_t>(n), ctype, hs, false, close_after());
    return;
  }
  if (staged && !copy) {
    http::write_reply_file(self, code, version.fd, STAGED_OFFSET + start, static_cast<uint64_t>(n), ctype, hs, true,
                           close_after());
    return;
  }
  // The body: from this reader's hold of the shared copy while it has it (the copy is
  // open only while this reply is sent), then, when the hold is taken back or no copy
  // found room, decoded straight from the container.
  std::shared_ptr<CopyHold> hold;
  if (copy && !or_internal_error(*this, include_body, [&] { hold = svc.store->hold_copy(std::move(copy)); })) return;
  copy.reset();
  uint64_t at = start;
  std::optional<DecodedStream> through;
  http::write_reply_pieces(self, code, static_cast<uint64_t>(n), ctype, hs, true, close_after(),
                           [&](char* into, size_t want) -> size_t {
                             if (hold) {
                               if (const std::optional<size_t> got = hold->read(at, into, want)) {
                                 at += *got;
                                 // All read: the copy is not held while the rest is sent.
                                 if (at == start + static_cast<uint64_t>(n)) hold.reset();
                                 return *got;
                               }
                               hold.reset();
                             }
                             if (!through) through.emplace(*svc.store, version, at);
                             return through->read(into, want);
                           });
}

// The location a CreateBucket body asks for ("" when the body is empty or names none);
// nullopt when the body is not a CreateBucketConfiguration document.
std::optional<std::string> asked_location(py::handle body) {
  qz7::py::ByteView view(body);
  if (s3::trim_space(view.view()).empty()) return std::string();
  py::object root;
  try {
    root = py::module_::import("xml.etree.ElementTree").attr("fromstring")(body);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;  // ParseError is a SyntaxError
    return std::nullopt;
  }
  // Tags as ElementTree gives them: "{namespace}name".
  const auto name = [](py::handle element) {
    const std::string tag = py::str(element.attr("tag"));
    return tag.substr(tag.rfind('}') + 1);
  };
  if (name(root) != "CreateBucketConfiguration") return std::nullopt;
  std::string asked;
  for (py::handle child : root) {
    if (name(child) != "LocationConstraint") continue;
    const py::object text = child.attr("text");
    asked = text.is_none() ? std::string() : std::string(s3::trim_space(text.cast<std::string>()));
  }
  return asked;
}

void Handler::create_bucket(py::handle body) const {
  const std::optional<std::string> asked = asked_location(body);
  if (!asked) {
    error(400, "MalformedXML",
          "The XML you provided was not well-formed or did not validate against our published schema");
    return;
  }
  // A location other than the service's own asks for another bucket.
  const std::string region = utf8_of(svc.region);
  if (!asked->empty() && *asked != region) {
    error(400, "IllegalLocationConstraintException",
          "The " + *asked + " location constraint is incompatible for the region specific endpoint this request was sent to.");
    return;
  }
  if (region == "us-east-1") {
    reply(200, py::bytes(), "application/xml", {{"Location", "/" + utf8_of(svc.bucket)}});
    return;
  }
  error(409, "BucketAlreadyOwnedByYou",
        "Your previous request to create the named bucket succeeded and you already own it.");
}

void Handler::copy_object(const std::string& key, const s3::QueryMap& q, const s3::HeaderMap& hdrs) const {
  const auto find = [&](const char* name) -> const std::string* {
    const auto it = hdrs.find(name);
    return it == hdrs.end() ? nullptr : &it->second;
  };
  if (!key_allowed("PUT", key, true)) return;
  // What else the request asks for, as for any write.
  s3::HeaderMap rest = hdrs;
  rest.erase("x-amz-copy-source");
  if (const auto refusal = unimplemented("PUT", false, q, rest)) {
    error(501, "NotImplemented", *refusal);
    return;
  }
  // The source: "bucket/key", percent-encoded, perhaps with a leading "/" and a version.
  std::string source = *find("x-amz-copy-source");
  if (const size_t at = source.find('?'); at != std::string::npos) {
    const s3::QueryMap sq = s3::query_map(source.substr(at + 1));
    if (const auto v = sq.find("versionId"); v != sq.end() && v->second != "null") {
      error(501, "NotImplemented", "CopyObject of a version other than null (x-amz-copy-source) is not implemented");
      return;
    }
    source.resize(at);
  }
  const auto [source_bucket, source_key] = s3::bucket_and_key(source.empty() || source[0] != '/' ? "/" + source : source);
  if (source_bucket != utf8_of(svc.bucket)) {
    error(404, "NoSuchBucket", source_bucket);
    return;
  }
  if (source_key != key) {
    error(501, "NotImplemented",
          "CopyObject is not implemented, but of an object onto itself with x-amz-metadata-directive REPLACE "
          "(to replace its metadata): copy other objects through the client (GET, then PUT)");
    return;
  }
  const std::string* directive = find("x-amz-metadata-directive");
  const std::string how = directive ? std::string(s3::trim_space(*directive)) : "COPY";
  if (how != "COPY" && how != "REPLACE") {
    error(400, "InvalidArgument", "Unknown metadata directive.");
    return;
  }
  if (how == "COPY") {
    error(400, "InvalidRequest",
          "This copy request is illegal because it is trying to copy an object to itself without changing the "
          "object's metadata, storage class, website redirect location or encryption attributes.");
    return;
  }
  const s3::WriteCondition wants = s3::write_condition(hdrs);
  if (wants.unsupported) {
    error(501, "NotImplemented", "CopyObject with an If-None-Match other than * (If-None-Match) is not implemented");
    return;
  }
  const std::optional<UploadHeaders> headers = upload_headers();
  if (!headers) return;
  const std::optional<py::object> metadata = upload_metadata();
  if (!metadata) return;
  // The conditions on the source, as a read of it takes them.
  s3::HeaderMap source_conditions;
  for (const char* name : {"if-match", "if-none-match", "if-modified-since", "if-unmodified-since"})
    if (const std::string* v = find(("x-amz-copy-source-" + std::string(name)).c_str())) source_conditions[name] = *v;

  // The sidecar is replaced while the container it names is still the version read and
  // the sidecar is still the one read; a write between reads the object again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<HeldVersion> held;
    if (!or_internal_error(*this, true, [&] { held = svc.store->hold_object(str_of(key)); })) return;
    if (!held) {
      error(404, "NoSuchKey", key);
      return;
    }
    HeldVersion& version = *held;
    if (!version.md5) {
      // Stored before its MD5 was kept: a decode learns it.
      DecodedCache::Refusal refused = DecodedCache::Refusal::none;
      if (!or_internal_error(*this, true, [&] { (void)svc.store->decoded_copy(version, &refused); })) return;
      if (!version.md5) {
        if (refused == DecodedCache::Refusal::no_room) no_room(true);
        else internal_error();
        return;
      }
    }
    if (version.record.is_none() || !version.sidecar || !version.md5) {
      error(501, "NotImplemented", "CopyObject of an object kept without its own metadata record is not implemented");
      return;
    }
    const std::string etag = *version.md5;
    const int64_t modified = version.id.mtime_seconds();
    if (s3::read_condition(source_conditions, etag, modified) != s3::ReadCondition::proceed ||
        wants.must_be_absent || (wants.if_match && !s3::etag_matches(*wants.if_match, etag))) {
      error(412, "PreconditionFailed", s3::PRECONDITION_FAILED);
      return;
    }
    // The record as a PUT writes it, with what the request keeps in place of the old.
    py::dict record;
    bool placed = false;
    const auto place_kept = [&] {
      record["content_type"] = headers->content_type;
      for (const auto& [field, value] : headers->kept) record[py::str(field)] = value;
      placed = true;
    };
    for (auto item : py::reinterpret_borrow<py::dict>(version.record)) {
      const std::string name = py::str(item.first).cast<std::string>();
      if (name == "content_type") {
        place_kept();
        continue;
      }
      if (name == "metadata" || name == "md5" ||
          std::any_of(std::begin(STORED_HEADERS), std::end(STORED_HEADERS),
                      [&](const StoredHeader& h) { return name == h.field; }))
        continue;
      if (name == "orig_bytes" && !placed) place_kept();
      record[item.first] = item.second;
      if (name == "sha256") record["md5"] = py::str(etag);
    }
    if (!placed) place_kept();
    if (!record.contains("md5")) record["md5"] = py::str(etag);
    if (!metadata->is_none()) record["metadata"] = *metadata;
    const std::string text = py::module_::import("json").attr("dumps")(record).cast<std::string>();
    bool replaced = false;
    const bool written = or_internal_error(*this, true, [&] {
      try {
        py::gil_scoped_release nogil;
        replaced = svc.store->with_room(
            [&] { return replace_sidecar(version.cpath, version.id, version.mpath, *version.sidecar, text); });
      } catch (const SysError& e) {
        if (e.err != ENOSPC && e.err != EDQUOT) throw;
        no_space();
        replaced = true;
        return;
      }
      if (replaced)
        reply(200,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<LastModified>" + s3::listing_time(modified) + "</LastModified><ETag>&quot;" + etag +
                  "&quot;</ETag></CopyObjectResult>",
              "application/xml");
    });
    if (!written || replaced) return;
  }
  error(409, "OperationAborted",
        "A conflicting conditional operation is currently in progress against this resource. Please try again.");
}

void Handler::no_space() const { error(507, "InsufficientStorage", "no space left on the store's file system"); }

void Handler::no_room(bool include_body) const {
  error(507, "InsufficientStorage",
        "no room on the store's file system for a decoded copy of an object whose size is not recorded",
        include_body);
}

// The environment variable name: seconds (a number, 0 or more), else fallback;
// ValueError naming the setting for anything else.
double seconds_setting(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (end == text || *end || !std::isfinite(v) || v < 0)
    throw py::value_error(std::string("not a number of seconds: ") + name + "=" + text);
  return v;
}

py::object make_handler(py::object service_obj, CloudService& svc) {
  py::dict attrs;
  attrs["svc"] = service_obj;
  attrs["_expect_100"] = false;
  http::FrameOptions options;
  options.module = "qz7_cloud";
  py::object cls = http::handler_class(
      "Handler", "Answers the cloud service's requests: the S3 surface, select, /sql and /_qz7/stats.", attrs, options);
  CloudService* s = &svc;
  // "100 Continue" waits until the request's signature has been checked.
  qz7::py::method(cls, "handle_expect_100", [](py::handle self) {
    self.attr("_expect_100") = true;
    return true;
  });
  qz7::py::method(
      cls, "_reply",
      [s, service_obj](py::handle self, int code, py::object body, py::object ctype, py::object headers,
                       bool include_body) {
        const Headers hs = headers.is_none() ? Headers{} : http::headers_of(headers);
        Handler{self, *s}.reply(code, py::handle(body), qz7::py::text_of(ctype), hs, include_body);
      },
      py::arg("code"), py::arg("body") = py::bytes(), py::arg("ctype") = "application/xml",
      py::arg("headers") = py::none(), py::arg("include_body") = true);
  qz7::py::method(
      cls, "_json", [s, service_obj](py::handle self, int code, py::object value) { Handler{self, *s}.json(code, value); },
      py::arg("code"), py::arg("obj"));
  qz7::py::method(
      cls, "_denied",
      [s, service_obj](py::handle self, py::object reason) { Handler{self, *s}.denied(utf8_of(reason)); },
      py::arg("reason"));
  for (const char* m : {"GET", "HEAD", "DELETE"})
    qz7::py::method(cls, (std::string("do_") + m).c_str(),
                    [s, service_obj, m](py::handle self) { Handler{self, *s}.without_body(m); });
  for (const char* m : {"PUT", "POST"})
    qz7::py::method(cls, (std::string("do_") + m).c_str(),
                    [s, service_obj, m](py::handle self) { Handler{self, *s}.with_body(m); });
  return cls;
}

}  // namespace

py::str start_service(py::object self) {
  CloudService& svc = self.cast<CloudService&>();
  if (!http::loopback_host(svc.host) && !svc.check)
    throw std::runtime_error("refusing to bind non-loopback host without credentials");
  svc.put_wait = seconds_setting("QZ7_CLOUD_PUT_WAIT", PUT_WAIT_SECONDS);
  const auto milliseconds = [](const char* name, double fallback) {
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds_setting(name, fallback), 86400.0) * 1000));
  };
  svc.store->set_reader_idle(milliseconds("QZ7_CLOUD_READER_IDLE", READER_IDLE_SECONDS));
  svc.store->set_cache_idle(
      milliseconds("QZ7_CLOUD_CACHE_IDLE", static_cast<double>(std::chrono::seconds(DEFAULT_CACHE_IDLE).count())));
  py::object handler = make_handler(self, svc);
  http::FrameOptions options;
  options.module = "qz7_cloud";
  // A request the server has no worker for, as the room stands, is the service's own
  // lack: its client hears SlowDown, as S3 clients know it.
  options.limits.busy_body = s3::py::slow_down_document();
  options.limits.busy_type = "application/xml";
  http::start_service(svc, handler, options);
  // The background learner of what listings find unrecorded, on a daemon thread.
  std::shared_ptr<CloudStore> store = svc.store;
  store->start_learning();
  svc.learner = py::module_::import("threading")
                    .attr("Thread")("target"_a = py::cpp_function([store] { store->learning_loop(); }),
                                    "daemon"_a = true, "name"_a = "qz7-cloud-learner");
  svc.learner.attr("start")();
  // The background compressor of staged objects, those earlier runs left first.
  store->start_compressing();
  svc.compressor = py::module_::import("threading")
                       .attr("Thread")("target"_a = py::cpp_function([store] { store->compressing_loop(); }),
                                       "daemon"_a = true, "name"_a = "qz7-cloud-compressor");
  svc.compressor.attr("start")();
  // Its learner and compressor are threads of its own: a program that ends while it
  // runs stops it first.
  http::stop_at_exit(self);
  return http::base_url(svc.host, svc.port);
}

void stop_service(CloudService& svc) {
  svc.store->stop_learning();
  svc.store->stop_compressing();
  if (!svc.httpd.is_none()) http::stop_server(svc.httpd);
  // The learner ends after the object it is decoding, if any, and the compressor once
  // the compression it called off has left: a daemon thread still in the store's C++
  // when the interpreter ends would end the process with it.
  for (py::object* thread : {&svc.learner, &svc.compressor}) {
    if (thread->is_none()) continue;
    thread->attr("join")(LEARNER_STOP_SECONDS);
    *thread = py::none();
  }
}

}  // namespace qz7::cloud::py
