#include "framework/pipeline/in_memory_compress.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <new>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/directory_check.h"
#include "framework/pipeline/early_raw.h"
#include "framework/pipeline/plain_container.h"
#include "framework/pipeline/report.h"
#include "framework/pipeline/work_ahead.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// What one call of compress works with: its request and codecs, what its steps decide,
// and the progress parts of its steps (each null without a meter).
struct CompressCall {
  const CompressRequest& request;
  const CompressCodecs& codecs;
  Host& host;
  bool queryable = false;  // the domain's codec is a queryable one
  bool answers = false;    // and its container answers queries (known once encoded)
  // The RAW candidate: the whole input through the backend. A queryable encoding that
  // is kept in a quiet run neither chooses nor reports it, so it is not made there.
  bool raw_needed = true;
  int64_t t0 = 0;
  progress::Part *encoding = nullptr, *packing = nullptr, *gating = nullptr, *raw_pass = nullptr;
  progress::Part *reading = nullptr, *parsing = nullptr;  // the encode's read of the input, and its work
  double compress_cost = 0;  // seconds a byte of the backend at the preset

  const BoundedRequest& file() const { return request.file; }
  RawPassRequest raw_request() const {
    return {file().input, request.max_lines, file().backend, file().preset};
  }
};

// The size of the regular file at path, else 0 (for progress only).
uint64_t input_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Progress, when a meter runs: the encode (its read of the input and its work), the
// pack, the gate and the RAW pass, each a part of the work weighed by the time it
// takes (the pack's and the RAW pass's compression far more than the rest).
void add_progress_parts(CompressCall& call) {
  progress::Part* here = progress::current();
  if (!here) return;
  const uint64_t in_size = input_size(call.file().input);
  const double in = static_cast<double>(in_size);
  call.compress_cost = progress::cost::compress(call.file().backend, call.file().preset);
  call.encoding = here->add(in * (progress::cost::READ + progress::cost::ENCODE), in_size, "compressing");
  call.encoding->weigh_by_parts();
  call.reading = call.encoding->add(in * progress::cost::READ, in_size);
  call.parsing = call.encoding->add(in * progress::cost::ENCODE, in_size);
  call.packing = here->add(in * call.compress_cost, 0, "compressing");
  call.gating = here->add(in * progress::cost::DECODE, 0, "verifying");
  call.raw_pass = call.raw_needed ? here->add(in * call.compress_cost, in_size, "compressing") : nullptr;
}

// The RAW pass is the longest step: it starts now, beside the encode, the pack and the
// gate, when threads and memory allow. Errors keep their serial order: the structured
// side's come first, the RAW pass's only at its own step.
std::unique_ptr<EarlyRaw> start_raw_pass(const CompressCall& call) {
  std::unique_ptr<EarlyRaw> early = take_raw_ahead(call.raw_request());
  if (!call.raw_needed) early.reset();
  // A pass started ahead reports to the part its starter gave it.
  if (early) progress::skip(call.raw_pass);
  if (call.raw_needed && !early) early = start_early_raw(call.raw_request(), call.raw_pass);
  return early;
}

EncodedInput encode_input(CompressCall& call) {
  EncodedInput e;
  {
    // The codec's work reports its lines (or bytes) done, its read of the input apart.
    progress::Scope reporting(call.parsing, call.reading);
    e = call.codecs.encoder->encode(call.file().input, call.request.max_lines, call.file().backend);
  }
  progress::finish(call.encoding);
  call.host.check_stop();
  // A queryable codec may find that no query can reach the input's records (it says
  // why): the RAW container is written then, so that nothing takes the file for a
  // queryable one.
  call.answers = call.queryable && !e.not_queryable;
  if (call.queryable && !call.answers) call.raw_needed = true;
  return e;
}

// The stream directory of the encoded streams: the pack made ahead when it packed the
// same streams, else packed here (with the memory to itself when the RAW pass beside
// it leaves too little).
std::string pack_streams(const CompressCall& call, const EncodedInput& e, std::unique_ptr<EarlyRaw>& early) {
  const int64_t preset = call.file().preset;
  if (call.packing) {
    const uint64_t n = e.streams.total();
    call.packing->set_size(n);
    call.packing->set_weight(static_cast<double>(n) * call.compress_cost);
  }
  std::string body;
  if (std::optional<std::string> ahead = take_pack_ahead(call.file().domain, e.streams.entries, preset, call.host)) {
    body = std::move(*ahead);
  } else {
    try {
      progress::Scope reporting(call.packing);
      body = pack_directory(e.streams.entries, preset, call.host);
    } catch (const std::bad_alloc&) {
      if (!early) throw;
      // Out of memory beside the RAW pass: the pack gets the memory to itself.
      early.reset();
      progress::Scope reporting(call.packing);
      body = pack_directory(e.streams.entries, preset, call.host);
    }
  }
  progress::finish(call.packing);
  return body;
}

// The RAW candidate's payload: the pass started beside the other steps when it read the
// original bytes, else compressed here. over: given up past limit (it lost on size).
struct RawPayload {
  std::string payload;
  bool made = false, over = false;
};

RawPayload raw_payload(const CompressCall& call, std::unique_ptr<EarlyRaw>& early, std::string_view original,
                       const std::atomic<uint64_t>& limit) {
  RawPayload raw;
  if (early && early->same_input(original)) {
    try {
      finish_task(early->task(), call.host);
      raw.payload = early->take_payload();
      raw.over = early->over();
      raw.made = true;
    } catch (const std::bad_alloc&) {
      // Out of memory beside the other steps: compressed once more on its own below.
    }
  }
  early.reset();
  if (call.raw_needed && !raw.made) {
    progress::Scope reporting(call.raw_pass);
    std::optional<std::string> payload =
        c::backend_compress_within(original, call.file().backend, call.file().preset, limit);
    raw.over = !payload;
    if (payload) raw.payload = std::move(*payload);
  }
  progress::finish(call.raw_pass);
  return raw;
}

// The head of the RAW container: the magic, RAW_ID and the backend byte.
std::string raw_head(int64_t backend) {
  if (backend < 0 || backend > 255) throw ValueError("bytes must be in range(0, 256)");
  return std::string(c::MAGIC) + static_cast<char>(c::RAW_ID) + static_cast<char>(backend);
}

// The container chosen and how the report names it (without the integrity trailer).
struct Chosen {
  std::string bytes, method;
};

// The choice: the RAW container when it is strictly smaller (unless a queryable
// encoding is kept), or when the queryable codec's container would answer no query.
// S and R: the sizes of the codec's container and of the RAW one (without trailers).
Chosen choose_container(const CompressCall& call, const EncodedInput& e, std::string_view body,
                        const std::string& head, RawPayload& raw, uint64_t S, uint64_t R) {
  const BoundedRequest& r = call.file();
  Chosen out;
  if (call.queryable && !call.answers && !r.quiet)
    call.host.say("  note: this file will NOT be queryable in place -- " + *e.not_queryable +
                  " (a queryable NDJSON file holds one JSON record a line)");
  if ((R < S && !(call.answers && call.request.keep_queryable)) || (call.queryable && !call.answers)) {
    out.bytes = head + raw.payload;
    out.method = "RAW-LZMA fallback";
    if (call.answers && !r.quiet)
      call.host.say("  note: RAW fallback won on size -- this file will NOT be queryable in place "
                    "(use keep_queryable/--keep-queryable to keep the queryable encoding)");
  } else {
    out.bytes = plain_container(codec_id_of(r.domain), body);
    out.method = R < S ? r.domain + " transform (kept queryable; raw would be " + group(R) + " B)"
                       : r.domain + " transform";
  }
  std::string().swap(raw.payload);
  return out;
}

void print_report(const CompressCall& call, const EncodedInput& e, uint64_t in_size, uint64_t out_size,
                  const std::string& method, uint64_t S, uint64_t R) {
  const double dt = seconds_since(call.t0);
  Host& host = call.host;
  host.say("[" + call.file().domain + "] " + call.file().name);
  host.say("  original : " + count14(in_size) + " bytes");
  host.say("  QZ-7     : " + count14(out_size) + " bytes  (" + percent_of_original(out_size, in_size) + ")  [" +
           method + "]");
  host.say("  vs structured " + group(S) + " / raw-lzma " + group(R));
  host.say("  stats    : " + e.stats_text);
  host.say("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)");
}

// The in-memory steps, for an input that fits.
uint64_t compress_in_memory(CompressCall& call) {
  const BoundedRequest& r = call.file();
  add_progress_parts(call);
  std::unique_ptr<EarlyRaw> early = start_raw_pass(call);
  // A stop that the steps below meet calls the RAW pass off at once.
  const StopRelay relay([&early] {
    if (early) early->task().cancel();
  });

  const EncodedInput e = encode_input(call);
  const std::string body = pack_streams(call, e, early);
  const uint64_t S = c::MAGIC.size() + 1 + body.size() + c::DIRCHECK_LEN;
  // Quiet, with the RAW container written only when it is smaller: a RAW payload that
  // reaches S less the RAW head (magic, id, backend byte) loses, and its exact length
  // is never shown, so the pass stops there.
  const uint64_t raw_head_len = c::MAGIC.size() + 2;
  std::atomic<uint64_t> raw_limit{UINT64_MAX};
  if (r.quiet && !(call.queryable && !call.answers)) raw_limit = S > raw_head_len ? S - raw_head_len - 1 : 0;
  if (early) early->limit().store(raw_limit.load());

  const std::string_view original = e.original.bytes;
  gate_directory(call.codecs.decoder, body, original, r.ceiling, call.gating);
  call.host.check_stop();
  const std::string head = raw_head(r.backend);
  RawPayload raw = raw_payload(call, early, original, raw_limit);
  // A pass given up is at least as long as the structured container: S stands for it.
  const uint64_t R = call.raw_needed && !raw.over ? head.size() + raw.payload.size() : S;

  Chosen out = choose_container(call, e, body, head, raw, S, R);
  out.bytes.append(c::integrity_trailer(sha256(original)));
  write_container(r.output, out.bytes, call.host);
  if (!r.quiet) print_report(call, e, original.size(), out.bytes.size(), out.method, S, R);
  return out.bytes.size();
}

}  // namespace

uint64_t compress(const CompressRequest& request, const CompressCodecs& codecs, Host& host) {
  const BoundedRequest& r = request.file;
  refuse_same_file(r.input, r.output, r.output_text);
  if (!request.max_lines)
    if (std::optional<uint64_t> written = compress_within_budget(r, codecs.bounded, host)) return *written;
  CompressCall call{request, codecs, host};
  call.t0 = now_ns();
  const c::Domain* domain = c::domain_named(r.domain);
  call.queryable = domain && domain->queryable;
  call.raw_needed = !(call.queryable && request.keep_queryable && r.quiet);
  return compress_in_memory(call);
}

}  // namespace qz7::pipeline
