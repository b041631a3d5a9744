// Reads of a table: the readers' pin on the folder, and the manifest as it is when the
// read starts.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/sha256.h"
#include "tables/table/py_table.h"

namespace qz7::py::table {

namespace tb = qz7::table;

namespace {

// The table objects this thread is reading, outermost read first.
thread_local std::vector<PyObject*> reading;

// The bytes of the manifest file, or nullopt when there is none.
std::optional<std::string> manifest_text(const std::string& mpath) {
  py::gil_scoped_release nogil;
  try {
    return read_file(mpath);
  } catch (const SysError& e) {
    if (e.err == ENOENT) return std::nullopt;
    throw;
  }
}

}  // namespace

TableRead::TableRead(py::object self) {
  if (std::find(reading.begin(), reading.end(), self.ptr()) != reading.end()) return;
  dir_ = fs_path(self.attr("dir"));
  pin_.emplace(dir_);
  py::object mpath = self.attr("mpath");
  mpath_ = fs_path(mpath);
  const std::string& mpath_fs = mpath_;
  // The byte is locked before the manifest is read; a manifest of the other parity
  // is read again under the other byte.
  int parity = compaction_parity(self.attr("manifest"));
  while (true) {
    pin_->hold(parity);
    // The file this object read or saved last, unchanged since: what it holds is the
    // manifest of now, and the file is not read again.
    py::object known = py::getattr(self, kManifestIdentity, py::none());
    if (!known.is_none() && known.equal(file_identity(mpath_fs))) {
      const int now = compaction_parity(self.attr("manifest"));
      if (now == parity) {
        identity_ = known;
        break;
      }
      parity = now;
      continue;
    }
    py::object before = file_identity(mpath_fs);
    const std::optional<std::string> text = manifest_text(mpath_fs);
    py::object seen = py::getattr(self, kManifestSeen, py::str(""));
    py::object manifest = self.attr("manifest");
    py::object digest = py::none();
    if (!text) {
      refuse_lost_manifest(self);
      // Gone since this object read it, with no segment left: an empty table.
      if (!seen.is_none()) manifest = self.attr("_load")();
    } else {
      digest = py::str(digest_hex(sha256(*text)));
      if (!digest.equal(seen)) manifest = manifest_from_text(*text, mpath);
    }
    const int now = compaction_parity(manifest);
    if (now == parity) {
      self.attr("manifest") = manifest;
      if (text) self.attr(kManifestSeen) = digest;
      py::object after = file_identity(mpath_fs);
      identity_ = text && !before.is_none() && before.equal(after) ? after : py::none();
      self.attr(kManifestIdentity) = identity_;
      break;
    }
    parity = now;
  }
  self_ = self.ptr();
  reading.push_back(self_);
}

TableRead::~TableRead() {
  if (!self_) return;
  reading.erase(std::find(reading.begin(), reading.end(), self_));
  pin_.reset();
  // The segments a compaction replaced go as soon as nobody reads them, also when no
  // writer comes.
  // The manifest as it is now: a compaction that saved during this read recorded the
  // segments it replaced there.
  try {
    // Unchanged since the read began: the manifest in memory is the file's, and
    // without pending deletions there is nothing to do.
    if (!identity_.is_none() && identity_.equal(file_identity(mpath_))) {
      py::object manifest = py::handle(self_).attr("manifest");
      if (PyDict_Check(manifest.ptr()) && PyDict_GetItemString(manifest.ptr(), kPendingDeletion))
        delete_unread_pending(manifest, dir_);
      return;
    }
    const std::optional<std::string> text = manifest_text(mpath_);
    if (!text) return;
    py::object manifest = manifest_from_text(*text, py::getattr(py::handle(self_), "mpath"));
    delete_unread_pending(manifest, dir_);
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
}

}  // namespace qz7::py::table
