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

// The ledger object: its current lines and last chain value, and the append (a write
// conditional on the version read, read and chained again when another agent wrote
// the ledger meanwhile).
py::tuple read_ledger(py::handle s3, py::handle bucket);
void append_ledger(py::handle s3, py::handle bucket, py::handle recs);

// The duration parser, the client, one pass and the command line.
py::int_ dur(py::handle s);
py::object make_client(py::handle args);
py::list run_once(py::handle s3, py::handle args, py::handle log);
py::object tier_main(py::handle argv);

}  // namespace qz7::py::tier
