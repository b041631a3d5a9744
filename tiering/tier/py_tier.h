// Module qz7_tier's functions, between the binding file and the plain C++ parts.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace qz7::py::tier {

namespace py = pybind11;

inline constexpr const char* kLedgerKey = ".qz7_tier_ledger.jsonl";
// The ledger object is read whole; a larger one is refused rather than held.
inline constexpr long long kLedgerCap = 64LL << 20;

// The bucket listing as one lazy sequence of entries (the object bound as _Listing).
py::object iter_objects(py::handle s3, py::handle bucket, py::handle prefix);
void bind_listing(py::module_& m);

// A listing timestamp in seconds since the epoch.
py::object epoch(py::handle dt);
// The key policy: ledger object, already-compressed suffixes, include patterns.
bool should_tier(py::handle key, py::handle includes);
// SHA-256 of a file in lower-case hex, read in pieces without the GIL.
py::str sha256_file(py::handle path);
// One object into an archive beside it: a record, or None when an archive exists.
py::object tier_object(py::handle s3, py::handle bucket, py::handle key, py::handle delete_original,
                       py::handle dry_run, py::handle log);

// Whether the client's request model for the S3 operation has the parameter: a boto3
// older than the feature refuses the parameter before anything is sent. True for a
// client without such a model (it sends what it is given).
bool client_takes(py::handle s3, const char* operation, const char* parameter);

// The record of an archive that an earlier pass stored and could not record (the pass
// ended before its ledger write), built from what the agent stored with it; None for
// an object the agent did not make. In delete mode an original no longer there counts
// as deleted by that pass.
py::object unrecorded_record(py::handle s3, py::handle bucket, py::handle qkey, bool delete_original);

// The ledger object: its current lines and last chain value, and the append (a write
// conditional on the version read, read and chained again when another agent wrote
// the ledger meanwhile).
py::tuple read_ledger(py::handle s3, py::handle bucket);
void append_ledger(py::handle s3, py::handle bucket, py::handle recs);
// The archive keys ("qz7_key") the ledger holds, read as the pass starts; an unreadable
// ledger (other than a missing one) is an error, as for read_ledger.
py::set recorded_archives(py::handle s3, py::handle bucket);
// append_ledger for the records of archives found unrecorded: a record whose archive the
// ledger holds by the time it is written (another agent recorded it meanwhile) is left
// out. The number of records written.
size_t append_unrecorded(py::handle s3, py::handle bucket, const py::list& recs);

// The duration parser, the client, one pass and the command line.
py::int_ dur(py::handle s);
py::object make_client(py::handle args);
py::list run_once(py::handle s3, py::handle args, py::handle log);
py::object tier_main(py::handle argv);

}  // namespace qz7::py::tier
