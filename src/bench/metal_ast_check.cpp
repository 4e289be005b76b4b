/*
 * Compares a JSON dump of a Metal shader's syntax tree with the buffer bindings and parameter
 * structs that the host code expects. check_metal_ast_dump runs two gates, each pairing a table of
 * kernels with a table of structs. validate_kernel_signatures_against_ast walks the tree once per
 * gate, collects what it declares by name, and then looks up each expected entry. The small ast_
 * readers tolerate missing or mistyped members, so an odd node reads as empty instead of failing
 * the walk. Results are error texts, and the first mismatch ends the check.
 */
#include "bench/metal_ast_check.h"

#include <map>

#include "base/integer_text.h"
#include "base/json.h"
#include "base/text.h"

namespace zo::bench {

using base::json::Value;

namespace {

using Signature = std::vector<ExpectedKernelBuffer>;
using Layout = std::vector<ExpectedStructField>;

// The base of the other readers: it returns null both for a missing key and for a node that is not
// an object, so callers need a single check. The pointer refers into `v` and lives only as long as
// that does.
const Value* ast_member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// An absent member and a member that is not a string both read as "". In a signature, such a name
// or type then fails the comparison and appears as an empty string in the message.
std::string ast_text(const Value& v, std::string_view key) {
  const Value* m = ast_member(v, key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

bool ast_kind_is(const Value& v, std::string_view kind) {
  const Value* m = ast_member(v, "kind");
  return m != nullptr && m->is_string() && m->as_string() == kind;
}

// The type is a nested object, as in {"type": {"qualType": "uint"}}; its spelling is compared as
// text, so spaces and qualifiers matter.
std::string ast_qual_type(const Value& v) {
  const Value* type = ast_member(v, "type");
  return type != nullptr ? ast_text(*type, "qualType") : std::string();
}

// Null means the node has no child array, which callers must tell apart from an empty one before
// they dereference it.
const std::vector<Value>* ast_inner(const Value& v) {
  const Value* inner = ast_member(v, "inner");
  return inner != nullptr && inner->is_array() ? &inner->items() : nullptr;
}

// Position counts as well as content: the same buffers declared in another order are a mismatch,
// even if every index is unchanged.
bool operator_eq(const Signature& a, const Signature& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].index != b[i].index || a[i].type != b[i].type) return false;
  }
  return true;
}

// Field order is part of the layout, because it decides the offsets at which the shader reads what
// the host wrote. Swapping two uint fields leaves the size unchanged but is still a mismatch.
bool operator_eq(const Layout& a, const Layout& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type) return false;
  }
  return true;
}

// Renders a signature for the drift message, for example [("hidden", 0, "const device float *")].
// Names and types are quoted so that an empty one stays visible.
std::string ast_signature_text(const Signature& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += "(" + base::debug_quote(s[i].name) + ", " + std::to_string(s[i].index) + ", " +
           base::debug_quote(s[i].type) + ")";
  }
  return out + "]";
}

std::string ast_layout_text(const Layout& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += "(" + base::debug_quote(l[i].name) + ", " + base::debug_quote(l[i].type) + ")";
  }
  return out + "]";
}

// The buffer signature of one kernel declaration.
base::Result<Signature, std::string> ast_kernel_signature(const std::string& kernel, const Value& decl) {
  Signature out;
  const std::vector<Value>* inner = ast_inner(decl);
  // A kernel without children has no parameters, so its signature is empty rather than an error;
  // the comparison with the expected table judges it.
  if (inner == nullptr) return out;
  for (const Value& param : *inner) {
    if (!ast_kind_is(param, "ParmVarDecl")) continue;
    const Value* attr = nullptr;
    if (const std::vector<Value>* pinner = ast_inner(param)) {
      for (const Value& a : *pinner) {
        if (ast_kind_is(a, "MetalBufferIndexAttr")) {
          attr = &a;
          break;
        }
      }
    }
    // A parameter without a buffer index is not bound by the host as a buffer, as with a thread
    // position, so it is left out of the signature.
    if (attr == nullptr) continue;
    const Value* literal = nullptr;
    if (const std::vector<Value>* ainner = ast_inner(*attr)) {
      for (const Value& l : *ainner) {
        if (ast_kind_is(l, "IntegerLiteral")) {
          literal = &l;
          break;
        }
      }
    }
    const std::string prefix = "kernel " + kernel + ": ";
    // From here on the parameter is known to be a buffer. An index that cannot be read is an
    // error, not a skip: dropping it would surface later as a misleading signature mismatch.
    if (literal == nullptr) {
      return base::err(prefix + "MetalBufferIndexAttr without an IntegerLiteral child (AST schema drift)");
    }
    const Value* value = ast_member(*literal, "value");
    // The dump carries integer literals as strings, "3" rather than 3. A number here means the
    // dump's format has changed.
    if (value == nullptr || !value->is_string()) {
      return base::err(prefix + "MetalBufferIndexAttr IntegerLiteral has no string value (AST schema drift)");
    }
    // The upper bound keeps the value within 32 bits, so the cast below loses nothing.
    auto index = base::parse_unsigned_text(value->as_string(), UINT32_MAX);
    if (!index.ok()) {
      return base::err(prefix + "MetalBufferIndexAttr value " + base::debug_quote(value->as_string()) +
                       " is not a u32 (AST schema drift)");
    }
    out.push_back({ast_text(param, "name"), static_cast<std::uint32_t>(*index), ast_qual_type(param)});
  }
  return out;
}

// Expected bindings for a projection kernel: input at 0, weights at 1, output at 2, parameters at
// 3. With LogitsProjectionParams as `params`, the last type becomes "const constant
// LogitsProjectionParams &". The default names suit the logits kernels; others pass their own.
ExpectedKernelSignature ast_projection(const char* kernel, const char* projection_type, const char* params,
                                       const char* input = "hidden", const char* weights = "projection",
                                       const char* output = "logits") {
  return {kernel,
          {{input, 0, "const device float *"},
           {weights, 1, projection_type},
           {output, 2, "device float *"},
           {"params", 3, std::string("const constant ") + params + " &"}}};
}

// Two inputs at 0 and 1, output at 2, parameters at 3. Kernels with another number of inputs are
// spelled out in the table, because their indices shift.
ExpectedKernelSignature ast_gate_product(const char* kernel, const char* first, const char* second) {
  return {kernel,
          {{first, 0, "const device float *"},
           {second, 1, "const device float *"},
           {"output", 2, "device float *"},
           {"params", 3, "const constant FfnGateProductParams &"}}};
}

}  // namespace

// The tables are built on the first call and live until the program ends, so the returned
// reference stays valid. Any `gate` other than 1 selects the second table.
const std::vector<ExpectedKernelSignature>& expected_kernel_signatures(int gate) {
  // Names, indices and type spellings must follow both the shader and the host's dispatch code.
  // The f32, f16 and bf16 variants differ only in the type of the weights; the q4km kernel also
  // renames its weights and output buffers.
  static const std::vector<ExpectedKernelSignature> gate1 = {
      ast_projection("decode_logits_projection_f32", "const device float *", "LogitsProjectionParams"),
      ast_projection("decode_logits_projection_f16", "const device half *", "LogitsProjectionParams"),
      ast_projection("decode_logits_projection_bf16", "const device bfloat *", "LogitsProjectionParams"),
      ast_projection("decode_logits_projection_batched_f32", "const device float *", "BatchedLogitsProjectionParams"),
      ast_projection("decode_logits_projection_batched_f16", "const device half *", "BatchedLogitsProjectionParams"),
      ast_projection("decode_logits_projection_batched_bf16", "const device bfloat *", "BatchedLogitsProjectionParams"),
      ast_projection("decode_logits_projection_sg_f32", "const device float *", "LogitsProjectionParams"),
      ast_projection("decode_logits_projection_sg_f16", "const device half *", "LogitsProjectionParams"),
      ast_projection("decode_logits_projection_sg_bf16", "const device bfloat *", "LogitsProjectionParams"),
      ast_projection("decode_logits_projection_batched_sg_f16", "const device half *", "BatchedLogitsProjectionParams"),
      ast_projection("decode_logits_projection_batched_sg_bf16", "const device bfloat *",
                     "BatchedLogitsProjectionParams"),
      ast_projection("decode_projection_q4km", "const device uint8_t *", "Q4KMProjectionParams", "hidden", "weights",
                     "output"),
  };
  // The last two entries do not fit the helper: with one input the output moves to index 1, and
  // with three inputs it moves to index 3, the parameters following each time.
  static const std::vector<ExpectedKernelSignature> gate2 = {
      ast_gate_product("ffn_gate_silu_product_f32", "gate", "up"),
      ast_gate_product("ffn_gate_gelu_approx_product_f32", "gate", "up"),
      ast_gate_product("linear_attention_gate_silu_f32", "gate", "input"),
      ast_gate_product("attention_output_gate_sigmoid_product_f32", "gate", "input"),
      {"linear_attention_beta_sigmoid_f32",
       {{"input", 0, "const device float *"},
        {"output", 1, "device float *"},
        {"params", 2, "const constant FfnGateProductParams &"}}},
      {"linear_attention_decay_f32",
       {{"input", 0, "const device float *"},
        {"a_log", 1, "const device float *"},
        {"dt_bias", 2, "const device float *"},
        {"output", 3, "device float *"},
        {"params", 4, "const constant FfnGateProductParams &"}}},
  };
  return gate == 1 ? gate1 : gate2;
}

// Struct layouts that belong to the kernels of the same gate. Each struct named in a params type
// there needs an entry here, or its fields go unchecked.
const std::vector<ExpectedStructLayout>& expected_struct_layouts(int gate) {
  static const std::vector<ExpectedStructLayout> gate1 = {
      {"LogitsProjectionParams", {{"vocab_rows", "uint"}, {"projection_cols", "uint"}, {"input_width", "uint"}}},
      {"BatchedLogitsProjectionParams",
       {{"token_count", "uint"},
        {"vocab_rows", "uint"},
        {"projection_cols", "uint"},
        {"input_width", "uint"},
        {"hidden_stride", "uint"}}},
      {"Q4KMProjectionParams", {{"n_rows", "uint"}, {"input_width", "uint"}}},
  };
  static const std::vector<ExpectedStructLayout> gate2 = {
      {"FfnGateProductParams", {{"element_count", "uint"}}},
  };
  return gate == 1 ? gate1 : gate2;
}

// Works in two passes: it first collects all kernels and structs in the dump, then checks the
// expected ones. Declarations that are not in the tables are ignored, so a new kernel needs no
// entry to pass, but an expected one that is absent is an error.
base::Result<void, std::string> validate_kernel_signatures_against_ast(
    std::string_view dump, const std::vector<ExpectedKernelSignature>& kernels,
    const std::vector<ExpectedStructLayout>& structs) {
  auto parsed = base::json::parse(dump);
  if (!parsed.ok()) return base::err("metal AST dump did not parse as JSON: " + parsed.error().to_string());
  const Value& root = *parsed;
  // Checked first, so that JSON of another shape is reported as such and not as a list of missing
  // kernels.
  if (!ast_kind_is(root, "TranslationUnitDecl")) {
    return base::err("metal AST root is " + base::debug_quote(ast_text(root, "kind")) +
                     ", expected TranslationUnitDecl (AST schema drift)");
  }
  // Keyed by the bare name without its scope, so declarations of the same name in different places
  // meet in one entry and must agree.
  std::map<std::string, Signature> found_kernels;
  std::map<std::string, Layout> found_structs;
  // An explicit stack replaces recursion, so a deeply nested tree does not use up call stack. The
  // pointers refer into `parsed`, which must stay alive and unchanged during the walk.
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* node = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    const std::vector<Value>* inner = ast_inner(*node);
    if (inner != nullptr) {
      // Children are queued before the node itself is judged. Unnamed nodes, the root among them,
      // are skipped below, yet declarations nested inside them are still reached.
      for (const Value& child : *inner) stack.push_back(&child);
    }
    const Value* name = node->find("name");
    if (name == nullptr || !name->is_string() || inner == nullptr) continue;
    if (ast_kind_is(*node, "CXXRecordDecl")) {
      Layout layout;
      for (const Value& child : *inner) {
        if (ast_kind_is(child, "FieldDecl")) layout.push_back({ast_text(child, "name"), ast_qual_type(child)});
      }
      // A declaration without fields, such as a forward declaration, is passed over. Recorded as
      // an empty layout, it would clash with the full definition of the same struct.
      if (layout.empty()) continue;
      // emplace keeps the first entry and reports whether it was added. A repeat with the same
      // fields is accepted; one with different fields is an error, since neither could be chosen
      // as the true layout.
      auto [it, added] = found_structs.emplace(name->as_string(), layout);
      if (!added && !operator_eq(it->second, layout)) {
        return base::err("struct " + name->as_string() + " appears twice in the AST with different fields");
      }
    } else if (ast_kind_is(*node, "FunctionDecl")) {
      bool is_kernel = false;
      // Ordinary helper functions are FunctionDecl nodes too; only the attribute marks an entry
      // point the host can dispatch.
      for (const Value& child : *inner) is_kernel = is_kernel || ast_kind_is(child, "MetalKernelAttr");
      if (!is_kernel) continue;
      // An unreadable buffer index ends the check even in a kernel that no table expects.
      ZO_TRY(auto signature, ast_kernel_signature(name->as_string(), *node));
      auto [it, added] = found_kernels.emplace(name->as_string(), signature);
      if (!added && !operator_eq(it->second, signature)) {
        return base::err("kernel " + name->as_string() + " appears twice in the AST with different buffer signatures");
      }
    }
  }
  for (const ExpectedKernelSignature& k : kernels) {
    auto it = found_kernels.find(k.kernel);
    if (it == found_kernels.end()) {
      return base::err("kernel " + k.kernel +
                       " is missing from the AST (renamed, deleted, or lost its kernel qualifier)");
    }
    // The message prints both sides in full, so the differing buffer can be found without opening
    // the dump.
    if (!operator_eq(it->second, k.buffers)) {
      return base::err("kernel " + k.kernel + " buffer signature drifted; host dispatch expects " +
                       ast_signature_text(k.buffers) + ", shader AST has " + ast_signature_text(it->second));
    }
  }
  // Checked after the kernels, because a signature only names its parameter struct: a field added
  // to the struct leaves every signature unchanged and shows up only here.
  for (const ExpectedStructLayout& s : structs) {
    auto it = found_structs.find(s.name);
    if (it == found_structs.end()) return base::err("param struct " + s.name + " is missing from the AST");
    if (!operator_eq(it->second, s.fields)) {
      return base::err("param struct " + s.name + " layout drifted; host mirror expects " + ast_layout_text(s.fields) +
                       ", shader AST has " + ast_layout_text(it->second));
    }
  }
  return {};
}

// Entry point for the raw bytes of a dump. The encoding is checked once, before the gates, so that
// the error names the real cause instead of a JSON position.
base::Result<void, std::string> check_metal_ast_dump(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return base::err(std::string("metal AST dump was not valid UTF-8"));
  // Both gates see the same dump, and the second runs only if the first passes, so a failure in
  // gate 1 can hide one in gate 2.
  for (int gate : {1, 2}) {
    auto checked =
        validate_kernel_signatures_against_ast(bytes, expected_kernel_signatures(gate), expected_struct_layouts(gate));
    if (!checked.ok()) return base::err("metal AST signature gate failed: " + checked.error());
  }
  return {};
}

}  // namespace zo::bench
