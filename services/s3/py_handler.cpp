// The gateway's request handler: the frame (replies, refusals, select intake) and
// the router that answers every GET, HEAD and admitted select POST.
#include <cmath>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/http/byte_range.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/hmac.h"
#include "framework/support/sha256.h"
#include "services/s3/py_s3.h"
#include "services/s3_api/request_text.h"
#include "services/s3_api/s3_documents.h"
#include "services/s3_api/s3_py.h"
#include "services/s3_api/s3_replies.h"
#include "services/s3_api/s3_requests.h"

namespace qz7::s3::py {

using namespace pybind11::literals;
using http::Headers;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// or_internal_error, where an object whose Parquet file cannot be made in the room the
// process or its disk has (iceberg_front.NoRoom) is refused for good: 507
// InsufficientStorage naming the table and the limit, no Retry-After; one whose
// archive holds records that are not rows of its table (iceberg_front.NoTable), 409
// InvalidObjectState naming them; and a disk too full for now, 503 SlowDown with
// Retry-After.
template <class F>
bool or_refused(const Replies& r, bool include_body, F f) {
  std::optional<std::pair<int, std::string>> refused;
  const bool done = or_internal_error(
      r, include_body,
      [&] {
        try {
          f();
        } catch (py::error_already_set& e) {
          py::module_ front = py::module_::import("iceberg_front");
          if (e.matches(front.attr("NoRoom")))
            refused.emplace(507, qz7::py::text_of(py::str(e.value())));
          else if (e.matches(front.attr("NoTable")))
            refused.emplace(409, qz7::py::text_of(py::str(e.value())));
          else if (e.matches(front.attr("DiskFull")))
            refused.emplace(503, std::string());
          else
            throw;
        }
      });
  if (!done) return false;
  if (!refused) return true;
  if (refused->first == 503)
    r.slow_down(include_body);
  else
    r.error(refused->first, refused->first == 507 ? "InsufficientStorage" : "InvalidObjectState", refused->second,
            include_body);
  return false;
}

// A Host header that names this machine's loopback: 127.0.0.1, localhost or [::1],
// with any letter case and an optional port.
bool loopback_host_header(std::string_view value) {
  std::string h = latin1_lower(value);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!starts_with(h, name)) continue;
    std::string_view rest = std::string_view(h).substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) return false;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

// Whether key may name an object of the catalogue: every "/"-separated name of it is
// neither empty nor hidden (beginning with "."), as the catalogue lists them.
bool catalogue_key(std::string_view key) {
  for (size_t i = 0; i <= key.size();) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (j == i || key[i] == '.') return false;
    i = j + 1;
  }
  return true;
}

// ---- replies ----------------------------------------------------------------------

struct Handler : Replies {
  Gateway& gw;
  http::RequestHead head = http::read_head(self);

  void read_only() const { error(405, "MethodNotAllowed", "this gateway is a read-only cold tier"); }

  std::string path() const { return std::string(qz7::py::latin1_view(self.attr("path"))); }

  // Framing every request passes first: a body sent in chunks (501) and Content-Length
  // lines that disagree (400) are refused and the connection closes. Otherwise the
  // declaration, with the connection set to close when a declared body will not be
  // read (every method but POST reads none).
  std::optional<http::DeclaredBody> framing(bool reads_body) const {
    const http::DeclaredBody d = http::declared_body(head);
    set_close(false);
    if (d.kind == http::DeclaredBody::chunked) {
      set_close(true);
      error(501, "NotImplemented", "Transfer-Encoding");
      return std::nullopt;
    }
    if (d.kind == http::DeclaredBody::conflicting) {
      set_close(true);
      error(400, "InvalidArgument", "content-length");
      return std::nullopt;
    }
    if (!reads_body && (d.kind == http::DeclaredBody::malformed || (d.kind == http::DeclaredBody::sized && d.length != 0)))
      set_close(true);
    return d;
  }

  // The first two checks of every request: a loopback Host where one is required (no
  // key pair, or a service path), then no repeated header that authentication or the
  // range depends on.
  bool guard(std::string_view raw_path, bool include_body) const {
    if (!gw.check || starts_with(raw_path, "/_qz7/")) {
      const auto host = head.first("host");
      if (!host || !loopback_host_header(*host)) {
        denied("host not allowed", include_body);
        return false;
      }
    }
    for (const char* name : {"authorization", "x-amz-date", "x-amz-content-sha256", "host", "range"}) {
      if (head.values(name).size() > 1) {
        error(400, "InvalidArgument", "repeated header " + quoted(py::str(name)), include_body);
        return false;
      }
    }
    return true;
  }

  // The request's headers for the verifier: names lower-cased, the last of repeated
  // lines.
  HeaderMap header_map() const {
    HeaderMap hdrs;
    for (const auto& [name, value] : head.lines) hdrs[latin1_to_utf8(latin1_lower(name))] = latin1_to_utf8(value);
    return hdrs;
  }

  // The signature of the request's head, with a key pair; a refusal is answered here.
  bool signature_ok(const std::string& method, const std::string& raw_path, const std::string& raw_query,
                    const HeaderMap& hdrs, bool include_body) const {
    const std::string m = utf8_of(py::str(method)), p = latin1_to_utf8(raw_path), q = latin1_to_utf8(raw_query);
    Verdict verdict;
    {
      py::gil_scoped_release unlocked;
      verdict = gw.check->verify(m, p, q, hdrs, wall_clock());
    }
    if (verdict.ok()) return true;
    if (const auto refusal = presigned_refusal(query_map(raw_query))) {
      error(501, "NotImplemented", *refusal, include_body);
      return false;
    }
    denied(verdict_reason(verdict), include_body);
    return false;
  }

  // ---- the router ---------------------------------------------------------------

  // guarded: the head has passed guard() and, with a key pair, signature_ok() (a
  // select POST, before its body was read).
  void route(const std::string& method, bool include_body, py::handle body, bool guarded) const;
  void list_bucket(const std::unordered_map<std::string, std::string>& q, bool include_body) const;
  void select(const std::string& key, const std::string& method, py::handle body) const;
  void object_read(const std::string& key, const HeaderMap& hdrs, bool include_body) const;
};

void Handler::route(const std::string& method, bool include_body, py::handle body, bool guarded) const {
  const std::string target = path();
  const size_t qmark = target.find('?');
  const std::string raw_path = target.substr(0, qmark);
  const std::string raw_query = qmark == std::string::npos ? std::string() : target.substr(qmark + 1);
  if (!guarded && !guard(raw_path, include_body)) return;

  if (starts_with(raw_path, "/_qz7/")) {
    answer_service_path(self, gw, raw_path, include_body, close_after());
    return;
  }

  const HeaderMap hdrs = header_map();
  if (gw.check) {
    if (!guarded && !signature_ok(method, raw_path, raw_query, hdrs, include_body)) return;
    const auto claimed = hdrs.find("x-amz-content-sha256");
    if (claimed != hdrs.end() && !claimed->second.empty() && claimed->second != "UNSIGNED-PAYLOAD") {
      qz7::py::ByteView view(body);
      std::string digest;
      {
        py::gil_scoped_release unlocked;
        digest = digest_hex(sha256(view.view()));
      }
      if (!constant_time_equal(digest, claimed->second)) {
        denied("payload hash mismatch", include_body);
        return;
      }
    }
  }

  DigestCheck md5;
  {
    qz7::py::ByteView view(body);
    py::gil_scoped_release unlocked;
    md5 = check_content_md5(hdrs, view.view());
  }
  if (md5 == DigestCheck::invalid || md5 == DigestCheck::mismatch) {
    error(400, md5 == DigestCheck::invalid ? "InvalidDigest" : "BadDigest", "Content-MD5", include_body);
    return;
  }

  const auto [bucket, key] = bucket_and_key(raw_path);
  if (answered_bucket_list(method, bucket, utf8_of(py::str(gw.bucket)), static_cast<int64_t>(gw.t0), include_body))
    return;
  if (bucket != utf8_of(py::str(gw.bucket))) {
    error(404, "NoSuchBucket", bucket, include_body);
    return;
  }

  const auto q = query_map(raw_query);
  if (const auto feature = unimplemented_feature(method, !key.empty(), q, hdrs)) {
    error(501, "NotImplemented", *feature, include_body);
    return;
  }
  if (key.empty()) {
    if (q.count("location")) {
      reply(200, location_xml(utf8_of(py::str(gw.region))), "application/xml", {}, include_body);
      return;
    }
    list_bucket(q, include_body);
    return;
  }

  if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos ||
      key.find(':') != std::string::npos) {
    denied("path traversal", include_body);
    return;
  }
  bool listed = catalogue_key(key);
  if (listed) {
    py::gil_scoped_release unlocked;
    listed = !tier_file(gw.root, key, gw.kinds);
  }
  if (!listed) {
    error(404, "NoSuchKey", key, include_body);
    return;
  }
  if (q.count("select")) {
    select(key, method, body);
    return;
  }
  object_read(key, hdrs, include_body);
}

void Handler::list_bucket(const std::unordered_map<std::string, std::string>& q, bool include_body) const {
  const auto value = [&](const char* name) -> const std::string* {
    const auto it = q.find(name);
    return it == q.end() ? nullptr : &it->second;
  };
  const std::string prefix = value("prefix") ? unquote(*value("prefix")) : std::string();
  int64_t max_keys = 1000;
  if (const std::string* mk = value("max-keys")) {
    const auto given = http::parse_int(*mk);
    const auto size = given ? page_size(*given) : std::nullopt;
    if (!size) {
      error(400, "InvalidArgument", "max-keys", include_body);
      return;
    }
    max_keys = *size;
  }
  std::string refused;
  const std::optional<ListingQuery> query = listing_query(q, prefix, refused);
  if (!query) {
    error(400, "InvalidArgument", refused, include_body);
    return;
  }
  std::string document;
  if (!or_refused(*this, include_body, [&] { document = gw.list_objects_xml(prefix, max_keys, *query); }))
    return;
  reply(200, document, "application/xml", {}, include_body);
}

void Handler::select(const std::string& key, const std::string& method, py::handle body) const {
  if (method != "POST") {
    error(405, "MethodNotAllowed", "select requires POST");
    return;
  }
  // A body given to the parser must be bytes.
  const py::object raw = py::reinterpret_borrow<py::object>(body);
  std::optional<py::object> req = json_of_body(py::len(raw) ? py::object(py::bytes(raw)) : raw);
  if (!req) {
    error(400, "MalformedJSON", "select body");
    return;
  }
  if (!PyDict_Check(req->ptr())) req = py::dict();
  SelectAnswer answer;
  if (!or_internal_error(*this, true, [&] { answer = gw.select(str_of(key), *req); })) return;
  if (answer.status == 200) {
    gw.stats.selects += 1;
    gw.stats.select_rows += answer.matched;
    gw.stats.select_bytes_read += answer.bytes_read;
    gw.stats.select_block_bytes_total += answer.total_block_bytes;
  }
  reply(answer.status, answer.json, "application/json");
}

void Handler::object_read(const std::string& key, const HeaderMap& hdrs, bool include_body) const {
  // The bytes, ETag and time of one version of the key's source.
  py::str key_text = str_of(key);
  std::optional<ObjectVersion> version;
  if (!or_refused(*this, include_body, [&] { version = gw.open_version(key_text); })) return;
  if (!version) {
    error(404, "NoSuchKey", key, include_body);
    return;
  }
  const py::object& data = version->body;
  const std::string& etag = version->etag;
  const int64_t total = version->size;
  const auto modified = static_cast<int64_t>(std::floor(FileStamp{version->mtime_ns}.mtime()));
  Headers common = {{"ETag", "\"" + etag + "\""}, {"Last-Modified", http_date(modified)}, {"Accept-Ranges", "bytes"}};
  switch (read_condition(hdrs, etag, modified)) {
    case ReadCondition::proceed:
      break;
    case ReadCondition::failed:
      error(412, "PreconditionFailed", PRECONDITION_FAILED, include_body);
      return;
    case ReadCondition::not_modified:
      reply(304, py::bytes(), "binary/octet-stream", {common[0], common[1]}, false);
      return;
  }

  std::optional<http::ByteRange> range;
  try {
    range = http::range_to_serve(range_applies(hdrs, etag, modified) ? head.first("range") : std::nullopt, total);
  } catch (const ValueError&) {
    error(400, "InvalidRange", "malformed Range", include_body);
    return;
  } catch (const http::RangeNotSatisfiable&) {
    reply(416, xml_error("InvalidRange", "unsatisfiable"), "application/xml",
          {{"Content-Range", "bytes */" + std::to_string(total)}}, include_body);
    return;
  }

  const int64_t served = range ? range->length() : total;
  gw.stats.objects_served += 1;
  gw.stats.bytes_served += served;
  if (version->fd >= 0) {
    // A large object, from the core's open file a piece at a time.
    if (range)
      common.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                               std::to_string(range->end) + "/" + std::to_string(total));
    http::write_reply_file(self, range ? 206 : 200, version->fd, static_cast<uint64_t>(range ? range->start : 0),
                           static_cast<uint64_t>(served), "binary/octet-stream", common, include_body, close_after());
    return;
  }
  if (!range) {
    reply(200, data, "binary/octet-stream", common, include_body);
    return;
  }
  common.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) +
                                           "/" + std::to_string(total));
  py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
  if (!view) throw py::error_already_set();
  py::object slice = view[py::slice(range->start, range->end + 1, 1)];
  reply(206, slice, "binary/octet-stream", common, include_body);
}

// ---- the methods ----------------------------------------------------------------

void do_get(const Handler& h, bool head) {
  if (!h.framing(false)) return;
  h.route(head ? "HEAD" : "GET", !head, py::bytes(), false);
}

void do_post(const Handler& h) {
  const auto declared = h.framing(true);
  if (!declared) return;
  const std::string target = h.path();
  const size_t qmark = target.find('?');
  const bool declares_body = declared->kind == http::DeclaredBody::malformed ||
                             (declared->kind == http::DeclaredBody::sized && declared->length != 0);
  // Refusals before the body is read close the connection when a body was declared.
  h.set_close(declares_body);
  if (!h.guard(target.substr(0, qmark), true)) return;
  if (qmark == std::string::npos || target.find("select", qmark + 1) == std::string::npos) {
    h.read_only();
    return;
  }
  if (declared->kind == http::DeclaredBody::malformed) {
    h.error(400, "InvalidArgument", "content-length");
    return;
  }
  const int64_t length = declared->kind == http::DeclaredBody::sized ? declared->length : 0;
  if (length < 0 || length > MAX_SELECT_BODY) {
    h.error(413, "EntityTooLarge", "select body");
    return;
  }
  // What the head decides is answered before the body is read: a service path, which
  // takes no body, and the signature.
  const std::string raw_path = target.substr(0, qmark);
  if (starts_with(raw_path, "/_qz7/")) {
    h.route("POST", true, py::bytes(), true);
    return;
  }
  if (h.gw.check && !h.signature_ok("POST", raw_path, target.substr(qmark + 1), h.header_map(), true)) return;
  py::object body = length == 0 ? py::object(py::bytes()) : h.self.attr("rfile").attr("read")(length);
  h.set_close(py::len(body) < static_cast<size_t>(length));
  h.route("POST", true, body, true);
}

void do_write(const Handler& h) {
  if (!h.framing(false)) return;
  const std::string target = h.path();
  if (!h.guard(target.substr(0, target.find('?')), true)) return;
  h.read_only();
}

}  // namespace

py::object make_handler(py::object gateway_obj, Gateway& gw) {
  py::dict attrs;
  attrs["gateway"] = gateway_obj;
  http::FrameOptions options;
  options.module = "s3_front";
  py::object cls = http::handler_class(
      "Handler", "Answers the read-only S3 surface of one gateway: GET, HEAD and select POST.", attrs, options);
  Gateway* g = &gw;
  // Each method holds the gateway object, so the gateway lives while its class does.
  qz7::py::method(
      cls, "_reply",
      [g, gateway_obj](py::handle self, int code, py::object body, py::object ctype, py::object headers,
                       bool include_body) {
        const Headers hs = http::headers_of(headers);
        Handler{self, *g}.reply(code, py::handle(body), qz7::py::text_of(ctype), hs, include_body);
      },
      py::arg("code"), py::arg("body") = py::bytes(), py::arg("ctype") = "application/xml",
      py::arg("headers") = py::tuple(), py::arg("include_body") = true);
  qz7::py::method(
      cls, "_denied", [g, gateway_obj](py::handle self, py::object reason) { Handler{self, *g}.denied(utf8_of(reason)); },
      py::arg("reason"));
  qz7::py::method(
      cls, "_handle",
      [g, gateway_obj](py::handle self, py::object method, bool include_body, py::object body) {
        Handler{self, *g}.route(utf8_of(method), include_body, body, false);
      },
      py::arg("method"), py::arg("include_body"), py::arg("body") = py::bytes());
  qz7::py::method(cls, "do_GET", [g, gateway_obj](py::handle self) { do_get(Handler{self, *g}, false); });
  qz7::py::method(cls, "do_HEAD", [g, gateway_obj](py::handle self) { do_get(Handler{self, *g}, true); });
  qz7::py::method(cls, "do_POST", [g, gateway_obj](py::handle self) { do_post(Handler{self, *g}); });
  qz7::py::method(cls, "_read_only", [g, gateway_obj](py::handle self) { Handler{self, *g}.read_only(); });
  qz7::py::method(cls, "do_PUT", [g, gateway_obj](py::handle self) { do_write(Handler{self, *g}); });
  qz7::py::method(cls, "do_DELETE", [g, gateway_obj](py::handle self) { do_write(Handler{self, *g}); });
  return cls;
}

}  // namespace qz7::s3::py
