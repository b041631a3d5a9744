// The work on one object: listing, key policy, digest and the tiering itself.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "framework/pybridge/io.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/scratch_path.h"
#include "framework/support/format.h"
#include "py_tier.h"
#include "framework/support/sha256.h"

namespace qz7::py::tier {
namespace {

using namespace pybind11::literals;

constexpr std::string_view kAlready[] = {".qz7", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4"};

// The listing, one page at a time, requested only when the caller reaches its end.
class Listing {
 public:
  Listing(py::object s3, py::object bucket, py::object prefix)
      : s3_(std::move(s3)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

  py::object next() {
    while (true) {
      if (index_ < entries_.size()) return entries_[index_++];
      if (done_) throw py::stop_iteration();
      fetch();
    }
  }

 private:
  void fetch() {
    py::dict kw;
    kw["Bucket"] = bucket_;
    kw["Prefix"] = prefix_;
    if (truthy(token_)) kw["ContinuationToken"] = token_;
    py::object page = s3_.attr("list_objects_v2")(**kw);
    entries_.clear();
    index_ = 0;
    py::object contents = page.attr("get")("Contents");
    if (!contents.is_none())
      for (py::handle e : contents) entries_.push_back(py::reinterpret_borrow<py::object>(e));
    py::object truncated = page.attr("get")("IsTruncated");
    token_ = page.attr("get")("NextContinuationToken");
    // A page that says more follow but gives no token would be asked for again and
    // again: the listing ends there.
    done_ = truncated.is_none() || !truthy(truncated) || token_.is_none() || !truthy(token_);
  }

  py::object s3_, bucket_, prefix_, token_ = py::none();
  std::vector<py::object> entries_;
  size_t index_ = 0;
  bool done_ = false;
};

std::string digest_file(const std::string& path) {
  py::gil_scoped_release nogil;
  return digest_hex(qz7::sha256_of_file(path).digest);
}

long long size_of(py::handle path) {
  return py::module_::import("os.path").attr("getsize")(path).cast<long long>();
}

py::dict short_record(py::handle key, const char* action) {
  py::dict r;
  r["key"] = key;
  r["action"] = action;
  return r;
}

// What identifies one state of an object: a change of content or a new version
// changes at least one of these.
py::tuple object_state(py::handle head) {
  py::object get = head.attr("get");
  return py::make_tuple(get("ETag"), get("ContentLength"), get("LastModified"), get("VersionId"));
}

bool changed_since(py::handle s3, py::handle bucket, py::handle key, const py::tuple& state) {
  return !equals(object_state(s3.attr("head_object")("Bucket"_a = bucket, "Key"_a = key)), state);
}

// An original that changed while it was tiered: left for the next pass.
py::dict left_changed(py::handle key, py::handle log) {
  log(concat({py::str("  !! "), key, py::str(" changed while it was tiered; left for the next pass")}));
  return short_record(key, "changed");
}

// The archive of a state that is no longer the object's: withdrawn.
py::dict withdrawn(py::handle s3, py::handle bucket, py::handle key, py::handle qkey, py::handle log) {
  s3.attr("delete_object")("Bucket"_a = bucket, "Key"_a = qkey);
  return left_changed(key, log);
}

// The HTTP status of the service's error answer; None for an error that is no answer.
py::object status_of(const py::error_already_set& e) {
  if (!e.matches(py::module_::import("botocore.exceptions").attr("ClientError"))) return py::none();
  py::object meta = e.value().attr("response").attr("get")("ResponseMetadata", py::dict());
  return meta.attr("get")("HTTPStatusCode");
}

enum class Deletion { done, changed, refused, unsent };

// The DELETE of the original, carried out by the store only while the object's ETag
// is still etag (If-Match): a replacement written after the last look is never lost.
// changed: the store answered 412; refused: it does not carry out conditional deletes
// (501); unsent: the client cannot send one. The original then stays (an unconditional
// delete could remove a replacement).
Deletion delete_if_unchanged(py::handle s3, py::dict request, py::handle etag) {
  if (!client_takes(s3, "DeleteObject", "IfMatch")) return Deletion::unsent;
  request["IfMatch"] = etag;
  try {
    s3.attr("delete_object")(**request);
    return Deletion::done;
  } catch (py::error_already_set& e) {
    const py::object status = status_of(e);
    if (equals(status, py::int_(412))) return Deletion::changed;
    if (equals(status, py::int_(501))) return Deletion::refused;
    throw;
  }
}

// What the agent stores with each archive (user metadata): the figures of its record, so
// that a pass that ended before its ledger write leaves the record to the next pass. Its
// presence marks the archive as the agent's own.
constexpr const char* kMetaDigest = "qz7-tier-sha256";
constexpr const char* kMetaBytes = "qz7-tier-orig-bytes";
constexpr const char* kMetaCodec = "qz7-tier-codec";
constexpr const char* kMetaTime = "qz7-tier-ts";

// The tiering record, its members in the ledger's order.
py::dict tiering_record(py::handle key, py::handle qkey, long long orig_bytes, long long compressed_bytes,
                        py::handle digest, py::handle codec, py::handle ts) {
  py::object ratio = py::module_::import("builtins").attr("round")(
      py::float_(static_cast<double>(orig_bytes) / static_cast<double>(std::max(compressed_bytes, 1LL))), 2);
  py::dict record;
  record["key"] = key;
  record["qz7_key"] = qkey;
  record["action"] = "tiered";
  record["orig_bytes"] = py::int_(orig_bytes);
  record["compressed_bytes"] = py::int_(compressed_bytes);
  record["ratio"] = ratio;
  record["sha256"] = digest;
  record["codec"] = codec;
  record["ts"] = ts;
  return record;
}

// A whole number of a metadata value, or nullopt.
std::optional<long long> whole_number(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  const std::string s = text_of(text);
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

bool missing(const py::error_already_set& e) { return equals(status_of(e), py::int_(404)); }

// Why an original stays when its conditional delete was not made (changed: the object
// is no longer the state that was checked).
std::string kept_reason(Deletion d) {
  switch (d) {
    case Deletion::refused:
      return "original kept, the store does not carry out conditional deletes (If-Match)";
    case Deletion::unsent:
      return "original kept, the S3 client cannot send conditional deletes (If-Match)";
    default:
      return "original kept, it changed while it was checked; left for the next pass";
  }
}

// The original of key as it is now: its state, the version to read and delete, and its
// bytes downloaded into path.
struct Original {
  py::tuple state;
  py::dict version;  // {"VersionId": ...} of a versioned bucket, else empty
};

Original fetch_original(py::handle s3, py::handle bucket, py::handle key, py::handle path) {
  Original o;
  py::dict head = s3.attr("head_object")("Bucket"_a = bucket, "Key"_a = key);
  o.state = object_state(head);
  py::object version = head.attr("get")("VersionId");
  if (!version.is_none() && truthy(version)) o.version["VersionId"] = version;
  if (o.version.empty()) {
    s3.attr("download_file")(bucket, key, path);
  } else {
    s3.attr("download_file")(bucket, key, path, "ExtraArgs"_a = o.version);
  }
  return o;
}

// The delete of the original that was read, under If-Match its ETag.
Deletion delete_original_read(py::handle s3, py::handle bucket, py::handle key, const Original& o) {
  py::dict kw;
  kw["Bucket"] = bucket;
  kw["Key"] = key;
  if (!o.version.empty()) kw["VersionId"] = o.version["VersionId"];
  return delete_if_unchanged(s3, kw, o.state[0]);
}

// The record of an original beside an archive of an earlier pass: "original_deleted"
// when this pass deleted it, else "original_kept".
py::dict beside_record(py::handle key, py::handle qkey, long long orig_bytes, bool deleted) {
  py::dict r = short_record(key, deleted ? "original_deleted" : "original_kept");
  r["qz7_key"] = qkey;
  r["orig_bytes"] = py::int_(orig_bytes);
  if (deleted) r["original_deleted"] = true;
  return r;
}

// In delete mode, an original that stands beside an archive an earlier pass stored (a
// keep-mode pass, or a pass stopped between its upload and its delete) goes as it would
// have gone then: only while the archive, read back from the bucket and decoded, gives
// the original's bytes as they are now, by a delete under If-Match the ETag of the state
// that was read. Otherwise it stays, and the record says so. None when the original went
// since the listing.
py::object finish_original(py::handle s3, py::handle bucket, py::handle key, py::handle qkey, py::handle log) {
  if (!client_takes(s3, "DeleteObject", "IfMatch")) {
    // No delete could be made: nothing is read to find that out.
    py::object size;
    try {
      size = s3.attr("head_object")("Bucket"_a = bucket, "Key"_a = key).attr("get")("ContentLength", 0);
    } catch (py::error_already_set& e) {
      if (!missing(e)) throw;
      return py::none();
    }
    log(concat({py::str("  !! "), key, py::str(": " + kept_reason(Deletion::unsent))}));
    return beside_record(key, qkey, size.cast<long long>(), false);
  }
  ScratchPath work = ScratchPath::folder();
  py::object join = py::module_::import("os.path").attr("join");
  py::str in = join(work.str(), "in"), archive = join(work.str(), "out.qz7"), chk = join(work.str(), "chk");
  Original original;
  try {
    original = fetch_original(s3, bucket, key, in);
  } catch (py::error_already_set& e) {
    if (!missing(e)) throw;
    return py::none();
  }
  const long long orig_bytes = size_of(in);
  const std::string digest = digest_file(fs_path(in));
  s3.attr("download_file")(bucket, qkey, archive);
  bool holds = false;
  try {
    py::module_::import("qz7").attr("decompress")(archive, chk);
    holds = digest_file(fs_path(chk)) == digest;
  } catch (py::error_already_set& e) {
    // An archive that does not decode holds nothing; a lack of memory is this pass's own.
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
  }
  if (!holds) {
    log(concat({py::str("  !! "), key, py::str(": original kept, its archive "), qkey,
                py::str(" does not decode to its bytes")}));
    return beside_record(key, qkey, orig_bytes, false);
  }
  Deletion d = changed_since(s3, bucket, key, original.state) ? Deletion::changed
                                                               : delete_original_read(s3, bucket, key, original);
  if (d != Deletion::done) {
    log(concat({py::str("  !! "), key, py::str(": " + kept_reason(d))}));
    return beside_record(key, qkey, orig_bytes, false);
  }
  log(concat({py::str("  original deleted: "), key, py::str(" (" + group(orig_bytes) + " bytes), held by "), qkey,
              py::str(" from an earlier pass")}));
  return beside_record(key, qkey, orig_bytes, true);
}

}  // namespace

bool client_takes(py::handle s3, const char* operation, const char* parameter) {
  py::object meta = py::getattr(s3, "meta", py::none());
  py::object model = meta.is_none() ? py::none() : py::getattr(meta, "service_model", py::none());
  if (model.is_none()) return true;
  py::object members = model.attr("operation_model")(operation).attr("input_shape").attr("members");
  return members.contains(py::str(parameter));
}

py::object unrecorded_record(py::handle s3, py::handle bucket, py::handle qkey, bool delete_original) {
  py::object head;
  try {
    head = s3.attr("head_object")("Bucket"_a = bucket, "Key"_a = qkey);
  } catch (py::error_already_set& e) {
    if (!missing(e)) throw;
    return py::none();  // gone since the listing
  }
  py::object meta = head.attr("get")("Metadata", py::dict());
  if (!PyDict_Check(meta.ptr())) return py::none();
  py::object get = meta.attr("get");
  py::object digest = get(kMetaDigest), codec = get(kMetaCodec);
  const std::optional<long long> bytes = whole_number(get(kMetaBytes)), ts = whole_number(get(kMetaTime));
  py::object length = head.attr("get")("ContentLength");
  if (!PyUnicode_Check(digest.ptr()) || !PyUnicode_Check(codec.ptr()) || !bytes || !ts || !PyLong_Check(length.ptr()))
    return py::none();
  py::object key = qkey[py::slice(py::none(), py::int_(-4), py::none())];
  py::dict record = tiering_record(key, qkey, *bytes, length.cast<long long>(), digest, codec, py::int_(*ts));
  if (delete_original) {
    try {
      s3.attr("head_object")("Bucket"_a = bucket, "Key"_a = key);
    } catch (py::error_already_set& e) {
      if (!missing(e)) throw;
      record["original_deleted"] = true;
    }
  }
  return record;
}

py::object iter_objects(py::handle s3, py::handle bucket, py::handle prefix) {
  return py::module_::import("qz7_tier").attr("_Listing")(s3, bucket, prefix);
}

void bind_listing(py::module_& m) {
  py::class_<Listing>(m, "_Listing", "The entries of a bucket listing, page by page as the caller advances.")
      .def(py::init<py::object, py::object, py::object>(), py::arg("s3"), py::arg("bucket"), py::arg("prefix"))
      .def("__iter__", [](py::object it) { return it; })
      .def("__next__", &Listing::next);
}

py::object epoch(py::handle dt) {
  if (py::hasattr(dt, "timestamp")) return dt.attr("timestamp")();
  return py::module_::import("builtins").attr("float")(dt);
}

bool should_tier(py::handle key, py::handle includes) {
  if (equals(key, py::str(kLedgerKey))) return false;
  for (std::string_view s : kAlready)
    if (truthy(key.attr("endswith")(py::str(s.data(), s.size())))) return false;
  py::list patterns(py::reinterpret_borrow<py::object>(includes));
  if (patterns.empty()) return true;
  py::object base = key.attr("rsplit")("/", 1)[py::int_(-1)];
  py::object fnmatch = py::module_::import("fnmatch").attr("fnmatch");
  for (py::handle pat : patterns)
    if (truthy(fnmatch(base, pat))) return true;
  return false;
}

py::str sha256_file(py::handle path) { return py::str(digest_file(fs_path(path))); }

py::object tier_object(py::handle s3, py::handle bucket, py::handle key, py::handle delete_original,
                       py::handle dry_run, py::handle log) {
  py::str qkey = concat({key, py::str(".qz7")});
  bool tiered_already = true;
  try {
    s3.attr("head_object")("Bucket"_a = bucket, "Key"_a = qkey);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    tiered_already = false;
  }
  if (tiered_already) {
    if (truthy(delete_original) && !truthy(dry_run)) return finish_original(s3, bucket, key, qkey, log);
    log(concat({py::str("  skip (already tiered): "), key}));
    return py::none();
  }
  if (truthy(dry_run)) {
    log(concat({py::str("  would tier: "), key}));
    return short_record(key, "would_tier");
  }

  ScratchPath work = ScratchPath::folder();
  py::object join = py::module_::import("os.path").attr("join");
  py::str in = join(work.str(), "in"), out = join(work.str(), "out.qz7"), chk = join(work.str(), "chk");
  // The state of the original that is archived: a change after this point keeps it.
  const Original original = fetch_original(s3, bucket, key, in);
  const py::tuple& state = original.state;
  const long long orig_bytes = size_of(in);
  const std::string digest = digest_file(fs_path(in));

  py::module_ qz7 = py::module_::import("qz7");
  auto pair = unpack_exact(qz7.attr("auto_select")(in, "query"), 2);
  py::object delimiter = truthy(pair[1]) ? pair[1] : py::str(",");
  qz7.attr("compress")(pair[0], in, out, 9, py::none(), py::none(), delimiter, false, qz7.attr("B_XZ"), py::none(),
                       "keep_queryable"_a = true, "quiet"_a = true);
  const long long compressed_bytes = size_of(out);
  qz7.attr("decompress")(out, chk);
  if (digest_file(fs_path(chk)) != digest) {
    log(concat({py::str("  !! VERIFY FAILED, not tiering: "), key}));
    return short_record(key, "verify_failed");
  }
  if (changed_since(s3, bucket, key, state)) return left_changed(key, log);

  // One PUT up to the single-request limit: every S3-compatible service takes it.
  py::object config = py::module_::import("boto3.s3.transfer").attr("TransferConfig")(
      "multipart_threshold"_a = py::int_(5LL << 30));
  py::module_ builtins = py::module_::import("builtins");
  py::object ts = builtins.attr("int")(py::module_::import("time").attr("time")());
  py::dict metadata;
  metadata[kMetaDigest] = py::str(digest);
  metadata[kMetaBytes] = py::str(std::to_string(orig_bytes));
  metadata[kMetaCodec] = pair[0];
  metadata[kMetaTime] = py::str(ts);
  py::dict upload_args;
  upload_args["Metadata"] = metadata;
  s3.attr("upload_file")(out, bucket, qkey, "ExtraArgs"_a = upload_args, "Config"_a = config);
  // The stored archive, read back: only what is really in the bucket may stand in for
  // the original.
  py::module_::import("os").attr("remove")(chk);
  s3.attr("download_file")(bucket, qkey, chk);
  if (digest_file(fs_path(chk)) != digest_file(fs_path(out))) {
    s3.attr("delete_object")("Bucket"_a = bucket, "Key"_a = qkey);
    log(concat({py::str("  !! VERIFY FAILED, not tiering: "), key}));
    return short_record(key, "verify_failed");
  }

  py::dict record = tiering_record(key, qkey, orig_bytes, compressed_bytes, py::str(digest), pair[0], ts);
  bool removed = false;
  if (truthy(delete_original)) {
    // The original is removed only in the state that was archived; one written
    // meanwhile stays, and the archive of the old state is withdrawn.
    if (changed_since(s3, bucket, key, state)) return withdrawn(s3, bucket, key, qkey, log);
    const Deletion d = delete_original_read(s3, bucket, key, original);
    if (d == Deletion::changed) return withdrawn(s3, bucket, key, qkey, log);
    if (d == Deletion::done) {
      removed = true;
      record["original_deleted"] = true;
    } else {
      log(concat({py::str("  !! "), key, py::str(": " + kept_reason(d))}));
    }
  }
  log(concat({py::str("  tiered "), key, py::str(": "), py::str(group(orig_bytes)), py::str(" -> "),
              py::str(group(compressed_bytes)), py::str(" ("), py::repr(record["ratio"]), py::str("x)"),
              py::str(removed ? "  [original deleted]" : "")}));
  return record;
}

}  // namespace qz7::py::tier
