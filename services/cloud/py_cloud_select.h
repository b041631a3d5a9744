// The cloud service's select endpoint: a JSON predicate query over one stored object.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "services/cloud/py_cloud_store.h"

namespace qz7::cloud::py {

namespace py = pybind11;

// The answer to a select request: status, body, content type.
struct SelectReply {
  int status = 200;
  std::string body;
  std::string ctype = "application/json";
  bool retry_later = false;  // 503: Retry-After goes with it
};

// Answers POST /{bucket}/{key}?select for key (a str) with the request body (bytes):
// 409 when the object is missing or not queryable, 503 (retry_later) when it is staged
// and will be queryable once the compression under way ends (OpenedReader::pending),
// 409 with the reason when it is staged and its compression is not under way
// (OpenedReader::held_up: it found no memory or no room), 400 MalformedJSON (an S3 error
// document) for a body that is not JSON, 400 "bad request: ..." for a request of
// the wrong shape or naming a column that does not exist, 400 "query error: ..."
// when the scan fails, else 200 with columns, rows, row_count, truncated and stats.
// Texts in the request reach the reader as their UTF-8 bytes; cells and names leave
// as UTF-8 decoded text. Errors of opening the reader propagate.
SelectReply select_object(CloudStore& store, py::handle key, py::handle body);

}  // namespace qz7::cloud::py
