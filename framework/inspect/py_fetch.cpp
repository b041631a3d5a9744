// fetch: a URL into a verified container through the interpreter's urllib, the
// response body streamed into the framed encoder or spilled beside the output.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/inspect/py_inspect.h"
#include "framework/inspect/url_text.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "framework/support/progress.h"

namespace qz7::py {

namespace {

using namespace pybind11::literals;

constexpr size_t kPiece = 1048576;

std::string lower_text(py::handle s) { return text_of(py::str(s).attr("lower")()); }

// The body of an HTTP response, read in pieces of at most 1 MiB. A body that ends
// before its Content-Length is a read failure (http.client.IncompleteRead), never a
// shorter download; a cut chunked body already fails inside http.client.
class FetchBody {
 public:
  // part, when given, is advanced by every piece read.
  explicit FetchBody(py::object resp, progress::Part* part = nullptr) : resp_(std::move(resp)), part_(part) {
    py::object headers = py::getattr(resp_, "headers", py::none());
    if (headers.is_none()) return;
    py::object te = headers.attr("get")("Transfer-Encoding", "");
    if (!te.is_none() && lower_text(te).find("chunked") != std::string::npos) return;
    py::object cl = headers.attr("get")("Content-Length");
    if (cl.is_none()) return;
    const std::string text = text_of(cl);
    uint64_t v = 0;
    bool ok = !text.empty();
    for (char ch : text) {
      if (ch < '0' || ch > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (ok) expected_ = v;
  }

  // The next piece of the body into out (replacing it); false at the end.
  bool read_piece(std::string& out) {
    py::object piece = resp_.attr("read")(kPiece);
    ByteView v(piece);
    if (v.view().empty()) {
      check_complete();
      return false;
    }
    total_ += v.view().size();
    progress::advance(part_, v.view().size());
    out.assign(v.view());
    return true;
  }

  // The length the response declares (Content-Length, when not chunked).
  std::optional<uint64_t> expected() const { return expected_; }

  // The next line of the body, its "\n" included (the last one may lack it).
  py::bytes next_line() {
    for (;;) {
      const char* base = buf_.data();
      if (const void* nl = std::memchr(base + scan_, '\n', buf_.size() - scan_)) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        py::bytes line(base + pos_, end - pos_);
        pos_ = scan_ = end;
        return line;
      }
      scan_ = buf_.size();
      if (!eof_) {
        std::string piece;
        if (read_piece(piece)) {
          buf_.erase(0, pos_);
          scan_ -= pos_;
          pos_ = 0;
          buf_.append(piece);
          continue;
        }
        eof_ = true;
      }
      if (pos_ < buf_.size()) {
        py::bytes line(buf_.data() + pos_, buf_.size() - pos_);
        pos_ = scan_ = buf_.size();
        return line;
      }
      throw py::stop_iteration();
    }
  }

 private:
  void check_complete() {
    if (!expected_ || total_ >= *expected_) return;
    py::object incomplete = py::module_::import("http.client").attr("IncompleteRead");
    py::object err = incomplete(py::bytes(), py::int_(*expected_ - total_));
    PyErr_SetObject(incomplete.ptr(), err.ptr());
    throw py::error_already_set();
  }

  py::object resp_;
  progress::Part* part_;
  std::optional<uint64_t> expected_;
  uint64_t total_ = 0;
  std::string buf_;
  size_t pos_ = 0, scan_ = 0;
  bool eof_ = false;
};

// Closes the response on every way out; an error of the close is ignored.
class CloseOnExit {
 public:
  explicit CloseOnExit(py::object resp) : resp_(std::move(resp)) {}
  ~CloseOnExit() { close(); }
  void close() {
    if (!resp_) return;
    try {
      resp_.attr("close")();
    } catch (...) {
    }
    PyErr_Clear();
    resp_ = py::object();
  }

 private:
  py::object resp_;
};

// The spill file: a fresh name <output>.<random>.rawtmp beside the output, created
// exclusively with mode 0600 (never an existing file or a link), removed when the
// object goes away.
class SpillFile {
 public:
  explicit SpillFile(const std::string& output) {
    std::string tmpl = output + ".XXXXXX.rawtmp";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_ = ::mkstemps(name.data(), 7);
    if (fd_ < 0) throw SysError(errno, tmpl);
    path_.assign(name.data());
  }
  ~SpillFile() {
    close();
    ::unlink(path_.c_str());
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  const std::string& path() const { return path_; }
  void write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SysError(errno, path_);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    if (fd_ < 0) return;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) throw SysError(errno, path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// HTTPRedirectHandler.redirect_request, refusing a target outside http and https and
// a step down from https to http.
py::object redirect_request(py::object self, py::object req, py::object fp, py::object code, py::object msg,
                            py::object headers, py::object newurl) {
  py::module_ urllib_request = py::module_::import("urllib.request");
  py::object urlparse = py::module_::import("urllib.parse").attr("urlparse");
  const std::string to = lower_text(urlparse(newurl).attr("scheme"));
  const std::string from = lower_text(urlparse(req.attr("full_url")).attr("scheme"));
  if ((to != "http" && to != "https") || (from == "https" && to == "http")) {
    py::object http_error = py::module_::import("urllib.error").attr("HTTPError");
    const std::string text =
        text_of(msg) + " - Redirection to url '" + inspect::shown_url(text_of(newurl)) + "' is not allowed";
    py::object err = http_error(newurl, code, py::str(text), headers, fp);
    PyErr_SetObject(http_error.ptr(), err.ptr());
    throw py::error_already_set();
  }
  return urllib_request.attr("HTTPRedirectHandler").attr("redirect_request")(self, req, fp, code, msg, headers,
                                                                               newurl);
}

// An opener that speaks http and https only (certificates and host names checked),
// takes proxies for those two schemes from the environment and follows redirects
// within them.
py::object make_opener() {
  py::module_ ur = py::module_::import("urllib.request");
  py::object base = ur.attr("HTTPRedirectHandler");
  py::dict ns;
  PyObject* method = PyInstanceMethod_New(py::cpp_function(&redirect_request).ptr());
  if (!method) throw py::error_already_set();
  ns["redirect_request"] = py::reinterpret_steal<py::object>(method);
  py::object redirect_cls = new_class("_HttpOnlyRedirectHandler", py::make_tuple(base), ns);
  py::dict proxies;
  for (auto kv : py::dict(ur.attr("getproxies")())) {
    const std::string scheme = text_of(kv.first);
    if (scheme == "http" || scheme == "https") proxies[kv.first] = kv.second;
  }
  py::object opener = ur.attr("OpenerDirector")();
  py::object context = py::module_::import("ssl").attr("create_default_context")();
  for (py::object h : {ur.attr("ProxyHandler")(proxies), ur.attr("UnknownHandler")(), ur.attr("HTTPHandler")(),
                       ur.attr("HTTPSHandler")("context"_a = context), ur.attr("HTTPDefaultErrorHandler")(),
                       redirect_cls(), ur.attr("HTTPErrorProcessor")()})
    opener.attr("add_handler")(h);
  return opener;
}

py::object open_url(py::handle url) {
  py::module_ ur = py::module_::import("urllib.request");
  py::dict headers;
  headers["User-Agent"] = "qz7-fetch/1.0";
  headers["Accept-Encoding"] = "identity";
  py::object req = ur.attr("Request")(url, "headers"_a = headers);
  py::object timeout = py::module_::import("qz7").attr("_FETCH_TIMEOUT");
  return make_opener().attr("open")(req, "timeout"_a = timeout);
}

bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

py::object infer_fetch_domain(py::handle url, py::handle resp) {
  py::object urlparse = py::module_::import("urllib.parse").attr("urlparse");
  const std::string path = lower_text(urlparse(url).attr("path"));
  py::object ct = py::reinterpret_borrow<py::object>(resp).attr("headers").attr("get")("Content-Type", "");
  const std::string type = ct.is_none() ? std::string() : lower_text(ct);
  const std::string_view domain = inspect::infer_fetch_domain(path, type);
  if (domain.empty()) return py::none();
  return py::str(std::string(domain));
}

py::int_ cli_fetch(py::handle url, py::handle output, py::handle domain_arg, py::handle preset, py::handle chunk_lines,
                   py::handle delim_arg, py::handle backend, py::handle force_buffer) {
  const std::string url_text = text_of(url);
  const std::string shown = inspect::shown_url(url_text);
  py::object resp;
  try {
    resp = open_url(url);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    print_err("error: could not open " + shown + " (" + text_of(e.type().attr("__name__")) + ": " +
              inspect::hide_url_secrets(text_of(e.value()), url_text) + ")");
    return py::int_(1);
  }
  CloseOnExit closer(resp);
  py::module_ qz7 = py::module_::import("qz7");

  // The input's name in the stream report: the last segment of the URL's path as
  // written, or the URL (as shown) when that is empty.
  std::string label = text_of(py::module_::import("urllib.parse").attr("urlparse")(url).attr("path"));
  label = label.substr(label.rfind('/') == std::string::npos ? 0 : label.rfind('/') + 1);
  if (label.empty()) label = shown;

  py::object domain = py::reinterpret_borrow<py::object>(domain_arg);
  py::object delim = py::reinterpret_borrow<py::object>(delim_arg);
  if (domain.equal(py::str("auto"))) domain = infer_fetch_domain(url, resp);

  // A progress line on standard error when that is a terminal: the bytes downloaded
  // of the declared length, then (when the body is compressed after it) the
  // compression; without a declared length, the bytes downloaded.
  const std::optional<uint64_t> length = FetchBody(resp).expected();
  TerminalProgress progress("fetching " + label, length.value_or(0));
  progress::Part* downloading = length ? progress::add(progress.root(), 1.0, *length) : progress.root();

  if (qz7.attr("STREAMABLE").contains(domain) && !truthy(force_buffer)) {
    print_out("[fetch] streaming " + shown);
    print_out("        -> " + text_of(output) + "   (codec=" + text_of(domain) + "; raw plaintext never stored)");
    py::object body = py::cast(FetchBody(resp, downloading));
    progress::Scope quiet(nullptr);  // the download's bytes are the progress
    qz7.attr("compress_stream")(domain, body, output, preset, chunk_lines, delim, false, backend,
                                "label"_a = py::str(label));
    return py::int_(0);
  }
  progress::Part* compressing = length ? progress::add(progress.root(), 1.0, 0) : nullptr;

  print_out("[fetch] codec '" + (domain.is_none() ? std::string("auto") : text_of(domain)) +
            "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is "
            "on disk only transiently).");
  SpillFile spill(fs_path(output));
  uint64_t nbytes = 0;
  {
    FetchBody body(resp, downloading);
    std::string piece;
    while (body.read_piece(piece)) {
      py::gil_scoped_release nogil;
      spill.write(piece);
      nbytes += piece.size();
    }
    spill.close();
  }
  closer.close();
  print_out("[fetch] downloaded " + group(nbytes) + " bytes; compressing\xe2\x80\xa6");
  progress::finish(downloading);
  progress::Scope reporting(compressing);
  py::str tmp = fs_str(spill.path());
  if (domain.is_none()) {
    py::tuple chosen(qz7.attr("auto_select")(tmp, "size"));
    domain = chosen[0];
    if (truthy(chosen[1])) delim = chosen[1];
    print_out("[auto] selected codec: " + text_of(domain));
  }
  qz7.attr("compress")(domain, tmp, output, preset, py::none(), py::none(), delim, false, backend);
  return py::int_(0);
}

void bind_fetch_body(py::module_& m) {
  py::class_<FetchBody>(m, "_FetchBody", "The lines of an HTTP response body, read in 1 MiB pieces.")
      .def(py::init<py::object>(), py::arg("resp"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FetchBody::next_line);
}

}  // namespace qz7::py
