// Module qz7remote on Python objects: RemoteQZ7 (open, _fetch, _parse_header,
// schema, query), the translation of HTTP failures to urllib's errors, and the
// module's command line.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qz7::readers::py {

namespace py = pybind11;

// Registers, for the calling module, HttpStatusError as urllib.error.HTTPError and
// HttpTransportError as urllib.error.URLError. Register after the reader translators.
void install_http_error_translators();

// Defines RemoteQZ7 on m.
void bind_remote_reader(py::module_& m);

// (target URL, whether the credentials go there) of a redirect from current to
// location, for a reader opened on origin_url; QZ7Error when the redirect is refused.
py::tuple redirect_step(const std::string& origin_url, const std::string& current, const std::string& location);

// The command line's usage text.
extern const std::string_view kRemoteUsage;

// Command line: URL [PREDICATES] (argv without the program name; None: sys.argv[1:]).
// Usage on stdout and SystemExit(2) without arguments; 0 after the report.
int remote_main(py::handle argv);

}  // namespace qz7::readers::py
