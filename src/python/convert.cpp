// Python argument conversion and the multimodal_inputs roads (JSON road, Unlimited-OCR road).
#include "python/convert.h"

#include <climits>
#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/json_bind.h"
#include "core/engine/multimodal_inputs_json.h"

namespace zo::python {

namespace py = pybind11;

// Throws a C++ exception that carries the Python type and message, without setting the
// interpreter's error state. This lets ocr_rgb_bytes catch it and put another message in its
// place.
void raise_py(PyObject* type, std::string message) { throw PyRaise{type, std::move(message)}; }

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
// Nesting bound of the JSON road: deeper (or self-containing) values are refused instead of
// exhausting the native stack.
constexpr int kMaxMultimodalDepth = 64;

std::string type_name_of(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// The message of the Python error currently set, which is cleared.
std::string take_py_error_text() {
  // Constructing error_already_set takes the pending error out of the interpreter, so an error
  // must be set when this is called.
  py::error_already_set e;
  return py::str(e.value()).cast<std::string>();
}

[[noreturn]] void raise_arg(PyObject* type, const char* name, const std::string& detail) {
  raise_py(type, std::string("argument '") + name + "': " + detail);
}

// Tries the integer reading of `v`: nullopt (error cleared) when `v` is not an integer;
// `negative`/`overflow` tell why a value did not fit 0..=UINT64_MAX.
struct IntReading {
  // When false, only type_error has a meaning.
  bool is_int = false;
  // Also set for values below INT64_MIN, together with overflow.
  bool negative = false;
  // The value lies outside INT64_MIN..UINT64_MAX, and neither number field holds it.
  bool overflow = false;
  // Filled only when the value fits a signed 64-bit integer; for 2^63 and above it stays 0.
  std::int64_t signed_value = 0;
  // For a negative value this is the wrapped form, so -1 reads as 2^64 - 1. Test negative before
  // using it.
  std::uint64_t unsigned_value = 0;
  std::string type_error;
};

IntReading read_int(py::handle v) {
  IntReading r;
  // Accepts ints, bools and objects with __index__, and refuses floats and strings. An exception
  // raised inside __index__ also ends up in type_error.
  PyObject* idx = PyNumber_Index(v.ptr());
  if (idx == nullptr) {
    r.type_error = take_py_error_text();
    return r;
  }
  py::object owned = py::reinterpret_steal<py::object>(idx);
  r.is_int = true;
  int overflow = 0;
  // Reports a misfit through overflow (-1 below, 1 above) without setting a Python error, so the
  // positive case can go on to the unsigned reading.
  long long s = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (overflow == 0) {
    r.signed_value = s;
    r.negative = s < 0;
    r.unsigned_value = static_cast<std::uint64_t>(s);
    return r;
  }
  if (overflow < 0) {
    r.negative = true;
    r.overflow = true;
    return r;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(idx);
  // The value 2^64 - 1 equals the error marker, so only a pending error tells the two apart. 2^63
  // passes here, 2^64 does not.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    r.overflow = true;
    return r;
  }
  r.unsigned_value = u;
  return r;
}

std::string utf8_of(py::handle v, const char* name) {
  Py_ssize_t size = 0;
  // Fails on lone surrogates, which have no UTF-8 form. Taking the size along keeps text after an
  // embedded NUL.
  const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
  if (data == nullptr) raise_arg(PyExc_ValueError, name, take_py_error_text());
  return std::string(data, static_cast<std::size_t>(size));
}

// A sequence that is not a str, as a tuple of its items taken at the start. The items are then
// converted from that tuple, not from the caller's object: converting an item can run Python code
// (`__index__`), which may shrink or refill a list while it is being read.
py::object as_sequence(py::handle v, const char* name) {
  // A str passes the sequence check below, so without this test it would be split into its
  // characters.
  if (PyUnicode_Check(v.ptr())) raise_arg(PyExc_TypeError, name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(v.ptr())) {
    raise_arg(PyExc_TypeError, name, "'" + type_name_of(v) + "' object cannot be converted to 'Sequence'");
  }
  PyObject* fast = PySequence_Tuple(v.ptr());
  if (fast == nullptr) raise_arg(PyExc_TypeError, name, take_py_error_text());
  return py::reinterpret_steal<py::object>(fast);
}

}  // namespace

std::uint64_t arg_unsigned(py::handle v, const char* name, std::uint64_t max) {
  IntReading r = read_int(v);
  if (!r.is_int) raise_arg(PyExc_TypeError, name, r.type_error);
  // The negative test cannot be left to the max comparison: -1 wraps to 2^64 - 1, which passes
  // when max is UINT64_MAX. With max 255, 255 is accepted and 256 raises OverflowError.
  if (r.negative || r.overflow || r.unsigned_value > max) raise_arg(PyExc_OverflowError, name, kOutOfRange);
  return r.unsigned_value;
}

std::uint32_t arg_u32(py::handle v, const char* name) {
  return static_cast<std::uint32_t>(arg_unsigned(v, name, UINT32_MAX));
}

std::optional<std::uint32_t> arg_opt_u32(py::handle v, const char* name) {
  // None counts as an absent argument here and in the other arg_opt functions; the plain forms
  // refuse it.
  if (v.is_none()) return std::nullopt;
  return arg_u32(v, name);
}

double arg_real(py::handle v, const char* name) {
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid result and the error marker, hence the second test. NaN and infinity pass
  // through.
  if (d == -1.0 && PyErr_Occurred()) {
    // The type has to be chosen before take_py_error_text clears the error. An int too large for a
    // double, such as 10**400, stays an OverflowError; other failures become TypeError.
    PyObject* type = PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError;
    raise_arg(type, name, take_py_error_text());
  }
  return d;
}

std::optional<double> arg_opt_real(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_real(v, name);
}

bool arg_bool(py::handle v, const char* name) {
  // Strict on purpose of type: 0, 1 and other truthy values are refused, not converted.
  if (!PyBool_Check(v.ptr())) {
    raise_arg(PyExc_TypeError, name, "'" + type_name_of(v) + "' object cannot be converted to 'PyBool'");
  }
  return v.ptr() == Py_True;
}

std::optional<bool> arg_opt_bool(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_bool(v, name);
}

std::string arg_str(py::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr())) {
    raise_arg(PyExc_TypeError, name, "'" + type_name_of(v) + "' object cannot be converted to 'PyString'");
  }
  return utf8_of(v, name);
}

std::optional<std::string> arg_opt_str(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_str(v, name);
}

std::vector<std::uint32_t> arg_token_ids(py::handle v, const char* name) {
  // None gives an empty list here, while arg_token_id_list raises TypeError for it.
  if (v.is_none()) return {};
  return arg_token_id_list(v, name);
}

std::vector<std::uint32_t> arg_token_id_list(py::handle v, const char* name) {
  std::vector<std::uint32_t> out;
  py::object seq = as_sequence(v, name);
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item is a borrowed reference, kept alive by the tuple that seq owns.
    out.push_back(arg_u32(PyTuple_GET_ITEM(seq.ptr(), i), name));
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> arg_token_batches(py::handle v, const char* name) {
  py::object seq = as_sequence(v, name);
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each inner sequence is copied to a tuple only when its turn comes. Empty inner lists are
    // kept, so [[1, 2], []] gives two batches; None as a batch raises TypeError.
    out.push_back(arg_token_id_list(PyTuple_GET_ITEM(seq.ptr(), i), name));
  }
  return out;
}

std::vector<std::string> arg_str_list(py::handle v, const char* name) {
  std::vector<std::string> out;
  // None gives an empty list, but a bare str is refused by as_sequence instead of being read as
  // one item.
  if (v.is_none()) return out;
  py::object seq = as_sequence(v, name);
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(arg_str(PyTuple_GET_ITEM(seq.ptr(), i), name));
  return out;
}

// ---- multimodal_inputs ------------------------------------------------------------------------

namespace {

using base::json::Value;

// Declared ahead because the dictionary and list converters call it for their items and it calls
// them for containers, passing depth + 1 down each time.
Value py_any_to_json(py::handle v, int depth);

[[noreturn]] void raise_multimodal(const std::string& message) { raise_py(PyExc_ValueError, message); }

void check_multimodal_depth(int depth) {
  // The outermost value has depth 0, so containers at depth 64 still pass and one at 65 is
  // refused. Scalars are not checked. A list that contains itself ends here.
  if (depth > kMaxMultimodalDepth) {
    raise_multimodal("multimodal_inputs nests deeper than " + std::to_string(kMaxMultimodalDepth) + " levels");
  }
}

Value py_dict_to_json(py::handle dict, int depth) {
  check_multimodal_depth(depth);
  Value out = Value::object();
  const Py_ssize_t size = PyDict_Size(dict.ptr());
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    // PyDict_Next lends its references. Converting the value can run Python code that drops them
    // from the dictionary, so both are held here.
    py::object k = py::reinterpret_borrow<py::object>(key);
    py::object val = py::reinterpret_borrow<py::object>(value);
    if (!PyUnicode_Check(key)) raise_multimodal("multimodal_inputs dictionaries must use string keys");
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    if (text == nullptr) {
      PyErr_Clear();
      raise_multimodal("multimodal_inputs contains unsupported Python value of type str");
    }
    std::string key_text(text, static_cast<std::size_t>(len));
    Value converted = py_any_to_json(val, depth + 1);
    // Runs after each conversion and before the next PyDict_Next, which must not continue over a
    // dictionary that was resized.
    if (PyDict_Size(dict.ptr()) != size) raise_py(PyExc_RuntimeError, "dictionary changed size during iteration");
    out.set(key_text, std::move(converted));
  }
  return out;
}

Value py_iterable_to_json_array(py::handle seq, int depth) {
  check_multimodal_depth(depth);
  Value out = Value::array();
  const bool is_list = PyList_Check(seq.ptr());
  const Py_ssize_t start_len = is_list ? PyList_GET_SIZE(seq.ptr()) : PyTuple_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < start_len; ++i) {
    // Converting an item can shrink the list, so its length is read again. A list that goes from 5
    // items to 3 yields 3; items appended meanwhile lie past start_len and are not visited.
    if (is_list && i >= PyList_GET_SIZE(seq.ptr())) break;
    py::object item =
        py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(seq.ptr(), i) : PyTuple_GET_ITEM(seq.ptr(), i));
    out.push_back(py_any_to_json(item, depth + 1));
  }
  return out;
}

Value py_any_to_json(py::handle v, int depth) {
  PyObject* o = v.ptr();
  if (o == Py_None) return Value();
  // Must come before the integer reading, since bool is a subclass of int and True would otherwise
  // become 1.
  if (PyBool_Check(o)) return Value(o == Py_True);
  {
    IntReading r = read_int(v);
    // Integers outside the 64-bit range fall through to the float reading: 2**64 becomes a double,
    // while 10**400 fails there too and ends as an unsupported int.
    if (r.is_int && !r.overflow) {
      if (r.negative) return Value(r.signed_value);
      return Value(r.unsigned_value);
    }
  }
  {
    // Takes floats and objects with __float__. A string is not parsed, so "1.5" fails here and
    // remains a string below.
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      // JSON has no form for NaN or infinity.
      if (!std::isfinite(d)) raise_multimodal("multimodal_inputs cannot contain NaN or infinite floats");
      return Value(d);
    }
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &len);
    if (text != nullptr) return Value(std::string(text, static_cast<std::size_t>(len)));
    // A string with lone surrogates drops to the error at the end, which then names the type str.
    PyErr_Clear();
  } else if (PyDict_Check(o)) {
    return py_dict_to_json(v, depth);
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    return py_iterable_to_json_array(v, depth);
  }
  std::string type = "<unknown>";
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
  if (name != nullptr) {
    PyObject* text = PyObject_Str(name);
    Py_DECREF(name);
    if (text != nullptr) {
      if (const char* utf8 = PyUnicode_AsUTF8(text)) type = utf8;
      Py_DECREF(text);
    }
  }
  // The name lookup above may have failed and left its own error pending; it is dropped so that
  // just the ValueError is reported.
  PyErr_Clear();
  raise_multimodal("multimodal_inputs contains unsupported Python value of type " + type);
}

// A dictionary lookup that raises the lookup's own error; nullopt when the key is missing.
std::optional<py::object> dict_lookup(py::handle dict, const char* key) {
  PyObject* k = PyUnicode_FromString(key);
  if (k == nullptr) throw py::error_already_set();
  py::object owned_key = py::reinterpret_steal<py::object>(k);
  // Returns a borrowed reference, and null both for a missing key and for a failed lookup. A key
  // whose value is None counts as found, so the caller's field check sees None and not "is
  // required".
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), k);
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  return py::reinterpret_borrow<py::object>(found);
}

std::vector<std::uint8_t> ocr_rgb_bytes(py::handle v, const std::string& where) {
  std::vector<std::uint8_t> out;
  if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) {
    const char* data = PyBytes_Check(v.ptr()) ? PyBytes_AS_STRING(v.ptr()) : PyByteArray_AS_STRING(v.ptr());
    const Py_ssize_t n = PyBytes_Check(v.ptr()) ? PyBytes_GET_SIZE(v.ptr()) : PyByteArray_GET_SIZE(v.ptr());
    // Converting char to uint8_t works modulo 256, so byte 0xFF becomes 255 even where char is
    // signed.
    out.assign(data, data + n);
    return out;
  }
  try {
    py::object seq = as_sequence(v, "rgb_bytes");
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      out.push_back(static_cast<std::uint8_t>(arg_unsigned(PyTuple_GET_ITEM(seq.ptr(), i), "rgb_bytes", 255)));
    }
  } catch (const PyRaise&) {
    raise_multimodal(where + ".rgb_bytes must be bytes or a list of byte values");
  } catch (py::error_already_set&) {
    raise_multimodal(where + ".rgb_bytes must be bytes or a list of byte values");
  }
  return out;
}

// Reads the Unlimited-OCR input field by field, with the checks and messages of each field.
core::RequestMultimodalInputs unlimited_ocr_inputs_from_py(py::handle outer, py::handle ocr) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(outer.ptr(), &pos, &key, &value)) {
    const std::string k = arg_str(key, "multimodal_inputs");
    // Another provider's key set to None does not count as a choice. This scan runs before the OCR
    // fields are read, so a conflict is reported first.
    if ((k == "qwen3_vl" || k == "minicpm_v46" || k == "nemotron_omni" || k == "gemma4_unified") && value != Py_None) {
      raise_multimodal("multimodal request may select only one provider schema");
    }
  }
  const std::string base = "multimodal_inputs.unlimited_ocr";
  if (!PyDict_Check(ocr.ptr())) raise_multimodal(base + " must be a dictionary");
  core::UnlimitedOcrRuntimeInputs record;
  auto token_id = dict_lookup(ocr, "image_token_id");
  if (!token_id) raise_multimodal(base + ".image_token_id is required");
  record.image_token_id = arg_u32(*token_id, "image_token_id");
  auto soft = dict_lookup(ocr, "soft_token_count");
  if (!soft) raise_multimodal(base + ".soft_token_count is required");
  record.soft_token_count = arg_u32(*soft, "soft_token_count");
  // Optional: without the key the record keeps its default. If present, it has to be a real bool.
  if (auto cropping = dict_lookup(ocr, "cropping")) record.cropping = arg_bool(*cropping, "cropping");
  auto images = dict_lookup(ocr, "images");
  if (!images) raise_multimodal(base + ".images is required");
  if (!PyList_Check(images->ptr())) raise_multimodal(base + ".images must be a list");
  // The size is read on every pass because converting a field can run Python code that changes the
  // list; the image itself is held by its own reference.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(images->ptr()); ++i) {
    py::object image = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(images->ptr(), i));
    // Gives paths such as multimodal_inputs.unlimited_ocr.images[0] for missing fields. Type and
    // range errors from arg_u32 carry just the field name, as in argument 'width'.
    const std::string where = base + ".images[" + std::to_string(i) + "]";
    if (!PyDict_Check(image.ptr())) raise_multimodal(where + " must be a dictionary");
    core::UnlimitedOcrImageRuntimeInput page;
    auto width = dict_lookup(image, "width");
    if (!width) raise_multimodal(where + ".width is required");
    page.width = arg_u32(*width, "width");
    auto height = dict_lookup(image, "height");
    if (!height) raise_multimodal(where + ".height is required");
    page.height = arg_u32(*height, "height");
    auto rgb = dict_lookup(image, "rgb_bytes");
    if (!rgb) raise_multimodal(where + ".rgb_bytes is required");
    page.rgb_bytes = ocr_rgb_bytes(*rgb, where);
    record.images.push_back(std::move(page));
  }
  core::RequestMultimodalInputs out;
  out.unlimited_ocr = std::move(record);
  return out;
}

}  // namespace

core::RequestMultimodalInputs multimodal_inputs_from_py(py::handle value) {
  if (!value || value.is_none()) return {};
  if (PyDict_Check(value.ptr())) {
    // The key's presence selects this road, which can take image data as bytes; the JSON road has
    // no case for bytes objects and would refuse them.
    if (auto ocr = dict_lookup(value, "unlimited_ocr")) return unlimited_ocr_inputs_from_py(value, *ocr);
  }
  // Values other than dictionaries come here too, and the schema binding below decides on their
  // shape.
  Value json = py_any_to_json(value, 0);
  auto record = base::json::from_value<core::RequestMultimodalInputs>(json);
  if (!record.ok()) {
    raise_multimodal("multimodal_inputs must match RequestMultimodalInputs schema: " + record.error().to_string());
  }
  return std::move(record).value();
}

}  // namespace zo::python
