/*
 * Builds the service object: takes its own references to the Python settings, refuses half a key
 * pair, opens the store on root, and sets up signature checking when keys are present.
 */
#include "services/cloud/py_cloud_service.h"

#include "framework/pybridge/objects.h"
#include "services/cloud/py_sql.h"
#include "services/s3_api/s3_py.h"

namespace qz7::cloud::py {

namespace {

bool present(py::handle v) { return !v.is_none() && qz7::py::truthy(v); }

}  // namespace

CloudService::CloudService(py::handle root, py::handle bucket_, py::handle host_, py::handle port_,
                           py::handle access_key_, py::handle secret_key_, py::handle sql_token_,
                           py::handle region_)
    : bucket(py::reinterpret_borrow<py::object>(bucket_)),
      host(py::reinterpret_borrow<py::object>(host_)),
      port(py::reinterpret_borrow<py::object>(port_)),
      access_key(py::reinterpret_borrow<py::object>(access_key_)),
      secret_key(py::reinterpret_borrow<py::object>(secret_key_)),
      sql_token(py::reinterpret_borrow<py::object>(sql_token_)),
      region(py::reinterpret_borrow<py::object>(region_)) {
  // Tested before the store is built, because CloudStore creates the root folder and sweeps its
  // work folders: a refused pair leaves the disk untouched.
  if (present(access_key) != present(secret_key))
    throw py::value_error("access_key and secret_key must be set together");
  store = std::make_shared<CloudStore>(root);
  // One key stands for both after the test above; without them verifier stays None and check stays
  // null.
  if (present(access_key)) {
    verifier = py::module_::import("qz7_cloud").attr("SigV4Verifier")(access_key, secret_key);
    check = std::make_shared<const s3::SigV4Verifier>(s3::py::utf8_of(access_key), s3::py::utf8_of(secret_key));
  }
}

}  // namespace qz7::cloud::py
