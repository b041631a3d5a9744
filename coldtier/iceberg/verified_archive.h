// The convert-and-verify step that every cold tiering of a Parquet file goes through
// (directory tiering in iceberg_front, Delta tiering in delta_qz7).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "framework/support/file_state.h"

namespace qz7::coldtier {

namespace py = pybind11;

// What write_verified_archive did.
struct VerifiedArchive {
  bool verified = false;  // the archive and its sidecar are in place under their final names
  py::object table;       // when verified: the table the archive reads back as (Arrow)
  FileState source;       // the Parquet file as it was before it was converted
};

// Converts the Parquet file parquet_path into the cold-tier archive archive_path and
// its schema sidecar (archive_path + ".schema.json"), so that an archive under its
// final name has always been read back and found equal to the file.
//
// parquet_bridge.to_qz7 writes a hidden temporary archive beside archive_path (with
// row_group passed on; its report lines go to standard output); parquet_bridge.from_qz7
// reads it back as a table, which must have the Parquet file's num_rows and be equal
// to it (Table.equals). Verified: both files get the Parquet file's permission bits, are
// flushed to disk, and are renamed into place, the sidecar first, then the archive;
// the folder is flushed. Not verified: returns verified false and leaves no archive and
// no sidecar of this call. An error or an interrupt (KeyboardInterrupt, SystemExit of
// the compression gate) propagates after the temporary files are removed. The Parquet
// file is never changed; its state before the conversion is returned, so that a
// caller removes it only while check_file_state finds it the same. REQUIRES: the GIL.
VerifiedArchive write_verified_archive(const std::string& parquet_path, const std::string& archive_path,
                                       py::handle row_group);

// Flushes the folder that holds path to disk (after a rename into it).
void sync_parent_dir(const std::string& path);

}  // namespace qz7::coldtier
