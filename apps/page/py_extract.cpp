// The extractors: a PDF or DOCX document, or every document of a bundle, as an
// extracted table.
#include <optional>
#include <string>
#include <utility>

#include "apps/page/py_page.h"
#include "apps/page/table_text.h"
#include "framework/pybridge/io.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::py {

using namespace pybind11::literals;

namespace {

// The main part of a DOCX is parsed whole; a larger one is refused before it is read.
constexpr uint64_t kMaxDocumentXml = uint64_t{256} << 20;

constexpr const char* kWordNamespace = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}";

std::string number_text(uint64_t n) { return std::to_string(n); }

// Writes the table to a new temporary file (suffix ".tsv"), removed again when the
// write fails.
ScratchPath write_table(const page::TableText& table) {
  ScratchPath path = ScratchPath::file(".tsv");
  {
    py::gil_scoped_release nogil;
    OutputFile out(path.fs());
    out.write(table.text());
    out.close();
  }
  return path;
}

void add_pdf_pages(const py::str& src, page::TableText& table) {
  py::object reader = py::module_::import("pypdf").attr("PdfReader")(src);
  uint64_t number = 0;
  for (py::handle pdf_page : reader.attr("pages")) {
    ++number;
    py::object text = pdf_page.attr("extract_text")();
    std::string cell;
    if (!text.is_none() && truthy(text)) page::append_normalised(cell, utf8_of(text));
    if (!cell.empty()) table.add_line({number_text(number), cell});
  }
}

// The bytes of word/document.xml: the ZIP reader's errors, RuntimeError for a part
// larger than kMaxDocumentXml (by the directory, and again while reading, which never
// goes past that size).
py::object read_document_xml(const py::str& src, const py::str& name) {
  py::object zf = py::module_::import("zipfile").attr("ZipFile")(src);
  py::object data;
  try {
    py::object info = zf.attr("getinfo")("word/document.xml");
    if (info.attr("file_size").cast<py::int_>().cast<uint64_t>() > kMaxDocumentXml)
      raise_runtime(py::str("document too large: {}").format(name));
    py::object member = zf.attr("open")(info);
    data = member.attr("read")(kMaxDocumentXml + 1);
    member.attr("close")();
    if (static_cast<uint64_t>(py::len(data)) > kMaxDocumentXml)
      raise_runtime(py::str("document too large: {}").format(name));
  } catch (...) {
    zf.attr("close")();
    throw;
  }
  zf.attr("close")();
  return data;
}

// Paragraphs in document order, nested ones too (their text also counts for the
// paragraph around them); a paragraph's text is its text runs joined as they stand.
void add_docx_paragraphs(const py::str& src, const py::str& name, page::TableText& table) {
  py::object xml = read_document_xml(src, name);
  py::object root = py::module_::import("xml.etree.ElementTree").attr("fromstring")(xml);
  const py::str p_tag(std::string(kWordNamespace) + "p"), t_tag(std::string(kWordNamespace) + "t");
  uint64_t number = 0;
  for (py::handle paragraph : root.attr("iter")(p_tag)) {
    std::string joined;
    for (py::handle run : paragraph.attr("iter")(t_tag)) {
      py::object text = run.attr("text");
      if (!text.is_none()) joined += utf8_of(text);
    }
    std::string cell;
    page::append_normalised(cell, joined);
    if (!cell.empty()) table.add_line({number_text(++number), cell});
  }
}

// The lower-cased extension of a path's final component ("" when it has none).
py::str lower_ext(py::handle path) {
  py::tuple parts = py::module_::import("os.path").attr("splitext")(path);
  return parts[1].attr("lower")();
}

// The lines of an extracted table after its header: for each with at least two
// cells, (file, first cell, second cell) added to table.
void add_bundle_rows(const std::string& table_path, std::string_view file, page::TableText& table) {
  const std::string text = read_file(table_path);
  size_t pos = text.find('\n');
  if (pos == std::string::npos) return;
  ++pos;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      const size_t tab2 = line.find('\t', tab + 1);
      table.add_line({file, line.substr(0, tab),
                      line.substr(tab + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab - 1)});
    }
    pos = end + 1;
  }
}

}  // namespace

py::str clean(py::handle s) {
  py::str text(s);
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(b);
  std::string cleaned;
  page::append_clean(cleaned, std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
  PyObject* out = PyUnicode_DecodeUTF8(cleaned.data(), static_cast<Py_ssize_t>(cleaned.size()), "surrogatepass");
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(out);
}

ExtractedTable extract_document(py::handle src) {
  const py::str path = path_text(src);
  const py::str name = py::module_::import("os.path").attr("basename")(path);
  const py::str ext = lower_ext(name);
  page::TableText table;
  py::list cols;
  if (ext.equal(py::str(".pdf"))) {
    cols.append("page");
    cols.append("text");
    table.add_line({"page", "text"});
    add_pdf_pages(path, table);
  } else if (ext.equal(py::str(".docx"))) {
    cols.append("paragraph");
    cols.append("text");
    table.add_line({"paragraph", "text"});
    add_docx_paragraphs(path, name, table);
  } else {
    raise_runtime(py::str("unsupported document type: {}").format(ext));
  }
  if (!table.has_rows())
    raise_runtime(py::str("no searchable text in {} \u2014 it looks scanned/image-only. OCR is out of scope; the file "
                          "still compresses byte-for-byte, it just isn't searchable.")
                      .format(name));
  return {write_table(table), cols};
}

ExtractedTable extract_bundle_documents(py::handle bundle_path) {
  py::module_ bundle = py::module_::import("qz7_bundle");
  py::object manifest = bundle.attr("list_entries")(bundle_path);
  page::TableText table;
  table.add_line({"file", "page", "text"});
  {
    ScratchPath work = ScratchPath::folder();
    bundle.attr("extract")(bundle_path, work.str(), "quiet"_a = true);
    py::module_ os = py::module_::import("os");
    py::object join = os.attr("path").attr("join"), exists = os.attr("path").attr("exists");
    for (py::handle entry : manifest) {
      py::object name = entry[py::str("name")];
      const py::str ext = lower_ext(name);
      if (!ext.equal(py::str(".pdf")) && !ext.equal(py::str(".docx"))) continue;
      py::object path = join(work.str(), name.attr("replace")("/", os.attr("sep")));
      if (!py::bool_(exists(path))) continue;
      std::optional<ExtractedTable> doc;
      try {
        doc.emplace(extract_document(path));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt or the end of the process
        continue;
      } catch (const std::exception&) {
        continue;  // the C++ side of an ordinary error (OSError, MemoryError)
      }
      py::list parts = name.attr("rsplit")("/", 1);
      const std::string file = utf8_of(parts[py::len(parts) - 1]);
      add_bundle_rows(doc->path.fs(), file, table);
    }
  }
  if (!table.has_rows()) {
    const py::str name = py::module_::import("os.path").attr("basename")(path_text(bundle_path));
    raise_runtime(py::str("{} has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get the "
                          "original files back.")
                      .format(name));
  }
  py::list cols;
  for (const char* c : {"file", "page", "text"}) cols.append(c);
  return {write_table(table), cols};
}

}  // namespace qz7::py
