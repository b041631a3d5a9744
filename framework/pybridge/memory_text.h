// Memory running out, said in the user's terms.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qz7::py {

namespace py = pybind11;

// "not enough memory to <verb> <file name> (<size>) within the <budget> budget: <why>",
// the size left out when the file cannot be asked for it. why defaults to what a
// user can do about it.
std::string not_enough_memory(const std::string& verb, py::handle path, const std::string& why = "");
// The same for something that is no local file (an object of a bucket): its name and
// size as given.
std::string not_enough_memory(const std::string& verb, const std::string& name, std::optional<uint64_t> size,
                              const std::string& why = "");

// A failure as a line of a report says it ("<Kind>: <message>" as error_kind_text
// writes it): memory running out in the user's words, without the kind of the error
// that carried it ("MemoryError: not enough memory ..." gives "not enough memory ...");
// anything else unchanged.
py::str failure_line_text(py::handle kind_and_message);

}  // namespace qz7::py
