/*
 * Carries out the models command: it lists known aliases and local model folders, describes one
 * name, or removes one folder. cmd_models takes off the first argument and passes the rest to a
 * handler, which parses its options, gathers facts and prints either a JSON document or plain
 * text. Bad arguments return an error before anything is printed, and success returns 0. Listing
 * and describing only read the disk, while removal deletes only after a chain of refusals and only
 * when the flags allow it.
 */
#include "cli/models.h"

#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "cli/download.h"
#include "cli/hub_cache.h"
#include "cli/profiles.h"

namespace zo::cli {
namespace fs = std::filesystem;
namespace {

using json::Value;

// Serves as help text on standard output and as the error for a missing or unknown subcommand.
constexpr std::string_view kModelsUsage =
    "Usage:\n"
    "  zo-engine models list [--models-dir <path>] [--json]\n"
    "  zo-engine models info <alias-or-path> [--json]\n"
    "  zo-engine models rm <path> [--dry-run] [--yes] [--json]";

// A null pointer or a value that is not a boolean reads as "false", so the result of find() can be
// passed in directly.
std::string bool_text(const Value* v) { return v && v->is_bool() && v->as_bool() ? "true" : "false"; }

bool has_file(const std::string& dir, std::string_view name) {
  return is_regular_file((fs::path(dir) / name).string());
}

CommandResult models_list(const std::vector<std::string>& args) {
  // The environment gives the starting value; --models-dir replaces it, and the last one given
  // wins.
  std::optional<std::string> models_dir = base::env_var("ZO_ENGINE_MODELS_DIR");
  bool json_out = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = arg_text(args[i]);
    if (a == "--models-dir") {
      ZO_TRY(std::string v, require_value(args, i + 1, "--models-dir"));
      models_dir = expand_home(v);
      // Steps over the option's value, which would otherwise be read as a positional argument in
      // the next round.
      ++i;
    } else if (a == "--json") {
      // The empty test guards a[0]; an empty argument ends up in the positional error below.
      json_out = true;
    } else if (!a.empty() && a[0] == '-') {
      return base::err("unknown models list option: " + a);
    } else {
      return base::err("models list does not accept positional arguments");
    }
  }
  Value aliases = Value::array();
  for (const ModelProfile& p : model_profiles()) aliases.push_back(model_profile_payload(p));
  Value local = Value::object();
  Value items = Value::array();
  // Having no directory is not an error: the document says so and names the variable that would
  // select one.
  if (!models_dir) {
    local.set("source", "not_selected");
    local.set("env", "ZO_ENGINE_MODELS_DIR");
  } else {
    std::string root = absolute_path(*models_dir);
    local.set("source", "models_dir");
    local.set("path", root);
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A directory that cannot be opened gives an empty item list and still exits with 0.
    if (!ec) {
      // Items keep the order in which the file system lists them, which is not sorted.
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string entry = it->path().string();
        if (!is_directory(entry)) continue;
        bool manifest = has_file(entry, "model-manifest.json");
        bool config = has_file(entry, "config.json");
        // Either file is enough to make a folder an artifact; a folder with neither is passed
        // over.
        if (!manifest && !config) continue;
        Value item = Value::object();
        item.set("kind", "local_artifact");
        item.set("path", absolute_path(entry));
        item.set("manifest_present", manifest);
        item.set("config_present", config);
        items.push_back(std::move(item));
      }
    }
  }
  // Not moved, because the text output below reads items again.
  local.set("items", items);
  Value doc = Value::object();
  doc.set("schema_version", "zo.models_list.v1");
  doc.set("supported_aliases", aliases);
  doc.set("local_artifacts", local);
  if (json_out) {
    ZO_RETURN_IF_ERROR(print_json(doc));
    return 0;
  }
  std::string out = "Supported aliases:";
  // The text form reads the same JSON values as the document, so the two forms cannot disagree.
  for (const Value& p : aliases.items()) {
    out += "\n  - " + text_member_or_unknown(p, "label") + " -> " + text_member_or_unknown(p, "repo_id");
  }
  out += "\nLocal artifacts:";
  if (!models_dir) {
    out += "\n  - set ZO_ENGINE_MODELS_DIR or pass --models-dir";
  } else if (items.items().empty()) {
    out += "\n  - none found";
  } else {
    for (const Value& item : items.items()) out += "\n  - " + text_member_or_unknown(item, "path");
  }
  write_stdout(out + "\n");
  return 0;
}

CommandResult models_info(const std::vector<std::string>& args) {
  bool json_out = false;
  std::optional<std::string> query;
  for (const std::string& raw : args) {
    std::string a = arg_text(raw);
    if (a == "--json") {
      json_out = true;
    } else if (!a.empty() && a[0] == '-') {
      return base::err("unknown models info option: " + a);
    } else if (query) {
      return base::err("models info accepts exactly one alias or path");
    } else {
      query = a;
    }
  }
  if (!query) return base::err("models info requires an alias or path");
  Value doc = Value::object();
  doc.set("schema_version", "zo.models_info.v1");
  // Reports the query as typed, before "~/" is expanded.
  doc.set("query", *query);
  std::string expanded = expand_home(*query);
  // Aliases are tried first, so a local folder with the same name as an alias is described as the
  // alias.
  if (auto profile = profile_for_model(*query)) {
    doc.set("kind", "supported_alias");
    // Existence is enough here: a plain file is accepted too and simply has neither of the two
    // marker files.
    doc.set("profile", model_profile_payload(*profile));
  } else if (path_exists(expanded)) {
    std::string path = absolute_path(expanded);
    doc.set("kind", "local_artifact");
    doc.set("path", path);
    doc.set("manifest_present", has_file(path, "model-manifest.json"));
    doc.set("config_present", has_file(path, "config.json"));
    doc.set("hf_cache_path", is_hf_cache_path(path));
  } else if (query->find('/') != std::string::npos) {
    doc.set("kind", "repo_id");
    doc.set("repo_id", *query);
    doc.set("managed_alias", false);
  } else {
    return base::err("unknown model alias or missing local path: " + quote_text(*query) +
                     "; run `zo-engine models list`");
  }
  if (json_out) {
    ZO_RETURN_IF_ERROR(print_json(doc));
    return 0;
  }
  std::string kind = text_member_or_unknown(doc, "kind");
  std::string out;
  if (kind == "repo_id") {
    out = "Repo id: " + text_member_or_unknown(doc, "repo_id") + "\nManaged alias: false";
  } else if (kind == "local_artifact") {
    out = "Local artifact: " + text_member_or_unknown(doc, "path") +
          "\nmodel-manifest.json: " + bool_text(doc.find("manifest_present")) +
          "\nconfig.json: " + bool_text(doc.find("config_present")) +
          "\nHF cache path: " + bool_text(doc.find("hf_cache_path"));
  } else if (kind == "supported_alias") {
    // Dereferenced without a null test because this kind is set together with "profile" above.
    const Value& profile = *doc.find("profile");
    // The preset may be absent or not a string, and both cases print "none".
    const Value* preset = profile.find("preset");
    out = "Supported alias: " + text_member_or_unknown(profile, "label") +
          "\nRepo: " + text_member_or_unknown(profile, "repo_id") +
          "\nPreset: " + (preset && preset->is_string() ? preset->as_string() : std::string("none"));
  } else {
    out = "Unknown model";
  }
  write_stdout(out + "\n");
  return 0;
}

CommandResult models_rm(const std::vector<std::string>& args) {
  bool yes = false, dry_run_flag = false, json_out = false;
  std::optional<std::string> target;
  for (const std::string& raw : args) {
    std::string a = arg_text(raw);
    if (a == "--yes") {
      yes = true;
    } else if (a == "--dry-run") {
      dry_run_flag = true;
    } else if (a == "--json") {
      json_out = true;
    } else if (!a.empty() && a[0] == '-') {
      return base::err("unknown models rm option: " + a);
    } else if (target) {
      return base::err("models rm accepts exactly one path");
    } else {
      target = a;
    }
  }
  if (!target) return base::err("models rm requires a local model path");
  // Compared as typed, before the text is treated as a path, so an alias is refused even where a
  // folder of that name exists.
  if (profile_for_model(*target)) {
    return base::err("models rm refuses aliases; pass an explicit local model directory path");
  }
  // The checks below and the removal all use this one path, so what was examined is what gets
  // deleted.
  std::string path = absolute_path(expand_home(*target));
  if (!path_exists(path)) return base::err("models rm target does not exist: " + path);
  if (!is_directory(path)) return base::err("models rm target is not a directory: " + path);
  // Tested on the absolute path, so a relative name given from inside a cache is recognised as
  // well.
  if (is_hf_cache_path(path)) {
    return base::err("models rm refuses Hugging Face cache paths; remove cache entries with huggingface-cli instead: " +
                     path);
  }
  // For "/" the parent path is "/" again and nothing follows the root, so either test stops it.
  if (fs::path(path).parent_path() == fs::path(path) || !fs::path(path).has_relative_path()) {
    return base::err("models rm refuses filesystem root");
  }
  // Read before the removal because the JSON report needs them after the files are gone.
  bool manifest = has_file(path, "model-manifest.json");
  bool config = has_file(path, "config.json");
  // The last guard before deletion: a folder without either marker file is refused, which stops a
  // mistyped path to an ordinary directory.
  if (!manifest && !config) {
    return base::err("models rm target does not look like an Zo/MLX artifact directory: " + path);
  }
  // Without flags this is a dry run. --yes alone deletes, and --dry-run wins when both are given,
  // in whatever order.
  bool dry_run = dry_run_flag || !yes;
  if (!dry_run) {
    std::error_code ec;
    fs::remove_all(path, ec);
    // remove_all may have deleted part of the tree before it failed. The error returns here, so no
    // report claims a removal.
    if (ec) return base::err("failed to remove " + path + ": " + base::os_error_text(ec.value()));
  }
  if (json_out) {
    Value safety = Value::object();
    safety.set("dry_run", dry_run);
    safety.set("manifest_present", manifest);
    safety.set("config_present", config);
    // Constant, since cache paths have already been refused above.
    safety.set("hf_cache_path", false);
    Value doc = Value::object();
    doc.set("schema_version", "zo.models_rm.v1");
    doc.set("command", "models rm");
    doc.set("path", path);
    doc.set("dry_run", dry_run);
    // Holds because a failed removal has returned by now: what was not a dry run has been deleted.
    doc.set("removed", !dry_run);
    doc.set("safety", safety);
    ZO_RETURN_IF_ERROR(print_json(doc));
  } else if (dry_run) {
    write_stdout("Dry run: would remove " + path + "\nPass --yes to remove this local artifact directory.\n");
  } else {
    write_stdout("Removed " + path + "\n");
  }
  return 0;
}

}  // namespace

CommandResult cmd_models(const std::vector<std::string>& args) {
  // No subcommand is an error, while asking for help succeeds.
  if (args.empty()) return base::err(std::string(kModelsUsage));
  std::string sub = arg_text(args[0]);
  // begin() + 1 is valid only because an empty list has returned above.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help is recognised only as the first argument; "models list --help" ends as an unknown option.
  if (sub == "-h" || sub == "--help") {
    write_stdout(std::string(kModelsUsage) + "\n");
    return 0;
  }
  if (sub == "list") return models_list(rest);
  if (sub == "info") return models_info(rest);
  if (sub == "rm") return models_rm(rest);
  return base::err("unknown models command: " + sub + "\n\n" + std::string(kModelsUsage));
}

}  // namespace zo::cli
