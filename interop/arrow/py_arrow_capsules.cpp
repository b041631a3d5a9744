/*
 * Hands exported Arrow arrays to pyarrow without copying buffers. column_object moves each array
 * of a column into a Python _ExportedArray, and pyarrow then calls its __arrow_c_array__, which is
 * export_capsules. That moves the C structs into two heap slots owned by named capsules, whose
 * destructors free whatever is left in them.
 */
#include "interop/arrow/py_arrow_capsules.h"

#include <memory>

#include "framework/support/errors.h"

namespace qz7::py::arrow {

namespace {

using arrow_export::ExportedArray;

// Capsule destructors: a struct that no consumer moved out is released here.
void free_schema_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (!s) return;
  // A consumer that moves the struct out sets release to null, so only the heap slot is left to
  // delete.
  if (s->release) s->release(s);
  delete s;
}

void free_array_capsule(PyObject* capsule) {
  auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (!a) return;
  if (a->release) a->release(a);
  delete a;
}

// The requested schema is ignored: the array goes out in the type it was built with.
py::tuple export_capsules(ExportedArray& array, py::handle /*requested_schema*/) {
  if (!array.available()) throw ValueError("this array was already handed over");
  // Both capsules exist before either struct moves, so a failure leaves the array whole.
  auto schema = std::make_unique<ArrowSchema>();
  auto arr = std::make_unique<ArrowArray>();
  // A null release marks the slot as empty, so a capsule destroyed before the move below frees
  // just the slot.
  schema->release = nullptr;
  arr->release = nullptr;
  py::object schema_capsule = py::reinterpret_steal<py::object>(
      PyCapsule_New(schema.get(), "arrow_schema", free_schema_capsule));
  if (!schema_capsule) throw py::error_already_set();
  // The capsule's destructor now owns the slot; keeping it in the unique_ptr too would delete it
  // twice.
  schema.release();
  py::object array_capsule =
      py::reinterpret_steal<py::object>(PyCapsule_New(arr.get(), "arrow_array", free_array_capsule));
  if (!array_capsule) throw py::error_already_set();
  ArrowArray* array_slot = arr.release();
  array.take_schema(static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule.ptr(), "arrow_schema")));
  array.take_array(array_slot);
  return py::make_tuple(schema_capsule, array_capsule);
}

}  // namespace

void bind_exported_array(py::module_& m) {
  py::class_<ExportedArray, std::unique_ptr<ExportedArray>>(m, "_ExportedArray", py::module_local(),
                                                           "One column's buffers, owned until pyarrow takes them.")
      .def("__len__", [](const ExportedArray& a) { return a.length(); })
      .def("__arrow_c_array__", &export_capsules, py::arg("requested_schema") = py::none(),
           "The (schema, array) capsules of the Arrow C data interface; the buffers move with them, once.");
}

py::object column_object(py::handle pyarrow, arrow_export::Column&& col) {
  py::object array = pyarrow.attr("array");
  if (col.size() == 1) return array(py::cast(std::move(col.front())));
  py::list chunks;
  for (auto& part : col) chunks.append(array(py::cast(std::move(part))));
  return pyarrow.attr("chunked_array")(chunks);
}

}  // namespace qz7::py::arrow
