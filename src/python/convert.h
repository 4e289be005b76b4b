// Conversion of Python argument values into the engine's types, with the errors a Python caller
// expects: TypeError for a value of the wrong kind, OverflowError for an integer out of range,
// ValueError for text that is not valid UTF-8; every message begins with "argument '<name>': ".
// The multimodal road turns the `multimodal_inputs` value into the request's media record.
// The interpreter lock must be held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/multimodal_inputs.h"

namespace zo::python {

// A Python exception to raise with a message: thrown from C++ code, translated into the
// exception `type` by the module's exception translator.
struct PyRaise {
  PyObject* type;
  std::string message;
};
[[noreturn]] void raise_py(PyObject* type, std::string message);

// An int (or an object with __index__) within 0..=max.
std::uint64_t arg_unsigned(pybind11::handle v, const char* name, std::uint64_t max);
std::uint32_t arg_u32(pybind11::handle v, const char* name);
std::optional<std::uint32_t> arg_opt_u32(pybind11::handle v, const char* name);
// A real number (int, float or an object convertible to float); None is refused.
double arg_real(pybind11::handle v, const char* name);
std::optional<double> arg_opt_real(pybind11::handle v, const char* name);
// Exactly True or False.
bool arg_bool(pybind11::handle v, const char* name);
std::optional<bool> arg_opt_bool(pybind11::handle v, const char* name);
// A str, returned as UTF-8.
std::string arg_str(pybind11::handle v, const char* name);
std::optional<std::string> arg_opt_str(pybind11::handle v, const char* name);
// A sequence (not a str) of ints, each 0..=4294967295; None gives an empty list.
std::vector<std::uint32_t> arg_token_ids(pybind11::handle v, const char* name);
// The same without the None shorthand: None is refused like any other non-sequence.
std::vector<std::uint32_t> arg_token_id_list(pybind11::handle v, const char* name);
// A sequence (not a str) of such sequences.
std::vector<std::vector<std::uint32_t>> arg_token_batches(pybind11::handle v, const char* name);
// A sequence (not a str) of str; None gives an empty list.
std::vector<std::string> arg_str_list(pybind11::handle v, const char* name);

// The request's media record from the `multimodal_inputs` value (None: no media).
core::RequestMultimodalInputs multimodal_inputs_from_py(pybind11::handle value);

}  // namespace zo::python
