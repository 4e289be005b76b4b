/*
 * Runs the generate-manifest subcommand from its arguments to the printed result.
 * handle_generate_manifest reads the options, converts the checkpoint if no manifest is there or
 * --force is given, sees to the chat template, validates on request and then fills a
 * GenerateManifestSummary. The steps share the files of the model directory, so their order
 * counts: validation reads what the earlier ones left. A failed step returns before anything is
 * printed, and files written by then stay in place.
 */
#include "bench/generate_manifest.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "core/convert/convert.h"
#include "core/convert/deepseek_v4_chat.h"
#include "core/manifest/artifacts.h"

namespace zo::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGenerateManifestUsage =
    "Usage: zo-engine-bench generate-manifest <model-dir> [--force] [--json] [--validate]\n\n"
    "For a model directory beginning with '-', put -- before <model-dir>.\n\n"
    "Generates model-manifest.json for an MLX model snapshot. Required before zo-engine can load the model. With "
    "--force, replaces an existing manifest. With --validate, reads the generated model-manifest.json back through "
    "the native model artifact validator.";

// With an empty head the usage text stands alone, which is the answer to a missing model
// directory; otherwise a blank line parts the two.
CliError gm_usage(std::string head) {
  return CliError::usage(head.empty() ? std::string(kGenerateManifestUsage)
                                      : head + "\n\n" + std::string(kGenerateManifestUsage));
}

// The entry's metadata can be read, following links (a dangling link does not count).
bool gm_present(const fs::path& p) {
  std::error_code ec;
  // The error_code form reports a failure through `ec` instead of throwing. The type is not looked
  // at further, so a directory with the manifest's name counts as present.
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::string gm_shown(const fs::path& p) { return base::utf8_lossy(p.string()); }

}  // namespace

std::string_view generate_manifest_status_word(GenerateManifestStatus status) {
  return status == GenerateManifestStatus::AlreadyExists ? "already_exists" : "written";
}

base::json::Value GenerateManifestSummary::to_json() const {
  base::json::Value out = base::json::Value::object();
  out.set("schema_version", schema_version);
  out.set("model_dir", model_dir);
  out.set("manifest_path", manifest_path);
  out.set("status", generate_manifest_status_word(status));
  out.set("manifest_present", manifest_present);
  // The key is added only when a validation ran, so a reader can tell "not validated" from
  // "passed".
  if (validation) {
    base::json::Value v = base::json::Value::object();
    v.set("passed", validation->passed);
    out.set("validation", std::move(v));
  }
  return out;
}

std::string GenerateManifestSummary::text() const {
  std::string out =
      (status == GenerateManifestStatus::AlreadyExists ? "manifest already exists: " : "wrote ") + manifest_path + "\n";
  if (validation) out += "validated " + manifest_path + "\n";
  return out;
}

CliResult<void> handle_generate_manifest(const Args& args) {
  bool force = false, json = false, validate = false, positional_only = false;
  std::optional<std::string> model_arg;
  for (const std::string& a : args) {
    // Options may stand before or after the directory until "--" is met. From then on each
    // argument is positional, even one spelled like an option.
    if (!positional_only) {
      if (a == "--json" || a == "--force" || a == "--validate") {
        (a == "--json" ? json : a == "--force" ? force : validate) = true;
        continue;
      }
      // Must come before the hyphen test below, which would refuse "--" as an unknown option. A
      // second "--" does not get here and counts as a positional argument.
      if (a == "--") {
        positional_only = true;
        continue;
      }
      // An empty argument passes this test and becomes the model directory; the directory check
      // then refuses it.
      if (!a.empty() && a[0] == '-') return base::err(gm_usage("unknown generate-manifest option: " + a));
    }
    if (model_arg) return base::err(gm_usage("unexpected generate-manifest argument: " + a));
    model_arg = a;
  }
  if (!model_arg) return base::err(gm_usage(""));

  const fs::path dir(*model_arg);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return base::err(CliError::runtime("model directory not found: " + gm_shown(dir)));
  const fs::path manifest_path = dir / core::kNativeManifestFileName;

  // --force makes this false even when a manifest is there, so the conversion runs and the status
  // reads "written".
  const bool already_exists = gm_present(manifest_path) && !force;
  if (!already_exists) {
    auto manifest = core::convert_hf_model_dir(dir);
    if (!manifest.ok()) return base::err(CliError::runtime("error converting model: " + manifest.error().message()));
    if (auto written = core::write_manifest(dir, *manifest); !written.ok()) {
      return base::err(CliError::runtime("error writing manifest: " + written.error()));
    }
  }
  // Runs for a kept manifest as well, so a repeated run without --force can still supply a chat
  // template.
  if (auto chat = core::ensure_deepseek_v4_chat_template(dir); !chat.ok()) {
    return base::err(CliError::runtime("error writing DeepSeek V4 chat template: " + chat.error().message()));
  }
  if (validate) {
    // Reads from the directory and not from the manifest in memory, so a kept manifest is tested
    // too and can make the command fail.
    if (auto loaded = core::NativeModelArtifacts::from_dir(dir); !loaded.ok()) {
      return base::err(CliError::runtime("generated manifest validation failed for " + gm_shown(dir) + ": " +
                                         loaded.error().to_string()));
    }
  }

  GenerateManifestSummary summary;
  summary.model_dir = gm_shown(dir);
  summary.manifest_path = gm_shown(manifest_path);
  summary.status = already_exists ? GenerateManifestStatus::AlreadyExists : GenerateManifestStatus::Written;
  // Looked up again after the work, so it tells what is on disk now and not what was found at the
  // start.
  summary.manifest_present = gm_present(manifest_path);
  if (validate) summary.validation = GenerateManifestValidation{true};
  // The JSON writer has no failure mode (a byte that is not UTF-8 leaves as U+FFFD), so there is
  // no serialisation error to report here.
  const std::string out = json ? base::json::write_pretty(summary.to_json()) + "\n" : summary.text();
  // Writes by length and flushes. All steps that can return an error lie above, so a failed run
  // leaves stdout empty.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace zo::bench
