// Module qz7_cloud's service object: the store, the settings of the HTTP service, the
// SQL statement runner, and starting and stopping the HTTP service
// (py_cloud_http.cpp holds its request handler).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "services/cloud/py_cloud_store.h"
#include "services/cloud/py_sql.h"
#include "services/s3_api/sigv4.h"

namespace qz7::cloud::py {

namespace py = pybind11;

struct CloudService {
  // Builds one CloudStore on root, and a verifier (s3_front.SigV4Verifier) when an
  // access key is given; the other settings are kept as given. ValueError when only
  // one of the two keys is given (None and "" count as not given).
  CloudService(py::handle root, py::handle bucket, py::handle host, py::handle port, py::handle access_key,
               py::handle secret_key, py::handle sql_token, py::handle region);

  // Runs one statement of the SQL subset against a stored object (py_sql.h).
  py::dict run_sql(py::handle sql) { return qz7::cloud::py::run_sql(*store, sql); }

  std::shared_ptr<CloudStore> store;
  py::object bucket, host, port, access_key, secret_key, sql_token, region;
  py::object verifier = py::none();
  // The same key pair for the request handler, which checks signatures without the GIL.
  std::shared_ptr<const s3::SigV4Verifier> check;
  py::object httpd = py::none(), thread = py::none();
  py::object learner = py::none();     // the thread of CloudStore::learning_loop while it runs
  py::object compressor = py::none();  // the thread of CloudStore::compressing_loop while it runs
  // The longest an upload's compression keeps its answer waiting, in seconds
  // (QZ7_CLOUD_PUT_WAIT, read when the service starts); 0: every upload is staged.
  double put_wait = 0;
};

// CloudService.start(self): binds, starts the accept loop on a daemon thread and the
// store's background learner and compressor on daemon threads of their own, and
// returns the base URL ("http://host:port", an IPv6 host in brackets). RuntimeError
// "refusing to bind non-loopback host without credentials" for a host other than
// 127.0.0.1, localhost and ::1 without a key pair; ValueError for a QZ7_CLOUD_PUT_WAIT,
// QZ7_CLOUD_READER_IDLE or QZ7_CLOUD_CACHE_IDLE that is not a number of seconds; bind
// errors propagate.
py::str start_service(py::object self);

// CloudService.stop(): ends the accept loop and closes the listening socket, and ends
// the background threads (the compression under way is called off: its object stays
// staged for the next start).
void stop_service(CloudService& svc);

// main(argv=None) of qz7-cloud.
void run_main(py::module_& m, py::handle argv);

}  // namespace qz7::cloud::py
