#include "framework/pybridge/scratch_path.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "framework/pybridge/io.h"

namespace qz7::py {

using namespace pybind11::literals;

ScratchPath ScratchPath::file(const py::str& suffix) {
  py::tuple made = py::module_::import("tempfile").attr("mkstemp")("suffix"_a = suffix);
  ::close(made[0].cast<int>());
  return ScratchPath(made[1], false);
}

ScratchPath ScratchPath::folder(const py::str& prefix, py::handle dir) {
  return ScratchPath(py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = prefix, "dir"_a = dir), true);
}

ScratchPath::ScratchPath(py::str path, bool folder) : str_(std::move(path)), fs_(fs_path(str_)), folder_(folder) {}

ScratchPath::ScratchPath(ScratchPath&& other) noexcept
    : str_(std::move(other.str_)), fs_(std::move(other.fs_)), folder_(other.folder_), owned_(other.owned_) {
  other.owned_ = false;
}

ScratchPath::~ScratchPath() {
  if (!owned_) return;
  if (folder_) {
    std::error_code ignored;
    std::filesystem::remove_all(fs_, ignored);
  } else {
    ::unlink(fs_.c_str());
  }
}

py::str ScratchPath::release() {
  owned_ = false;
  return str_;
}

}  // namespace qz7::py
