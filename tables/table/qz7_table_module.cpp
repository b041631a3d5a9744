// Module qz7_table: appendable tables, a folder of immutable queryable segments under
// a manifest with a hash-chained history, with scans, time travel and compaction.
#include <pybind11/pybind11.h>

#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "tables/table/py_table.h"

namespace py = pybind11;
namespace tp = qz7::py::table;

namespace qz7::py::table {

// The bound functions are free functions that take the Python object as self, so a table's state
// lives in attributes such as dir, mpath and manifest. Other functions here read those attributes
// by name at run time, so renaming one breaks them without a compile error.
void add_table_class(py::module_& m) {
  py::object cls = module_class(
      m, "AppendableTable",
      "An appendable table: a folder of immutable queryable segments (seg_NNNNNN.qz7) listed\n"
      "in _manifest.json with a hash-chained history of every append and compaction.\n\n"
      "Attributes: dir (as given), row_group, mpath (the manifest's path), manifest (a dict).\n"
      "Writers (append, compaction) take turns: each locks the folder from reading the manifest to saving it.\n"
      "Readers (scans, time travel, extraction, statistics) read the manifest as it is when they start, and\n"
      "answer only from segment files that match their records. A compaction records the segments it replaced\n"
      "as pending deletion, and a writer deletes them once no reader can still be reading them: no writer\n"
      "waits for a reader. Writers also clear segment files that a writer stopped before its save left.");

  method(cls, "__init__", &init, py::arg("directory"), py::arg("row_group") = py::none(),
         "Opens or creates the table folder (with its parents) and loads its manifest; writes no file.");
  method(cls, "_load", &load,
         "The manifest file parsed, or a new manifest when there is none. ValueError, naming the file, for a\n"
         "manifest that is empty, not UTF-8, nested too deeply, not JSON or has members of the wrong kind.");
  // save_recorded looks this name up on the object, so a Python override takes effect there, while
  // publish_segment calls the C++ save directly when the manifest file does not exist yet.
  method(cls, "_save", &save, "Replaces the manifest file atomically and durably.");
  // publish_segment calls this again whenever a file already holds the segment's name. Its retry
  // loop ends only because each call gives a new id: the same id would meet the same taken name
  // forever.
  method(cls, "_next_id", &next_id, "The next segment id, above every id ever handed out; advances next_id in memory.");
  // The event reaches the disk only with a later _save.
  method(cls, "_chain", &chain, py::arg("op"), py::arg("detail"), "Appends one hash-chained event in memory.");
  method(cls, "verify_chain", &verify_chain, "True when every event links to the one before it, from genesis.");
  method(cls, "append_csv", &append_csv, py::arg("csv_path"), py::arg("header") = false,
         "Adds a CSV batch as a new segment under a name no record, event or file holds; returns its record.\n"
         "Every line of the batch is a row (header must be false).");
  // Bound to seal_stranded, not to the C++ function called seal_stranded_batches, which expects
  // its caller to hold the writer's turn. seal_stranded looks for batches without the lock, and
  // takes the turn only if it finds one. The list is then read afresh, so a batch another writer
  // sealed meanwhile is not stored twice.
  method(cls, "_seal_stranded_batches", &seal_stranded,
         "Seals, each once, the batches that writers no longer running left in the table folder.");
  method(cls, "segment_paths", &segment_paths, "The paths of the live segments, in manifest order.");
  method(cls, "scan", &scan, py::arg("where") = py::none(), py::arg("select") = py::none(),
         "(rows, stats) of a query across the live segments.");
  method(cls, "extract", &extract, py::arg("out_qz7"), py::arg("where") = py::none(), py::arg("select") = py::none(),
         py::arg("as_of") = py::none(), "Writes the rows a scan finds into a new queryable archive; returns a summary.");
  method(cls, "verify_immutable", &verify_immutable, "True when every live segment file still has its recorded digest.");
  method(cls, "stats", &stats, "{segments, rows, bytes} of the live segments.");
  method(cls, "segments_as_of", &segments_as_of, py::arg("event_idx"),
         "The segment paths of the table right after an event (-1: before the first), proven against the history.");
  method(cls, "scan_as_of", &scan_as_of, py::arg("event_idx"), py::arg("where") = py::none(),
         py::arg("select") = py::none(), "(rows, stats) of a query over the table as it stood after an event.");
  method(cls, "compact", &compact, py::arg("upto") = py::none(),
         "Merges the first upto segments (all by default) into one verified segment; returns its record or None.");
  m.attr("AppendableTable") = cls;
}

}  // namespace qz7::py::table

QZ7_MODULE(qz7_table, m) {
  m.doc() = "Appendable tables: immutable queryable segments under a hash-chained manifest.\n\n"
            "usage: qz7_table <dir> append <csv> | <dir> scan [col:lo:hi]";
  // Lower layers report failures as SysError, which pybind11 can map to a fitting Python exception
  // only through a registered translator.
  qz7::py::install_error_translators();

  // The sibling modules the methods import on use are looked up beside this one
  // first. Nothing of the system is imported here.
  py::object ospath = py::module_::import("os").attr("path");
  // abspath comes first because dirname of a bare file name is an empty string, which on sys.path
  // means whatever the current folder is at the time of each import. A module without __file__
  // fails to import here.
  py::object here = ospath.attr("dirname")(ospath.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  // Position 0 puts this folder ahead of every other entry, for the whole process.
  py::module_::import("sys").attr("path").attr("insert")(0, here);
  // A copy for Python callers: assigning to it does not change the name the C++ code uses.
  m.attr("MANIFEST") = tp::kManifest;

  tp::add_table_class(m);
  // By this rule "a\nb" and "a\nb\n" both count 2, and a line feed inside a quoted field counts
  // too.
  m.def("_count_rows", &tp::count_rows, py::arg("csv_path"),
        "The number of lines of a file: one per line feed, plus a last line without one.");
  qz7::py::def_main(m, &tp::main,
                    "The command line: argv without the program name (None: sys.argv[1:]); returns the exit status.",
                    {tp::kUsage});
}
