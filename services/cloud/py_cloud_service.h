// Module qz7_cloud's service object: the store, the settings of the HTTP service and
// the SQL statement runner. The HTTP side (start, stop, the request handler) builds
// on this object.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "services/cloud/py_cloud_store.h"
#include "services/cloud/py_sql.h"

namespace qz7::cloud::py {

namespace py = pybind11;

struct CloudService {
  // Builds one CloudStore on root, and a verifier (s3_front.SigV4Verifier) when an
  // access key is given; the other settings are kept as given.
  CloudService(py::handle root, py::handle bucket, py::handle host, py::handle port, py::handle access_key,
               py::handle secret_key, py::handle sql_token, py::handle region);

  // Runs one statement of the SQL subset against a stored object (py_sql.h).
  py::dict run_sql(py::handle sql) { return qz7::cloud::py::run_sql(*store, sql); }

  std::shared_ptr<CloudStore> store;
  py::object bucket, host, port, access_key, secret_key, sql_token, region;
  py::object verifier = py::none();
};

}  // namespace qz7::cloud::py
