#include "services/cloud/py_cloud_service.h"

#include "services/cloud/py_sql.h"

namespace qz7::cloud::py {

CloudService::CloudService(py::handle root, py::handle bucket_, py::handle host_, py::handle port_,
                           py::handle access_key_, py::handle secret_key_, py::handle sql_token_,
                           py::handle region_)
    : store(std::make_shared<CloudStore>(root)),
      bucket(py::reinterpret_borrow<py::object>(bucket_)),
      host(py::reinterpret_borrow<py::object>(host_)),
      port(py::reinterpret_borrow<py::object>(port_)),
      access_key(py::reinterpret_borrow<py::object>(access_key_)),
      secret_key(py::reinterpret_borrow<py::object>(secret_key_)),
      sql_token(py::reinterpret_borrow<py::object>(sql_token_)),
      region(py::reinterpret_borrow<py::object>(region_)) {
  if (!access_key.is_none())
    verifier = py::module_::import("qz7_cloud").attr("SigV4Verifier")(access_key, secret_key);
}

}  // namespace qz7::cloud::py
