// make_test_pack: writes a synthetic model pack (see test_pack.h).
//
//   make_test_pack --out DIR [--family llama3|qwen3|qwen3_5] [--size tiny|real] [--bits 4|8|16] [--dtype bf16|f16|f32]
//                  [--group-size N] [--layers N] [--hidden N] [--heads N] [--kv-heads N]
//                  [--head-dim N] [--intermediate N] [--vocab N] [--tied|--untied] [--seed N]
//                  [--max-shard-bytes N] [--hub]
//                  [--experts N] [--experts-per-token N] [--expert-intermediate N]
//                  [--mtp qwen|glm|qwen-copy|qwen-miss|deepseek-v4|deepseek-v4-copy] [--mtp-depth N] [--vision
//                  qwen3_vl|minicpm_v46|gemma4|gemma4_unified|nemotron_omni]
// --family also takes glm4_moe_lite and deepseek_v3 (latent attention; they need --experts)
// and llama4 (one expert per token), gpt_oss (needs --experts) and nemotron_h (layers M * - E,
// E only with --experts) and raro_viderev (dense, at least 2 layers) and gemma4 (sliding and
// full layers; dual-path expert layers with --experts; --per-layer-input N, --kv-shared-layers N,
// --double-wide-mlp and --global-head-dim N as the small checkpoints have them) and embeddinggemma (the Gemma 3
// sentence encoder; --bits 16) and diffusion_gemma (block diffusion on the same layers;
// --bits 16). --mxfp4-experts stores
// gpt_oss expert stacks as MXFP4.
// --hub writes a plain hub checkpoint (no model-manifest.json) that the engine converts on load.
// --size sets the geometry first; the single geometry flags then override it.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "test_pack/test_pack.h"

namespace {

// The usage line: on standard output with exit status 0 for --help, else after the message on
// standard error with status 2.
int usage(const std::string& message, bool help = false) {
  std::FILE* to = help ? stdout : stderr;
  if (!help) std::fprintf(stderr, "make_test_pack: %s\n", message.c_str());
  std::fprintf(to,
               "usage: make_test_pack --out DIR [--family "
               "llama3|qwen3|qwen3_5|glm4_moe_lite|deepseek_v3|deepseek_v4|llama4|gpt_oss|nemotron_h|raro_viderev|"
               "qwen4_exp|gemma4|gemma4_assistant|embeddinggemma|diffusion_gemma|mistral3|mixtral] "
               "[--size tiny|real] [--experts N] [--experts-per-token N] [--expert-intermediate N] "
               "[--bits 4|8|16] [--dtype bf16|f16|f32] [--group-size N] [--layers N] [--hidden N] [--heads N] "
               "[--kv-heads N] [--head-dim N] [--intermediate N] [--vocab N] [--tied|--untied] "
               "[--seed N] [--max-shard-bytes N] [--hub] [--mxfp4-experts] [--mtp "
               "qwen|glm|qwen-copy|qwen-miss|deepseek-v4|deepseek-v4-copy] "
               "[--mtp-depth N] [--per-layer-input N] [--kv-shared-layers N] [--double-wide-mlp] [--global-head-dim N] "
               "[--vision "
               "qwen3_vl|minicpm_v46|gemma4|gemma4_unified|nemotron_omni]\n");
  return help ? 0 : 2;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  using zo::tools::TestPackOptions;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") return usage("", true);
  }
  std::string out;
  auto family = zo::tools::TestPackFamily::Llama3;
  bool real = false;
  // First pass: family and size decide the starting geometry.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--family") {
      auto f = zo::tools::family_from_name(args[i + 1]);
      if (!f) return usage("unknown family " + std::string(args[i + 1]));
      family = *f;
    } else if (args[i] == "--size") {
      if (args[i + 1] != "tiny" && args[i + 1] != "real") return usage("--size must be tiny or real");
      real = args[i + 1] == "real";
    }
  }
  TestPackOptions o = real ? TestPackOptions::real_size(family) : TestPackOptions{};
  o.family = family;
  if (family == zo::tools::TestPackFamily::Llama4) o.experts_per_token = 1;  // one expert per token
  if (family == zo::tools::TestPackFamily::DeepseekV4) {                     // one layer of each compression ratio
    o.layers = 3;
    o.head_dim = 32;
    o.experts = 8;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--tied" || a == "--untied") {
      o.tie_word_embeddings = a == "--tied";
      continue;
    }
    if (a == "--hub") {
      o.hub_checkpoint = true;
      continue;
    }
    if (a == "--mxfp4-experts") {
      o.mxfp4_experts = true;
      continue;
    }
    if (a == "--double-wide-mlp") {
      o.double_wide_mlp = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage("missing value after " + std::string(a));
    std::string_view v = args[++i];
    std::uint32_t* field = nullptr;
    if (a == "--out") {
      out = std::string(v);
    } else if (a == "--family" || a == "--size") {
    } else if (a == "--dtype") {
      auto f = zo::tools::float_from_name(v);
      if (!f) return usage("--dtype must be bf16, f16 or f32");
      o.float_dtype = *f;
    } else if (a == "--seed") {
      if (!parse_number(v, o.seed)) return usage("bad number " + std::string(v));
    } else if (a == "--max-shard-bytes") {
      if (!parse_number(v, o.max_shard_bytes)) return usage("bad number " + std::string(v));
    } else if (a == "--vision") {
      using V = zo::tools::TestPackVision;
      if (v == "qwen3_vl") {
        o.vision = V::Qwen3Vl;
      } else if (v == "minicpm_v46") {
        o.vision = V::MiniCpmV46;
      } else if (v == "gemma4") {
        o.vision = V::Gemma4;
      } else if (v == "gemma4_unified") {
        o.vision = V::Gemma4Unified;
      } else if (v == "nemotron_omni") {
        o.vision = V::NemotronOmni;
      } else {
        return usage("--vision must be qwen3_vl, minicpm_v46, gemma4, gemma4_unified or nemotron_omni");
      }
    } else if (a == "--mtp") {
      if (v == "qwen") {
        o.mtp = zo::tools::TestPackMtp::Qwen;
      } else if (v == "glm") {
        o.mtp = zo::tools::TestPackMtp::Glm;
      } else if (v == "qwen-copy") {
        o.mtp = zo::tools::TestPackMtp::QwenCopy;
      } else if (v == "qwen-miss") {
        o.mtp = zo::tools::TestPackMtp::QwenMiss;
      } else if (v == "deepseek-v4") {
        o.mtp = zo::tools::TestPackMtp::DeepseekV4;
      } else if (v == "deepseek-v4-copy") {
        o.mtp = zo::tools::TestPackMtp::DeepseekV4Copy;
      } else {
        return usage("--mtp must be qwen, glm, qwen-copy, qwen-miss, deepseek-v4 or deepseek-v4-copy");
      }
    } else if (a == "--bits") field = &o.bits;
    else if (a == "--group-size") field = &o.group_size;
    else if (a == "--layers") field = &o.layers;
    else if (a == "--hidden") field = &o.hidden;
    else if (a == "--heads") field = &o.heads;
    else if (a == "--kv-heads") field = &o.kv_heads;
    else if (a == "--head-dim") field = &o.head_dim;
    else if (a == "--intermediate") field = &o.intermediate;
    else if (a == "--vocab") field = &o.vocab;
    else if (a == "--experts") field = &o.experts;
    else if (a == "--experts-per-token") field = &o.experts_per_token;
    else if (a == "--expert-intermediate") field = &o.expert_intermediate;
    else if (a == "--mtp-depth") field = &o.mtp_depth;
    else if (a == "--per-layer-input") field = &o.per_layer_input;
    else if (a == "--kv-shared-layers") field = &o.kv_shared_layers;
    else if (a == "--global-head-dim") field = &o.global_head_dim;
    else return usage("unknown option " + std::string(a));
    if (field && !parse_number(v, *field)) return usage("bad number " + std::string(v));
  }
  if (out.empty()) return usage("--out is required");
  auto written = zo::tools::write_test_pack(out, o);
  if (!written) {
    std::fprintf(stderr, "make_test_pack: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
