// The page build: one source file in, one self-contained searchable page out.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "apps/page/archive_fields.h"
#include "apps/page/page_fill.h"
#include "apps/page/py_page.h"
#include "apps/page/table_text.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "framework/select/table_shape.h"
#include "framework/support/file_io.h"
#include "framework/support/errors.h"
#include "framework/support/utf8.h"
#include "readers/common/verbatim_records.h"

namespace qz7::py {


namespace {

constexpr int kBundleId = 12;

bool ends_with_qz7(const py::str& path) { return py::bool_(path.attr("endswith")(".qz7")); }

// The stem of a file name with "_" and "-" as spaces and surrounding white space
// removed, or fallback when nothing is left.
py::str title_from(py::handle file_name, const char* fallback) {
  py::tuple parts = py::module_::import("os.path").attr("splitext")(file_name);
  py::str title = parts[0].attr("replace")("_", " ").attr("replace")("-", " ").attr("strip")();
  return py::len(title) ? title : py::str(fallback);
}

// JSON text of value as the json module writes it by default, made safe for the
// page's inline script.
std::string literal(py::handle value) {
  py::str json = py::module_::import("json").attr("dumps")(value);
  return page::script_literal(utf8_of(json));
}

// Reads a whole file without the GIL.
std::string read_bytes(const std::string& path) {
  py::gil_scoped_release nogil;
  return read_file(path);
}

// A copy of source without its first line, in a new temporary file.
ScratchPath headerless_copy(const py::str& source, const char* suffix) {
  ScratchPath copy = ScratchPath::file(suffix);
  const std::string source_fs = fs_path(source);
  py::gil_scoped_release nogil;
  page::copy_without_first_line(source_fs, copy.fs());
  return copy;
}

py::list archive_header_names(const py::str& path);

// The JSON array of numbers.
template <class Number>
std::string number_array(const std::vector<Number>& numbers) {
  std::string out = "[";
  for (const Number n : numbers) out += (out.size() > 1 ? "," : "") + std::to_string(n);
  return out + "]";
}

// input compressed with the zstd profile into a temporary archive, whose bytes are
// returned; the temporary archive is gone when this returns or fails. A table's header
// decision is header (None: the header rule decides), and names, when given, gets the
// column names the archive records (archive_header_names).
std::string compress_zstd_profile(py::module_& qz7, py::handle domain, py::handle input, py::handle delimiter,
                                  py::handle header, py::list* names = nullptr) {
  ScratchPath archive = ScratchPath::file(".qz7");
  py::dict kw;
  kw["delimiter"] = delimiter;
  kw["quiet"] = true;
  kw["keep_queryable"] = true;
  kw["backend"] = qz7.attr("B_ZSTD");
  kw["block_backend"] = "zstd";
  if (py::str(domain).equal(py::str("qcolumnar")) && !header.is_none()) kw["header"] = header;
  qz7.attr("compress")(domain, input, archive.str(), **kw);
  if (names) *names = archive_header_names(archive.str());
  return read_bytes(archive.fs());
}

// RuntimeError naming what to do when the page's decoder cannot read the archive named
// name: a page it cannot open would show none of its data.
void refuse_unreadable(std::string_view archive, const py::str& name) {
  std::optional<page::PageGap> gap;
  {
    py::gil_scoped_release nogil;
    gap = page::page_gap(archive);
  }
  if (!gap) return;
  const char* zstd_profile =
      "which the page's decoder cannot read (it reads the zstd profile only): make the page of the source file, or "
      "of an archive made with --backend zstd --block-backend zstd";
  const char* why = *gap == page::PageGap::xz_streams  ? "keeps its streams compressed with xz, {}"
                    : *gap == page::PageGap::xz_blocks ? "holds column blocks compressed with xz, {}"
                    : *gap == page::PageGap::plain_split
                        ? "cuts its cells at every delimiter, which the page's decoder does not read: make the page "
                          "of the source file"
                        : "is no queryable archive of a table or of NDJSON records, the only archives the page's "
                          "decoder opens: make the page of the source file";
  raise_runtime(py::str("{} ").format(name) + py::str(why).format(zstd_profile));
}

// The column names of an archive that records its own header row (its first line,
// which the page's decoder then leaves out of the rows); an empty list otherwise.
py::list archive_header_names(const py::str& path) {
  py::list names;
  py::module_ readers = py::module_::import("qz7reader");
  py::object reader;
  try {
    reader = readers.attr("QZ7Reader")(path);
  } catch (py::error_already_set& e) {
    if (e.matches(readers.attr("NotQueryable"))) return names;
    throw;
  }
  py::object meta = reader.attr("_meta");
  if (!PyDict_Check(meta.ptr()) || !truthy(py::dict(meta).attr("get")("header", false))) return names;
  // Names leave as text: the cells' bytes read as UTF-8, U+FFFD where they are not.
  for (py::handle n : reader.attr("column_names")()) {
    const std::string_view bytes = qz7::py::latin1_view(n);
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (!text) throw py::error_already_set();
    names.append(py::reinterpret_steal<py::str>(text));
  }
  return names;
}

}  // namespace

py::str path_text(py::handle path) { return py::module_::import("os").attr("fsdecode")(path); }

std::string utf8_of(py::handle text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(n));
}

bool truthy(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

void raise_runtime(py::handle message) {
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw py::error_already_set();
}

py::dict build(py::handle src_arg, py::handle out_html, py::handle title_arg, py::handle subtitle_arg) {
  py::module_ qz7 = py::module_::import("qz7");
  py::module_ os_path = py::module_::import("os.path");
  py::object title = py::reinterpret_borrow<py::object>(title_arg);
  py::object subtitle = py::reinterpret_borrow<py::object>(subtitle_arg);
  py::str src = path_text(src_arg);
  const py::str out = path_text(out_html);
  const std::string out_fs = fs_path(out);
  if (same_file(fs_path(src), out_fs))
    raise_runtime(py::str("refusing to write the page over its own input: {}").format(out));

  const py::str doc_name = os_path.attr("basename")(src);
  const py::str ext = py::tuple(os_path.attr("splitext")(doc_name))[1].attr("lower")();
  // A source that is a stream (a pipe, a FIFO, /dev/stdin) is read once, into a copy of
  // the same base name that the sniffing, the extraction and the compression read.
  StreamInputs streams;
  src = py::str(streams.once(src));

  // Kind of source: a bundle or a document becomes an extracted table first.
  std::optional<ExtractedTable> doc;
  if (ends_with_qz7(src) && py::int_(kBundleId).equal(qz7.attr("qz7_codec_id")(src))) {
    doc.emplace(extract_bundle_documents(src));
    if (title.is_none()) title = title_from(doc_name, "Documents");
    if (subtitle.is_none())
      subtitle = py::str("Full-text search across the documents in {}.").format(doc_name);
  } else if (ext.equal(py::str(".pdf")) || ext.equal(py::str(".docx"))) {
    doc.emplace(extract_document(src));
    if (title.is_none()) title = title_from(doc_name, "Document");
    if (subtitle.is_none())
      subtitle = py::str("Full-text search of {} \u2014 every page, in one offline file.").format(doc_name);
  }
  if (doc) src = doc->path.str();

  // The archive; the extracted table goes when this step ends, however it ends.
  std::string archive;
  py::str name;
  py::list cols;
  {
    if (ends_with_qz7(src)) {
      archive = read_bytes(fs_path(src));
      name = os_path.attr("basename")(src);
      refuse_unreadable(archive, name);
      cols = archive_header_names(src);
    } else if (doc) {
      cols = doc->cols;
      const ScratchPath copy = headerless_copy(src, ".tsv");
      archive = compress_zstd_profile(qz7, py::str("qcolumnar"), copy.str(), py::str("\t"), py::bool_(false));
      name = py::str("{}.qz7").format(doc_name);
    } else {
      const py::str family = py::tuple(qz7.attr("detect_family")(src))[0];
      if (family.equal(py::str("jsondoc")))
        raise_runtime(py::str("{} is a JSON document, not a table or NDJSON (one JSON record a line): the page "
                              "has no rows to search")
                          .format(doc_name));
      if (family.equal(py::str("vcf")))
        raise_runtime(py::str("{} holds VCF records, not a table of delimited fields nor NDJSON (one JSON record a "
                              "line): the page does not show them")
                          .format(doc_name));
      // The page shows a file only as the table it is, as the queryable compression takes
      // it (table_shape.h): a log or a document of lines would make a page that shows
      // none of it.
      std::optional<select::QueryableTable> table;
      {
        const std::string src_fs = fs_path(src), family_text = text_of(family);
        py::gil_scoped_release nogil;
        table = select::queryable_table(src_fs, family_text);
      }
      const py::str not_a_table =
          py::str("{} is not a table (no comma, TAB, semicolon or bar parts every record into the same number of "
                  "fields) nor NDJSON (one JSON record a line): the page has no rows to search")
              .format(doc_name);
      if (!table) raise_runtime(not_a_table);
      if (table->domain == "qjson") {
        // Line-delimited JSON: the queryable NDJSON codec, its field names as headings.
        archive = compress_zstd_profile(qz7, py::str("qjson"), src, py::str(","), py::none());
        std::vector<std::string> fields;
        {
          py::gil_scoped_release nogil;
          fields = page::ndjson_field_names(archive);
        }
        for (const std::string& field : fields) {
          // Headings are text: the key's bytes as UTF-8, U+FFFD where they are not.
          PyObject* heading = PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "replace");
          if (!heading) throw py::error_already_set();
          cols.append(py::reinterpret_steal<py::str>(heading));
        }
      } else {
        // The archive makes the header decision and records it; its names head the page.
        archive = compress_zstd_profile(qz7, py::str("qcolumnar"), src,
                                        py::str(std::string(1, table->shape.delimiter)), py::none(), &cols);
        // One column is a table only under its name: first records the archive reads as
        // a value of the column are lines of text.
        if (table->shape.one_column && cols.empty()) raise_runtime(not_a_table);
      }
      name = py::str("{}.qz7").format(doc_name);
    }
    doc.reset();
  }
  if (title.is_none()) {
    py::str base = name;
    if (py::bool_(base.attr("endswith")(".qz7"))) base = base[py::slice(0, py::len(base) - 4, 1)];
    title = title_from(base, "Quorvane Database");
  }

  // The decoder and its loader, read at every call from HERE/demo/wasm.
  py::module_ self = py::module_::import("qz7_page");
  py::object wasm_dir = os_path.attr("join")(self.attr("HERE"), "demo", "wasm");
  const std::string loader_fs = fs_path(os_path.attr("join")(wasm_dir, "qz7_block.js"));
  const std::string decoder_fs = fs_path(os_path.attr("join")(wasm_dir, "qz7_block.wasm"));
  const std::string loader = page::lf_line_ends(read_bytes(loader_fs));
  if (!valid_utf8(loader)) utf8_str_strict(loader);  // raises the decoding error
  if (page::contains_script_end(loader))
    raise_runtime(py::str("the decoder's loader script contains \"</script\" and cannot be inlined in a page: {}")
                      .format(utf8_str(loader_fs)));
  const std::string decoder = read_bytes(decoder_fs);

  page::PageParts parts;
  parts.name = literal(name);
  parts.title = literal(title);
  parts.subtitle = literal(truthy(subtitle) ? subtitle : py::str(""));
  parts.cols = literal(cols);
  parts.site = literal(self.attr("SITE"));
  // Records the codec kept verbatim are rows of the page too, read as the file's reader
  // reads them; the page names those it could not read.
  std::optional<page::PageRecords> records;
  {
    py::gil_scoped_release nogil;
    records = page::verbatim_records(archive);
  }
  if (records) {
    // Every record of the file is a row of the page, or there is no page: a page that
    // cannot search some records would answer without them.
    if (records->unread > 0)
      throw ValueError(readers::unread_records_message(records->unread));
    py::list rows;
    for (const auto& record : records->rows) {
      py::list row;
      for (const std::string& cell : record) {
        PyObject* text = PyUnicode_DecodeUTF8(cell.data(), static_cast<Py_ssize_t>(cell.size()), "replace");
        if (!text) throw py::error_already_set();
        row.append(py::reinterpret_steal<py::str>(text));
      }
      rows.append(row);
    }
    parts.records = literal(rows);
    parts.unread = std::to_string(records->unread);
    parts.absorbed = number_array(records->absorbed);
    parts.places = number_array(records->places);
    if (!records->stored.empty()) parts.stored = number_array(records->stored);
  }
  // The columns whose values mix kinds show each value's JSON text, as DuckDB gives it.
  std::vector<char> json_texts;
  {
    py::gil_scoped_release nogil;
    json_texts = page::json_text_columns(archive);
  }
  if (std::find(json_texts.begin(), json_texts.end(), 1) != json_texts.end()) {
    std::string flags = "[";
    for (const char j : json_texts) flags += (flags.size() > 1 ? "," : "") + std::string(j ? "1" : "0");
    parts.json_texts = flags + "]";
  }
  parts.archive = archive;
  parts.decoder = decoder;
  parts.loader = loader;
  const std::string tmpl = utf8_of(self.attr("TEMPLATE"));
  uint64_t html_bytes = 0;
  {
    py::gil_scoped_release nogil;
    AtomicFile page_file(out_fs);
    page::fill_page(tmpl, parts, [&](std::string_view piece) { page_file.write(piece); });
    page_file.commit();
    html_bytes = file_size(out_fs);
  }

  py::dict result;
  result["archive_bytes"] = py::int_(archive.size());
  result["html_bytes"] = py::int_(html_bytes);
  result["name"] = name;
  result["cols"] = cols;
  return result;
}

}  // namespace qz7::py
