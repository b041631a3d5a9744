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
  std::string text = "not enough memory to " + verb + " " + name;
  if (size) text += " (" + progress::byte_size(static_cast<double>(*size)) + ")";
  const std::string in_force = budget_in_force_text();
  text += " within the " + in_force + ": ";
  if (!why.empty()) {
    text += why;
  } else if (in_force.ends_with(" budget")) {
    text += std::string("the system gave the process less memory than that (a smaller --memory-budget or ") +
            MEMORY_BUDGET_VARIABLE + " keeps larger inputs on the bounded path)";
  } else {
    text += "the work needed more than that";
  }
  return text;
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
  if (colon != std::string::npos && text.compare(colon + 2, 18, "not enough memory ") == 0)
    return utf8_str(text.substr(colon + 2));
  return py::str(kind_and_message);
}

}  // namespace qz7::py
