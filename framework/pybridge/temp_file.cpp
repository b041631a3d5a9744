/*
 * Lets tempfile.mkstemp create the file and keeps its name as bytes too, by which the destructor
 * unlinks it.
 */
#include "temp_file.h"

#include <unistd.h>

#include "io.h"

namespace qz7::py {

StagingFile::StagingFile(const char* suffix) {
  py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("suffix") = suffix);
  ::close(made[0].cast<int>());
  name_ = made[1];
  path_ = fs_path(name_);
}

StagingFile::~StagingFile() { ::unlink(path_.c_str()); }

}  // namespace qz7::py
