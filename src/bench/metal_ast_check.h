// The check of the Metal source's kernel signatures against the compiler's JSON syntax-tree dump:
// every kernel the host code dispatches with its own buffer bindings must still take the same
// buffers (name, index, type) and every parameter struct the host mirrors must keep its fields.
// Two gates over the same dump; the first failure names the drifted kernel or struct.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::bench {

struct ExpectedKernelBuffer {
  std::string name;
  std::uint32_t index = 0;
  std::string type;
};
struct ExpectedKernelSignature {
  std::string kernel;
  std::vector<ExpectedKernelBuffer> buffers;
};
struct ExpectedStructField {
  std::string name;
  std::string type;
};
struct ExpectedStructLayout {
  std::string name;
  std::vector<ExpectedStructField> fields;
};

// The host code's tables, by gate (1: logits and quantised projections, 2: gated products).
const std::vector<ExpectedKernelSignature>& expected_kernel_signatures(int gate);
const std::vector<ExpectedStructLayout>& expected_struct_layouts(int gate);

base::Result<void, std::string> validate_kernel_signatures_against_ast(
    std::string_view dump, const std::vector<ExpectedKernelSignature>& kernels,
    const std::vector<ExpectedStructLayout>& structs);

// Both gates over the dump's bytes: "metal AST dump was not valid UTF-8", or the first failing
// gate's message as "metal AST signature gate failed: {}".
base::Result<void, std::string> check_metal_ast_dump(std::string_view bytes);

}  // namespace zo::bench
