/*
 * Words the report of exhausted memory and finds that wording again in a report line. The path
 * overload takes the size from stat and goes through the name overload, which adds the budget.
 */
#include "memory_text.h"

#include <sys/stat.h>

#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"
#include "framework/support/progress.h"
#include "io.h"
#include "text.h"

namespace qz7::py {

std::string not_enough_memory(const std::string& verb, const std::string& name, std::optional<uint64_t> size,
                              const std::string& why) {
  return not_enough_memory_text(verb, name, size, budget_in_force_text(), why);
}

std::string not_enough_memory(const std::string& verb, py::handle path, const std::string& why) {
  struct stat st{};
  std::optional<uint64_t> size;
  if (::stat(fs_path(path).c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  return not_enough_memory(verb, basename_text(path), size, why);
}

py::str failure_line_text(py::handle kind_and_message) {
  const std::string text = text_of(kind_and_message);
  const size_t colon = text.find(": ");
  // In "MemoryError: not enough memory to ..." the colon is at 11, so the message starts at 13;
  // the 18 characters compared include the space after "memory".
  if (colon != std::string::npos && text.compare(colon + 2, 18, "not enough memory ") == 0)
    return utf8_str(text.substr(colon + 2));
  return py::str(kind_and_message);
}

}  // namespace qz7::py
