/*
 * Turns a model's config document into two typed blocks. Both readers start from an empty block,
 * ask the conversion traits whether the model type carries it, and hand it back untouched if not,
 * so the document's contents then play no part. The strict reader checks its keys in a fixed order
 * and returns at the first bad one. The lenient reader lists candidate places for each member, and
 * small helpers turn a missing or mistyped value into nullopt so that the search can go on.
 */
#include "core/convert/tunable_blocks.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/convert/conversion_traits.h"

namespace zo::core {

namespace json = base::json;

namespace {

// The member `key` of the Deraz Ariz block: top level first, then "text_config"; a key present
// at the top level decides even when it is null.
const json::Value* deraz_member(const json::Value& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  const json::Value* v = doc.find(key);
  if (v == nullptr) {
    const json::Value* text = doc.find("text_config");
    if (text != nullptr && text->is_object()) v = text->find(key);
  }
  // Null and missing become the same answer for the callers. The nested lookup above tests only
  // the pointer, which is why a null at the top level still blocks the nested value.
  return v == nullptr || v->is_null() ? nullptr : v;
}

ConvertError invalid_deraz_field(std::string_view model_type, std::string_view key) {
  return ConvertError::invalid_model_contract(std::string(model_type), "invalid qwen4_exp field " + std::string(key));
}

// An unsigned whole number of at most 4294967295 (absent when missing or null).
base::Result<std::optional<std::uint32_t>, ConvertError> deraz_u32(const json::Value& doc, std::string_view model_type,
                                                                   std::string_view key) {
  const json::Value* v = deraz_member(doc, key);
  // Absence is a success with an empty optional, which leaves the default to the caller; only a
  // value that is present but unusable is an error.
  if (v == nullptr) return std::optional<std::uint32_t>();
  const std::optional<std::uint64_t> n = v->is_u64() ? v->as_u64() : std::nullopt;
  // The range test must come before the cast, which would turn 4294967296 into 0.
  if (!n || *n > UINT32_MAX) return base::err(invalid_deraz_field(model_type, key));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

// The first usable whole number among the candidates decides: 0 leaves the member absent.
std::optional<std::uint32_t> first_whole(std::initializer_list<std::optional<std::uint64_t>> candidates) {
  for (const std::optional<std::uint64_t>& c : candidates) {
    if (!c || *c > UINT32_MAX) continue;
    // A zero ends the search, whereas missing and oversized candidates are skipped. The list
    // {absent, 4294967296, 48} gives 48, but {0, 256} gives nullopt and never reaches 256.
    if (*c == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*c);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> section_u64(const json::Value* section, std::string_view key) {
  if (section == nullptr || !section->is_object()) return std::nullopt;
  const json::Value* v = section->find(key);
  return v != nullptr && v->is_u64() ? v->as_u64() : std::nullopt;
}

// Whole numbers count as well as fractions, so a 2 in the document reads as 2.0.
std::optional<double> section_number(const json::Value* section, std::string_view key) {
  if (section == nullptr || !section->is_object()) return std::nullopt;
  const json::Value* v = section->find(key);
  return v != nullptr && v->is_number() ? v->as_f64() : std::nullopt;
}

}  // namespace

base::Result<NativeQwen4ExpConfig, ConvertError> qwen4_exp_config(const json::Value& doc, std::string_view t) {
  NativeQwen4ExpConfig c;
  if (!conversion_traits_or_plain(t).qwen4_exp_block) return c;
  if (const json::Value* ids = deraz_member(doc, "ple_layer_ids")) {
    if (!ids->is_array()) return base::err(invalid_deraz_field(t, "ple_layer_ids"));
    for (const json::Value& e : ids->items()) {
      const std::optional<std::uint64_t> n = e.is_u64() ? e.as_u64() : std::nullopt;
      // Zero is refused as a layer id, and one bad entry rejects the whole list. Accepted ids keep
      // their document order, and duplicates are not removed.
      if (!n || *n == 0 || *n > UINT32_MAX) return base::err(invalid_deraz_field(t, "ple_layer_ids"));
      c.ple_layer_ids.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  c.ngram_seed = 1234;
  if (const json::Value* seed = deraz_member(doc, "seed")) {
    // The seed may use all 64 bits, unlike the members in the table below, which stop at
    // 4294967295.
    if (!seed->is_u64()) return base::err(invalid_deraz_field(t, "seed"));
    c.ngram_seed = seed->as_u64();
  }
  c.output_gate_type = "sigmoid";
  if (const json::Value* gate = deraz_member(doc, "output_gate_type")) {
    if (!gate->is_string()) return base::err(invalid_deraz_field(t, "output_gate_type"));
    c.output_gate_type = gate->as_string();
  }
  // The whole-number members in their checking order, each with its default (0: none).
  struct Whole {
    std::string_view key;
    std::optional<std::uint32_t>* member;
    std::uint32_t fallback;
  };
  // Not a member of the block, but read through the same table, so a malformed hidden_size is an
  // error even when ple_embed_dim is given and the value would not be used.
  std::optional<std::uint32_t> hidden;
  // Row order decides which key an error names when several are bad. The rows point into `c` and
  // `hidden`, so the table is valid only within this call.
  const std::array<Whole, 15> wholes{{
      {"ple_embed_dim", &c.ple_embed_dim, 0},
      {"hidden_size", &hidden, 0},
      {"ple_conv_kernel_size", &c.ple_conv_kernel_size, 4},
      {"make_ngram_vocab_size_divisible_by", &c.ngram_vocab_divisor, 128},
      {"ngram_size", &c.ngram_size, 3},
      {"ngram_vocab_size_base", &c.ngram_vocab_size_base, 20000000},
      {"split_ngram_parts", &c.split_ngram_parts, 512},
      {"heads_per_ngram", &c.heads_per_ngram, 8},
      {"hc_count", &c.hc_count, 0},
      {"hc_lowrank", &c.hc_lowrank, 0},
      {"indexer_budget", &c.indexer_budget, 0},
      {"indexer_head_dim", &c.indexer_head_dim, 0},
      {"indexer_n_heads", &c.indexer_n_heads, 0},
      {"indexer_kv_heads", &c.indexer_kv_heads, 0},
      {"indexer_compress_ratio", &c.indexer_compress_ratio, 0},
  }};
  for (const Whole& w : wholes) {
    ZO_TRY(*w.member, deraz_u32(doc, t, w.key));
    // Only an absent member takes the fallback. An explicit ngram_size of 0 stays 0 and does not
    // become 3, and a fallback of 0 leaves the member absent.
    if (!*w.member && w.fallback != 0) *w.member = w.fallback;
  }
  // Has to follow the loop, which fills both values. With hidden_size 2048 and no ple_embed_dim
  // the result is 2048; with neither, the member stays absent.
  if (!c.ple_embed_dim) c.ple_embed_dim = hidden;
  c.never_eval_ngram_at_load = true;
  return c;
}

NativeDiffusionConfig parse_diffusion_config(const json::Value& doc, std::string_view t) {
  NativeDiffusionConfig c;
  if (!conversion_traits_or_plain(t).diffusion_block || !doc.is_object()) return c;
  const json::Value* d = doc.find("diffusion_config");
  const json::Value* g = doc.find("generation_config");
  const json::Value* s = doc.find("sampler_config");
  const json::Value* gs = g != nullptr && g->is_object() ? g->find("sampler_config") : nullptr;
  auto arch = [&](std::string_view key) { return arch_u64(doc, t, key); };
  c.canvas_size = first_whole(
      {section_u64(d, "canvas_size"), arch("canvas_size"), section_u64(d, "canvas_length"), arch("canvas_length")});
  // List order is priority, and the spelling can outrank the section: max_denoise_steps 8 in
  // generation_config beats max_denoising_steps 16 in diffusion_config.
  c.max_denoise_steps = first_whole({section_u64(d, "max_denoise_steps"), arch("max_denoise_steps"),
                                     section_u64(g, "max_denoise_steps"), section_u64(d, "max_denoising_steps"),
                                     arch("max_denoising_steps"), section_u64(g, "max_denoising_steps")});
  c.convergence_steps = first_whole({section_u64(d, "convergence_steps"), arch("convergence_steps"),
                                     section_u64(d, "stability_threshold"), arch("stability_threshold"),
                                     section_u64(g, "stability_threshold")});
  const json::Value* self = d != nullptr && d->is_object() ? d->find("self_conditioning") : nullptr;
  // Only a real boolean answers here, and false is an answer too; a 1 falls through to the
  // accessor.
  c.self_conditioning = self != nullptr && self->is_bool() ? std::optional<bool>(self->as_bool())
                                                           : arch_bool(doc, t, "self_conditioning");
  // A factor: the diffusion section, the accessor, the sampler section, the generation
  // config's sampler section, the generation config; the first number wins.
  auto factor = [&](std::string_view key) -> std::optional<double> {
    // Tests whether a number is present, not its value, so 0.0 also ends the search.
    if (auto v = section_number(d, key)) return v;
    if (auto v = arch_f64(doc, t, key)) return v;
    for (const json::Value* section : {s, gs, g}) {
      if (auto v = section_number(section, key)) return v;
    }
    return std::nullopt;
  };
  auto single = [](std::optional<double> v) { return v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt; };
  auto either = [&](std::string_view a, std::string_view b) {
    // The first name is searched in all sections before the second is tried, so a
    // temperature_start in generation_config beats a t_max in diffusion_config.
    std::optional<double> v = factor(a);
    return single(v ? v : factor(b));
  };
  c.entropy_bound = single(factor("entropy_bound"));
  c.entropy_threshold = either("entropy_threshold", "confidence_threshold");
  c.temperature_start = either("temperature_start", "t_max");
  c.temperature_end = either("temperature_end", "t_min");
  return c;
}

}  // namespace zo::core
