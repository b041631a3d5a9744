/*
 * Encodes Python records into one byte stream, field by field, as their declared types demand. A
 * field's type is resolved to an enum value, which selects a varint, fixed-width, delta or raw
 * writer that appends to a shared output string. Delta types also read and update a mapping that
 * carries the previous value from record to record. Common exact types take short paths in C++,
 * while other objects go through the interpreter's own operations, so their overrides and errors
 * apply.
 */
#include "py_records.h"

#include <cstring>

#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7::py {
namespace {

// The enumerators follow the order of kFieldTypes, because resolve casts an index in that array to
// this type. A new type needs the same position in both, ahead of kUnknown.
enum class FieldType { kEnum, kVocabId, kVarint, kFixedInt, kDeltaInt, kTimestampDelta, kRawBytes, kUnknown };

// Takes ownership of a new reference; null means that a Python exception is pending.
py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

FieldType resolve(py::handle field_type) {
  constexpr size_t n = std::size(kFieldTypes);
  // An exact str cannot carry its own __eq__, so it is compared directly without building Python
  // strings. "VARINT" matches at index 2, which is kVarint.
  if (PyUnicode_CheckExact(field_type.ptr())) {
    for (size_t i = 0; i < n; ++i)
      if (PyUnicode_CompareWithASCIIString(field_type.ptr(), kFieldTypes[i]) == 0) return static_cast<FieldType>(i);
    return FieldType::kUnknown;
  }
  // Anything else gets the interpreter's equality, with the object's own __eq__.
  for (size_t i = 0; i < n; ++i) {
    py::str name(kFieldTypes[i]);
    const int eq = PyObject_RichCompareBool(field_type.ptr(), name.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return static_cast<FieldType>(i);
  }
  return FieldType::kUnknown;
}

// mapping.get(key, 0)
py::object get_or_zero(py::handle mapping, py::handle key) {
  // Limited to exact dicts, because a subclass may define its own get. A key that is present with
  // the value None yields None, not 0.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::int_(0);
  }
  return mapping.attr("get")(key, 0);
}

// Holds the key strings so that encode_records creates them once per stream, not once per field.
struct StateKeys {
  py::str delta{"_delta_key"};
  py::str ts{"_ts_key"};
};

// Signed varint of value - state[key], storing value at key before the encoding.
void put_delta(std::string& out, py::handle value, py::handle state, py::handle key) {
  // With an empty state, the values 100, 105, 103 are written as the differences 100, 5, -2.
  py::object prev = get_or_zero(state, key);
  if (PyLong_CheckExact(value.ptr()) && PyLong_CheckExact(prev.ptr())) {
    int ov1 = 0, ov2 = 0;
    const long long a = PyLong_AsLongLongAndOverflow(value.ptr(), &ov1);
    const long long b = PyLong_AsLongLongAndOverflow(prev.ptr(), &ov2);
    long long d = 0;
    // The short path needs both numbers and their difference to fit a long long; otherwise
    // Python's unbounded integers take over below.
    if (!ov1 && !ov2 && !__builtin_sub_overflow(a, b, &d)) {
      if (PyObject_SetItem(state.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
      put_signed_varint(out, d);
      return;
    }
  }
  // The subtraction comes before the store, so a value that cannot be subtracted leaves the state
  // as it was. A failure in the encoding after the store leaves the new value in place.
  py::object diff = steal(PyNumber_Subtract(value.ptr(), prev.ptr()));
  if (PyObject_SetItem(state.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  put_signed_varint_py(out, diff);
}

void put_raw_bytes(std::string& out, py::handle value) {
  // Text is written as UTF-8 and closed with one zero byte, the same terminator that the bytes
  // branches add.
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &len);  // a lone surrogate raises
    if (!utf8) throw py::error_already_set();
    out.append(utf8, static_cast<size_t>(len));
    out.push_back('\0');
    return;
  }
  if (PyBytes_CheckExact(value.ptr())) {
    out.append(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
    out.push_back('\0');
    return;
  }
  // value + b"\x00": byte strings concatenate, anything else gets the interpreter's TypeError.
  py::bytes nul(std::string(1, '\0'));
  // Bytes subclasses and types such as bytearray come here, so a __add__ of their own is
  // respected. The result is read through a view because it need not be a bytes object.
  py::object joined = steal(PyNumber_Add(value.ptr(), nul.ptr()));
  ByteView view(joined);
  out.append(view.view());
}

void put_field(std::string& out, py::handle value, py::handle field_type, py::handle state, const StateKeys& keys) {
  switch (resolve(field_type)) {
    // These three types share one encoding; the difference between them is in the declaration, not
    // in the bytes.
    case FieldType::kEnum:
    case FieldType::kVocabId:
    case FieldType::kVarint:
      put_varint_py(out, value);
      return;
    // Four bytes, lowest first, whatever the size of the value: 258 becomes 02 01 00 00.
    case FieldType::kFixedInt: {
      const uint32_t v = pack_u32(value);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
      return;
    }
    case FieldType::kDeltaInt:
      put_delta(out, value, state, keys.delta);
      return;
    case FieldType::kTimestampDelta:
      put_delta(out, value, state, keys.ts);
      return;
    case FieldType::kRawBytes:
      put_raw_bytes(out, value);
      return;
    // Leaves the switch for the error below, as all other cases return.
    case FieldType::kUnknown:
      break;
  }
  // The text form as an f-string writes it; kept as a str, so any text (a lone
  // surrogate included) reaches the message.
  py::object empty_spec = py::str("");
  py::object text = steal(PyObject_Format(field_type.ptr(), empty_spec.ptr()));
  PyErr_Format(PyExc_ValueError, "Unknown field type: %U", text.ptr());
  throw py::error_already_set();
}

}  // namespace

std::pair<py::object, py::object> unpack_pair(py::handle pair) {
  // Limited to exact tuples and lists, since a subclass may define its own iteration. The items
  // are borrowed from the pair, so new references are taken to outlive it.
  if ((PyTuple_CheckExact(pair.ptr()) || PyList_CheckExact(pair.ptr())) && PySequence_Fast_GET_SIZE(pair.ptr()) == 2) {
    return {py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(pair.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(pair.ptr(), 1))};
  }
  PyObject* it = PyObject_GetIter(pair.ptr());
  if (!it) {
    // The error of the failed iter() call is replaced by the message that unpacking gives.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(iter.ptr());
    // PyIter_Next returns null both at the end and on failure; a pending exception marks the
    // failure.
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    items[i] = py::reinterpret_steal<py::object>(item);
  }
  // A third item is requested just to prove that there is none. An iterator passed as the pair
  // therefore loses one extra item before the error.
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1]};
}

uint32_t pack_u32(py::handle value) {
  // The short path covers plain ints from 0 to 4294967295. A bool is not an exact int, so True
  // goes through struct and comes back as 1.
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow && v >= 0 && v <= 0xFFFFFFFFLL) return static_cast<uint32_t>(v);
  }
  // Out of range or not a plain int: struct itself decides, with its own error.
  py::bytes packed = py::module_::import("struct").attr("pack")("<I", value);
  // Puts the number together from the packed bytes, lowest first, so the result does not depend on
  // the byte order of the machine.
  std::string_view b = packed;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

py::bytes encode_field(py::handle value, py::handle field_type, py::handle state) {
  std::string out;
  put_field(out, value, field_type, state, StateKeys{});
  return to_bytes(out);
}

py::bytes encode_records(py::handle records, py::handle field_specs, py::handle state) {
  // None is replaced by a new dict that lives for this call alone; a mapping from the caller keeps
  // the last values, so a later call can continue the stream.
  py::object st = state.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(state);
  const StateKeys keys;
  std::string out;
  for (py::handle record : py::iter(records)) {
    // The specs are iterated afresh for each record, so they must be a reusable sequence: a
    // generator would be used up after the first record.
    for (py::handle spec : py::iter(field_specs)) {
      auto [name, field_type] = unpack_pair(spec);
      // A missing field becomes the int 0. The numeric types encode it, but RAW_BYTES raises
      // TypeError, because 0 cannot be joined to bytes.
      py::object value = get_or_zero(record, name);
      put_field(out, value, field_type, st, keys);
    }
  }
  return to_bytes(out);
}

}  // namespace qz7::py
