/*
 * Runs Python helper scripts as child processes and turns their exit codes and captured output
 * into terminal text, one JSON document or a closing progress line. A download-mtp call is parsed,
 * its target is looked up in a static table and the base model is downloaded; the row's kind then
 * picks the road. Gemma rows fetch a second model and run a pairing script, while Qwen rows fill a
 * ConvertArgs and join convert-korve in run_convert_korve. The steps run strictly in order,
 * because later ones need the directory an earlier one reported. Failure has two forms: an error
 * result that still has to be reported, and a plain non-zero exit code from a step that has
 * already reported itself.
 */
#include "cli/mtp.h"

#include <filesystem>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/download.h"
#include "cli/hub_cache.h"
#include "cli/profiles.h"

namespace zo::cli {
namespace fs = std::filesystem;
namespace {

using json::Value;

constexpr std::string_view kMtpSchema = "zo.download_mtp.v1";

struct HelperOutput {
  std::string out;
  std::string err;
  int code = 0;
  bool ok = false;
};

// An error result means the child could not be run at all. A child that ran and failed comes back
// as a normal HelperOutput with ok false, so each caller has to test ok before using the output.
base::Result<HelperOutput> run_helper(const std::vector<std::string>& argv, std::string_view what) {
  auto out = base::run(argv);
  if (!out.ok()) return base::err("failed to run " + std::string(what) + ": " + out.error().message);
  HelperOutput h;
  // Kept as captured: relayed output is written byte for byte; only what is read as text (the
  // output directory, the checker's JSON) goes through UTF-8 replacement.
  h.out = std::move(out->stdout_data);
  h.err = std::move(out->stderr_data);
  h.code = child_exit_code(out->status);
  h.ok = out->status.success();
  return h;
}

// The schema and command name are fixed to download-mtp. That also fits the calls in
// run_convert_korve, because convert-korve passes progress_lines as false and so never gets here.
base::Status print_download_mtp_progress_terminal(const Value& doc) {
  ZO_TRY(std::string line, render_progress_terminal(doc, kMtpSchema, "download-mtp"));
  write_stdout(line + "\n");
  return {};
}

Value mtp_document(std::string_view status) {
  Value doc = Value::object();
  doc.set("schema_version", kMtpSchema);
  doc.set("command", "download-mtp");
  doc.set("status", status);
  return doc;
}

// base_model stays in the document even when no target is known, as with an argument error; it
// then holds a default Value, so the key is present either way.
Value download_mtp_error_summary(const std::optional<std::string>& base_model, std::string_view status,
                                 std::string_view error) {
  Value doc = mtp_document(status);
  doc.set("base_model", base_model ? Value(*base_model) : Value());
  doc.set("error", error);
  return doc;
}

// Reads a shared option of convert-korve and download-mtp at args[i]; true when it was one
// (i then stands on its consumed value).
base::Result<bool> parse_shared_mtp_convert_flag(const std::vector<std::string>& args, size_t& i,
                                                 std::optional<std::string>& quantize,
                                                 std::optional<std::string>& depth, std::string& group_size,
                                                 bool& fair_base_only, bool& json_out) {
  std::string a = arg_text(args[i]);
  if (a == "--json") {
    json_out = true;
  } else if (a == "--fair-base-only") {
    fair_base_only = true;
  } else if (a == "--quantize" || a == "--group-size" || a == "--mtp-depth-max") {
    ZO_TRY(std::string v, require_value(args, i + 1, a));
    // Steps onto the value so that the caller's loop increment passes it: with "--quantize 4" at i
    // = 0, i becomes 1 here and the loop goes on at 2. Without this the value would be read again
    // as a positional argument.
    ++i;
    if (a == "--quantize") {
      // Compared as text, so "08" is refused as well. Group size and depth are kept as the text
      // given and handed to the helper script in that form.
      if (v != "4" && v != "8") return base::err("--quantize must be 4 or 8");
      quantize = v;
    } else if (a == "--group-size") {
      group_size = v;
    } else {
      depth = v;
    }
  } else {
    // i is untouched here, so the caller can test the same argument against its own options.
    return false;
  }
  return true;
}

// Accepts 0 to 4294967295; 4294967296, an empty string and a leading plus as in "+3" all give
// nullopt. Callers use the result only for the number shown in a document, not for the text passed
// to a script.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::optional<std::uint64_t> v = base::parse_uint(text);
  if (!v || *v > UINT32_MAX || text.empty() || text[0] == '+') return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// A missing status, or one that is not a string, counts as no match, so an incomplete summary
// cannot pass for "ready".
bool summary_status_is(const Value& summary, std::string_view status) {
  const Value* s = summary.find("status");
  return s && s->is_string() && s->as_string() == status;
}

// An empty optional means the flag was not given. That has to stay distinct from a value, because
// the default depth depends on the target and is chosen later, by the table row or by
// run_convert_korve.
struct DownloadMtpArgs {
  std::string target;
  std::optional<std::string> output;
  std::optional<std::string> quantize;
  std::optional<std::string> mtp_depth_max;
  std::string group_size = "64";
  bool fair_base_only = false;
  bool json = false;
  bool force = false;
  bool progress = false;
};

// Builds one line per row with no newline after the last, for use inside an error message. A row
// reads like "  - gemma-4-12b-4bit -> mlx-community/gemma-4-12B-it-4bit (gemma-assistant-mtp;
// aliases: gemma-4-12b-4bit, gemma-4-12b-it-4bit, gemma4-12b-4bit)".
std::string target_listing() {
  std::string out;
  for (const MtpTarget& t : mtp_targets()) {
    if (!out.empty()) out += "\n";
    out += "  - " + std::string(t.name) + " -> " + std::string(t.base_repo_id) + " (" +
           (t.kind == MtpTargetKind::kQwenSidecar ? "qwen-sidecar-mtp" : "gemma-assistant-mtp") + "; aliases: ";
    for (size_t i = 0; i < t.aliases.size(); ++i) {
      if (i) out += ", ";
      out += t.aliases[i];
    }
    out += ")";
  }
  return out;
}

// The Gemma 4 road: the assistant model is downloaded too and paired with the base model.
CommandResult run_download_gemma_assistant_mtp(const DownloadMtpArgs& opts, const std::string& base_dir,
                                               const MtpTarget& row, const Value& base_summary) {
  // Qwen rows carry a depth of 0 and empty model ids, which would otherwise be passed to the
  // pairing script as real values.
  if (row.kind != MtpTargetKind::kGemmaAssistant)
    return base::err("internal error: expected Gemma assistant MTP target");
  bool text_output = !opts.json && !opts.progress;
  std::string assistant_repo(row.source_repo_id);
  ZO_TRY(DownloadRun run,
         run_download_summary(assistant_repo, std::nullopt, opts.force, std::nullopt,
                              opts.progress ? ProgressMode::kJson : ProgressMode::kNone, false, std::nullopt));
  if (!run.helper_stderr.empty()) write_stderr(run.helper_stderr);
  const Value* count = run.summary.find("safetensors_count");
  const Value* config = run.summary.find("config_present");
  // The bar is lower than for the base model, which must be "ready". Here "manifest_missing" also
  // passes, whatever the exit code, provided a config is present and there is at least one
  // safetensors file.
  bool accepted = (run.exit_code == 0 && summary_status_is(run.summary, "ready")) ||
                  (summary_status_is(run.summary, "manifest_missing") && config && config->is_bool() &&
                   config->as_bool() && count && count->is_u64() && count->as_u64() >= 1u);
  // Every document on this road starts from this one, so failures carry both download summaries
  // too. It captures by reference and is called only while run and opts are alive.
  auto base_doc = [&](std::string_view status) {
    Value doc = mtp_document(status);
    doc.set("base_model", opts.target);
    doc.set("repo_id", row.base_repo_id);
    doc.set("assistant_repo_id", assistant_repo);
    doc.set("download", base_summary);
    doc.set("assistant_download", run.summary);
    return doc;
  };
  if (!accepted) {
    // A refused summary can come with exit code 0, which must not be returned as success: 0 and 1
    // both give 1, while 2 stays 2.
    int code = run.exit_code <= 1 ? 1 : run.exit_code;
    if (opts.progress) {
      ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(base_doc("assistant_download_failed")));
      return code;
    }
    // Progress output was handled above and wins when both flags are set. With --json but a null
    // summary there is nothing to embed, so control falls through to the error below.
    if (opts.json && !run.summary.is_null()) {
      ZO_RETURN_IF_ERROR(print_json(base_doc("assistant_download_failed")));
      return code;
    }
    if (!run.summary.is_null()) print_download_summary(run.summary);
    return base::err("assistant model download did not produce ready Zo artifacts; run: zo-engine download " +
                     assistant_repo);
  }
  const Value* dest = run.summary.find("dest");
  if (!dest || !dest->is_string()) return base::err("assistant download helper returned ready status without a dest");
  std::string assistant_dir = dest->as_string();
  if (text_output) print_download_summary(run.summary);
  ZO_TRY(std::string script,
         find_helper("ZO_ENGINE_PREPARE_GEMMA4_ASSISTANT_MTP_HELPER", "zo-engine-prepare-gemma4-assistant-mtp.py",
                     "prepare_gemma4_assistant_mtp.py"));
  // The user's text wins; otherwise the row decides, for example 2 for gemma-4-12b and 1 for
  // gemma-4-31b.
  std::string depth = opts.mtp_depth_max ? *opts.mtp_depth_max : std::to_string(row.default_depth);
  std::string output = opts.output ? *opts.output : default_gemma_assistant_mtp_output(row.base_repo_id);
  ZO_TRY(HelperOutput h, run_helper({python_interpreter(), script, "--target", base_dir, "--assistant", assistant_dir,
                                     "--target-model-id", std::string(row.target_model_id), "--assistant-model-id",
                                     std::string(row.assistant_model_id), "--max-depth", depth, "--output", output},
                                    "prepare_gemma4_assistant_mtp helper"));
  // This road shows the script's output as text, invalid UTF-8 replaced.
  h.out = base::utf8_lossy(h.out);
  h.err = base::utf8_lossy(h.err);
  // Text mode shows both streams. In progress mode stdout is reserved for the progress documents,
  // so only stderr is passed on. With --json alone nothing is shown yet, and stderr follows below
  // only if the script failed.
  if (text_output) {
    write_stdout(h.out);
    write_stderr(h.err);
  } else if (opts.progress && !h.err.empty()) {
    write_stderr(h.err);
  }
  if (!h.ok) {
    if (opts.json && !opts.progress) write_stderr(h.err);
    if (opts.progress) {
      Value doc = base_doc("prepare_failed");
      doc.set("exit_code", h.code);
      ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(doc));
    }
    return h.code <= 1 ? 1 : h.code;
  }
  // Receives the user's --output, not the default computed above. If no directory can be found the
  // run ends in an error, even though the script itself succeeded.
  std::optional<std::string> output_dir = parse_output_dir(h.out, opts.output);
  if (!output_dir) return base::err("prepare_gemma4_assistant_mtp.py succeeded but output dir could not be determined");
  Value doc = base_doc("ready");
  doc.set("kind", "gemma_assistant_mtp");
  doc.set("target_model_id", row.target_model_id);
  doc.set("assistant_model_id", row.assistant_model_id);
  std::optional<std::uint32_t> max_depth = parse_u32(depth);
  // The script was given the depth as text; the document needs a number, so text that is not a
  // plain 32-bit number is shown as the row's default.
  doc.set("max_depth", max_depth ? *max_depth : row.default_depth);
  doc.set("output_dir", *output_dir);
  if (opts.progress) {
    ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(doc));
  } else if (opts.json) {
    ZO_RETURN_IF_ERROR(print_json(doc));
  }
  return 0;
}

// Expects opts.target to be set. The Python dependencies are checked before the target is looked
// up, so an unknown target is reported only once that check has passed.
CommandResult download_mtp_after_parse(const DownloadMtpArgs& opts) {
  ZO_RETURN_IF_ERROR(ensure_download_python_deps());
  const MtpTarget* row = find_mtp_target(opts.target);
  if (!row) {
    return base::err("unknown download-mtp target: " + quote_text(opts.target) + "; use one of these targets:\n" +
                     target_listing());
  }
  std::string base_repo(row->base_repo_id);
  ZO_TRY(DownloadRun run,
         run_download_summary(base_repo, std::nullopt, opts.force, std::nullopt,
                              opts.progress ? ProgressMode::kJson : ProgressMode::kNone, false, std::nullopt));
  if (!run.helper_stderr.empty()) write_stderr(run.helper_stderr);
  // Both signs are required: a zero exit code with another status is a failure, and so is "ready"
  // with a non-zero code. The code returned is then at least 1.
  if (run.exit_code != 0 || !summary_status_is(run.summary, "ready")) {
    Value doc = mtp_document("download_failed");
    doc.set("base_model", opts.target);
    doc.set("repo_id", base_repo);
    doc.set("download", run.summary);
    int code = run.exit_code <= 1 ? 1 : run.exit_code;
    if (opts.progress) {
      ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(doc));
      return code;
    }
    if (opts.json && !run.summary.is_null()) {
      ZO_RETURN_IF_ERROR(print_json(doc));
      return code;
    }
    if (!run.summary.is_null()) print_download_summary(run.summary);
    return base::err("base model download did not produce ready Zo artifacts; run: zo-engine download " + opts.target);
  }
  const Value* dest = run.summary.find("dest");
  if (!dest || !dest->is_string()) return base::err("download helper returned ready status without a dest");
  if (!opts.json && !opts.progress) print_download_summary(run.summary);
  if (row->kind == MtpTargetKind::kGemmaAssistant) {
    return run_download_gemma_assistant_mtp(opts, dest->as_string(), *row, run.summary);
  }
  ConvertArgs convert;
  // The local download directory, not the repository id, becomes the base model. The scripts work
  // on it, and run_convert_korve also searches its text when it picks a default depth.
  convert.base_model = dest->as_string();
  convert.mtp_source = std::string(row->source_repo_id);
  convert.output = opts.output;
  convert.quantize = opts.quantize;
  convert.mtp_depth_max = opts.mtp_depth_max;
  convert.group_size = opts.group_size;
  convert.fair_base_only = opts.fair_base_only;
  convert.json = opts.json;
  // The progress choice travels as its own argument because ConvertArgs has no field for it.
  // Passing the summary makes the base download appear in the final documents.
  return run_convert_korve(convert, "download-mtp", kMtpSchema, run.summary, opts.progress);
}

}  // namespace

// Built on the first call and kept for the life of the program, so pointers from find_mtp_target
// stay valid. The rows are filled by position: kind, depth, source repository, target id,
// assistant id, name, base repository, aliases. Swapping two of the strings would still compile,
// so new rows need care.
const std::vector<MtpTarget>& mtp_targets() {
  static const std::vector<MtpTarget> rows = {
      {MtpTargetKind::kQwenSidecar,
       0,
       "Qwen/Qwen3.6-27B",
       "",
       "",
       "qwen3.6-27b-6bit",
       "mlx-community/Qwen3.6-27B-6bit",
       {"qwen3.6-27b-6bit", "qwen36-27b-6bit", "qwen3-6-27b-6bit", "qwen3.6-27b", "qwen36-27b"}},
      {MtpTargetKind::kQwenSidecar,
       0,
       "Qwen/Qwen3.6-35B-A3B",
       "",
       "",
       "qwen3.6-35b-a3b",
       "mlx-community/Qwen3.6-35B-A3B-6bit",
       {"qwen3.6-35b-a3b", "qwen3.6-35b-a3b-6bit", "qwen36-35b-a3b", "qwen36-35b", "qwen3.6-35b"}},
      {MtpTargetKind::kGemmaAssistant,
       2,
       "mlx-community/gemma-4-12B-it-assistant-6bit",
       "gemma-4-12b-it",
       "gemma-4-12b-it-assistant",
       "gemma-4-12b",
       "mlx-community/gemma-4-12B-it-6bit",
       {"gemma-4-12b", "gemma-4-12b-it", "gemma-4-12b-6bit", "gemma4-12b", "gemma4-12b-6bit"}},
      {MtpTargetKind::kGemmaAssistant,
       2,
       "mlx-community/gemma-4-12B-it-assistant-4bit",
       "gemma-4-12b-it",
       "gemma-4-12b-it-assistant",
       "gemma-4-12b-4bit",
       "mlx-community/gemma-4-12B-it-4bit",
       {"gemma-4-12b-4bit", "gemma-4-12b-it-4bit", "gemma4-12b-4bit"}},
      {MtpTargetKind::kGemmaAssistant,
       1,
       "google/gemma-4-26b-a4b-it-assistant",
       "gemma-4-26b-a4b-it",
       "gemma-4-26b-a4b-it-assistant",
       "gemma-4-26b",
       "mlx-community/gemma-4-26b-a4b-it-6bit",
       {"gemma-4-26b", "gemma-4-26b-a4b", "gemma-4-26b-a4b-it", "gemma-4-26b-6bit", "gemma4-26b", "gemma4-26b-6bit"}},
      {MtpTargetKind::kGemmaAssistant,
       1,
       "google/gemma-4-31b-it-assistant",
       "gemma-4-31b-it",
       "gemma-4-31b-it-assistant",
       "gemma-4-31b",
       "mlx-community/gemma-4-31b-it-6bit",
       {"gemma-4-31b", "gemma-4-31b-it", "gemma-4-31b-6bit", "gemma4-31b", "gemma4-31b-6bit"}},
      {MtpTargetKind::kGemmaAssistant,
       2,
       "mlx-community/gemma-4-E4B-it-assistant-4bit",
       "gemma-4-e4b-it",
       "gemma-4-e4b-it-assistant",
       "gemma-4-e4b",
       "mlx-community/gemma-4-E4B-it-4bit",
       {"gemma-4-e4b", "gemma4-e4b", "gemma-4-e4b-it", "gemma-4-e4b-4bit", "gemma4-e4b-4bit"}},
      {MtpTargetKind::kQwenSidecar,
       0,
       "Qwen/Qwen3-Coder-Next",
       "",
       "",
       "qwen3-coder-next",
       "mlx-community/Qwen3-Coder-Next-4bit",
       {"qwen3-coder-next", "qwen3-coder-next-4bit", "qwen3_coder_next", "coder-next"}},
  };
  return rows;
}

// Both sides are normalised before comparing, and a row's aliases and base repository are tried
// before the next row. The name field is not compared, so a new row must repeat its name among its
// aliases, as the present rows do, or the name shown in the target listing would not be found.
const MtpTarget* find_mtp_target(std::string_view target) {
  std::string key = normalize_alias(target);
  for (const MtpTarget& row : mtp_targets()) {
    for (std::string_view alias : row.aliases) {
      if (normalize_alias(alias) == key) return &row;
    }
    if (normalize_alias(row.base_repo_id) == key) return &row;
  }
  return nullptr;
}

// "mlx-community/gemma-4-12B-it-4bit" becomes "gemma-4-12b-it-4bit", giving the directory
// models--zo-local--gemma-4-12b-it-4bit-assistant-mtp. Keeping the bit suffix stops the 4-bit and
// 6-bit models from sharing an output. An id without a slash is used whole.
std::string default_gemma_assistant_mtp_output(std::string_view base_repo_id) {
  size_t slash = base_repo_id.rfind('/');
  std::string name =
      base::ascii_lowercase(slash == std::string_view::npos ? base_repo_id : base_repo_id.substr(slash + 1));
  return (fs::path(default_hf_cache_root()) / ("models--zo-local--" + name + "-assistant-mtp") / "snapshots" / "v1")
      .string();
}

// Put together from constants alone; no helper is run and no model is looked at.
Value mtp_capability_contract() {
  Value bits = Value::array();
  for (int b : {2, 4, 6, 8, 16}) bits.push_back(b);
  Value out = Value::object();
  out.set("ok", true);
  out.set("mtp_enabled", true);
  out.set("layout", "zo-engine-qwen36-v1");
  out.set("quantized_sidecar", true);
  out.set("supported_bits", bits);
  out.set("packing", "mlx-affine-packed-u32");
  out.set("zo_engine_version", kZoEngineVersion);
  return out;
}

// Arguments are taken in order, so an unknown option before --help gives the error, not the usage
// text. --json is accepted without effect, as the output is JSON either way.
CommandResult cmd_mtp_capability(const std::vector<std::string>& args) {
  for (const std::string& raw : args) {
    std::string a = arg_text(raw);
    if (a == "--json") continue;
    if (a == "--help" || a == "-h") {
      write_stdout(
          "Usage:\n"
          "  zo-engine mtp-capability [--json]\n"
          "\n"
          "Prints the one-line JSON MTP sidecar capability contract (layout,\n"
          "supported quantization bits, packing) consumed by ZoQuant's\n"
          "`quantize-mtp-sidecar --capability-command` probe.\n");
      return 0;
    }
    return base::err("unknown mtp-capability option: " + a);
  }
  write_stdout(compact_json(mtp_capability_contract()) + "\n");
  return 0;
}

CommandResult run_convert_korve(const ConvertArgs& args, std::string_view label, std::string_view schema,
                                const std::optional<Value>& download_summary, bool progress_lines) {
  // Both scripts are located before either runs, so a missing checker stops the command before the
  // preparation step does its work.
  ZO_TRY(std::string prepare, find_helper("ZO_ENGINE_PREPARE_MTP_SIDECAR_HELPER", "zo-engine-prepare-mtp-sidecar.py",
                                          "prepare_mtp_sidecar.py"));
  ZO_TRY(std::string checker,
         find_helper("ZO_ENGINE_CHECK_MTP_SIDECAR_HELPER", "zo-engine-check-mtp-sidecar-provenance.py",
                     "check_mtp_sidecar_provenance.py"));
  std::string depth;
  if (args.mtp_depth_max) {
    depth = *args.mtp_depth_max;
  } else {
    // Looks for the model name in either the base path or the source, ignoring case. A source of
    // "Qwen/Qwen3.6-27B" contains "qwen3.6-27b" and gives depth 3; "Qwen/Qwen3-Coder-Next" with a
    // base path that holds neither spelling gives 1.
    std::string pair = base::ascii_lowercase(args.base_model + " " + args.mtp_source);
    bool deep = pair.find("qwen3.6-27b") != std::string::npos || pair.find("qwen3-6-27b") != std::string::npos;
    depth = deep ? "3" : "1";
  }
  std::vector<std::string> argv = {
      python_interpreter(), prepare,           "--hf-repo", args.mtp_source, "--base",
      args.base_model,      "--mtp-depth-max", depth,       "--group-size",  args.group_size};
  if (args.output) argv.insert(argv.end(), {"--output", *args.output});
  if (args.quantize) argv.insert(argv.end(), {"--quantize", *args.quantize});
  ZO_TRY(HelperOutput prep, run_helper(argv, "prepare_mtp_sidecar helper"));
  bool quiet = args.json || progress_lines;
  // Called after each helper and before its ok flag is tested, so the output of a failed helper is
  // shown too. In progress mode stdout is held back to keep the progress stream readable.
  auto relay = [&](const HelperOutput& h) {
    if (!quiet) {
      write_stdout(h.out);
      write_stderr(h.err);
    } else if (progress_lines && !h.err.empty()) {
      write_stderr(h.err);
    }
  };
  auto result_doc = [&](std::string_view status) {
    Value doc = Value::object();
    doc.set("schema_version", schema);
    doc.set("command", label);
    doc.set("status", status);
    doc.set("base_model", args.base_model);
    doc.set("mtp_source", args.mtp_source);
    if (download_summary) doc.set("download", *download_summary);
    return doc;
  };
  relay(prep);
  if (!prep.ok) {
    // Only --json without progress needs this: relay has already written stderr in the other
    // modes, and a wider condition would print it twice.
    if (quiet && !progress_lines) write_stderr(prep.err);
    // Guards against a failed status mapped to code 0, which would read as success; any other code
    // is returned as it is. The progress document below records the unadjusted code.
    int code = prep.code == 0 ? 1 : prep.code;
    if (progress_lines) {
      Value doc = result_doc("prepare_failed");
      doc.set("exit_code", prep.code);
      ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(doc));
    }
    return code;
  }
  std::optional<std::string> output_dir = parse_output_dir(base::utf8_lossy(prep.out), args.output);
  if (!output_dir) return base::err("prepare_mtp_sidecar.py succeeded but output dir could not be determined");
  // The checker is asked for JSON in every mode because its stdout is parsed below. In text mode
  // that JSON is relayed to the user as it stands.
  std::vector<std::string> check_argv = {python_interpreter(), checker, *output_dir, "--json"};
  if (args.fair_base_only) check_argv.push_back("--fair-base-only");
  ZO_TRY(HelperOutput chk, run_helper(check_argv, "sidecar provenance checker"));
  relay(chk);
  if (!chk.ok) {
    if (quiet && !progress_lines) write_stderr(chk.err);
    int code = chk.code == 0 ? 1 : chk.code;
    if (progress_lines) {
      Value doc = result_doc("provenance_failed");
      doc.set("output_dir", *output_dir);
      doc.set("exit_code", chk.code);
      ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(doc));
    }
    return code;
  }
  // In text mode relay has already shown both helpers' output, so no document is built.
  if (!quiet) return 0;
  Value doc = result_doc("ready");
  std::optional<std::uint32_t> depth_number = parse_u32(depth);
  doc.set("mtp_depth_max", depth_number ? *depth_number : 1u);
  doc.set("output_dir", *output_dir);
  auto provenance = json::parse(base::trim_unicode_white_space(base::utf8_lossy(chk.out)));
  // Passing or failing was settled by the checker's exit code. Output that does not parse
  // therefore leaves the status "ready" and is kept as text under "raw" instead of being dropped.
  if (provenance.ok()) {
    doc.set("provenance", *provenance);
  } else {
    Value raw = Value::object();
    raw.set("raw", base::utf8_lossy(chk.out));
    doc.set("provenance", raw);
  }
  if (progress_lines) {
    ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(doc));
  } else {
    ZO_RETURN_IF_ERROR(print_json(doc));
  }
  return 0;
}

CommandResult cmd_convert_korve(const std::vector<std::string>& args) {
  ConvertArgs c;
  std::optional<std::string> base_model, source;
  for (size_t i = 0; i < args.size(); ++i) {
    ZO_TRY(bool shared,
           parse_shared_mtp_convert_flag(args, i, c.quantize, c.mtp_depth_max, c.group_size, c.fair_base_only, c.json));
    if (shared) continue;
    std::string a = arg_text(args[i]);
    // Shared options were tried first, so only the options of this command are left. The value is
    // consumed the same way, by stepping i onto it.
    if (a == "--output" || a == "--mtp-source") {
      ZO_TRY(std::string v, require_value(args, i + 1, a));
      ++i;
      (a == "--output" ? c.output : source) = v;
    } else if (!a.empty() && a[0] == '-') {
      return base::err("unknown convert-korve option: " + a);
    } else if (base_model) {
      // The test is whether a model was given, not whether its text is empty, so a second
      // positional argument is refused even after an empty first one.
      return base::err("convert-korve accepts exactly one base model argument");
    } else {
      base_model = a;
    }
  }
  // Checked after the loop, so the model and --mtp-source may come in either order.
  if (!base_model) return base::err("convert-korve requires a base model");
  if (!source) return base::err("convert-korve requires --mtp-source");
  c.base_model = *base_model;
  c.mtp_source = *source;
  return run_convert_korve(c, "convert-korve", "zo.convert_korve.v1", std::nullopt, false);
}

CommandResult cmd_download_mtp(const std::vector<std::string>& args) {
  DownloadMtpArgs opts;
  // Looks ahead for the progress flag because parsing stops at the first error. With "--bogus
  // --progress-json" the parser never reaches the second argument, yet the failure still has to be
  // reported as a progress document.
  for (const std::string& a : args) {
    if (a == "--progress-json") opts.progress = true;
  }
  std::optional<std::string> target;
  // A lambda, so that the early returns inside ZO_TRY leave only the parsing step and the error
  // can still go through report.
  auto parse = [&]() -> base::Status {
    for (size_t i = 0; i < args.size(); ++i) {
      ZO_TRY(bool shared, parse_shared_mtp_convert_flag(args, i, opts.quantize, opts.mtp_depth_max, opts.group_size,
                                                        opts.fair_base_only, opts.json));
      if (shared) continue;
      std::string a = arg_text(args[i]);
      if (a == "--force") {
        opts.force = true;
      } else if (a == "--progress-json") {
        opts.progress = true;
      } else if (a == "--output") {
        ZO_TRY(std::string v, require_value(args, i + 1, a));
        ++i;
        opts.output = v;
      } else if (!a.empty() && a[0] == '-') {
        return base::err("unknown download-mtp option: " + a);
      } else if (target) {
        return base::err(std::string("download-mtp accepts exactly one model argument"));
      } else {
        target = a;
      }
    }
    if (!target) return base::err(std::string("download-mtp requires a model"));
    return {};
  };
  // Without progress output the error is passed to the caller. With it, the text goes to stderr
  // and the closing document to stdout, and the command returns exit code 2 as an ordinary result.
  auto report = [&](const std::optional<std::string>& base_model, std::string_view status,
                    const std::string& error) -> CommandResult {
    if (!opts.progress) return base::err(error);
    write_stderr(error + "\n");
    ZO_RETURN_IF_ERROR(print_download_mtp_progress_terminal(download_mtp_error_summary(base_model, status, error)));
    return 2;
  };
  if (auto parsed = parse(); !parsed.ok()) return report(std::nullopt, "invalid_arguments", parsed.error());
  opts.target = *target;
  CommandResult result = download_mtp_after_parse(opts);
  // Only error results are reported here. A non-zero exit code comes from a step that has already
  // written its own output, and a second closing document would break the progress stream.
  if (!result.ok()) return report(opts.target, "error", result.error());
  return result;
}

}  // namespace zo::cli
