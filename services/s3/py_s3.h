// Module s3_front's parts, between the binding file and the plain C++ libraries.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "services/s3/catalogue.h"
#include "services/s3_api/s3_listing.h"
#include "services/s3_api/sigv4.h"

namespace qz7::s3::py {

namespace py = pybind11;

inline constexpr int64_t MAX_SELECT_BODY = 1048576;
inline constexpr int64_t MAX_SELECT_ROWS = 100000;
inline constexpr int64_t DEFAULT_SELECT_LIMIT = 1000;
// The open readers kept for select hold at most this many archive bytes.
inline constexpr int64_t READER_MEMO_BYTES = int64_t(1) << 30;

// The six counters of a gateway, in the order its statistics list them. Each
// increment is indivisible; a reader may see values taken at slightly different moments.
struct Counters {
  std::atomic<int64_t> objects_served{0}, bytes_served{0}, selects{0}, select_bytes_read{0},
      select_block_bytes_total{0}, select_rows{0};
};

// What a listing reports of one object version.
struct SizeEntry {
  FileStamp stamp;  // of the backing file the entry was measured from
  int64_t size = 0;
  double mtime = 0;
  std::string etag;
};

// An open reader of one archive version, with its column names (possibly empty).
struct ReaderEntry {
  FileStamp stamp;
  py::object reader;
  py::object names;  // list
};

// A memo bounded by the total weight of its entries, least recently used out first.
template <class Value>
class LruMemo {
 public:
  explicit LruMemo(int64_t budget) : budget_(budget) {}

  Value* find(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }

  // Stores value under key; the entries pushed out are moved to evicted, so that the
  // caller can let them go after releasing its lock.
  void put(const std::string& key, Value value, int64_t weight, std::list<Value>& evicted) {
    if (const auto it = index_.find(key); it != index_.end()) {
      total_ -= it->second->weight;
      evicted.push_back(std::move(it->second->value));
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.push_front(Node{key, std::move(value), weight});
    index_[key] = order_.begin();
    total_ += weight;
    while (total_ > budget_ && order_.size() > 1) {
      Node& last = order_.back();
      total_ -= last.weight;
      evicted.push_back(std::move(last.value));
      index_.erase(last.key);
      order_.pop_back();
    }
  }

  template <class F>
  void for_each(F f) const {
    for (const Node& n : order_) f(n.key, n.value);
  }

 private:
  struct Node {
    std::string key;
    Value value;
    int64_t weight;
  };
  int64_t budget_;
  int64_t total_ = 0;
  std::list<Node> order_;
  std::unordered_map<std::string, typename std::list<Node>::iterator> index_;
};

// One version of an object as the core serves it: its bytes in memory (body is bytes)
// or an open file of the core's (body is a binary file, fd its descriptor, closed with
// this object); its size, ETag and last modification.
struct ObjectVersion {
  py::object body = py::none();
  int fd = -1;
  int64_t size = 0;
  std::string etag;
  int64_t mtime_ns = 0;

  ObjectVersion() = default;
  ObjectVersion(ObjectVersion&&) = default;
  ObjectVersion& operator=(ObjectVersion&&) = default;
  ~ObjectVersion();  // REQUIRES: the GIL
};

// The answer of a select, as the HTTP layer sends it.
struct SelectAnswer {
  int status = 200;
  std::string json;  // the document's JSON text (ASCII)
  int64_t matched = 0, bytes_read = 0, total_block_bytes = 0;
};

// S3Gateway: one read-only S3 endpoint over one cold-tier directory.
//
// _lock guards the size and reader memos. It is taken only with the GIL held,
// never across a call into the interpreter or a release of the GIL, and entries
// pushed out of a memo are let go after it is released.
struct Gateway {
  py::object core, bucket, host, port, region;
  py::object verifier = py::none();            // SigV4Verifier or None
  std::shared_ptr<const SigV4Verifier> check;  // the verifier's C++ side, null without one
  double t0 = 0;
  Counters stats;
  std::string root;  // the core's root, file-system bytes
  std::mutex lock;
  std::map<std::string, SizeEntry> sizes;
  ArchiveKinds kinds;  // which "*.qz7" files of the root are table archives
  LruMemo<ReaderEntry> readers{READER_MEMO_BYTES};
  py::object httpd = py::none(), thread = py::none();

  // The catalogue (py_gateway.cpp).
  py::object stat(py::handle key);
  std::string list_objects_xml(const std::string& prefix, int64_t max_keys, const ListingQuery& query);
  // One version of the object under key (text) as the core serves it; nullopt when
  // there is none. Large objects come as open files, never read whole.
  std::optional<ObjectVersion> open_version(py::handle key);

  // Select (py_select.cpp).
  py::tuple reader_for(py::handle key);
  SelectAnswer select(py::handle key, py::handle req);

 private:
  // reader_for, a failure to read the column names thrown as NamesUnreadable.
  py::tuple open_reader(py::handle key);
};

// Binds S3Gateway (its catalogue, select, start and stop) on m.
void bind_gateway(py::module_& m);

// The request handler class of one started gateway (py_handler.cpp).
py::object make_handler(py::object gateway_obj, Gateway& gw);

// Answers a request under "/_qz7/" (py_stats.cpp); close: the reply ends the connection.
void answer_service_path(py::handle handler, Gateway& gw, const std::string& raw_path, bool include_body,
                         bool close);

// SigV4Verifier, _canonical_query, _sigv4_signature, _hmac, _xml_error, _csv_cell.
void bind_helpers(py::module_& m);

// The ticker page (ticker.cpp).
extern const char TICKER_HTML[];

// main(argv=None): the command line "s3_front" (serve).
void run_main(py::module_& m, py::handle argv);

}  // namespace qz7::s3::py
