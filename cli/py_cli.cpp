#include "py_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/container/py_container.h"
#include "framework/inspect/url_text.h"
#include "framework/pipeline/py_pipeline.h"
#include "framework/pipeline/py_report.h"
#include "framework/pipeline/py_spool.h"
#include "framework/pipeline/py_stream.h"
#include "framework/pipeline/work_ahead.h"
#include "framework/pushdown/py_answer.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/memory_text.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/arg_types.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/select/py_select.h"
#include "framework/select/trial_slice.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/interrupt.h"
#include "framework/support/memory.h"
#include "framework/support/progress.h"
#include "framework/support/stream_input.h"
#include "query/py_extract.h"

namespace qz7::py {

namespace {

using namespace pybind11::literals;

struct Engine {
  const char* cmd;
  const char* module;
  const char* missing;  // the line printed when the module cannot be imported, before the error text
  const char* help;     // listing help
  const char* rest_help;
};

constexpr std::array<Engine, 6> kEngines{{
    {"quorvane-ai", "qz7_quorvane_ai", "error: the Quorvane AI engine is not installed in this build (",
     "build/query a tiny on-device \"Quorvane AI\" from a knowledge folder, packed in one verified .qz7m "
     "(offline, generative)",
     "build <kb_dir> <out.qz7m> | ask <file.qz7m> \"question\""},
    {"audit", "qz7_audit", "error: the compressibility-audit engine is not installed in this build (",
     "honest compressibility report for any file (classification, Shannon floor, QZ-7 edge, "
     "STRONG/CAPABILITY/PASS verdict)",
     "<file> [<file> ...] [--json]"},
    {"media", "qz7_media", "error: the media-container engine is not installed in this build (",
     "queryable, verified media container: address any frame, query by time/motion/content, pull a clip out, "
     "prove integrity \xe2\x80\x94 no pixel re-encode",
     "<op> ...  build|info|query|get|clip|export|redact|verify"},
    {"condition-monitor", "qz7_condition_monitor",
     "error: the condition-monitoring engine is not installed in this build (",
     "label-free condition monitoring: a free degradation health index from the compression residual for any "
     "multi-sensor asset (validated on NASA C-MAPSS)",
     "<op> ...  validate | report <csv> [window]"},
    {"vundle", "qz7_vundle", "error: the vundle engine is not installed in this build (",
     "model-free market-stress index + order-flow structure from the compressed market-data tape (a risk and "
     "correlation gauge, not an alpha source)",
     "<op> ...  validate [panel.parquet]"},
    {"ostrel", "qz7_ostrel", "error: the ostrel engine is not installed in this build (",
     "notarised, reproducible AI-inference receipt: a small record per inference plus a verified model-weight "
     "store, for byte-exact offline replay and tamper detection",
     "<op> ...  demo [model_id]"},
}};

py::str u8(const char* s) { return py::reinterpret_steal<py::str>(PyUnicode_FromString(s)); }

bool has(py::handle args, const char* name) { return py::hasattr(args, name); }

// Whether cmd is one of names.
bool name_of(py::handle cmd, std::initializer_list<const char*> names) {
  const std::string name = text_of(cmd);
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

py::object get(py::handle args, const char* name, py::object fallback) {
  return py::getattr(args, name, std::move(fallback));
}

// The library function of a later subsystem, or a clear error and status 1 until
// that subsystem is part of the build.
py::object library_function(const char* name, const char* cmd) {
  py::module_ qz7 = py::module_::import("qz7");
  if (!py::hasattr(qz7, name)) {
    print_err(std::string("error: the '") + cmd + "' command is not available in this build yet (qz7." + name +
              " is missing)");
    raise_exit(1);
  }
  return qz7.attr(name);
}

bool matches_any(const py::error_already_set& e, std::initializer_list<PyObject*> kinds) {
  for (PyObject* k : kinds)
    if (e.matches(k)) return true;
  return false;
}

std::string error_text(const py::error_already_set& e) { return text_of(e.value()); }

// Failures of the machine rather than of the data (a file that cannot be read or
// written, memory running out, said against the memory budget): one "error: " line
// and the given status, never a traceback. Anything else propagates.
void report_system_error(const py::error_already_set& e, const char* doing, py::handle input, int status) {
  if (e.matches(PyExc_MemoryError)) {
    std::string verb(doing);  // "compressing": "compress"
    if (verb.ends_with("ing")) verb.resize(verb.size() - 3);
    print_err("error: " + not_enough_memory(verb, input));
  } else if (e.matches(PyExc_OSError)) {
    print_err("error: " + failure_text(e));
  } else {
    return;
  }
  raise_exit(status);
}

// Removes, once per folder, what runs stopped by SIGKILL (or a crash) left beside the
// output: the temporary files of writers that are gone, named once each on standard
// error. Those of live runs stay (file_io.h: remove_dead_temporaries).
void remove_left_temporaries(py::handle output) {
  if (!is_path_like(output)) return;
  std::vector<std::string> removed;
  {
    const std::optional<std::string> named = fs_path_if_any(output);
    if (!named) return;  // a path no file can have: nothing was written beside it
    const std::string& dest = *named;
    if (qz7::names_output_stream(dest)) return;  // written straight through: no temporary beside it
    py::gil_scoped_release nogil;
    removed = remove_dead_temporaries(atomic_temp_dir(dest));
  }
  for (const std::string& path : removed)
    print_err("note: removed " + path + ", the temporary file of a run that was stopped");
}

// Runs a compress, decompress or fetch command. A stop leaves nothing behind, as for
// every command (run_command_line): the work unwinds, removes its temporary files and
// leaves the destination as it was. File and memory failures end it as
// report_system_error says (doing, input and status name the command). While the work
// runs, a progress line of the input's bytes stands on standard error when that is a
// terminal, unless the command draws its own (meter false: fetch knows the length only
// once the server answers); held, it is first drawn below the first line the command
// prints. Temporary files that stopped runs left beside output go first.
template <class Command>
py::object run_command(Command&& command, const char* doing, py::handle input, int status, py::handle output,
                       bool meter = true, bool held = false) {
  try {
    remove_left_temporaries(output);
    std::optional<TerminalProgress> progress;
    if (meter) progress.emplace(std::string(doing) + ' ' + basename_text(input), input_size(input), held);
    return command();
  } catch (py::error_already_set& e) {
    report_system_error(e, doing, input, status);
    throw;
  }
}

// Whether compress, of a codec named, all of a file, in one container, takes the way of
// an input over the budget (compress_within_budget decides so too): its first line
// says which way and why, before the work and its progress line.
bool says_its_way_first(py::handle args, py::handle be) {
  py::object preset = args.attr("preset");
  if (py::str(args.attr("domain")).equal(py::str("auto")) || py::bool_(args.attr("stream")) ||
      !args.attr("max_lines").is_none() || !PyLong_Check(be.ptr()) || !PyLong_Check(preset.ptr()))
    return false;
  const uint64_t size = input_size(args.attr("input"));
  return size > 0 && !fits_in_memory(fs_path(args.attr("input")), size, clamp_int(be), clamp_int(preset));
}

py::object engine(const Engine& eng, py::handle args) {
  py::module_ module;
  try {
    module = py::module_::import(eng.module);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    print_err(std::string(eng.missing) + error_text(e) + ")");
    return py::int_(1);
  }
  return module.attr("cli")(args.attr("rest"));
}

// The --delim text decoded with the "unicode_escape" rules (the UTF-8 bytes of the
// typed text). A malformed escape is a usage error: one line and status 2.
py::object decode_delim(py::handle text) {
  py::bytes utf8 = py::reinterpret_borrow<py::str>(text).attr("encode")("utf-8");
  std::string_view b = utf8;
  PyObject* s = PyUnicode_DecodeUnicodeEscape(b.data(), static_cast<Py_ssize_t>(b.size()), nullptr);
  if (!s) {
    py::error_already_set e;
    if (!e.matches(PyExc_UnicodeDecodeError)) throw e;
    print_err("error: malformed escape in --delim " + text_of(py::repr(text)) + ": " +
              text_of(e.value().attr("reason")));
    raise_exit(2);
  }
  return py::reinterpret_steal<py::object>(s);
}

bool is_queryable_domain(py::handle domain) {
  return py::str(domain).equal(py::str("qcolumnar")) || py::str(domain).equal(py::str("qjson"));
}

// The first bytes of a stream that compress auto --stream reads (its descriptor closed
// when the object goes, unless the compression took it).
struct AutoStreamHead {
  pipeline::StreamHead head;
  AutoStreamHead() = default;
  AutoStreamHead(const AutoStreamHead&) = delete;
  AutoStreamHead& operator=(const AutoStreamHead&) = delete;
  ~AutoStreamHead() {
    if (head.fd >= 0) ::close(head.fd);
  }
};

// The automatic selection reads no more of its input than the trial slice's most
// (_AUTO_SLICE) and the MiB past it where the slice's last line may end: the detection,
// the shape and the slice are all of the first bytes, and the input's size decides only
// how many threads the trials keep busy, never a size. So for a stream read once, the
// head of that many bytes, read now, makes the same choice as the whole input, and the
// rest of the stream is compressed as it comes. nullptr for anything else, or when the
// slice's size is no positive count (the whole input is copied then, as for a queryable
// codec).
std::unique_ptr<AutoStreamHead> auto_stream_head(py::module_& qz7, py::handle input) {
  if (!is_path_like(input) || !names_input_stream(input)) return nullptr;
  py::object cap = qz7.attr("_AUTO_SLICE");
  if (!PyLong_Check(cap.ptr())) return nullptr;
  const int64_t slice = clamp_int(cap);
  if (slice <= 0) return nullptr;
  auto ahead = std::make_unique<AutoStreamHead>();
  ahead->head.name = text_of(py::str(input));
  const std::string path = fs_path(input);
  py::gil_scoped_release nogil;
  ahead->head.fd = open_input_stream(path);
  pipeline::read_head(ahead->head, static_cast<uint64_t>(slice) + (uint64_t{1} << 20));
  return ahead;
}

// auto_select_for_stream of the stream at input from its head alone: the head, in a
// scratch file of the run removed on every way out, stands for the input while the
// selection reads it.
py::tuple select_from_head(py::handle input, py::handle optimize, const AutoStreamHead& ahead) {
  const std::string dir = temp_dir();
  std::unique_ptr<select::TrialSlice> copy;
  {
    py::gil_scoped_release nogil;
    copy = select::write_trial_slice(dir, ahead.head.bytes);
  }
  const SpooledInput standing_in(input, copy->file().path());
  return auto_select_for_stream(input, optimize);
}

// The note of compress auto --optimize query whose table holds records, past those the
// choice read, that are no rows of it: the archive written at output answers no query.
// The archive is read as a lookup reads a large one, by seeking: its column blocks are
// read only where a record's lines are among them. Nothing for an output that is no
// regular file or no archive a reader opens.
void note_records_that_are_no_rows(py::handle domain, py::handle input, py::handle output) {
  if (!is_path_like(output)) return;
  struct stat st {};
  if (::stat(fs_path(output).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  py::object unread;
  try {
    py::object reader = py::module_::import("qz7_rangereader").attr("RangeReader")(output);
    unread = reader.attr("schema").attr("get")("unread", 0);
    reader.attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  if (PyObject_IsTrue(unread.ptr()) != 1) return;
  print_err("note: --optimize query chose " + text_of(domain) + " for " + text_of(py::str(input)) +
            ", which qz7 sql and qz7 query cannot read: " + text_of(py::str(unread)) +
            (unread.equal(py::int_(1)) ? " record" : " records") +
            " stored verbatim could not be read as rows of the table; qz7 compress auto makes a smaller archive of it");
}

py::object compress_command(py::handle args, py::object delim, py::handle qa, py::handle be) {
  py::module_ qz7 = py::module_::import("qz7");
  const bool is_auto = py::str(args.attr("domain")).equal(py::str("auto"));
  py::object keep_queryable = get(args, "keep_queryable", py::bool_(false));
  const bool stream = py::bool_(args.attr("stream"));
  // An input that can be read only once (a pipe, a FIFO, /dev/stdin, /dev/fd/N) is
  // copied whole before anything looks at it: the selection, the memory plan, the RAW
  // pass, the encode and the gate all read the copy, as they would read a file. The
  // framed stream container of a codec named reads it as it comes, a chunk at a time.
  // So does that of auto --stream once its head chose a codec that streams.
  const std::unique_ptr<AutoStreamHead> ahead = stream && is_auto ? auto_stream_head(qz7, args.attr("input")) : nullptr;
  const bool read_as_it_comes = stream && (ahead || (!is_auto && !is_queryable_domain(args.attr("domain"))));
  std::optional<SpooledInput> spooled;
  if (!read_as_it_comes) spooled.emplace(args.attr("input"));
  const py::object source = read_path(args.attr("input"));
  // On a progress line, the automatic selection's parts stand before compress's own,
  // all added before any moves, so that the whole only grows: reading the input for
  // the RAW pass, the pass, choosing the codec, then compress's parts (below work,
  // which has none until compress adds them all).
  // Each part weighs the time it takes: the selection's trials encode and compress a
  // slice of at most 4 MiB for each candidate; the work (sized once compress starts)
  // encodes, compresses and verifies the whole input, and the RAW pass compresses it.
  progress::Part* here = is_auto ? progress::current() : nullptr;
  const uint64_t in_size = here ? input_size(source) : 0;
  const double in = static_cast<double>(in_size);
  const int64_t backend_n = py::isinstance<py::int_>(be) ? py::cast<int64_t>(be) : 0;
  const int64_t preset_n =
      py::isinstance<py::int_>(args.attr("preset")) ? py::cast<int64_t>(args.attr("preset")) : 9;
  const double xz_cost = progress::cost::compress(backend_n, preset_n);
  const double slice = static_cast<double>(std::min<uint64_t>(in_size, uint64_t{4} << 20));
  progress::Part* reading = stream ? nullptr : progress::add(here, in * progress::cost::READ, in_size, "reading");
  progress::Part* raw_pass = stream ? nullptr : progress::add(here, in * xz_cost, in_size, "compressing");
  // (The trials run side by side: about one xz pass of the slice at preset 6.)
  progress::Part* selecting = progress::add(here, slice * progress::cost::compress(0, 6), 0);
  // An input over the budget is compressed a chunk at a time, each chunk twice.
  const bool in_chunks =
      stream || (here && in_size && !fits_in_memory(fs_path(source), in_size, backend_n, preset_n));
  progress::Part* work = progress::add(
      here, in * (progress::cost::ENCODE + (in_chunks ? 2 : 1) * xz_cost + progress::cost::DECODE), 0);
  if (work) work->weigh_by_parts();
  // The RAW pass of the whole input does not depend on the codec: it starts now and
  // runs while the selection's trials run; compress takes it up.
  struct DropRawAhead {
    progress::Part* raw_pass;
    ~DropRawAhead() {
      drop_raw_ahead();
      progress::finish(raw_pass);
    }
  } drop_raw{raw_pass};
  // A stop that the selection or the compression meets calls the work ahead off at
  // once, rather than once it has unwound to drop_raw.
  const StopRelay call_off_ahead([] { qz7::pipeline::call_off_raw_ahead(); });
  if (is_auto && !stream &&
      !start_raw_ahead(args.attr("input"), args.attr("max_lines"), be, args.attr("preset"), reading, raw_pass))
    progress::skip(raw_pass);  // compress makes it, as a part of its own
  progress::finish(reading);
  if (is_auto) {
    py::object optimize = get(args, "optimize", py::str("size"));
    // Asked for a queryable archive, the user keeps one even where a plain compressed
    // copy would be smaller, as with --keep-queryable.
    if (py::str(optimize).equal(py::str("query"))) keep_queryable = py::bool_(true);
    // With --stream, among the codecs that --stream takes: whatever the input, the
    // choice is read as it comes, within the budget.
    py::tuple chosen;
    {
      progress::Scope choosing(selecting);
      if (ahead)
        chosen = select_from_head(args.attr("input"), optimize, *ahead);
      else if (stream)
        chosen = auto_select_for_stream(args.attr("input"), optimize);
      else
        chosen = qz7.attr("auto_select")(args.attr("input"), optimize);
    }
    progress::finish(selecting);
    py::object domain = chosen[0], chosen_delim = chosen[1];
    std::string line = "[auto] selected codec: " + text_of(domain);
    const bool has_delim = PyUnicode_Check(chosen_delim.ptr()) && py::len(chosen_delim) > 0;
    if (has_delim) line += "  (delimiter=" + text_of(py::repr(chosen_delim)) + ")";
    line += "  [--optimize " + text_of(optimize) + "]";
    print_out(line);
    if (py::str(optimize).equal(py::str("query")) && !is_queryable_domain(domain))
      print_err("note: --optimize query chose " + text_of(domain) + " for " + text_of(py::str(args.attr("input"))) +
                ", which qz7 sql and qz7 query cannot read; qz7 compress qcolumnar (a table) or qz7 compress qjson "
                "(NDJSON) makes a queryable archive");
    py::setattr(args, "domain", domain);
    if (has_delim) delim = chosen_delim;
  }
  py::object domain = args.attr("domain");
  // A queryable codec encodes from a path: the stream is copied whole, its head first.
  if (ahead && is_queryable_domain(domain)) spooled.emplace(args.attr("input"), ahead->head.fd, ahead->head.bytes);
  // --header / --no-header: the table's header decision, passed only when given.
  py::dict header;
  if (py::object h = get(args, "header", py::none()); !h.is_none()) header["header"] = h;
  std::optional<progress::Scope> working;
  if (work) working.emplace(work);
  try {
    if (stream && (py::str(domain).equal(py::str("qcolumnar")) || py::str(domain).equal(py::str("qjson")))) {
      library_function("compress_queryable_streaming", "compress --stream")(
          domain, args.attr("input"), args.attr("output"), args.attr("preset"), delim, be,
          get(args, "row_group", py::none()), **header);
    } else if (ahead) {
      pipeline::StreamHead head = std::move(ahead->head);
      ahead->head.fd = -1;  // the compression's now
      compress_stream_from_head(domain, args.attr("input"), args.attr("output"), args.attr("preset"),
                                args.attr("chunk_lines"), delim, qa, be, std::move(head));
    } else if (stream) {
      qz7.attr("compress_stream")(domain, args.attr("input"), args.attr("output"), args.attr("preset"),
                                  args.attr("chunk_lines"), delim, qa, be);
    } else {
      qz7.attr("compress")(domain, args.attr("input"), args.attr("output"), args.attr("preset"),
                           args.attr("templates"), args.attr("max_lines"), delim, qa, be,
                           get(args, "row_group", py::none()), "bloom"_a = get(args, "bloom", py::bool_(false)),
                           "keep_queryable"_a = keep_queryable,
                           "block_backend"_a = get(args, "block_backend", py::str("auto")), **header);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(qz7_error_class().ptr())) throw;
    print_err("error: " + error_text(e));
    raise_exit(4);
  }
  if (is_auto && py::str(get(args, "optimize", py::str("size"))).equal(py::str("query")) &&
      is_queryable_domain(domain))
    note_records_that_are_no_rows(domain, args.attr("input"), args.attr("output"));
  return py::none();
}

// The migration tool reads the process argument vector itself: its program name, the
// two roots and --workers when a count other than 0 was given; its other options keep
// their defaults. sys.argv stays replaced after the call.
py::object migrate_command(py::handle args) {
  py::module_ tool = py::module_::import("qz7_migrate");
  py::list argv;
  argv.append(py::str("qz7_migrate"));
  argv.append(args.attr("src"));
  argv.append(args.attr("dst"));
  py::object workers = args.attr("workers");
  if (!workers.is_none() && PyObject_IsTrue(workers.ptr()) == 1) {
    argv.append(py::str("--workers"));
    argv.append(py::str(workers));
  }
  py::module_::import("sys").attr("argv") = argv;
  tool.attr("main")();
  return py::none();
}

// A file that cannot be queried, as the library's not-queryable error says: one
// "error: " line naming the file and the reason, status 3.
[[noreturn]] void exit_not_queryable(py::error_already_set& e, py::handle input) {
  print_traceback_when_debugging(e);
  print_err("error: " + text_of(not_queryable_text(input, e.value())));
  raise_exit(3);
}

// page: an input named .qz7 must be a queryable archive or a bundle; the page build's
// not-queryable and runtime errors end in one "error: " line and status 3.
py::object page_command(py::handle args) {
  py::module_ page = py::module_::import("qz7_page");
  py::module_ qz7 = py::module_::import("qz7");
  py::object input = args.attr("input");
  if (py::bool_(input.attr("endswith")(".qz7")) && !py::bool_(qz7.attr("is_queryable_qz7")(input)) &&
      !py::int_(12).equal(qz7.attr("qz7_codec_id")(input))) {
    print_err("error: " + text_of(not_queryable_text(input, py::none())));
    raise_exit(3);
  }
  py::object out = args.attr("output");
  if (!PyUnicode_Check(out.ptr()) || py::len(out) == 0)
    out = py::str(py::tuple(py::module_::import("os.path").attr("splitext")(input))[0]) + py::str(".quorvane.html");
  py::object info;
  try {
    info = page.attr("build")(input, out, "title"_a = args.attr("title"), "subtitle"_a = args.attr("subtitle"));
  } catch (py::error_already_set& e) {
    if (e.matches(qz7.attr("_NotQueryableLike").ptr())) {
      exit_not_queryable(e, input);
    }
    if (!e.matches(PyExc_RuntimeError)) throw;
    print_traceback_when_debugging(e);
    print_err("error: " + error_text(e));
    raise_exit(3);
  }
  const size_t ncols = py::len(info["cols"]);
  print_out("quorvane-database HTML written: " + text_of(out) + " (" +
            group(info["html_bytes"].cast<unsigned long long>()) + " B self-contained; " +
            (ncols ? std::to_string(ncols) : std::string("?")) + " named cols)");
  return py::none();
}

// query: region mode (a VCF region into a new container; it needs --extract, checked
// before any file is touched) or query mode. A not-queryable error that escapes
// either, as qz7._NotQueryableLike names it when it is caught, ends in one "error: "
// line and status 3.
py::object query_command(py::handle args, py::handle be) {
  py::module_ qz7 = py::module_::import("qz7");
  py::object input = args.attr("input");
  try {
    py::object region = get(args, "region", py::none());
    if (PyUnicode_Check(region.ptr()) && py::len(region) > 0) {
      py::object extract = get(args, "extract", py::none());
      if (extract.is_none() || py::len(extract) == 0) {
        print_err("error: --region requires --extract OUT.qz7");
        raise_exit(2);
      }
      py::object kept = library_function("extract_vcf_region", "query")(input, region, extract, be);
      print_out("extracted " + grouped(kept) + " variants in " + text_of(region) + " -> " + text_of(extract) +
                "  (a new verified sub-cohort .qz7)");
    } else {
      library_function("query", "query")(input, args.attr("where"), args.attr("eq"), args.attr("select"),
                                         args.attr("limit"), "extract"_a = get(args, "extract", py::none()),
                                         "backend"_a = be, "keep_rows"_a = false);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(qz7.attr("_NotQueryableLike"))) throw;
    exit_not_queryable(e, input);
  }
  return py::none();
}

// arrow: the whole archive as an Arrow IPC stream or a Feather file, by default named
// after the input with ".arrow" or ".feather" appended.
py::object arrow_command(py::handle args) {
  py::module_ bridge = py::module_::import("qz7_arrow");
  py::object input = args.attr("input");
  py::object out = args.attr("output");
  const std::string format = text_of(args.attr("format"));
  if (!PyUnicode_Check(out.ptr()) || py::len(out) == 0) out = input + py::str(format == "ipc" ? ".arrow" : ".feather");
  py::object written = bridge.attr(format == "ipc" ? "write_ipc" : "write_feather")(input, out);
  print_out("wrote " + text_of(py::str("{:,}").format(written)) + " bytes -> " + text_of(out) + "  (" + format + ")");
  // Rows stored verbatim are not in the export: a scan of no column counts them.
  pushdown::py::print_not_searched(
      py::tuple(bridge.attr("to_arrow")(input, "columns"_a = py::list(), "with_stats"_a = true))[1]);
  return py::none();
}

// The header of rows extracted by a statement: its select list as written, cut to the
// width of the first row; for "*" or an empty list the file's column names (cut the
// same way), or c0, c1, ... when the file has none. Names from the statement are
// written as their UTF-8 bytes, the file's names as the bytes they were read from.
py::list sql_extract_header(py::handle select, py::handle names, size_t width) {
  py::list hdr;
  if (!select.is_none() && py::len(select) > 0) {
    for (size_t i = 0; i < width && i < py::len(select); ++i) hdr.append(latin1_str(text_of(select[py::int_(i)])));
  } else if (py::len(names) > 0) {
    for (size_t i = 0; i < width && i < py::len(names); ++i) hdr.append(names[py::int_(i)]);
  } else {
    for (size_t i = 0; i < width; ++i) hdr.append(py::str(std::string(1, 'c').append(std::to_string(i))));
  }
  return hdr;
}

// sql: one statement through module qz7_sql, its rows printed by qz7_sql.main, or with
// a non-empty --extract written to a new verified, queryable container (the matching
// rows written a few row groups at a time). A not-queryable error, as qz7._NotQueryableLike names it when
// it is caught, ends in one "error: " line and status 3; any other error (a statement
// that does not compile, a column the file does not have) propagates.
py::object sql_command(py::handle args, py::handle be) {
  py::module_ sql = py::module_::import("qz7_sql");
  py::module_ qz7 = py::module_::import("qz7");
  py::object input = args.attr("input"), query = args.attr("query");
  try {
    py::object extract = get(args, "extract", py::none());
    if (!PyUnicode_Check(extract.ptr()) || py::len(extract) == 0) {
      py::list argv;
      argv.append(py::str("qz7_sql"));
      argv.append(input);
      argv.append(query);
      sql.attr("main")(argv);
      return py::none();
    }
    refuse_extract_over_source(input, extract);
    // Records of every column are extracted whole, as the file holds them. The rows
    // come a few row groups at a time and are written as they come.
    py::tuple result = sql.attr("_run_sql_naming_columns")(input, query, "records"_a = true, "batches"_a = true);
    py::object batches = result[0], reader = result[1];
    py::object stats;
    py::object written = py::int_(0);
    try {
      py::object select = py::tuple(sql.attr("compile_sql")(query))[0];
      const bool listed = !select.is_none() && py::len(select) > 0;
      // Whole records or cells under the archive's names, as every extract decides it.
      const ExtractForm form = extract_form(input, reader, !listed);
      py::object names = py::list();
      if (!form.names.is_none() && py::len(form.names) > 0) names = form.names;
      py::object first = py::module_::import("builtins").attr("next")(batches, py::list());
      const size_t width = py::len(first) > 0 ? py::len(first[py::int_(0)]) : listed ? py::len(select) : py::len(names);
      // A names line only where the source has names (a header row, NDJSON fields, a
      // schema sidecar).
      py::list header = py::len(names) > 0 ? sql_extract_header(select, names, width) : py::list();
      const bool records = form.records;
      qz7.attr("_extract_rows")(extract, records ? py::list() : header, rows_of_batches(first, batches), be,
                                "source"_a = reader,
                                "records"_a = records);
      written = batches.attr("rows");
      stats = batches.attr("stats");
    } catch (...) {
      reader.attr("close")();
      throw;
    }
    reader.attr("close")();
    print_out("extracted " + grouped(written) + " matching rows -> " + text_of(extract) +
              "  (a new verified, queryable .qz7)");
    pushdown::py::print_not_searched(stats);
  } catch (py::error_already_set& e) {
    if (!e.matches(qz7.attr("_NotQueryableLike"))) throw;
    exit_not_queryable(e, input);
  }
  return py::none();
}

py::object decompress_command(py::handle args) {
  py::module_ qz7 = py::module_::import("qz7");
  // An output that is the archive itself is a refused output, as for every command
  // (its line and status 2), never damage of the archive.
  refuse_output_over_input(args.attr("input"), args.attr("output"));
  try {
    qz7.attr("decompress")(args.attr("input"), args.attr("output"));
  } catch (py::error_already_set& e) {
    py::object lzma_error = py::module_::import("lzma").attr("LZMAError");
    // A value of the wrong type where the file holds a number or a text (a bundle's
    // manifest entry with "size": null) is damage too.
    if (!matches_any(e, {qz7_error_class().ptr(), lzma_error.ptr(), PyExc_IndexError, PyExc_ValueError,
                         PyExc_KeyError, PyExc_UnicodeDecodeError, PyExc_TypeError}))
      throw;
    print_traceback_when_debugging(e);
    print_err("error: " + damage_text(e));
    raise_exit(2);
  }
  return py::none();
}

void add_common(py::object p) {
  p.attr("add_argument")("--templates", "default"_a = py::none(),
                         "help"_a = "a CSV of log line templates for the log codecs");
  p.attr("add_argument")("--preset", "type"_a = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)), "default"_a = 9,
                         "help"_a = "compression level from 0 (fastest) to 9 (smallest, the default)");
  p.attr("add_argument")("--max-lines", "type"_a = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)), "default"_a = py::none(),
                         "help"_a = "only the first MAX_LINES lines of the input");
  p.attr("add_argument")("--delim", "default"_a = ",", "help"_a = "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  p.attr("add_argument")("--quoted", "action"_a = "store_true", "help"_a = "RFC-4180 quote-aware parsing for 'columnar' CSV");
  p.attr("add_argument")("--backend", "default"_a = "xz", "choices"_a = py::make_tuple("xz", "zstd"),
                         "help"_a = "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)");
}

// A subcommand's closing words, under its options in --help.
void explain(py::object p, const char* text) { p.attr("epilog") = u8(text); }

}  // namespace

py::object build_parser() {
  py::module_ argparse = py::module_::import("argparse");
  py::module_ qz7 = py::module_::import("qz7");
  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::list domains(qz7.attr("CODEC_ID"));
  py::list domains_auto(qz7.attr("CODEC_ID"));
  domains_auto.append("auto");

  py::object parser = argparse.attr("ArgumentParser")("prog"_a = "qz7",
                                                      "description"_a = "QZ-7 structure-aware lossless compression");
  parser.attr("add_argument")("--version", "action"_a = "version",
                              "version"_a = py::str("QZ-7 ") + py::str(qz7.attr("QZ7_VERSION")));
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);

  py::object p = sub.attr("add_parser")("compress", "help"_a = "compress a file into a verified .qz7 archive");
  p.attr("add_argument")("domain", "choices"_a = domains_auto,
                         "help"_a = "codec, or 'auto' to pick one by structural fingerprint + verified bake-off");
  p.attr("add_argument")("input", "help"_a = "the file to compress");
  p.attr("add_argument")("output", "help"_a = "the archive to write (.qz7)");
  add_common(p);
  p.attr("add_argument")("--optimize", "default"_a = "size", "choices"_a = py::make_tuple("size", "query"),
                         "help"_a = "auto-select policy: 'size' picks the smallest codec, 'query' prefers the "
                                    "block-addressable (queryable) codec");
  p.attr("add_argument")("--stream", "action"_a = "store_true",
                         "help"_a = "chunked streaming (bounded memory; log/columnar only)");
  p.attr("add_argument")("--chunk-lines", "type"_a = int_type, "default"_a = py::none(),
                         "help"_a = "lines per chunk with --stream (default 500000, fewer when the memory budget "
                                    "calls for it; a count given that does not fit the budget is refused)");
  p.attr("add_argument")("--bloom", "action"_a = "store_true",
                         "help"_a = "qcolumnar: add per-block bloom filters for text columns (fast point lookups)");
  p.attr("add_argument")("--row-group", "type"_a = int_type, "default"_a = py::none(),
                         "help"_a = "rows per row-group for the queryable codec (qcolumnar); smaller = finer query "
                                    "skipping, larger = better ratio");
  p.attr("add_argument")("--keep-queryable", "action"_a = "store_true",
                         "help"_a = "queryable codecs: keep the queryable encoding even when the RAW fallback would "
                                    "be smaller (a RAW flip silently loses query-in-place)");
  p.attr("add_argument")("--block-backend", "default"_a = "auto", "choices"_a = py::make_tuple("auto", "zstd"),
                         "help"_a = "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = "
                                    "fast-decode profile (~12x faster decode, WASM-decodable; costs a few %% of "
                                    "ratio where xz would have won)");

  py::object header = p.attr("add_mutually_exclusive_group")();
  header.attr("add_argument")("--header", "dest"_a = "header", "action"_a = "store_const", "const"_a = true,
                              "default"_a = py::none(),
                              "help"_a = "qcolumnar: the first line holds the column names (default: decided as a "
                                         "SQL engine's CSV reader decides it)");
  header.attr("add_argument")("--no-header", "dest"_a = "header", "action"_a = "store_const", "const"_a = false,
                              "help"_a = "qcolumnar: every line is data, the first line too");

  add_memory_budget_option(p);
  explain(p, "auto tries each codec that fits the input, decodes every result again to check it is the input byte "
             "for byte, and keeps the smallest.");

  p = sub.attr("add_parser")("decompress", "help"_a = "rebuild the original file from a .qz7 archive, byte for byte");
  p.attr("add_argument")("input", "help"_a = "the archive (.qz7)");
  p.attr("add_argument")("output", "help"_a = "the file to write; its digest is checked before it is kept");
  add_memory_budget_option(p);

  for (const char* name : {"verify", "bench"}) {
    const bool verify = std::string_view(name) == "verify";
    p = sub.attr("add_parser")(
        name, "help"_a = verify ? "encode a file with a codec and check it decodes to the same bytes (writes no file)"
                                : "encode a file with a codec, check it, and compare its size with gzip, bzip2, xz, "
                                  "zstd and brotli (writes no file)");
    p.attr("add_argument")("domain", "choices"_a = domains, "help"_a = "the codec");
    p.attr("add_argument")("input", "help"_a = "the file to encode");
    add_common(p);
  }

  p = sub.attr("add_parser")("query", "help"_a = "predicate/projection pushdown on a queryable (qcolumnar) file");
  p.attr("add_argument")("input", "help"_a = "a queryable archive (qcolumnar or qjson)");
  p.attr("add_argument")("--where", "action"_a = "append", "metavar"_a = "COL:LO:HI",
                         "help"_a = "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)");
  p.attr("add_argument")("--eq", "action"_a = "append", "metavar"_a = "COL:VALUE",
                         "help"_a = "equality filter on COL (index OR field name; int/decimal/text; repeatable)");
  p.attr("add_argument")("--select", "metavar"_a = "C0,C1,...",
                         "help"_a = "comma-separated columns to return (indices OR field names)");
  p.attr("add_argument")("--limit", "type"_a = int_type, "default"_a = 50, "help"_a = "max rows to print (default 50)");
  p.attr("add_argument")("--extract", "metavar"_a = "OUT.qz7",
                         "help"_a = u8("write the matching rows to a NEW verified, queryable .qz7 (the \"then what\") "
                                       "instead of printing \xe2\x80\x94 source is never rehydrated"));
  p.attr("add_argument")("--region", "metavar"_a = "CHR:START-END",
                         "help"_a = "genomics: extract a region of a vcf .qz7 into a new verified sub-cohort (use "
                                    "with --extract OUT.qz7)");

  explain(p, "--extract writes the matching rows into a new archive, checked like any other; the source archive "
             "stays as it is and is never decompressed to disk.");

  p = sub.attr("add_parser")("sql", "help"_a = "SQL-ish SELECT ... WHERE over a queryable file (range-GET)");
  p.attr("add_argument")("input", "help"_a = "a queryable archive (qcolumnar or qjson)");
  p.attr("add_argument")("query", "help"_a = "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\"");
  p.attr("add_argument")("--extract", "metavar"_a = "OUT.qz7",
                         "help"_a = "write the matching rows to a NEW verified, queryable .qz7 instead of printing");

  p = sub.attr("add_parser")("info", "help"_a = "show codec, schema, row-groups and integrity status of a .qz7");
  p.attr("add_argument")("input", "help"_a = "the archive (.qz7)");

  p = sub.attr("add_parser")("arrow", "help"_a = "export a queryable (qcolumnar/qjson) .qz7 to Apache Arrow / Feather");
  p.attr("add_argument")("input", "help"_a = "a queryable archive (qcolumnar or qjson)");
  p.attr("add_argument")("output", "nargs"_a = "?", "help"_a = "the file to write (default: INPUT.arrow)");
  p.attr("add_argument")("--format", "default"_a = "ipc", "choices"_a = py::make_tuple("ipc", "feather"),
                         "help"_a = "an Arrow IPC stream (default) or a Feather file");
  explain(p, "OUT defaults to INPUT.arrow; --format ipc writes an Arrow IPC stream, feather a Feather file.");

  p = sub.attr("add_parser")("integrity", "help"_a = "verify the embedded SHA-256 integrity trailer of a .qz7");
  p.attr("add_argument")("input", "help"_a = "the archive (.qz7)");

  p = sub.attr("add_parser")("page", "help"_a = "build a quorvane-database .html from a source file or .qz7");
  p.attr("add_argument")("input", "help"_a = "a source file or a .qz7 archive");
  p.attr("add_argument")("output", "nargs"_a = "?", "help"_a = "the page to write (default: INPUT.html)");
  p.attr("add_argument")("--title", "help"_a = "the page's title");
  p.attr("add_argument")("--subtitle", "help"_a = "the line under the title");
  explain(p, "OUT defaults to INPUT.html; --title and --subtitle head the page.");

  p = sub.attr("add_parser")("bundle", "help"_a = "bundle many files into one .qz7 (each verified independently)");
  p.attr("add_argument")("output", "help"_a = "the bundle to write (.qz7)");
  p.attr("add_argument")("inputs", "nargs"_a = "+", "help"_a = "the files to put in it");

  p = sub.attr("add_parser")("migrate", "help"_a = "bulk-compress a folder of files to QZ-7, verified");
  p.attr("add_argument")("src", "help"_a = "the folder whose data files are compressed");
  p.attr("add_argument")("dst", "help"_a = "the folder the archives go to, in SRC's tree");
  p.attr("add_argument")("--workers", "type"_a = int_type, "default"_a = py::none(),
                         "help"_a = "files compressed at once at most, as many as the memory budget holds "
                                    "(default: one per core)");
  add_memory_budget_option(p);
  explain(p, "--workers N: files compressed at once at most, as many as the memory budget holds (default: one per "
             "core).");

  auto add_engine = [&](const Engine& e) {
    py::object ep = sub.attr("add_parser")(e.cmd, "help"_a = u8(e.help));
    ep.attr("add_argument")("rest", "nargs"_a = argparse.attr("REMAINDER"), "help"_a = e.rest_help);
  };
  add_engine(kEngines[0]);
  add_engine(kEngines[1]);
  add_engine(kEngines[2]);

  p = sub.attr("add_parser")("fetch", "help"_a = u8("ingest from a URL straight to a verified .qz7 \xe2\x80\x94 for "
                                                    "line-streamable data the raw plaintext is never written to disk"));
  p.attr("add_argument")("url", "help"_a = "an http or https URL");
  p.attr("add_argument")("output", "help"_a = "the archive to write (.qz7)");
  p.attr("add_argument")("domain", "nargs"_a = "?", "default"_a = "auto", "choices"_a = domains_auto,
                         "help"_a = "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)");
  p.attr("add_argument")("--preset", "type"_a = int_type, "default"_a = 9);
  p.attr("add_argument")("--delim", "default"_a = ",");
  p.attr("add_argument")("--chunk-lines", "type"_a = int_type, "default"_a = 500000, "dest"_a = "chunk_lines");
  p.attr("add_argument")("--backend", "default"_a = "xz", "choices"_a = py::make_tuple("xz", "zstd"));
  p.attr("add_argument")("--buffer", "action"_a = "store_true",
                         "help"_a = "force buffered mode (download then compress) even for streamable codecs");
  explain(p, "--preset N: compression level 0-9 (default 9). --delim C: the field delimiter for 'columnar'. "
             "--chunk-lines N: lines per chunk of a streamed download (default 500000). --backend: xz (smallest) "
             "or zstd (fastest).");

  add_engine(kEngines[3]);
  add_engine(kEngines[4]);
  add_engine(kEngines[5]);
  return parser;
}

namespace {

// The status a subcommand ends with when an error escapes its work: the status it
// gives a damaged or unreadable input (2 for decompress, info and integrity, 3 for
// page, whose bad inputs are files that cannot be queried, 2 for the media engine,
// whose altered containers end with 2), and 1 for the commands whose failures are
// the machine's (compress, bundle, migrate, fetch, the other engines).
int failure_status(const std::string& cmd) {
  static constexpr std::pair<const char*, int> kStatus[] = {
      {"decompress", 2}, {"verify", 2}, {"bench", 2}, {"query", 2}, {"sql", 2}, {"info", 2},
      {"arrow", 2},      {"integrity", 2}, {"page", 3}, {"media", 2},
  };
  for (const auto& [name, status] : kStatus)
    if (cmd == name) return status;
  return 1;
}

// A download that fails after the response began (a body cut short of its
// Content-Length, a read that times out, a dropped connection): one line naming the
// URL, as the failure to open it has, and status 1.
py::object fetch_command(py::handle args, py::handle backend) {
  py::object cli_fetch = library_function("_cli_fetch", "fetch");
  try {
    // The delimiter is decoded like every other subcommand's.
    return cli_fetch(args.attr("url"), args.attr("output"), args.attr("domain"), args.attr("preset"),
                     args.attr("chunk_lines"), decode_delim(args.attr("delim")), backend, args.attr("buffer"));
  } catch (py::error_already_set& e) {
    if (e.matches(qz7_error_class().ptr())) {
      print_err("error: " + error_text(e));
      raise_exit(4);
    }
    py::object http_error = py::module_::import("http.client").attr("HTTPException");
    if (!matches_any(e, {http_error.ptr(), PyExc_TimeoutError, PyExc_ConnectionError})) throw;
    const std::string url = inspect::shown_url(text_of(args.attr("url")));
    print_err("error: download of " + url + " failed (" + text_of(e.type().attr("__name__")) + ": " +
              inspect::hide_url_secrets(error_text(e), text_of(args.attr("url"))) + ")");
    raise_exit(1);
  }
}

// arrow: a file that cannot be queried ends with status 3, as for query and sql.
py::object guarded_arrow_command(py::handle args) {
  py::module_ qz7 = py::module_::import("qz7");
  try {
    return arrow_command(args);
  } catch (py::error_already_set& e) {
    if (!e.matches(qz7.attr("_NotQueryableLike"))) throw;
    exit_not_queryable(e, args.attr("input"));
  }
}

py::object dispatch(py::handle args) {
  py::module_ qz7 = py::module_::import("qz7");
  py::object cmd = args.attr("cmd");
  for (const auto& e : kEngines)
    if (py::str(cmd).equal(py::str(e.cmd))) return engine(e, args);

  auto backend_of = [&](py::handle value) {
    return py::str(value).equal(py::str("zstd")) ? qz7.attr("B_ZSTD") : qz7.attr("B_XZ");
  };
  // Data written to standard output, a pipe or a device goes there alone: the lines
  // that report on it go to standard error.
  const ReportsAside reports({get(args, "output", py::none()), get(args, "extract", py::none())});
  if (py::str(cmd).equal(py::str("fetch"))) {
    py::str shown(inspect::shown_url(text_of(args.attr("url"))));
    return run_command([&] { return fetch_command(args, backend_of(args.attr("backend"))); }, "fetching", shown, 1,
                       args.attr("output"), false);
  }

  // A stream named as the archive or source of these commands (a pipe, a FIFO, /dev/stdin)
  // is read once, into a copy that they read as a file, at offsets and more than once.
  // The ones that name their output after the input need that name given.
  StreamInputs streams;
  py::object given_input = get(args, "input", py::none());
  if (name_of(cmd, {"page", "arrow"}) && names_input_stream(args.attr("input")) &&
      (!PyUnicode_Check(args.attr("output").ptr()) || py::len(args.attr("output")) == 0)) {
    print_err("error: name the output: a stream gives no name to derive one from: " + text_of(args.attr("input")));
    raise_exit(2);
  }
  if (name_of(cmd, {"info", "integrity", "query", "sql", "arrow", "page"}))
    args.attr("input") = streams.once(args.attr("input"));

  py::object delim = has(args, "delim") ? decode_delim(args.attr("delim")) : py::object(py::str(","));
  py::object qa = get(args, "quoted", py::bool_(false));
  py::object be = backend_of(get(args, "backend", py::str("xz")));
  const std::string name = text_of(cmd);
  if (name == "compress" || name == "decompress" || name == "migrate") apply_memory_budget(args);
  if (name == "compress")
    return run_command([&] { return compress_command(args, delim, qa, be); }, "compressing", args.attr("input"), 1,
                       args.attr("output"), true, says_its_way_first(args, be));
  if (name == "decompress")
    return run_command(
        [&] {
          // Read while SIGTERM and SIGHUP end the command through its clean-up.
          args.attr("input") = streams.once(args.attr("input"));
          return decompress_command(args);
        },
        "decompressing", args.attr("input"), 2, args.attr("output"));
  if (name == "verify" || name == "bench") {
    library_function(name.c_str(), name.c_str())(args.attr("domain"), args.attr("input"), args.attr("templates"),
                                                  args.attr("preset"), args.attr("max_lines"), delim, qa);
    return py::none();
  }
  if (name == "info" || name == "integrity") {
    library_function(name == "info" ? "_cli_info" : "_cli_integrity", name.c_str())(args.attr("input"), given_input);
    return py::none();
  }
  if (name == "bundle") {
    py::module_::import("qz7_bundle").attr("create")(args.attr("output"), args.attr("inputs"));
    print_out("bundle written: " + text_of(args.attr("output")) + " (" +
              std::to_string(py::len(args.attr("inputs"))) + " entries)");
    return py::none();
  }
  if (name == "migrate") return migrate_command(args);
  if (name == "page") return page_command(args);
  if (name == "query") return query_command(args, be);
  if (name == "arrow") return guarded_arrow_command(args);
  if (name == "sql") return sql_command(args, be);
  print_err("error: the '" + name + "' command is not available in this build yet");
  raise_exit(1);
}

}  // namespace

void tune_allocator_for_program() {
  // Encoders run one after another here: what each frees goes back to the system.
  map_large_blocks_on_their_own(size_t{128} << 10);
}

py::object cli_main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  return run_command_line([&] { return dispatch(args); }, failure_status(text_of(args.attr("cmd"))));
}

}  // namespace qz7::py
