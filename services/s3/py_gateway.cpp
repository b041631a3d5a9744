// S3Gateway: construction, the object catalogue with its size memo, the bucket
// listing, and starting and stopping the HTTP service.
#include <algorithm>
#include <cmath>
#include <list>
#include <vector>

#include "framework/http/http_frame.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "framework/support/md5.h"
#include "services/s3/py_s3.h"
#include "services/s3_api/s3_documents.h"
#include "services/s3_api/s3_listing.h"
#include "services/s3_api/s3_py.h"

namespace qz7::s3::py {

using namespace pybind11::literals;

namespace {

// Fixes the tuple order that both stat and _sizes hand to Python.
py::tuple triple(const SizeEntry& e) { return py::make_tuple(e.size, e.mtime, e.etag); }

}  // namespace

// Needs the interpreter's lock, since it may call into Python. A bytes body, None or an empty
// handle holds nothing to close. An error raised by close() is cleared, because a destructor must
// not throw and a pending Python error would surface in some unrelated later call.
ObjectVersion::~ObjectVersion() {
  if (!body || body.is_none() || PyBytes_Check(body.ptr())) return;
  PyObject* r = PyObject_CallMethod(body.ptr(), "close", nullptr);
  if (r) Py_DECREF(r);
  else PyErr_Clear();
}

// The core answers None, or a sequence read by position: body, size, ETag, mtime in nanoseconds.
// The body is either bytes or an object with fileno() and close(). Needs the interpreter's lock.
std::optional<ObjectVersion> Gateway::open_version(py::handle key) {
  py::object v = core.attr("_open_version")(key);
  if (v.is_none()) return std::nullopt;
  // Built in place, so no temporary version exists whose destructor would close the body.
  std::optional<ObjectVersion> out(std::in_place);
  out->body = v[py::int_(0)];
  out->size = v[py::int_(1)].cast<int64_t>();
  out->etag = v[py::int_(2)].cast<std::string>();
  out->mtime_ns = v[py::int_(3)].cast<int64_t>();
  // The descriptor still belongs to the body, whose close() runs in the destructor: use fd only
  // while this version is alive. For a bytes body fd keeps its default.
  if (!PyBytes_Check(out->body.ptr())) out->fd = out->body.attr("fileno")().cast<int>();
  return out;
}

namespace {

// stat() on C++ values: the size, mtime and ETag of the object under key (text k).
std::optional<SizeEntry> stat_entry(Gateway& gw, const std::string& k, py::handle key) {
  std::optional<Backing> backing;
  {
    // Finding the backing file may stat twice and read an archive's head, so other Python threads
    // run meanwhile; only C++ values are touched here.
    py::gil_scoped_release unlocked;
    backing = backing_file(gw.root, k, gw.kinds);
  }
  if (!backing) return std::nullopt;
  {
    // This lock is dropped before open_version below. That call runs Python, which may hand the
    // interpreter's lock to another thread; if that thread then waited here for gw.lock, neither
    // could go on.
    std::lock_guard held(gw.lock);
    // The memo holds only for the same stamp: a file rewritten at the same size but with a new
    // mtime misses and is measured again.
    if (const auto it = gw.sizes.find(k); it != gw.sizes.end() && it->second.stamp == backing->stamp)
      return it->second;
  }
  // The size and ETag of the version the core serves; a listing reads no body.
  const auto version = gw.open_version(key);
  if (!version) return std::nullopt;
  SizeEntry e;
  // The stamp was taken before the version was opened. If the file is replaced in between, the
  // entry carries the old stamp, so the next call finds it unequal to the file's and measures
  // again.
  e.stamp = backing->stamp;
  e.size = version->size;
  e.mtime = backing->stamp.mtime();
  e.etag = version->etag;
  std::lock_guard held(gw.lock);
  // Replaces the entry of an earlier file version. Two threads may measure one key at once; the
  // later write stays.
  gw.sizes[k] = e;
  return e;
}

}  // namespace

// The key goes down in two forms: its UTF-8 text finds the file and the memo entry, the Python
// object is passed to the core. Python errors from opening the object reach the caller.
py::object Gateway::stat(py::handle key) {
  const auto e = stat_entry(*this, utf8_of(key), key);
  if (!e) return py::none();
  return triple(*e);
}

namespace {

// Whether a failure to make a table archive's object says that its bytes hold no
// readable table (a damaged or cut archive), not that the machine is short of memory or
// cannot read the file.
bool unreadable_table(const py::error_already_set& e) {
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they fail the first test and
  // never demote an archive. FileNotFoundError is an OSError and is passed on too.
  return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError) && !e.matches(PyExc_OSError);
}

// When key is backed by a table archive, holds that file for no table archive (so it is
// listed and served as the object of its own bytes) and says so.
bool demote_archive(Gateway& gw, const std::string& key) {
  py::gil_scoped_release unlocked;
  const auto backing = backing_file(gw.root, key, gw.kinds);
  // False makes the caller rethrow: a plain file has no other form to fall back to.
  if (!backing || !backing->archive) return false;
  // From here backing_file no longer takes this file version for an archive. With "t.parquet.qz7"
  // demoted, the key "t.parquet" is gone unless a plain file has that name, and "t.parquet.qz7" is
  // listed instead.
  gw.kinds.not_a_table(backing->path, backing->stamp);
  return true;
}

}  // namespace

// Works in three stages: the walk picks keys without the interpreter's lock, stat_entry measures
// them with it, and the document is written without it again. Called with the lock held.
std::string Gateway::list_objects_xml(const std::string& prefix, int64_t max_keys, const ListingQuery& query) {
  ListingPage page;
  // One archive whose table cannot be read does not fail the listing: it is listed
  // as the plain object it is, and the page is made again (once per such archive).
  for (bool again = true; again;) {
    again = false;
    // Starts from an empty page, so entries gathered before a restart are not listed twice.
    page = ListingPage{};
    page.bucket = utf8_of(py::str(bucket));
    page.prefix = prefix;
    // A negative limit counts as 0.
    page.max_keys = std::max<int64_t>(max_keys, 0);
    page.delimiter = query.delimiter;
    page.url_encoded = query.url_encoded;
    page.v1 = query.v1;
    page.marker = query.marker;
    // The page's keys and common prefixes, from the names alone ...
    std::vector<std::string> keys;
    {
      py::gil_scoped_release unlocked;
      PageBuilder builder(page, query.cursor);
      // The passed prefix goes in by reference and is read before each candidate, so a change made
      // during the walk takes effect at once: with "logs/" passed, the folder "logs/" is dropped
      // without being listed.
      for_each_key(root, prefix, query.cursor.after, kinds, builder.passed_prefix(), [&](const std::string& key) {
        const PageBuilder::Step step = builder.offer(key);
        // Only keys that become entries are kept for measuring; the walk goes on for any other
        // step except full.
        if (step == PageBuilder::Step::entry) keys.push_back(key);
        return step != PageBuilder::Step::full;
      });
      builder.finish();
    }
    // ... then the status of each key's object.
    for (const std::string& key : keys) {
      std::optional<SizeEntry> e;
      try {
        e = stat_entry(*this, key, str_of(key));
      } catch (py::error_already_set& err) {
        // The order matters: demote_archive runs only once the error is known to speak of the
        // bytes.
        if (!unreadable_table(err) || !demote_archive(*this, key)) throw;
        again = true;
      } catch (const qz7::SysError&) {
        // Handlers are tried in order, so this one stands before the wider Error; a failing system
        // call must not demote a sound archive.
        throw;
      } catch (const qz7::Error&) {  // the container's and codecs' errors on the bytes read
        if (!demote_archive(*this, key)) throw;
        again = true;
      }
      // The keys gathered so far are stale, since the demoted file now sorts under its longer
      // name; the walk has to run again.
      if (again) break;
      // The file went away between the walk and the measuring, so the page has one entry fewer.
      if (!e) continue;
      // Rounds down where a bare cast would round towards zero: 12.9 gives 12, and -0.5, before
      // the epoch, gives -1 instead of 0.
      const double floor_seconds = std::floor(e->mtime);
      page.entries.push_back(ListingEntry{key, static_cast<int64_t>(floor_seconds), e->size, e->etag});
    }
  }
  // The page holds only C++ values by now, the bucket's name included.
  py::gil_scoped_release unlocked;
  return s3::list_objects_xml(page);
}

// Both classes must already be in the module. They are looked up once here and captured by the
// constructor.
void bind_gateway(py::module_& m) {
  py::object cold_tier_gateway = m.attr("ColdTierGateway");
  py::object verifier_class = m.attr("SigV4Verifier");
  py::class_<Gateway>(m, "S3Gateway", py::dynamic_attr(),
                      "A read-only S3 endpoint (path-style, one bucket) over one cold-tier directory.")
      .def(py::init([cold_tier_gateway, verifier_class](py::object root, py::object bucket, py::object host,
                                                        py::object port, py::object access_key,
                                                        py::object secret_key, py::object cache_dir,
                                                        py::object max_cache_mb, py::object region) {
             // Compares truthiness, so None and other false values both count as not set; one
             // credential alone is refused.
             if (qz7::py::truthy(access_key) != qz7::py::truthy(secret_key))
               throw py::value_error("access_key and secret_key must be set together");
             py::object core = cold_tier_gateway(root, "cache_dir"_a = cache_dir, "max_cache_mb"_a = max_cache_mb);
             auto g = std::make_unique<Gateway>();
             g->core = core;
             g->bucket = bucket;
             g->host = host;
             g->port = port;
             g->region = region;
             if (qz7::py::truthy(access_key)) {
               g->verifier = verifier_class(access_key, secret_key);
               // Shares the verifier object with C++ code. It stays null without credentials,
               // which is what start tests.
               g->check = g->verifier.cast<std::shared_ptr<SigV4Verifier>>();
             }
             // Taken from the core, not from the argument, so that the catalogue and the core work
             // on the same directory.
             g->root = qz7::py::fs_path(core.attr("root"));
             g->t0 = wall_clock();
             return g;
           }),
           py::arg("root"), py::arg("bucket") = "qz7", py::arg("host") = "127.0.0.1", py::arg("port") = 0,
           py::arg("access_key") = py::none(), py::arg("secret_key") = py::none(), py::arg("cache_dir") = py::none(),
           py::arg("max_cache_mb") = 2048, py::arg("region") = "us-east-1")
      .def_readonly("core", &Gateway::core)
      .def_readonly("bucket", &Gateway::bucket)
      .def_readonly("host", &Gateway::host)
      .def_readwrite("port", &Gateway::port)
      .def_readonly("region", &Gateway::region)
      .def_readonly("verifier", &Gateway::verifier)
      .def_readonly("t0", &Gateway::t0)
      .def_readonly("_httpd", &Gateway::httpd)
      .def_readonly("_thread", &Gateway::thread)
      .def_property_readonly(
          "stats",
          [](const Gateway& g) {
            // Each counter is loaded on its own, so the values may come from slightly different
            // moments while requests run.
            py::dict d;
            d["objects_served"] = g.stats.objects_served.load();
            d["bytes_served"] = g.stats.bytes_served.load();
            d["selects"] = g.stats.selects.load();
            d["select_bytes_read"] = g.stats.select_bytes_read.load();
            d["select_block_bytes_total"] = g.stats.select_block_bytes_total.load();
            d["select_rows"] = g.stats.select_rows.load();
            return d;
          },
          "The six counters, in order (a copy).")
      .def_property_readonly(
          "_sizes",
          [](Gateway& g) {
            // Copied under the lock and turned into Python objects after it, so no Python code
            // runs while gw.lock is held.
            std::vector<std::pair<std::string, SizeEntry>> copy;
            {
              std::lock_guard held(g.lock);
              copy.assign(g.sizes.begin(), g.sizes.end());
            }
            py::dict d;
            for (const auto& [k, e] : copy) d[str_of(k)] = triple(e);
            return d;
          },
          "key -> (size, mtime, etag) of every object a listing measured (a copy).")
      .def_property_readonly(
          "_readers",
          [](Gateway& g) {
            std::vector<std::pair<std::string, ReaderEntry>> copy;
            {
              std::lock_guard held(g.lock);
              g.readers.for_each([&](const std::string& k, const ReaderEntry& e) { copy.emplace_back(k, e); });
            }
            py::dict d;
            for (const auto& [k, e] : copy) d[str_of(k)] = py::make_tuple(e.stamp.mtime(), e.reader, e.names);
            return d;
          },
          "key -> (mtime, reader, names) of the open readers (a copy).")
      .def(
          "list_keys",
          [](Gateway& g, py::handle prefix) {
            const std::string p = utf8_of(prefix);
            std::vector<std::string> keys;
            {
              py::gil_scoped_release unlocked;
              keys = s3::list_keys(g.root, p, "", g.kinds);
            }
            py::list out;
            for (const auto& k : keys) out.append(str_of(k));
            return out;
          },
          py::arg("prefix") = "", "The sorted keys of the bucket that begin with prefix.")
      .def("stat", &Gateway::stat, py::arg("key"),
           "(size, mtime, etag) of the object under key, or None when there is none.")
      .def(
          "_list_objects_xml",
          [](Gateway& g, py::handle prefix, py::handle max_keys, py::handle start_after) {
            ListingQuery query;
            // The bound is exclusive: a key equal to start_after is not listed.
            query.cursor.after = utf8_of(start_after);
            return qz7::py::to_bytes(g.list_objects_xml(utf8_of(prefix), qz7::py::clamp_int(max_keys), query));
          },
          py::arg("prefix"), py::arg("max_keys"), py::arg("start_after") = "",
          "The ListObjectsV2 document of the keys after start_after that begin with prefix.")
      .def("_reader_for", &Gateway::reader_for, py::arg("key"),
           "(reader, names) for the archive behind key, or (None, None) when it has no queryable one.")
      .def(
          "select",
          [](Gateway& g, py::handle key, py::handle req) {
            const SelectAnswer a = g.select(key, req);
            return py::make_tuple(a.status, py::module_::import("json").attr("loads")(py::str(a.json)));
          },
          py::arg("key"), py::arg("req"), "(status, answer) of a select request on the object under key.")
      .def(
          "start",
          [](py::object self) {
            Gateway& g = self.cast<Gateway&>();
            // Without credentials only a loopback host may be served; the test comes before
            // anything is started.
            if (!http::loopback_host(g.host) && !g.check)
              throw std::runtime_error("refusing to bind non-loopback host without credentials");
            py::object handler = make_handler(self, g);
            http::FrameOptions options;
            options.module = "s3_front";
            http::start_service(g, handler, options);
            // The store's memory cache gives its room back once the service is quiet.
            g.httpd.attr("_frame_when_quiet") = g.core.attr("_when_quiet");
            return http::base_url(g.host, g.port);
          },
          "Starts the HTTP service on a daemon thread; returns its base URL.")
      .def(
          "stop",
          [](Gateway& g) {
            // What the store is making is called off before the service winds down
            // (which takes a moment), then what began in that moment.
            g.core.attr("stop")();
            // Still None when the service was never started; the store is stopped all the same.
            if (!g.httpd.is_none()) http::stop_server(g.httpd);
            g.core.attr("stop")();
          },
          "Ends the HTTP service and calls off the Parquet files its store is making, removing what they wrote "
          "(other requests under way finish on their own).");
}

}  // namespace qz7::s3::py
