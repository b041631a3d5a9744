/*
 * Gives Python a reader that queries an archive through HTTP range requests, with a command line
 * built on it and translators that turn the C++ HTTP errors into Python's. Opening a reader
 * fetches the first bytes, checks magic and codec id, walks the stream directory and parses meta;
 * the footer is parsed at first use and kept. Queries then hand the shared scan code a callable
 * that fetches one block at blocks_abs plus its offset. Headers are turned into C++ strings before
 * a fetch, so the transfers themselves touch no Python object. Blocks read to learn about a column
 * are tallied and added to the next query's stats.
 */
#include "readers/remote/py_remote.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "readers/common/footer.h"
#include "readers/common/py_readers.h"
#include "readers/common/range_file.h"
#include "readers/remote/http_range.h"
#include "readers/remote/remote_object.h"

namespace qz7::readers::py {

// Printed by remote_main when it gets no arguments, before it exits with status 2.
const std::string_view kRemoteUsage =
    "qz7remote -- query a queryable .qz7 sitting in ANY HTTP/S3 bucket with ZERO\n"
    "deployed infrastructure: no gateway, no decode server, just ranged GETs.\n"
    "\n"
    "usage: qz7-tool qz7remote URL [PREDICATES]\n"
    "\n"
    "A queryable archive (qcolumnar or qjson) keeps its stream directory and its small\n"
    "streams at the front: a few kilobytes of header give the offset and length of\n"
    "every column block. The reader fetches that header once, then fetches only the\n"
    "blocks a query touches, one HTTP range request each -- the same predicate and\n"
    "projection pushdown as the local readers, with nothing installed beside the file.\n"
    "\n"
    "PREDICATES is a JSON object from column index to [lo, hi] (null for an open\n"
    "bound) or [\"=\", value], for example '{\"0\": [29500, null]}'.\n"
    "\n"
    "From a program:\n"
    "    from qz7remote import RemoteQZ7\n"
    "    r = RemoteQZ7(\"https://bucket.example.com/data/table.qz7\")\n"
    "    rows, stats = r.query({0: (29500, None)}, select=[0, 2])\n"
    "    print(stats[\"http_bytes_fetched\"], \"of\", stats[\"file_bytes\"], \"bytes fetched\")\n"
    "\n"
    "Extra request headers go with every request: RemoteQZ7(url, headers={...}). A\n"
    "presigned URL needs none; a bearer token goes in an \"Authorization\" header. The\n"
    "reader signs nothing, so a bucket that demands signed requests needs a presigned\n"
    "URL. The server must honour RFC 7233 range requests.";

namespace {

// An absent size becomes None, so file_bytes in a query's stats may be None; the command line
// prints it as "?" through grouped.
py::object size_object(const std::optional<i128>& size) {
  if (!size) return py::none();
  return qz7::py::int_from_i128(*size);
}

// A non-negative Python integer of any size, saturated at 2^127 - 1 (enough for
// positions, which are refused past 2^63). what names the argument in errors.
u128 position_arg(py::handle value, const char* what, bool positive) {
  // PyNumber_Index takes an int or an object with __index__ and raises TypeError for a float or a
  // str, so 1.5 is refused rather than truncated.
  py::object v = steal(PyNumber_Index(value.ptr()));
  // The sign is settled on Python integers, whatever their size, before the conversion to an
  // unsigned type. With positive set, 0 < 1 holds and 0 is refused; without it, -1 is the first
  // value refused. The comparison returns -1 when it raised, which is why the result is an int and
  // is tested twice.
  const int negative = PyObject_RichCompareBool(v.ptr(), py::int_(positive ? 1 : 0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  if (negative) throw ValueError(std::string(what) + (positive ? " must be at least 1" : " must not be negative"));
  return qz7::py::u128_from_int(v);
}

// The variable that sets the time-out of readers opened without one.
constexpr const char* kTimeoutVariable = "QZ7_REMOTE_TIMEOUT";

// A time-out in seconds (a number above 0, at most a billion) as milliseconds, at
// least one; ValueError "<what> must be a number of seconds above 0: <value>"
// otherwise.
std::chrono::milliseconds timeout_value(py::handle value, const std::string& what) {
  // valid stays false both when the conversion fails and when the number is out of range, so the
  // two cases share one message.
  double seconds = 0;
  bool valid = false;
  try {
    // Python's own float() takes numbers and texts alike, so the argument 2.5 and the variable's
    // "2.5" follow the same path.
    seconds = py::module_::import("builtins").attr("float")(value).cast<double>();
    // float() also accepts "nan" and "inf", hence the isfinite test. The upper bound keeps the
    // product by 1000 at 1e12 or less, well within long long.
    valid = std::isfinite(seconds) && seconds > 0 && seconds <= 1e9;
  } catch (py::error_already_set& e) {
    // These two kinds mean that the value is no number and fall through to the message below;
    // anything else raised during the conversion passes on.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  if (!valid) throw ValueError(what + " must be a number of seconds above 0: " + qz7::py::text_of(py::repr(value)));
  // Rounding up keeps a tiny value above zero, as RangeLimits requires of idle_timeout: 0.0004 s
  // is 0.4 ms and becomes 1 ms, where truncation would give 0.
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(std::ceil(seconds * 1000))));
}

// The time-out of a reader: the argument, else the variable when it is set and not
// empty, else the default.
std::chrono::milliseconds reader_timeout(py::handle given) {
  // An argument other than None decides alone: 0 raises ValueError instead of falling back to the
  // variable.
  if (!given.is_none()) return timeout_value(given, "timeout");
  // Read anew for each reader opened without a time-out, so a change to os.environ reaches later
  // readers and not those already open.
  py::object env = py::module_::import("os").attr("environ").attr("get")(kTimeoutVariable);
  // An empty text is false and gives the default, while "0" is a non-empty text, goes on to
  // timeout_value and is refused there.
  if (env.is_none() || !qz7::py::truthy(env)) return DEFAULT_IDLE_TIMEOUT;
  return timeout_value(env, kTimeoutVariable);
}

// One open archive. The constructor does the first requests and fills the public Python
// attributes; obj_ makes the requests and keeps the byte and request counters. The callables made
// by block_fetch and counted_fetch hold raw pointers into the reader, so the reader must outlive
// them.
class RemoteQZ7 {
 public:
  RemoteQZ7(py::handle url_arg, py::handle headers_arg, py::handle header_chunk, py::handle max_stream_bytes,
            py::handle timeout);

  // Python sees these as read-only attributes, but the dicts behind them can still be changed, and
  // header_list reads headers again whenever it builds a request's list. streams maps a stream's
  // name to its bytes. blocks_abs is the position in the file from which block offsets count: with
  // 4096 there, a block at offset 100 starts at byte 4196.
  py::object url, headers, codec, streams, blocks_abs, meta;

  py::object http_bytes() const { return py::int_(obj_->http_bytes()); }
  py::object http_requests() const { return py::int_(obj_->http_requests()); }
  py::object file_size() const { return size_object(obj_->file_size()); }

  py::bytes fetch(py::handle start, py::handle length) {
    // A length of 0 is refused because a byte range names its first and last byte and has no empty
    // form.
    const u128 s = position_arg(start, "start", false), n = position_arg(length, "length", true);
    const HeaderList h = header_list();
    RemoteObject::Fetched got;
    {
      // The interpreter lock is released for the transfer alone: the arguments and headers are C++
      // values by now, and the bytes object is made once the lock is held again. Other Python
      // threads can run while the server is slow.
      py::gil_scoped_release nogil;
      got = obj_->fetch(h, s, n);
    }
    return qz7::py::to_bytes(got.data);
  }

  // Returns the walk's result without storing it in streams or blocks_abs, though walk does update
  // unchecked_.
  py::tuple parse_header(py::handle buf, py::handle chunk) {
    const u128 c = position_arg(chunk, "chunk", true);
    // The buffer is copied because walk takes ownership of its input and uses it with the
    // interpreter lock released, when the caller's object could change.
    return walk(std::string(qz7::py::ByteView(buf).view()), c > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(c));
  }

  // Draws on two sources: the parsed footer for rows and columns, and the Python meta, whose short
  // keys nrg and rg are renamed for the result.
  py::dict schema() {
    static constexpr std::pair<const char*, const char*> kKeys[] = {{"row_groups", "nrg"}, {"row_group", "rg"}};
    py::dict out;
    out["rows"] = data_rows(kind_, meta, streams, &footer().footer);
    out["structured"] = structured_rows(meta);
    out["columns"] = qz7::py::int_from_u128(file_columns(footer().footer));
    for (const auto& [key, from] : kKeys) out[key] = meta[py::str(from)];
    return out;
  }

  // The names of the columns: an NDJSON archive's field names, or the names of a
  // table's recorded header row, read with one range request per column block of the
  // first row group; None for a table without one. Read once, and the reader's own as
  // its directory is: a lookup by name fetches them once, and their blocks count in no
  // answer's figures.
  py::object column_names() {
    // The two kinds of archive part here: NDJSON field names come from the streams already in
    // memory, while a table's names need block fetches and are therefore kept in names_.
    const ScanFooter& f = footer();
    if (f.footer.kind == Kind::qjson) return fields_of(Kind::qjson, codec, streams, &f.footer);
    // Without a row group or a column there is no block to read names from, so the answer is None
    // with no request.
    if (f.footer.nrg == 0 || f.footer.ncols == 0) return py::none();
    if (!names_) {
      // Headers, base and ceiling are all taken before the lock is released, since header_list and
      // the cast of blocks_abs read Python objects.
      const HeaderList h = header_list();
      const u128 base = py::cast<uint64_t>(blocks_abs);
      RemoteObject* obj = obj_.get();
      const uint64_t ceiling = readers::py::max_block_out();
      std::optional<std::vector<std::string>> names;
      {
        py::gil_scoped_release nogil;
        // Goes straight to fetch_block instead of through counted_fetch, which is what keeps these
        // blocks out of learnt_blocks_ and learnt_bytes_.
        names = table_names(
            f.footer, [&](const IndexEntry& e) { return obj->fetch_block(h, base + e.off, e.clen); }, ceiling);
      }
      // Reached only when the fetches succeeded: an exception leaves names_ unset, and the next
      // call tries again. The assignment sets the outer optional even if the inner one is empty,
      // so a table without names is not read twice.
      names_ = std::move(names);
    }
    if (!*names_) return py::none();
    return text_list(**names_);
  }

  // A column reference as the other readers resolve one; names are read only when
  // the reference is neither an index nor digits.
  py::object resolve(py::handle col) {
    // An int is returned as it is, with no range check here. A bool counts as an int in Python, so
    // True refers to column 1.
    if (PyLong_Check(col.ptr())) return py::reinterpret_borrow<py::object>(col);
    // Digits are tried before names, so the text "3" means column 3 even in an archive that has a
    // field called "3". column_names, which may cost requests, is reached only past this return.
    if (py::object k = digit_reference(reference_text(col))) return k;
    return resolve_by_names(col, column_names(), columns(footer().footer), footer().footer.kind == Kind::qjson);
  }

  py::tuple column_cells(py::handle col) {
    py::object k = resolve(col);
    const ScanFooter& f = footer();
    // The result is unused: the call is there to check k against the number of columns before the
    // column's own blocks are fetched.
    column_index(k, py::len(f.coltypes));
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::column_cells(f.footer, fetched_streams(), k, 1, &fetch);
  }

  void column_windows(py::handle col, py::handle see) {
    py::object k = resolve(col);
    const ScanFooter& f = footer();
    const qcolumnar::BlockFetch fetch = counted_fetch();
    readers::py::column_windows(f.footer, fetched_streams(), k, 1, see, &fetch);
  }

  // Like the other questions about a column's values, this one reads through counted_fetch, so the
  // blocks it needs are charged to the next query.
  bool json_column(py::handle col) {
    py::object k = resolve(col);
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::json_column(footer(), k, &fetch);
  }

  py::object temporal_column(py::handle col) {
    py::object k = resolve(col);
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::temporal_column(footer(), fetched_streams(), k, 1, &fetch);
  }

  // Takes no block fetcher, so it works from the footer alone; a request can come only from
  // resolving a name or from the first parse of the footer.
  py::object recorded_type(py::handle col) { return readers::py::recorded_type(footer(), resolve(col)); }

  bool boolean_column(py::handle col) {
    py::object k = resolve(col);
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::boolean_column(footer(), fetched_streams(), k, &fetch);
  }

  py::object coltype(py::handle col) {
    const ScanFooter& f = footer();
    return f.coltypes[py::int_(column_index(resolve(col), py::len(f.coltypes)))];
  }

  py::tuple query(py::handle predicates, py::handle select) {
    // Sampled before footer() so that requests made while parsing it count in the first query.
    // Those made on opening came earlier and do not: if opening read 65536 bytes and the query
    // 20000, the stats say 20000 while http_bytes says 85536.
    const uint64_t b0 = obj_->http_bytes(), r0 = obj_->http_requests();
    const ScanFooter& f = footer();
    const qcolumnar::BlockFetch fetch = block_fetch();
    py::tuple result = readers::py::scan(f.footer, f.coltypes, fetched_streams(), predicates, select, 1, &fetch);
    // This is the dict inside the result tuple, not a copy, so the figures added below reach the
    // caller.
    py::dict stats = result[1];
    add_learnt(stats, learnt_blocks_, learnt_bytes_);
    // Cleared only after the scan has succeeded: if it throws, the tally stays and goes to the
    // next query that completes.
    learnt_blocks_ = learnt_bytes_ = 0;
    add_fetch_stats(stats, b0, r0);
    return result;
  }

  // query a few row groups at a time (readers::py::scan_batches), its stats query's.
  py::object query_batches(py::object self, py::handle predicates, py::handle select) {
    const uint64_t b0 = obj_->http_bytes(), r0 = obj_->http_requests();
    const ScanFooter& f = footer();
    // What learning the query's needs read counts in its figures, as query's does.
    const u128 blocks = learnt_blocks_, bytes = learnt_bytes_;
    // Cleared at the start, unlike in query, because the totals now live in blocks and bytes,
    // which the stats callback captures by value. What is learnt while the batches are being read
    // then belongs to the following query.
    learnt_blocks_ = learnt_bytes_ = 0;
    // The callbacks outlive this call and hold raw pointers to the reader (this and obj_), so it
    // must stay alive as long as they can be called; self is the owning reference passed along
    // with them.
    return readers::py::scan_batches(std::move(self), f.footer, f.coltypes, fetched_streams(), predicates, select, 1,
                                     false, block_fetch(), [this, b0, r0, blocks, bytes](py::dict& stats) {
                                       add_learnt(stats, blocks, bytes);
                                       add_fetch_stats(stats, b0, r0);
                                     });
  }

 private:
  // Set by each walk and reported by add_fetch_stats.
  bool unchecked_ = false;  // the directory carries no checksum
  u128 learnt_blocks_ = 0, learnt_bytes_ = 0;  // read outside a query since the last one
  // The outer optional tells whether the names have been read, the inner one whether the table has
  // any: set but holding an empty optional means read, and no header row recorded.
  std::optional<std::optional<std::vector<std::string>>> names_;  // column_names, once read

  // The blocks read to learn what a query needed (a column's type) count in its
  // figures: they are what its answer decoded.
  static void add_learnt(py::dict& stats, u128 blocks, u128 bytes) {
    // Both keys must already be in stats. The sums are made in 128 bits and go back as Python
    // integers, so they are not cut to 64.
    stats["blocks_read"] = qz7::py::int_from_u128(qz7::py::u128_from_int(stats["blocks_read"]) + blocks);
    stats["bytes_read"] = qz7::py::int_from_u128(qz7::py::u128_from_int(stats["bytes_read"]) + bytes);
  }

  // block_fetch, counting what it reads for the figures of the next query.
  qcolumnar::BlockFetch counted_fetch() {
    // The headers are fixed when the callable is made. It changes the reader's counters without a
    // lock of its own, so it must not be called from two threads at once.
    return [this, fetch = block_fetch()](u128 off, u128 clen) {
      // The counters move only after the fetch has returned, so a block whose fetch throws is not
      // counted.
      std::string block = fetch(off, clen);
      ++learnt_blocks_;
      learnt_bytes_ += clen;
      return block;
    };
  }

  // What a query's stats say of the requests made since it began (b0 bytes, r0
  // requests before it) and of the object.
  void add_fetch_stats(py::dict& stats, uint64_t b0, uint64_t r0) const {
    // The counters only ever belong to the whole reader, so a query's share is the difference from
    // the values taken at its start.
    stats["http_bytes_fetched"] = py::int_(obj_->http_bytes() - b0);
    stats["http_requests"] = py::int_(obj_->http_requests() - r0);
    stats["file_bytes"] = file_size();
    // The key is present only for a directory without a checksum; test for the key, not for a
    // false value.
    if (unchecked_) stats["unchecked"] = py::str("the stream directory");
  }

  // (streams, blocks_abs) of the directory walked from head, the object's first bytes.
  py::tuple walk(std::string head, uint64_t chunk) {
    // Built while the interpreter lock is held, as header_list reads a Python dict; the same goes
    // for the ceiling below.
    const HeaderList h = header_list();
    const uint64_t ceiling = qz7::py::backend_ceiling();
    RemoteDirectory dir;
    {
      py::gil_scoped_release nogil;
      dir = obj_->parse_header(h, std::move(head), chunk, ceiling);
    }
    unchecked_ = dir.state == container::DirectoryCheck::unchecked;
    py::dict s;
    for (auto& [name, data] : dir.streams) {
      s[qz7::py::utf8_str_strict(name)] = qz7::py::to_bytes(data);
      // Swapping with an empty temporary frees the buffer at once, where clear() could keep its
      // capacity. Each stream is thus held twice only while it is being copied, not until the end
      // of the loop.
      std::string().swap(data);
    }
    return py::make_tuple(s, py::int_(dir.blocks_abs));
  }

  // The blocks of the archive, each fetched by a range request with the caller's
  // headers (as they are now).
  qcolumnar::BlockFetch block_fetch() const {
    // Captures plain C++ values and a raw pointer, so the callable can run without the interpreter
    // lock. base is widened to 128 bits so that adding an offset read from the archive cannot
    // wrap: 2^63 + 2^63 gives 2^64, not 0.
    return [h = header_list(), base = u128{py::cast<uint64_t>(blocks_abs)}, obj = obj_.get()](u128 off, u128 clen) {
      return obj->fetch_block(h, base + off, clen);
    };
  }

  // The footer's streams for a scan whose blocks are fetched (block_fetch).
  QueryStreams fetched_streams() {
    // A copy, so emptying blocks leaves the kept footer's own streams alone. The view is empty
    // because no block is in memory here: a scan must be given a BlockFetch beside these streams.
    QueryStreams qs = footer().streams;
    qs.blocks = std::string_view();
    return qs;
  }

  // The caller's headers as the next requests send them.
  HeaderList header_list() const {
    HeaderList caller;
    // The unchecked cast relies on the constructor, which always stores a dict in headers.
    for (auto kv : py::reinterpret_borrow<py::dict>(headers)) {
      if (!PyUnicode_Check(kv.first.ptr()) || !PyUnicode_Check(kv.second.ptr()))
        throw TypeError("header names and values must be str");
      // The pairs own their strings, so the list stays valid when the lock is released or the dict
      // changes afterwards.
      caller.emplace_back(qz7::py::latin1_view(kv.first), qz7::py::latin1_view(kv.second));
    }
    // Run for each list built, so a header added to the dict after opening is validated as well.
    return request_headers(caller);
  }

  // The footer the queries run on, parsed at the first query (its errors are the
  // query's, as the codec raises them).
  const ScanFooter& footer() {
    // Filled once and never replaced, so references to the footer stay valid for the reader's
    // life. If parsing throws, footer_ stays empty and the next call parses again.
    if (!footer_) {
      py::object m = required_stream(streams, "meta"), index = required_stream(streams, "index");
      const HeaderList h = header_list();
      const u128 base = py::cast<uint64_t>(blocks_abs);
      RemoteObject* obj = obj_.get();
      // Captures locals by reference and is passed by address, so it can be used only while the
      // ScanFooter is being constructed.
      const BlockBytes block = [&](const IndexEntry& e) { return obj->fetch_block(h, base + e.off, e.clen); };
      footer_.emplace(kind_, m, index, bloom_stream(kind_, streams), verbatim_stream(streams),
                      bytes_stream(streams, "row_modes"), &block, bytes_stream(streams, "template"));
    }
    return *footer_;
  }

  std::unique_ptr<RemoteObject> obj_;
  Kind kind_ = Kind::qcolumnar;
  std::optional<ScanFooter> footer_;
};

// The arguments and headers are checked before the first request, so a bad value costs no network
// traffic. After that each step needs the one before: the codec id picks kind_ and codec, the walk
// gives streams, and meta is parsed from one of those.
RemoteQZ7::RemoteQZ7(py::handle url_arg, py::handle headers_arg, py::handle header_chunk,
                     py::handle max_stream_bytes, py::handle timeout) {
  if (!PyUnicode_Check(url_arg.ptr())) throw TypeError("url must be str");
  url = py::reinterpret_borrow<py::object>(url_arg);
  // A copy: later changes of the caller's mapping do not reach the requests.
  headers = headers_arg.is_none() ? py::dict() : py::module_::import("builtins").attr("dict")(headers_arg);
  const u128 chunk = position_arg(header_chunk, "header_chunk", true);
  const u128 cap = position_arg(max_stream_bytes, "max_stream_bytes", false);
  // A cap beyond 64 bits is clamped to the largest uint64_t rather than cut to its low bits, which
  // could turn 2^64 into 0.
  obj_ = std::make_unique<RemoteObject>(qz7::py::text_of(url), cap > UINT64_MAX ? UINT64_MAX : uint64_t(cap),
                                        reader_timeout(timeout));
  const HeaderList h = header_list();

  py::module_ self = py::module_::import("qz7remote");
  RemoteObject::Fetched first;
  {
    py::gil_scoped_release nogil;
    first = obj_->fetch(h, 0, chunk);
  }
  const std::string& buf = first.data;
  // Tested before the length, so an empty or two-byte object is reported as not being an archive,
  // and only one that starts with the magic can be cut short. substr(0, 4) is valid on an empty
  // view.
  if (std::string_view(buf).substr(0, 4) != container::MAGIC)
    qz7::py::raise_qz7_error(obj_->shown_url() + ": not a QZ-7 file");
  if (buf.size() < 5) throw CutShort();
  // The cast through uint8_t keeps the id in 0 to 255: where char is signed, byte 0xC8 would
  // otherwise read as -56 instead of 200.
  const int id = static_cast<uint8_t>(buf[4]);
  const std::optional<Kind> k = kind_of_id(self.attr("CODEC_ID"), id);
  if (!k)
    qz7::py::raise_qz7_error(obj_->shown_url() + ": codec " + std::to_string(id) +
                             " is not queryable (qcolumnar/qjson only)");
  kind_ = *k;
  codec = codec_for(self, kind_);

  // Moves the bytes that buf refers to, so buf must not be read from here on.
  py::tuple parsed = walk(std::move(first.data), chunk > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(chunk));
  streams = parsed[0];
  blocks_abs = parsed[1];
  meta = codec.attr("_parse_meta")(required_stream(streams, "meta"));
}

// A Python-visible error object of module urllib.error, raised.
void raise_object(py::object exc) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr()); }

py::object http_error(const HttpStatusError& e) {
  py::module_ client = py::module_::import("http.client");
  py::object message = client.attr("HTTPMessage")();
  // HTTPMessage's __setitem__ appends rather than replaces, so a header sent twice, such as
  // Set-Cookie, keeps both values.
  for (const auto& [name, value] : e.headers)
    message.attr("__setitem__")(qz7::py::latin1_str(name), qz7::py::latin1_str(value));
  py::object reason = qz7::py::latin1_str(e.reason);
  // HTTP/2 carries no reason phrase; the standard table then supplies it, "Not Found" for 404, and
  // an unknown code gives an empty text.
  if (e.reason.empty()) reason = client.attr("responses").attr("get")(e.code, "");
  return py::module_::import("urllib.error")
      .attr("HTTPError")(qz7::py::utf8_str(e.shown_url), e.code, reason, message, py::none());
}

// Calling OSError with an error number lets Python choose the subclass, so a refused connection
// arrives as ConnectionRefusedError in the URLError's reason, which callers can test.
py::object url_error(const HttpTransportError& e) {
  py::object reason;
  if (e.os_errno != 0) {
    reason = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        e.os_errno, py::module_::import("os").attr("strerror")(e.os_errno));
  } else {
    reason = qz7::py::utf8_str(e.what());
  }
  return py::module_::import("urllib.error").attr("URLError")(reason);
}

// PREDICATES of the command line: {int(key): tuple(value)}, None when empty.
py::object cli_predicates(py::handle text) {
  py::object parsed = py::module_::import("json").attr("loads")(text);
  // Any false JSON value, such as {}, [] or null, means no predicates and returns before the type
  // check.
  if (!qz7::py::truthy(parsed)) return py::none();
  if (!PyDict_Check(parsed.ptr())) throw ValueError("PREDICATES must be a JSON object of column index to predicate");
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(parsed)) {
    // JSON object keys are texts, so they are converted here: '{"0": [29500, null]}' becomes {0:
    // (29500, None)}.
    py::object key = qz7::py::whole_number_arg(kv.first, "a PREDICATES key (a column index)");
    PyObject* range = PySequence_Tuple(kv.second.ptr());
    if (!range) {
      // TypeError means that the value cannot be iterated, as in {"0": 5}; other errors pass on
      // unchanged. It is cleared first because building the message calls back into Python, which
      // must not happen with an exception pending.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      throw py::type_error("the predicate of column " + qz7::py::text_of(py::str(key)) + " is " +
                           qz7::py::text_of(py::module_::import("json").attr("dumps")(kv.second)) +
                           ", not an array [lo, hi] or [\"=\", value]");
    }
    // PySequence_Tuple returned a new reference, so it is stolen here; borrowing would leak the
    // tuple.
    out[key] = py::reinterpret_steal<py::object>(range);
  }
  if (out.empty()) return py::none();
  return out;
}

// Groups thousands with commas, 1234567 as "1,234,567", and shows "?" for a size that is None.
py::str grouped(py::handle n) {
  if (n.is_none()) return py::str("?");
  return py::str("{:,}").attr("format")(n);
}

}  // namespace

// The translator rethrows the exception to sort it by type. One that matches no clause leaves the
// lambda, and pybind11 then offers it to the next translator; being local, this one serves only
// the module that registers it.
void install_http_error_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const HttpStatusError& e) {
      raise_object(http_error(e));
    } catch (const HttpTransportError& e) {
      raise_object(url_error(e));
    } catch (const HttpStallError& e) {
      // The interpreter's own kind for a time-out; its message is the command line's line.
      py::object error = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(e.what());
      qz7::py::add_reason(error, e.what());
      raise_object(error);
    }
  });
}

// dynamic_attr gives each reader a __dict__, so Python code can set attributes of its own on it.
void bind_remote_reader(py::module_& m) {
  py::class_<RemoteQZ7>(m, "RemoteQZ7", py::dynamic_attr(),
                        "A queryable archive behind an HTTP server that answers byte ranges: the header is fetched "
                        "once, then one range request per column block a query needs. A request that receives "
                        "nothing for timeout seconds (QZ7_REMOTE_TIMEOUT when not given, else 30) fails with "
                        "TimeoutError.")
      .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle>(), py::arg("url"),
           py::arg("headers") = py::none(), py::arg("header_chunk") = HEADER_CHUNK,
           py::arg("max_stream_bytes") = MAX_STREAM_BYTES, py::arg("timeout") = py::none())
      .def_readonly("url", &RemoteQZ7::url)
      .def_readonly("headers", &RemoteQZ7::headers)
      .def_property_readonly("http_bytes", &RemoteQZ7::http_bytes,
                             "Response-body bytes of every completed request of this reader.")
      .def_property_readonly("http_requests", &RemoteQZ7::http_requests,
                             "Number of completed requests of this reader.")
      .def_property_readonly("_file_size", &RemoteQZ7::file_size)
      .def_readonly("_codec", &RemoteQZ7::codec)
      .def_readonly("_streams", &RemoteQZ7::streams)
      .def_readonly("_blocks_abs", &RemoteQZ7::blocks_abs)
      .def_readonly("_meta", &RemoteQZ7::meta)
      .def("_fetch", &RemoteQZ7::fetch, py::arg("start"), py::arg("length"),
           "The body of one range request for length bytes from start.")
      .def("_parse_header", &RemoteQZ7::parse_header, py::arg("buf"), py::arg("chunk"),
           "(streams, blocks_abs): the stream directory walked from buf, the object's first bytes, fetching "
           "at least chunk bytes where it needs more.")
      .def_property_readonly("schema", &RemoteQZ7::schema,
                             "{rows, structured, columns, row_groups, row_group} of the archive; no request.")
      .def("column_names", &RemoteQZ7::column_names,
           "The column names: an NDJSON archive's fields, or a table's first row (None without rows), read "
           "with one range request per column block of the first row group.")
      .def("resolve", &RemoteQZ7::resolve, py::arg("col"),
           "The column index of a reference: an int, a text of digits, or a column name (KeyError otherwise).")
      .def("coltype", &RemoteQZ7::coltype, py::arg("col"), "The type code (0 text, 1 integer, 2 decimal) of a column.")
      .def("_json_column", &RemoteQZ7::json_column, py::arg("col"),
           "Whether the values of a column leave as JSON texts, as DuckDB's read_json types a field whose values "
           "mix kinds (learnt once, from the column's values).")
      .def("_temporal_column", &RemoteQZ7::temporal_column, py::arg("col"),
           "The type of a column of NDJSON values that are all dates or timestamps, as DuckDB's read_json types a "
           "field of such strings: (type name, format), or None (learnt once, from the column's values).")
      .def("_recorded_type", &RemoteQZ7::recorded_type, py::arg("col"), readers::py::kRecordedTypeDoc)
      .def("_boolean_column", &RemoteQZ7::boolean_column, py::arg("col"), readers::py::kBooleanColumnDoc)
      .def("_column_windows", &RemoteQZ7::column_windows, py::arg("col"), py::arg("see"),
           readers::py::kColumnWindowsDoc)
      .def("_column_cells", &RemoteQZ7::column_cells, py::arg("col"),
           "Every cell of column col over every row of the file, compactly: (data, ends, values, json), data "
           "the cells back to back, ends where each ends (little-endian 64-bit), values whether they are a "
           "table's CSV values, json whether they are NDJSON value texts.")
      .def("query", &RemoteQZ7::query, py::arg("predicates") = py::none(), py::arg("select") = py::none(),
           "(rows, stats): rows matching predicates ({column index: (lo, hi) or ('=', value)}) with the columns "
           "of select (indices), fetching only the blocks needed; stats add http_bytes_fetched, http_requests "
           "and file_bytes.")
      .def(
          "_query_batches",
          [](py::object self, py::handle predicates, py::handle select) {
            // Bound through a lambda because query_batches needs the owning Python reference as
            // well as the C++ object, and a plain member binding would pass only the latter.
            return self.cast<RemoteQZ7&>().query_batches(self, predicates, select);
          },
          py::arg("predicates") = py::none(), py::arg("select") = py::none(),
          "query a few row groups at a time: an iterator of lists of rows (query's rows, in order), whose stats, "
          "once the last list is given, are query's.");
}

// Applies the redirect rule to a single step without making a request, and returns (target URL,
// whether credentials go with it).
py::tuple redirect_step(const std::string& origin_url, const std::string& current, const std::string& location) {
  RedirectHop hop = redirect_hop(origin_url, current, location);
  return py::make_tuple(qz7::py::utf8_str(hop.url), hop.credentials);
}

// Works through the Python-visible class, so HTTP failures have already become Python exceptions
// when they reach it.
int remote_main(py::handle argv) {
  py::list args = qz7::py::cli_args(argv);
  if (args.empty()) {
    qz7::py::print_out(kRemoteUsage);
    PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
    throw py::error_already_set();
  }
  py::object reader;
  py::list rows;  // the first rows, shown; the others are counted by the scan
  py::dict stats;
  reader = py::module_::import("qz7remote").attr("RemoteQZ7")(args[0]);
  py::object predicates = args.size() > 1 ? cli_predicates(args[1]) : py::none();
  py::object batches = reader.attr("_query_batches")(predicates);
  // The batches are read to the end because their stats are complete only after the last one. The
  // break below leaves just the inner loop: with batches of 6, 6 and 6 rows, 6 are kept, then 4,
  // then none, while the scan goes on.
  for (py::handle batch : batches)
    for (py::handle row : batch) {
      if (rows.size() >= 10) break;
      rows.append(row);
    }
  // Must stay after the loop, since matched and the HTTP figures are final only once the iterator
  // is exhausted.
  stats = batches.attr("stats");
  qz7::py::print_out("schema: " + qz7::py::text_of(py::repr(reader.attr("schema"))));
  for (size_t i = 0; i < rows.size(); ++i) qz7::py::print_out(qz7::py::text_of(py::repr(rows[i])));
  qz7::py::print_out("... " + qz7::py::text_of(stats["matched"]) + " matched; fetched " +
                     qz7::py::text_of(grouped(stats["http_bytes_fetched"])) + " B over " +
                     qz7::py::text_of(stats["http_requests"]) + " range-GETs (file: " +
                     qz7::py::text_of(grouped(stats["file_bytes"])) + " B)");
  return 0;
}

}  // namespace qz7::readers::py
