#include "py_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/py_container.h"
#include "framework/pipeline/decompress.h"
#include "framework/pipeline/py_codecs.h"
#include "framework/pipeline/py_report.h"
#include "framework/pipeline/raw_stream.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/tasks.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"
#include "framework/support/threads.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

// The end of every writer: flushes the file, runs pending signal handlers, then
// renames it over its destination. An interrupt (KeyboardInterrupt, or what a handler
// raises) propagates before the rename: the temporary file goes away with the
// AtomicFile and the destination is left as it was. REQUIRES: the GIL.
void commit_checked(AtomicFile& file) {
  {
    py::gil_scoped_release nogil;
    file.sync();
  }
  check_signals();
  py::gil_scoped_release nogil;
  file.commit();
}

// write_file_atomic with the same check before the rename.
void write_file_checked(const std::string& path, std::string_view data) {
  std::optional<AtomicFile> file;
  {
    py::gil_scoped_release nogil;
    file.emplace(path);
    file->write(data);
  }
  commit_checked(*file);
}

// Compares two bytes-like objects without holding the GIL over the comparison.
bool same_bytes(py::handle a, std::string_view b) {
  ByteView va(a);
  py::gil_scoped_release nogil;
  return va.view() == b;
}

std::string byte_of(py::handle backend) {
  const int64_t b = clamp_int(backend);
  if (b < 0 || b > 255) throw ValueError("bytes must be in range(0, 256)");
  return std::string(1, static_cast<char>(b));
}

// An integer argument for a decision taken ahead of its step, or nullopt when it is
// none: the step itself converts it again and raises what it raises, in its turn.
std::optional<int64_t> int_ahead(py::handle v) {
  if (!PyLong_Check(v.ptr())) return std::nullopt;
  const int64_t n = clamp_int(v);
  return n;
}

// The RAW pass of compress, run beside the codec's encode, the pack and the gate on a
// copy of the input it reads itself. The copy is the whole file, or its first
// max_lines lines: what the codec's encode returns as the original bytes in every
// ordinary case. The caller uses the payload only when the copy equals those bytes,
// so the container never depends on it. Starts only for a regular file that can be
// read and when an encoder slot is granted. An xz pass gives up once its payload
// passes limit() (the caller lowers it when only a payload below a size matters).
// The read reports its bytes to reading, the pass to the calling thread's current part.
class EarlyRaw {
 public:
  EarlyRaw(const std::string& path, std::optional<int64_t> max_lines, int64_t backend, int64_t preset,
           progress::Part* reading)
      : task_([this, backend, preset](const std::atomic<bool>& cancelled) {
          std::optional<std::string> payload =
              c::backend_compress_within(input_, backend, preset, limit_, &cancelled);
          over_ = !payload;
          if (payload) payload_ = std::move(*payload);
        }) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    try {
      progress::Scope reporting(reading);
      InputFile file(path);
      if (!file.regular()) return;
      input_ = file.read_rest();
    } catch (const std::exception&) {
      return;  // the codec's encode meets the same file and reports it
    }
    if (max_lines) cut_lines(static_cast<uint64_t>(*max_lines));
    started_ = task_.start(c::encoder_memory(backend, preset, input_.size()) + input_.size() + THREAD_OVERHEAD);
  }

  bool started() const { return started_; }
  bool same_input(std::string_view original) const { return original == input_; }
  Task& task() { return task_; }
  std::atomic<uint64_t>& limit() { return limit_; }
  // After the task: the pass gave up past limit().
  bool over() const { return over_; }
  std::string take_payload() { return std::move(payload_); }

 private:
  void cut_lines(uint64_t n) {
    size_t end = 0;
    for (uint64_t k = 0; k < n && end < input_.size(); ++k) {
      const void* nl = std::memchr(input_.data() + end, '\n', input_.size() - end);
      end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - input_.data()) + 1 : input_.size();
    }
    input_.resize(end);
  }

  std::string input_, payload_;
  bool started_ = false, over_ = false;
  std::atomic<uint64_t> limit_{UINT64_MAX};
  Task task_;  // last: destroyed (called off and joined) before the bytes it reads
};

// Destroys an EarlyRaw without the GIL: its pass may take a moment to stop.
struct ReleaseToDestroy {
  void operator()(EarlyRaw* e) const {
    py::gil_scoped_release nogil;
    delete e;
  }
};
using EarlyRawPtr = std::unique_ptr<EarlyRaw, ReleaseToDestroy>;

// The RAW pass for these arguments, started when threads, the arguments and memory
// allow (progress reported to raw_pass, the read's to reading), else null.
EarlyRawPtr start_early_raw(py::handle input_path, py::handle max_lines, py::handle backend, py::handle preset,
                            progress::Part* raw_pass, progress::Part* reading = nullptr) {
  if (thread_limit() <= 1 || !is_path_like(input_path)) return nullptr;
  const auto b = int_ahead(backend), p = int_ahead(preset);
  const auto limit = max_lines.is_none() ? std::optional<int64_t>() : int_ahead(max_lines);
  if (!b || !p || !(max_lines.is_none() || (limit && *limit >= 0))) return nullptr;
  const std::string path = fs_path(input_path);
  // The pass reads the whole input: only for an input that compress takes in memory.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !fits_in_memory(path, static_cast<uint64_t>(st.st_size), *b, *p)) return nullptr;
  EarlyRawPtr early;
  {
    py::gil_scoped_release nogil;
    progress::Scope reporting(raw_pass);  // the pass's thread reports here
    early.reset(new EarlyRaw(path, limit, *b, *p, reading));
  }
  if (!early->started()) early.reset();
  return early;
}

// A RAW pass started ahead of compress by a caller that knows the input and the
// settings before the domain (the command line, while the automatic selection runs),
// with what it was started for. compress adopts it when called with the same input
// path, line limit, backend and preset; it still uses the payload only when the bytes
// the pass read are the codec's original bytes.
struct RawAhead {
  std::string path;
  std::optional<int64_t> limit;
  int64_t backend = 0, preset = 0;
  EarlyRawPtr pass;
};
// Guarded by the GIL; never destroyed at exit, when no thread may be joined any more
// (callers drop the pass they started).
RawAhead& raw_ahead = *new RawAhead;

// The pass started ahead for these arguments, or null; any other pass is called off.
EarlyRawPtr take_raw_ahead(py::handle input_path, py::handle max_lines, py::handle backend, py::handle preset) {
  EarlyRawPtr pass = std::move(raw_ahead.pass);
  if (!pass || !is_path_like(input_path)) return nullptr;
  const auto b = int_ahead(backend), p = int_ahead(preset);
  const auto limit = max_lines.is_none() ? std::optional<int64_t>() : int_ahead(max_lines);
  if (!b || !p || (!max_lines.is_none() && !limit)) return nullptr;
  if (fs_path(input_path) != raw_ahead.path || limit != raw_ahead.limit || *b != raw_ahead.backend ||
      *p != raw_ahead.preset)
    return nullptr;
  return pass;
}

// A stream set packed ahead of compress, at the preset and backend of the RAW pass
// held ahead, while the selection still runs: one per candidate domain whose trial
// encoded the whole input. compress of that domain adopts it when its own stream set
// is the same, stream for stream; the pack of the same streams at the same preset is
// the same bytes.
struct PackAhead {
  ~PackAhead() {
    py::gil_scoped_release nogil;
    task.reset();
  }
  std::string domain;
  int64_t preset = 0;
  std::unique_ptr<PackInput> input;  // the streams it packs; destroyed with the GIL held
  c::PackResult packed;
  std::unique_ptr<Task> task;  // last: stopped before what it reads goes
};
// Guarded by the GIL, like raw_ahead.
std::vector<std::unique_ptr<PackAhead>>& packs_ahead = *new std::vector<std::unique_ptr<PackAhead>>;

// Whether two stream sets hold the same names, backends and bytes in the same order.
bool same_entries(const std::vector<c::PackEntry>& a, const std::vector<c::PackEntry>& b) {
  if (a.size() != b.size()) return false;
  py::gil_scoped_release nogil;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].backend != b[i].backend || a[i].data != b[i].data) return false;
  return true;
}

// The directory body of input packed at preset: the pack made ahead for domain when it
// packed these very streams at that preset (nullopt when there is none, or it did not
// end), else nothing. Every pack ahead is given up here. REQUIRES: the GIL.
std::optional<std::string> take_pack_ahead(py::handle domain, const PackInput& input, int64_t preset) {
  std::vector<std::unique_ptr<PackAhead>> held = std::move(packs_ahead);
  packs_ahead.clear();
  const std::string name = text_of(domain);
  for (auto& ahead : held) {
    if (ahead->domain != name || ahead->preset != preset || !same_entries(ahead->input->entries(), input.entries()))
      continue;
    try {
      finish_task(*ahead->task);
    } catch (py::error_already_set&) {
      throw;  // what a signal handler raised while it waited
    } catch (const std::exception&) {
      return std::nullopt;  // the pack here meets the same error, or has the memory to itself
    }
    return std::move(ahead->packed.body);
  }
  return std::nullopt;
}

// The bytes of a stream set's streams (what the pack compresses).
uint64_t stream_bytes(py::handle streams) {
  uint64_t n = 0;
  for (py::handle data : py::reinterpret_borrow<py::dict>(streams).attr("values")()) n += py::len(data);
  return n;
}

}  // namespace

bool start_raw_ahead(py::handle input_path, py::handle max_lines, py::handle backend, py::handle preset,
                     progress::Part* reading, progress::Part* raw_pass) {
  drop_raw_ahead();
  EarlyRawPtr pass = start_early_raw(input_path, max_lines, backend, preset, raw_pass, reading);
  if (!pass) return false;
  raw_ahead.path = fs_path(input_path);
  raw_ahead.limit = max_lines.is_none() ? std::optional<int64_t>() : int_ahead(max_lines);
  raw_ahead.backend = *int_ahead(backend);
  raw_ahead.preset = *int_ahead(preset);
  raw_ahead.pass = std::move(pass);
  return true;
}

void drop_raw_ahead() {
  raw_ahead.pass.reset();
  packs_ahead.clear();
}

bool packs_ahead_wanted(py::handle input_path) {
  return raw_ahead.pass && !raw_ahead.limit && is_path_like(input_path) && fs_path(input_path) == raw_ahead.path;
}

void offer_pack_ahead(py::handle domain, py::handle streams, py::handle stored) {
  if (!raw_ahead.pass) return;
  auto ahead = std::make_unique<PackAhead>();
  ahead->domain = text_of(domain);
  ahead->preset = raw_ahead.preset;
  try {
    ahead->input = std::make_unique<PackInput>(streams, py::int_(raw_ahead.backend), stored);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return;  // compress meets the same streams and reports them
  }
  PackAhead* a = ahead.get();
  uint64_t total = 0;
  for (const auto& e : a->input->entries()) total += e.data.size();
  a->task = std::make_unique<Task>([a](const std::atomic<bool>& cancelled) {
    a->packed = c::pack(
        a->input->entries(), a->preset,
        [&cancelled] {
          if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
        },
        &cancelled);
  });
  if (!a->task->start(c::encoder_memory(raw_ahead.backend, a->preset, total) + total + THREAD_OVERHEAD)) return;
  packs_ahead.push_back(std::move(ahead));
}

void keep_pack_ahead(py::handle domain) {
  const std::string name = text_of(domain);
  std::vector<std::unique_ptr<PackAhead>> held = std::move(packs_ahead);
  packs_ahead.clear();
  for (auto& ahead : held)
    if (ahead->domain == name) packs_ahead.push_back(std::move(ahead));
}

namespace {

// What one call of compress works with: its arguments as the steps take them, the
// encoding codec, and the progress parts of its steps (each null without a meter).
struct CompressCall {
  py::module_ qz7;
  py::handle domain, input_path, output_path, preset, max_lines, delimiter, backend;
  py::object codec;
  bool queryable = false, keep = false, quiet = false;
  // The RAW candidate: the whole input through the backend. A queryable encoding that
  // is kept in a quiet run neither chooses nor reports it, so it is not made there.
  bool raw_needed = true;
  int64_t t0 = 0;
  progress::Part *encoding = nullptr, *packing = nullptr, *gating = nullptr, *raw_pass = nullptr;
  progress::Part *reading = nullptr, *parsing = nullptr;  // the encode's read of the input, and its work
  double compress_cost = 0;  // seconds a byte of the backend at the preset
};

// What the codec's encode returned, and whether a queryable codec's container answers
// queries (not_queryable holds its reason when it does not).
struct Encoded {
  py::object streams, stats, original, not_queryable;
  bool answers = false;
};

// Progress, when a meter runs: the encode (its read of the input and its work), the
// pack, the gate and the RAW pass, each a part of the work weighed by the time it
// takes (the pack's and the RAW pass's compression far more than the rest).
void add_progress_parts(CompressCall& call) {
  progress::Part* here = progress::current();
  if (!here) return;
  const uint64_t in_size = input_size(call.input_path);
  const double in = static_cast<double>(in_size);
  const auto b = int_ahead(call.backend), p = int_ahead(call.preset);
  call.compress_cost = progress::cost::compress(b.value_or(c::B_XZ), p.value_or(9));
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
EarlyRawPtr start_raw_pass(const CompressCall& call) {
  EarlyRawPtr early = take_raw_ahead(call.input_path, call.max_lines, call.backend, call.preset);
  if (!call.raw_needed) early.reset();
  // A pass started ahead reports to the part its starter gave it.
  if (early) progress::skip(call.raw_pass);
  if (call.raw_needed && !early)
    early = start_early_raw(call.input_path, call.max_lines, call.backend, call.preset, call.raw_pass);
  return early;
}

Encoded encode_input(CompressCall& call) {
  py::tuple encoded;
  {
    // The codec's work reports its lines (or bytes) done, its read of the input apart.
    progress::Scope reporting(call.parsing, call.reading);
    encoded = call.codec.attr("encode")(call.input_path, py::arg("max_lines") = call.max_lines);
  }
  progress::finish(call.encoding);
  if (encoded.size() != 3) throw ValueError("encode must return (streams, counts, original)");
  Encoded e{encoded[0], encoded[1], encoded[2], py::none()};
  check_signals();
  // A queryable codec may find that no query can reach the input's records (it says
  // why): the RAW container is written then, so that nothing takes the file for a
  // queryable one.
  if (PyDict_Check(e.stats.ptr())) e.not_queryable = e.stats.attr("get")("not_queryable");
  e.answers = call.queryable && e.not_queryable.is_none();
  if (call.queryable && !e.answers) call.raw_needed = true;
  return e;
}

// The stream directory of the encoded streams: the pack made ahead when it packed the
// same streams, else packed here (with the memory to itself when the RAW pass beside
// it leaves too little).
std::string pack_streams(const CompressCall& call, const Encoded& e, EarlyRawPtr& early) {
  const int64_t p = clamp_int(call.preset);
  py::object stored = py::getattr(call.codec, "stored_streams", py::tuple());
  std::string body;
  if (call.packing) {
    const uint64_t n = stream_bytes(e.streams);
    call.packing->set_size(n);
    call.packing->set_weight(static_cast<double>(n) * call.compress_cost);
  }
  PackInput input(e.streams, call.backend, stored);
  if (std::optional<std::string> ahead = take_pack_ahead(call.domain, input, p)) {
    body = std::move(*ahead);
  } else {
    try {
      progress::Scope reporting(call.packing);
      body = pack_body(input, p);
    } catch (const std::bad_alloc&) {
      if (!early) throw;
      // Out of memory beside the RAW pass: the pack gets the memory to itself.
      early.reset();
      progress::Scope reporting(call.packing);
      body = pack_body(input, p);
    }
  }
  progress::finish(call.packing);
  return body;
}

// The verification gate: a fresh codec decodes the packed bytes read back and must
// give the original bytes, or the process ends with the refusal line and status 2.
void gate(const CompressCall& call, std::string_view body, std::string_view original) {
  {
    progress::set_size(call.gating, body.size());
    progress::Scope reporting(call.gating);
    py::object decoder = call.qz7.attr("make_codec")(call.domain, py::arg("delimiter") = call.delimiter);
    py::object decoded = decoder.attr("decode")(unpack_view(body, 0));
    if (!same_bytes(decoded, original)) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
  }
  progress::finish(call.gating);
  check_signals();
}

// The RAW candidate's payload: the pass started beside the other steps when it read the
// original bytes, else compressed here. over: given up past limit (it lost on size).
struct RawPayload {
  std::string payload;
  bool made = false, over = false;
};

RawPayload raw_payload(const CompressCall& call, EarlyRawPtr& early, std::string_view original,
                       const std::atomic<uint64_t>& limit) {
  RawPayload raw;
  if (early) {
    bool same;
    {
      py::gil_scoped_release nogil;
      same = early->same_input(original);
    }
    if (same) {
      try {
        finish_task(early->task());
        raw.payload = early->take_payload();
        raw.over = early->over();
        raw.made = true;
      } catch (const std::bad_alloc&) {
        // Out of memory beside the other steps: compressed once more on its own below.
      }
    }
    early.reset();
  }
  if (call.raw_needed && !raw.made) {
    const int64_t b = clamp_int(call.backend), p = clamp_int(call.preset);
    py::gil_scoped_release nogil;
    progress::Scope reporting(call.raw_pass);
    std::optional<std::string> payload = c::backend_compress_within(original, b, p, limit);
    raw.over = !payload;
    if (payload) raw.payload = std::move(*payload);
  }
  progress::finish(call.raw_pass);
  return raw;
}

void print_compress_report(const CompressCall& call, const Encoded& e, uint64_t in_size, uint64_t out_size,
                           const std::string& method, uint64_t S, uint64_t R) {
  const double dt = seconds_since(call.t0);
  print_out("[" + text_of(call.domain) + "] " + basename_text(call.input_path));
  print_out("  original : " + count14(in_size) + " bytes");
  print_out("  QZ-7     : " + count14(out_size) + " bytes  (" + percent_of_original(out_size, in_size) + ")  [" +
            method + "]");
  print_out("  vs structured " + group(S) + " / raw-lzma " + group(R));
  print_out("  stats    : " + text_of(py::repr(e.stats)));
  print_out("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)");
}

}  // namespace

py::int_ compress(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                  py::handle template_csv, py::handle max_lines, py::handle delimiter, py::handle quote_aware,
                  py::handle backend, py::handle row_group, py::handle bloom, py::handle quiet,
                  py::handle keep_queryable, py::handle block_backend, py::handle header) {
  CompressCall call{py::module_::import("qz7"), domain, input_path, output_path, preset, max_lines, delimiter,
                    backend};
  py::dict codec_kw;
  codec_kw["bloom"] = bloom;
  codec_kw["block_backend"] = block_backend;
  if (!header.is_none()) codec_kw["header"] = header;
  call.codec = call.qz7.attr("make_codec")(domain, template_csv, delimiter, quote_aware, row_group, **codec_kw);
  refuse_same_file(input_path, output_path);
  if (std::optional<py::int_> written = compress_within_budget(domain, input_path, output_path, preset, max_lines,
                                                               delimiter, quote_aware, backend, truthy(quiet),
                                                               call.codec))
    return *written;
  call.t0 = now_ns();
  call.queryable = c::domain_named(text_of(domain)) && c::domain_named(text_of(domain))->queryable;
  call.keep = truthy(keep_queryable);
  call.quiet = truthy(quiet);
  call.raw_needed = !(call.queryable && call.keep && call.quiet);
  add_progress_parts(call);
  EarlyRawPtr early = start_raw_pass(call);

  const Encoded e = encode_input(call);
  const std::string body = pack_streams(call, e, early);
  const int codec_id = py::cast<int>(call.qz7.attr("CODEC_ID")[domain]);
  const uint64_t S = c::MAGIC.size() + 1 + body.size() + c::DIRCHECK_LEN;
  // Quiet, with the RAW container written only when it is smaller: a RAW payload that
  // reaches S less the RAW head (magic, id, backend byte) loses, and its exact length
  // is never shown, so the pass stops there.
  const uint64_t raw_head_len = c::MAGIC.size() + 2;
  std::atomic<uint64_t> raw_limit{UINT64_MAX};
  if (call.quiet && !(call.queryable && !e.answers)) raw_limit = S > raw_head_len ? S - raw_head_len - 1 : 0;
  if (early) early->limit().store(raw_limit.load());

  ByteView orig(e.original);
  gate(call, body, orig.view());
  const std::string raw_head = std::string(c::MAGIC) + static_cast<char>(c::RAW_ID) + byte_of(backend);
  RawPayload raw = raw_payload(call, early, orig.view(), raw_limit);
  // A pass given up is at least as long as the structured container: S stands for it.
  const uint64_t R = call.raw_needed && !raw.over ? raw_head.size() + raw.payload.size() : S;

  // The choice: the RAW container when it is smaller (unless a queryable encoding is
  // kept), or when the queryable codec's container would answer no query.
  std::string out, method;
  const std::string dom = text_of(domain);
  if (call.queryable && !e.answers && !call.quiet)
    print_out("  note: this file will NOT be queryable in place -- " + text_of(e.not_queryable) +
              " (a queryable NDJSON file holds one JSON record a line)");
  if ((R < S && !(e.answers && call.keep)) || (call.queryable && !e.answers)) {
    out = raw_head + raw.payload;
    method = "RAW-LZMA fallback";
    if (e.answers && !call.quiet)
      print_out("  note: RAW fallback won on size -- this file will NOT be queryable in place "
                "(use keep_queryable/--keep-queryable to keep the queryable encoding)");
  } else {
    out.reserve(S + c::INTEG_LEN);
    out.append(c::MAGIC);
    out.push_back(static_cast<char>(codec_id));
    out.append(body);
    out.append(c::directory_record(out));
    method = R < S ? dom + " transform (kept queryable; raw would be " + group(R) + " B)" : dom + " transform";
  }
  std::string().swap(raw.payload);
  const std::string out_path = fs_path(output_path);
  {
    py::gil_scoped_release nogil;
    out.append(c::integrity_trailer(sha256(orig.view())));
  }
  write_file_checked(out_path, out);
  if (!call.quiet) print_compress_report(call, e, orig.view().size(), out.size(), method, S, R);
  return py::int_(out.size());
}

py::int_ compress_queryable_streaming(py::handle domain, py::handle input_path, py::handle output_path,
                                      py::handle preset, py::handle delimiter, py::handle backend,
                                      py::handle row_group, py::handle header) {
  py::module_ qz7 = py::module_::import("qz7");
  py::object codec = qz7.attr("make_codec")(domain, py::arg("delimiter") = delimiter, py::arg("row_group") = row_group,
                                            py::arg("header") = header);
  refuse_same_file(input_path, output_path);
  // An input whose gate would not fit in memory: the row groups written as they are read
  // and gated a group at a time (the same streams).
  if (std::optional<py::int_> written =
          compress_queryable_over_budget(domain, codec, input_path, output_path, preset, delimiter, backend))
    return *written;
  const int64_t t0 = now_ns();
  progress::Part* here = progress::current();
  const uint64_t in_size = here ? input_size(input_path) : 0;
  const double in = static_cast<double>(in_size);
  const double xz_cost = progress::cost::compress(clamp_int(backend), clamp_int(preset));
  // The encode compresses the row groups' blocks as it reads them.
  progress::Part* encoding = progress::add(here, in * (progress::cost::ENCODE + xz_cost), in_size, "compressing");
  progress::Part* packing = progress::add(here, in * progress::cost::READ, 0, "compressing");
  progress::Part* gating = progress::add(here, in * progress::cost::DECODE, 0, "verifying");
  py::tuple encoded;
  {
    progress::Scope reporting(encoding);
    encoded = codec.attr("encode_streaming")(input_path, py::arg("row_group") = row_group);
  }
  progress::finish(encoding);
  if (encoded.size() != 3) throw ValueError("encode_streaming must return (streams, counts, None)");
  py::object stats = encoded[1];
  py::object stored = py::getattr(codec, "stored_streams", py::tuple());
  if (packing) packing->set_size(stream_bytes(encoded[0]));
  std::string body;
  {
    progress::Scope reporting(packing);
    body = pack_body(encoded[0], clamp_int(preset), backend, stored);
  }
  progress::finish(packing);
  encoded = py::tuple();
  const int codec_id = py::cast<int>(qz7.attr("CODEC_ID")[domain]);
  const std::string in_path = fs_path(input_path), out_path = fs_path(output_path);
  std::string original;
  {
    py::gil_scoped_release nogil;
    original = read_file(in_path);
  }
  {
    progress::set_size(gating, body.size());
    progress::Scope reporting(gating);
    py::object decoder = qz7.attr("make_codec")(domain, py::arg("delimiter") = delimiter);
    py::object decoded = decoder.attr("decode")(unpack_view(body, 0));
    if (!same_bytes(decoded, original)) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
  }
  progress::finish(gating);
  std::string blob;
  uint64_t orig;
  {
    py::gil_scoped_release nogil;
    blob.reserve(5 + body.size() + c::DIRCHECK_LEN + c::INTEG_LEN);
    blob.append(c::MAGIC);
    blob.push_back(static_cast<char>(codec_id));
    blob.append(body);
    blob.append(c::directory_record(blob));
    blob.append(c::integrity_trailer(sha256(original)));
  }
  write_file_checked(out_path, blob);
  {
    py::gil_scoped_release nogil;
    orig = file_size(in_path);
  }
  const double dt = seconds_since(t0);
  print_out("[" + text_of(domain) + " stream] " + basename_text(input_path));
  print_out("  original : " + count14(orig) + " bytes");
  print_out("  QZ-7     : " + count14(blob.size()) + " bytes  (" + percent_of_original(blob.size(), orig) +
            ")  [bounded-memory]");
  print_out("  stats    : " + text_of(py::repr(stats)));
  print_out("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)");
  return py::int_(blob.size());
}

void decompress(py::handle input_path, py::handle output_path, bool quiet) {
  const pipeline::DecompressRequest request{fs_path(input_path), fs_path(output_path), text_of(output_path),
                                            backend_ceiling(), quiet};
  pipeline::Decoders decoders;
  decoders.whole = [](const std::string& domain) -> std::unique_ptr<pipeline::StreamDecoder> {
    py::gil_scoped_acquire gil;
    return line_codec(py::module_::import("qz7").attr("make_codec")(py::str(domain)));
  };
  decoders.table = [](const std::string& domain) {
    py::gil_scoped_acquire gil;
    return table_codec(py::module_::import("qz7").attr("make_codec")(py::str(domain)));
  };
  decoders.extract_bundle = [input_path, output_path] {
    py::gil_scoped_acquire gil;
    return static_cast<uint64_t>(py::len(py::module_::import("qz7_bundle").attr("extract")(input_path, output_path)));
  };
  PyHost host;
  run_released([&] { pipeline::decompress(request, decoders, host); });
}

void verify_integrity(py::handle data, py::handle expected, py::handle output_path) {
  if (expected.is_none()) {
    print_out("  (no integrity hash in file)");
    return;
  }
  ByteView d(data), e(expected);
  bool match;
  {
    py::gil_scoped_release nogil;
    match = digest_bytes(sha256(d.view())) == e.view();
  }
  if (!match) {
    ::unlink(fs_path(output_path).c_str());  // a failed removal is ignored
    raise_qz7_error(
        "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
        "output); output discarded");
  }
  print_out("  integrity: SHA-256 verified (decode == original)");
}

}  // namespace qz7::py
