/*
 * Checks how the server finds its model directory and the id it serves it under, by building small
 * fake model directories on disk and running the resolver and the id selection against them.
 * TempTree writes the packs, hf_args turns a cache root and preset into parsed arguments, and
 * preset_of supplies the matching preset spec. Error texts are compared closely, because a failure
 * here reaches the user as the start-up message. Several tests change one ServerArgs or one
 * directory step by step, so their statements depend on the order in which they stand.
 */
#include "server/config/artifacts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/env.h"
#include "base/temp_dir.h"

namespace zo::server::config {
namespace {

namespace fs = std::filesystem;
using Env = base::ScopedEnvOverride;

class TempTree {
 public:
  // Expected paths are built from this root, since the error texts under test contain full paths.
  const fs::path& root() const { return dir_.path(); }
  // A pack-like directory: config.json with `model_type`, a weights file, optionally a manifest.
  fs::path pack(const fs::path& rel, std::string_view model_type, bool manifest = false,
                std::string_view weights = "model.safetensors") const {
    // `rel` may be several levels deep. Packing the same path again is allowed: the config and
    // weights are rewritten and a manifest can be added, which is how a test upgrades an existing
    // snapshot. A manifest written earlier stays, even when a later call passes false.
    fs::path dir = root() / rel;
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << "{\"model_type\":\"" << model_type << "\"}";
    std::ofstream(dir / std::string(weights)) << "x";
    if (manifest) std::ofstream(dir / "model-manifest.json") << "{}";
    return dir;
  }

 private:
  base::TempDir dir_{"zo-artifacts"};
};

// Goes through the real command line parser rather than setting fields, so the preset name must be
// one the parser accepts. EXPECT_TRUE does not stop the test, so the value is taken even after a
// failed parse.
ServerArgs hf_args(const fs::path& cache_root, std::string_view preset) {
  auto parsed = parse_server_args({"zo-engine-server", "--preset", std::string(preset), "--resolve-model-artifacts",
                                   "hf-cache", "--hf-cache-root", cache_root.string()});
  EXPECT_TRUE(parsed.ok());
  return parsed.value();
}

// Dereferences the optional preset, so it is only for arguments that name one, such as those from
// hf_args.
const ServerPresetSpec* preset_of(const ServerArgs& a) { return &preset_spec(*a.preset); }

TEST(ArtifactsTest, NormalizedLabels) {
  // Traced: lower case first, then "models--mlx" becomes "models-mlx", then "_", "/" and "." each
  // become "-", giving "qwen3-5-9b" at the end.
  EXPECT_EQ(normalize_model_label("Models--MLX_Community/Qwen3.5-9B"), "models-mlx-community-qwen3-5-9b");
  // The double dash is replaced in one pass from the left: the first two of three dashes collapse
  // into one and the third stays, so two remain.
  EXPECT_EQ(normalize_model_label("a---b"), "a--b");
  EXPECT_TRUE(path_matches_preset("/x/models--org--Gemma-4-12B-it", {"gemma-4-12b-it"}));
  EXPECT_FALSE(path_matches_preset("/x/models--org--Gemma-4-26B", {"gemma-4-12b"}));
}

// The marker files and config.json are read whole as UTF-8 text, then parsed: a file that cannot
// be read, or holds bytes that are not UTF-8, fails the read; text that is not JSON fails the parse.
TEST(ArtifactsTest, LoadJsonReadsUtf8TextThenParses) {
  TempTree t;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file does not exist
    std::string error_prefix;            // empty: the load succeeds
  };
  // The byte E9 opens a three-byte UTF-8 sequence but a quote follows it, and E2 82 is such a
  // sequence cut short before its last byte. Both are otherwise well-formed JSON, so only the
  // encoding check can reject them. C3 A9 in the first case is a complete two-byte character.
  const Case cases[] = {
      {"good.json", std::string("{\"model_type\":\"qwen3\",\"name\":\"caf\xC3\xA9\"}"), ""},
      {"latin1.json", std::string("{\"model_type\":\"caf\xE9\"}"), "failed to read "},
      {"truncated.json", std::string("{\"name\":\"\xE2\x82\"}"), "failed to read "},
      {"broken.json", std::string("{\"model_type\":"), "failed to parse "},
      {"absent.json", std::nullopt, "failed to read "},
  };
  for (const Case& c : cases) {
    const fs::path path = t.root() / c.name;
    // Binary mode keeps the bytes exactly as listed. A case without content writes nothing, so the
    // load meets a path that does not exist.
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    auto loaded = load_json(path);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
      EXPECT_EQ(loaded->find("model_type")->as_string(), "qwen3");
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
    // message is left open because it comes from the system or the parser.
    EXPECT_EQ(loaded.error().rfind(c.error_prefix + path.string() + ": ", 0), 0u) << loaded.error();
  }
  EXPECT_EQ(load_json(t.root() / "latin1.json").error(),
            "failed to read " + (t.root() / "latin1.json").string() + ": stream did not contain valid UTF-8");
}

TEST(ArtifactsTest, HubCacheSnapshotsAreFoundAndChosen) {
  TempTree t;
  fs::path repo = "models--org--gemma-4-12b-it";
  t.pack(repo / "snapshots" / "def", "gemma4");
  t.pack(repo / "snapshots" / "abc", "gemma4");
  ServerArgs a = hf_args(t.root(), "gemma4-12b");
  // Two snapshots are equally valid, so the resolver refuses to guess. The message lists "abc"
  // before "def" although "def" was created first: the order must not depend on creation or
  // directory iteration.
  auto two = resolve_mlx_model_artifacts_dir(a, preset_of(a), true);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(),
            "multiple Hugging Face cache candidates matched preset gemma4-12b; pass "
            "--mlx-model-artifacts-dir explicitly: " +
                (t.root() / repo / "snapshots" / "abc").string() + ", " +
                (t.root() / repo / "snapshots" / "def").string());
  // Exactly one with a manifest wins.
  t.pack(repo / "snapshots" / "def", "gemma4", /*manifest=*/true);
  // The same arguments now succeed, because the cache is scanned afresh on each call and the new
  // manifest breaks the tie between the two snapshots.
  auto one = resolve_mlx_model_artifacts_dir(a, preset_of(a), true);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(**one, t.root() / repo / "snapshots" / "def");
}

TEST(ArtifactsTest, RejectedCandidatesAreListed) {
  TempTree t;
  // Three different rejections: snapshot "a" has weights but a foreign model type, "b" has its
  // extension in upper case, which does not count, and the flat folder holds a file named just
  // ".safetensors", which std::filesystem treats as a name without an extension. The flat folder
  // also shows that directories directly under the root are considered.
  t.pack("models--org--gemma-4-12b-it/snapshots/a", "qwen3");
  t.pack("models--org--gemma-4-12b-it/snapshots/b", "gemma4", false, "model.SAFETENSORS");
  t.pack("gemma4-12b-flat", "gemma4_unified", false, ".safetensors");
  ServerArgs a = hf_args(t.root(), "gemma4-12b");
  auto r = resolve_mlx_model_artifacts_dir(a, preset_of(a), true);
  ASSERT_FALSE(r.ok());
  const std::string& e = r.error();
  EXPECT_EQ(e.rfind("no valid ZO model artifacts found in Hugging Face cache for preset "
                    "gemma4-12b; expected config.json, safetensors, and model_type in "
                    "[\"gemma4_unified\", \"gemma4_unified_text\", \"gemma4\"] (model-manifest.json "
                    "is generated at load time when absent); rejected candidates: ",
                    0),
            0u)
      << e;
  // Each rejection is searched for separately, so the order in which the candidates are listed is
  // not fixed here.
  EXPECT_NE(e.find("snapshots/a (model_type qwen3 does not match preset gemma4-12b expected "
                   "[\"gemma4_unified\", \"gemma4_unified_text\", \"gemma4\"])"),
            std::string::npos);
  EXPECT_NE(e.find("snapshots/b (missing safetensors file)"), std::string::npos);
  EXPECT_NE(e.find("gemma4-12b-flat (missing safetensors file)"), std::string::npos);
  // The hint names commands this project ships.
  EXPECT_NE(e.find("\nhint: "), std::string::npos);
  // The line breaks and indentation are part of the match, so the command must stand on a line of
  // its own.
  EXPECT_NE(e.find("\n  zo-engine-bench generate-manifest <snapshot-directory>\n"), std::string::npos) << e;
  EXPECT_NE(e.find("\n  zo-engine download <repo-id>"), std::string::npos) << e;
}

TEST(ArtifactsTest, ResolutionRulesBeforeTheCache) {
  TempTree t;
  ServerArgs a = hf_args(t.root(), "gemma4-12b");
  a.mlx_model_artifacts_dir = "/explicit";
  // The explicit option wins over the cache lookup that hf_args also requested. Nothing was
  // created at this path, so it comes back without being checked on disk.
  EXPECT_EQ(*resolve_mlx_model_artifacts_dir(a, preset_of(a), true).value(), "/explicit");
  a.mlx_model_artifacts_dir.reset();
  {
    // With the variable set the result is none rather than an error, although the cache root is
    // empty: the lookup is skipped. The inner scope ends the override before the calls below.
    Env env("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR", "/from/env");
    EXPECT_EQ(resolve_mlx_model_artifacts_dir(a, preset_of(a), true).value(), std::nullopt);
  }
  // Not native: the option unchanged, even with hf-cache and no preset.
  EXPECT_EQ(resolve_mlx_model_artifacts_dir(a, nullptr, false).value(), std::nullopt);
  // The same call with `native` true does reach the lookup, and there a missing preset is an
  // error.
  auto no_preset = resolve_mlx_model_artifacts_dir(a, nullptr, true);
  EXPECT_EQ(no_preset.error(),
            "--resolve-model-artifacts hf-cache requires --preset so ZO can validate the expected "
            "model family");
}

TEST(ArtifactsTest, CacheRootsFromTheEnvironmentWithoutDuplicates) {
  ServerArgs a;
  // HF_HUB_CACHE is set to the very directory HOME would lead to, so the fourth source repeats the
  // first and is dropped. HF_HOME is explicitly unset so that a value on the developer's machine
  // cannot add a root.
  Env hub("HF_HUB_CACHE", "/home/u/.cache/huggingface/hub");
  Env hf_home("HF_HOME", std::nullopt);
  Env xdg("XDG_CACHE_HOME", "/xdg");
  Env home("HOME", "/home/u");
  std::vector<fs::path> want = {"/home/u/.cache/huggingface/hub", "/xdg/huggingface/hub"};
  EXPECT_EQ(hf_cache_roots(a), want);
  // Another spelling of the same directory is the same root.
  for (const char* spelling : {"/home/u/.cache/huggingface/hub/", "/home/u/./.cache//huggingface/hub"}) {
    Env respelled("HF_HUB_CACHE", spelling);
    std::vector<fs::path> roots = hf_cache_roots(a);
    ASSERT_EQ(roots.size(), 2u) << spelling;
    EXPECT_EQ(roots[0], fs::path(spelling));
    EXPECT_EQ(roots[1], "/xdg/huggingface/hub");
  }
  // The variables are still overridden here, which shows that the option replaces them instead of
  // being added in front.
  a.hf_cache_root = "/only";
  EXPECT_EQ(hf_cache_roots(a), std::vector<fs::path>{"/only"});
}

TEST(ModelIdTest, InferenceFromLabelsAndTypes) {
  struct Case {
    const char* dir;
    const char* model_type;
    const char* want;
  };
  // The directory name refines what the type says: "qwen3_5_moe" in a folder labelled Qwen3.6
  // gives a 3.6 id, and "mistral" splits into Devstral and Ministral. Folders named "x" carry no
  // hint, so there the type decides alone.
  const Case cases[] = {
      {"models/Qwen3.6-35B-A3B-4bit-MTP", "qwen3_5_moe", "qwen3.6-35b-mtp"},
      {"models/Qwen3.8-27B", "qwen3_5", "qwen3.8-27b"},
      {"models/Qwen3-8B", "qwen3", "qwen3"},
      {"models/Qwen3-VL-30B-A3B-Instruct", "qwen3_vl_moe", "qwen3-vl-30b-a3b-instruct"},
      {"models/gpt-oss-120b-mxfp4", "gpt_oss", "gpt-oss-120b"},
      {"models/gemma-4-26b-a4b-it", "gemma4", "gemma-4-26b-a4b-it"},
      {"models/Ministral-3-14B", "mistral3", "ministral-3-14b"},
      {"models/Devstral-Small", "mistral", "devstral-small"},
      {"models/Ministral-8B", "mistral", "ministral-8b"},
      {"models/nemo", "nemotron_h", "nemotron-3-nano"},
      {"models/x", "text_config_only", "qwen3.5"},
      {"models/x", "qwen3_next", "qwen3.6"},
      {"models/x", "qwen3.6", "qwen3.6"},
      {"models/hunyuan", "hy_v3", "hy-mt2-30b-a3b"},
      {"models/x", "deepseekocr", "unlimited-ocr"},
      {"models/x", "diffusion_gemma", "diffusiongemma"},
      // Types no rule knows, the empty one included, ask for --model-id.
      {"models/x", "llama", nullptr},
      {"models/x", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // A new tree for each case, since "models/x" occurs repeatedly and must not see files from an
    // earlier case.
    TempTree t;
    fs::path dir = t.root() / c.dir;
    fs::create_directories(dir);
    // "text_config_only" is a marker for this loop and is not written to the file. It selects a
    // config whose type appears only in the nested text_config object.
    if (std::string_view(c.model_type) == "text_config_only") {
      std::ofstream(dir / "config.json") << "{\"text_config\":{\"model_type\":\"qwen3_5\"}}";
    } else {
      std::ofstream(dir / "config.json") << "{\"model_type\":\"" << c.model_type << "\"}";
    }
    ServerArgs a;
    a.mlx_model_artifacts_dir = dir;
    auto id = select_model_id(a, nullptr);
    if (c.want == nullptr) {
      ASSERT_FALSE(id.ok());
      EXPECT_NE(id.error().find("pass --model-id explicitly"), std::string::npos) << id.error();
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, c.want);
  }
}

TEST(ModelIdTest, SelectionOrderAndFailures) {
  TempTree t;
  ServerArgs a;
  a.model_id = "  mine ";
  // The preset's id wins even though a model id is given. Without a preset the given id is used,
  // trimmed, and one made only of spaces counts as not given.
  EXPECT_EQ(*select_model_id(a, &preset_spec(ServerPreset::Glm47Flash4bit)), "glm4_moe_lite");
  EXPECT_EQ(*select_model_id(a, nullptr), "mine");
  a.model_id = "   ";
  EXPECT_EQ(*select_model_id(a, nullptr), "qwen3");  // no directory known
  a.support_tier = sdk::SupportTier::LlamaCpp;
  // The directory is still empty at this point. Getting "qwen3" rather than an error shows that it
  // is not consulted for this tier.
  a.mlx_model_artifacts_dir = t.root();
  EXPECT_EQ(*select_model_id(a, nullptr), "qwen3");  // delegated tier without --mlx
  // From here on the directory is examined, so an unknown type becomes an error.
  a.support_tier = sdk::SupportTier::MlxPreview;
  std::ofstream(t.root() / "config.json") << "{\"model_type\":\"llama\"}";
  EXPECT_EQ(select_model_id(a, nullptr).error(),
            "could not infer --model-id from " + t.root().string() + "; pass --model-id explicitly");
  // A path that is not valid UTF-8 is shown with its ill-formed bytes replaced.
  const fs::path odd = t.root() / "pack\xff";
  // The byte FF cannot occur in UTF-8. The message must show U+FFFD (EF BF BD) in its place so
  // that the error itself remains valid text.
  fs::create_directories(odd);
  std::ofstream(odd / "config.json") << "{\"model_type\":\"llama\"}";
  a.mlx_model_artifacts_dir = odd;
  EXPECT_EQ(select_model_id(a, nullptr).error(),
            "could not infer --model-id from " + t.root().string() + "/pack\xEF\xBF\xBD; pass --model-id explicitly");
  a.mlx_model_artifacts_dir = t.root();
  // The config.json beside it still says "llama", which failed above, so the marker file must be
  // consulted first. Its target id is trimmed and then gets the suffix "-assistant-mtp".
  std::ofstream(t.root() / "zo_gemma4_assistant_mtp.json") << "{\"target_model_id\":\" gemma-4-12b \"}";
  EXPECT_EQ(*select_model_id(a, nullptr), "gemma-4-12b-assistant-mtp");
  // A marker that exists but does not parse is an error. It does not fall through to config.json.
  std::ofstream(t.root() / "zo_gemma4_assistant_mtp.json") << "{not json";
  EXPECT_EQ(select_model_id(a, nullptr)
                .error()
                .rfind("failed to parse " + (t.root() / "zo_gemma4_assistant_mtp.json").string() + ": ", 0),
            0u);
  // Where the type table names no id, a hub snapshot folder names its repository; the table's
  // families keep their own ids there.
  const fs::path repo = t.root() / "hub" / "models--HuggingFaceTB--SmolLM2-135M-Instruct";
  const fs::path snapshot = repo / "snapshots" / "12fd25f77366fa6b3b4b768ec3050bf629380bac";
  fs::create_directories(snapshot);
  a.mlx_model_artifacts_dir = snapshot;
  std::ofstream(snapshot / "config.json") << "{\"model_type\":\"llama\"}";
  EXPECT_EQ(*select_model_id(a, nullptr), "HuggingFaceTB/SmolLM2-135M-Instruct");
  // The family's own id beats the repository name when the type is known, even though this folder
  // would yield a repository id.
  std::ofstream(snapshot / "config.json") << "{\"model_type\":\"gpt_oss\"}";
  EXPECT_EQ(*select_model_id(a, nullptr), "gpt-oss-20b");
  // The repository name is no way round a broken config: the parse error is reported instead.
  std::ofstream(snapshot / "config.json") << "{not json";
  EXPECT_EQ(select_model_id(a, nullptr).error().rfind("failed to parse ", 0), 0u);
  struct SnapshotCase {
    std::string path;
    std::optional<std::string> repo_id;
  };
  // Accepted paths end in exactly one commit element, give or take a trailing "/" or "/.". Refused
  // are a missing commit, a folder below it, an empty or absent owner or name, another repository
  // kind, and a parent other than "snapshots". None of these paths is created.
  const SnapshotCase snapshot_cases[] = {
      {"/c/models--o--n/snapshots/abc", "o/n"},       {"/c/models--o--n/snapshots/abc/", "o/n"},
      {"/c/models--o--n/snapshots/abc/./", "o/n"},    {"models--Qwen--Qwen3-0.6B/snapshots/main", "Qwen/Qwen3-0.6B"},
      {"/c/models--o--n/snapshots", std::nullopt},    {"/c/models--o--n/snapshots/abc/sub", std::nullopt},
      {"/c/models--o/snapshots/abc", std::nullopt},   {"/c/models----n/snapshots/abc", std::nullopt},
      {"/c/models--o--/snapshots/abc", std::nullopt}, {"/c/datasets--o--n/snapshots/abc", std::nullopt},
      {"/c/models--o--n/blobs/abc", std::nullopt},
  };
  for (const auto& c : snapshot_cases) EXPECT_EQ(hub_snapshot_repo_id(c.path), c.repo_id) << c.path;

  // After normalisation "Qwen3.8" and the 8B size of Qwen3 both read "qwen3-8", so a "b" straight
  // after it rules the match out. The second label shows that the search continues after such a
  // miss.
  EXPECT_TRUE(has_qwen38_label("x-qwen3-8"));
  EXPECT_TRUE(has_qwen38_label("qwen3-8b-qwen3-8-x"));
  EXPECT_FALSE(has_qwen38_label("qwen3-8b"));
}

}  // namespace
}  // namespace zo::server::config
