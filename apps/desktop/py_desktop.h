// Module qz7_desktop on Python objects: the request handler class, the key check,
// the JSON endpoints and the program entry.
//
// Everything a request needs from outside is looked up when the request runs, never
// when the module loads: CFG, MAX_UPLOAD and PAGE of this module, the endpoints
// themselves (the routing calls them through the module's attributes), qz7's
// auto_select and compress, qz7reader's QZ7Reader and NotQueryable, qz7remote's
// RemoteQZ7 and the page builder qz7_page. A replaced attribute is the one used.
//
// An endpoint returns (status code, object); the routing sends the object as JSON.
// Endpoints hold the GIL only for Python work: body writes, compression and scans
// run without it, so other requests are answered meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace qz7::desktop::py {

namespace py = pybind11;

// Defines the request handler class Handler (a subclass of
// http.server.BaseHTTPRequestHandler) on m.
void bind_handler(py::module_& m);

// _key_ok(headers): accepts every request in the no-authentication mode (CFG "dev"
// true and no key); otherwise exactly those whose X-QZ7-Key header holds the bytes of
// the key's UTF-8 encoding, compared in constant time.
bool key_ok(py::handle headers);

// api_compress(body, headers) and api_page(body, headers): the upload endpoints.
py::tuple api_compress(py::handle body, py::handle headers);
py::tuple api_page(py::handle body, py::handle headers);

// Removes from the output folder the run folders that uploads of a program killed
// outright (SIGKILL, a crash) left there, never one a live program holds.
void remove_uploads_left();

// api_progress(): {"done", "total"} bytes of the latest compression of an upload
// (_JOB, a qz7._Progress meter), {0, 0} before the first.
py::dict api_progress();

// _reader(path): a QZ7Reader on path; FileNotFoundError(path) when path names no
// regular file.
py::object open_reader(py::handle path);

// api_schema(params) and api_query(body): the queryable-archive endpoints.
py::tuple api_schema(py::handle params);
py::tuple api_query(py::handle body);

// main(argv=None): the command line; serves until the process is interrupted.
py::object main(py::handle argv);

// Shared by the binding files.
// The module object (qz7_desktop), for attributes read at request time.
py::module_ desktop_module();
// The bytes of a header value as they arrived (the HTTP layer reads them as Latin-1,
// one character per byte), or nullopt when headers has no header of that name. A
// value holding characters beyond U+00FF (a mapping filled by a Python caller) gives
// its UTF-8 bytes.
std::optional<std::string> header_bytes(py::handle headers, const char* name);

}  // namespace qz7::desktop::py
