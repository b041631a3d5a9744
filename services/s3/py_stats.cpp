// The loopback-only service paths under "/_qz7/": the statistics document and the
// savings ticker page.
#include <cmath>
#include <cstring>
#include <vector>

#include "framework/http/http_frame.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/text.h"
#include "services/s3/py_s3.h"
#include "services/s3_api/request_text.h"
#include "services/s3_api/s3_documents.h"

namespace qz7::s3::py {

namespace {

// Puts a comma before each member but the first by looking at the length of out, so out must hold
// just the opening brace when the first one is added. The name goes out unescaped and has to be
// plain text.
void append_member(std::string& out, const char* name, int64_t value) {
  if (out.size() > 1) out += ", ";
  out += "\"";
  out += name;
  out += "\": ";
  out += std::to_string(value);
}

// The statistics document: the six counters in order, then what is at rest, what the
// listings measured, what pushdown saved, and the uptime.
std::string stats_document(Gateway& gw) {
  const int64_t values[] = {gw.stats.objects_served.load(),    gw.stats.bytes_served.load(),
                            gw.stats.selects.load(),           gw.stats.select_bytes_read.load(),
                            gw.stats.select_block_bytes_total.load(), gw.stats.select_rows.load()};
  // The sizes are summed under gw.lock, which is let go before the at-rest measurement, so that
  // step holds up no other user of the lock.
  int64_t known = 0;
  {
    std::lock_guard held(gw.lock);
    for (const auto& [key, e] : gw.sizes) known += e.size;
  }
  uint64_t at_rest = 0;
  const double now = wall_clock();
  {
    // The measurement touches no Python objects, so other Python threads can run meanwhile.
    py::gil_scoped_release unlocked;
    at_rest = at_rest_bytes(gw.root);
  }
  std::string out = "{";
  const char* names[] = {"objects_served", "bytes_served", "selects", "select_bytes_read",
                         "select_block_bytes_total", "select_rows"};
  for (int i = 0; i < 6; ++i) append_member(out, names[i], values[i]);
  append_member(out, "at_rest_bytes", static_cast<int64_t>(at_rest));
  append_member(out, "materialized_known_bytes", known);
  // Total block bytes less the bytes read: 1000 and 200 give 800. The result is signed, and the
  // ticker page shows a negative one as zero.
  append_member(out, "pushdown_bytes_saved", values[4] - values[3]);
  append_member(out, "uptime_s", static_cast<int64_t>(std::trunc(now - gw.t0)));
  out += "}";
  return out;
}

}  // namespace

void answer_service_path(py::handle handler, Gateway& gw, const std::string& raw_path, bool include_body,
                         bool close) {
  const auto send = [&](int code, const std::string& body, std::string_view ctype) {
    http::write_reply(handler, code, qz7::py::to_bytes(body), ctype, {}, include_body, close);
  };
  // The peer is checked before the path, so a remote client gets the same 403 whether or not the
  // path exists.
  py::object peer = handler.attr("client_address")[py::int_(0)];
  if (!peer.equal(py::str("127.0.0.1")) && !peer.equal(py::str("::1"))) {
    send(403, xml_error("AccessDenied", "ticker is loopback-only"), "application/xml");
    return;
  }
  // Paths are compared whole, so "/_qz7/stats/" with a trailing slash gets the 404.
  if (raw_path == "/_qz7/stats") {
    send(200, stats_document(gw), "application/json");
  } else if (raw_path == "/_qz7/ticker") {
    send(200, std::string(TICKER_HTML), "text/html; charset=utf-8");
  } else {
    send(404, xml_error("NoSuchKey", latin1_to_utf8(raw_path)), "application/xml");
  }
}

}  // namespace qz7::s3::py
