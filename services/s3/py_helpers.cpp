// SigV4Verifier and the small shared helpers of module s3_front.
#include <memory>

#include "framework/pybridge/buffer.h"
#include "services/s3/py_s3.h"
#include "services/s3_api/s3_documents.h"
#include "services/s3_api/s3_py.h"

namespace qz7::s3::py {

// Puts the request signature verifier and a handful of signing, digest, XML and delimited-text
// helpers on a Python module. Each binding is a thin shell: it turns its Python arguments into
// UTF-8 C++ strings, calls one plain C++ function and turns the result back into a Python value.
// The HMAC key is the exception, taken as raw bytes. The helpers share no state, and only the
// verifier's check gives up the GIL while it works.
void bind_helpers(py::module_& m) {
  // The shared_ptr holder lets C++ code keep the same verifier alive alongside Python, as the
  // gateway's check member does.
  py::class_<SigV4Verifier, std::shared_ptr<SigV4Verifier>>(
      m, "SigV4Verifier",
      "Verifies AWS Signature Version 4 (header form) made with one access key and secret key.")
      .def(py::init([](py::handle access_key, py::handle secret_key) {
             return std::make_shared<SigV4Verifier>(utf8_of(access_key), utf8_of(secret_key));
           }),
           py::arg("access_key"), py::arg("secret_key"))
      .def_property_readonly("access_key", [](const SigV4Verifier& v) { return str_of(v.access_key()); })
      .def_property_readonly("secret_key", [](const SigV4Verifier& v) { return str_of(v.secret_key()); })
      .def(
          "verify",
          [](const SigV4Verifier& v, py::handle method, py::handle raw_path, py::handle raw_query,
             py::handle headers) {
            // Every Python argument is copied into C++ values here, because no Python object may
            // be touched once the GIL is released below.
            const std::string m = utf8_of(method), p = utf8_of(raw_path), q = utf8_of(raw_query);
            const HeaderMap h = header_map(headers);
            // Declared outside the block so that the result outlives it; the closing brace takes
            // the GIL back before the tuple is built.
            Verdict verdict;
            {
              py::gil_scoped_release unlocked;
              verdict = v.verify(m, p, q, h, wall_clock());
            }
            return py::make_tuple(verdict.ok(), str_of(verdict_reason(verdict)));
          },
          py::arg("method"), py::arg("raw_path"), py::arg("raw_query"), py::arg("headers"),
          "(ok, reason) for one request; headers maps lower-case names to values.");

  m.def(
      "_canonical_query", [](py::handle raw_query) { return str_of(canonical_query(utf8_of(raw_query))); },
      py::arg("raw_query"), "The canonical query of a raw (still encoded) query text.");
  m.def(
      "_sigv4_signature",
      [](py::handle secret, py::handle scope_date, py::handle region, py::handle service, py::handle sts) {
        return py::str(
            sigv4_signature(utf8_of(secret), utf8_of(scope_date), utf8_of(region), utf8_of(service), utf8_of(sts)));
      },
      py::arg("secret"), py::arg("scope_date"), py::arg("region"), py::arg("service"), py::arg("string_to_sign"),
      "The signature of a string to sign, as 64 lower-case hex digits.");
  m.def(
      "_hmac",
      [](py::handle key, py::handle msg) {
        // The key is bytes, not text, because signature key derivation chains HMACs: the 32 raw
        // bytes of one step are the key of the next and need not be valid UTF-8.
        qz7::py::ByteView k(key);
        const HmacSha256 d = hmac(k.view(), utf8_of(msg));
        // The length is passed explicitly since a digest may contain zero bytes, at which a C
        // string would end.
        return py::bytes(reinterpret_cast<const char*>(d.data()), d.size());
      },
      py::arg("key"), py::arg("msg"), "HMAC-SHA256 under key (bytes) over msg's UTF-8.");
  m.def(
      "_xml_error", [](py::handle code, py::handle message) {
        return qz7::py::to_bytes(xml_error(utf8_of(code), utf8_of(message)));
      },
      py::arg("code"), py::arg("message"), "The S3 error document of code and message, as UTF-8 bytes.");
  m.def(
      "_csv_cell", [](py::handle v) { return str_of(csv_cell(utf8_of(v))); }, py::arg("v"),
      "The value of one delimited-text cell: outer double quotes removed and doubled ones made single.");
}

}  // namespace qz7::s3::py
