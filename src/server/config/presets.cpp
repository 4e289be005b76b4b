/*
 * Keeps the accepted preset names and the model records in two tables whose row position equals
 * the ServerPreset value. Lookup by enumeration value is a plain index, while lookup by text scans
 * the names and casts the matching row number back to the enumeration. The record table is built
 * from the name table on first use, so both must list the presets in the same order. Texts are
 * views of string literals and the tables are function-local statics, so returned references,
 * spans and views need no owner on the caller's side.
 */
#include "server/config/presets.h"

#include <array>

namespace zo::server::config {
namespace {

using P = ServerPreset;

// Row i belongs to the preset with value i: row 3 is "glm4.7-flash-4bit" and Glm47Flash4bit is 3.
// Inserting or moving a row therefore means doing the same in the enumeration and in spec_table(),
// and a new row also raises kPresetCount.
const std::vector<PresetValue>& values_table() {
  // Texts and aliases must be unique across all rows, because preset_from_text() stops at the
  // first match and a repeated one would make the later row unreachable by that word. Near matches
  // are fine: "ministral-3" selects ministral-3-8b, while "ministral" selects ministral-8b.
  static const std::vector<PresetValue> kValues = {
      {"gemma4-12b", {}, ""},
      {"gemma4-26b", {}, ""},
      {"gemma4-31b", {}, ""},
      {"glm4.7-flash-4bit", {"glm47-flash-4bit", "glm4-moe-lite"}, ""},
      {"qwen3.5-9b", {"qwen35-9b"}, ""},
      {"qwen3.6-27b", {"qwen36-27b"}, ""},
      {"qwen3.6-35b", {"qwen36-35b"}, ""},
      {"holo3-35b",
       {"holo3-35b-a3b", "holo3"},
       "H Company Holo3-35B-A3B GUI-agent VLM (Qwen3.5-class 35B-A3B MoE text path). Same native "
       "`qwen3_5` graph as Qwen 3.6 35B; vision tower BF16-sidecar"},
      {"ornith-35b",
       {"ornith-1.0-35b", "ornith"},
       "DeepReinforce Ornith-1.0-35B coding agent (Qwen3.5-class 35B-A3B MoE). Same native "
       "`qwen3_5` graph as Holo3 / Qwen 3.6 35B; vision BF16-sidecar"},
      {"muse-glimmer-30b",
       {"muse-glimmer", "glimmer-30b"},
       "Meta Muse-Glimmer-30B image-text agent (dense `raro_viderev` VLM). ZOQ-only family; "
       "product default is the compact 4-bit pack. Native decode is incubating (gated attention + "
       "centered RMSNorm + ATEM)"},
      {"qwen3-coder-next", {"qwen3-coder"}, ""},
      {"qwen3.8-27b", {"qwen38-27b", "qwen3.8"}, ""},
      {"qwen3-vl-30b", {"qwen3-vl-30b-a3b"}, ""},
      {"qwen3-vl-8b", {"qwen3-vl-8b-instruct"}, ""},
      {"nemotron-3-nano",
       {"nemotron-3-nano-30b", "nemotron"},
       "NVIDIA Nemotron 3 Nano 30B-A3B (`nemotron_h` text path)"},
      {"ministral-3-8b", {"ministral-3"}, "Ministral 3 8B Instruct 2512 (mistral3). Distinct from historical 2410"},
      {"ministral-3-14b", {}, ""},
      {"llama3.1-8b", {"llama31-8b"}, ""},
      {"llama3.3-70b", {"llama33-70b"}, ""},
      {"llama4-scout", {"llama-4-scout"}, ""},
      {"mistral-small", {"mistral-small-24b"}, ""},
      {"ministral-8b", {"ministral"}, ""},
      {"devstral-small", {"devstral"}, ""},
      {"gpt-oss-20b", {"gptoss-20b"}, ""},
      {"gpt-oss-120b", {"gptoss-120b"}, ""},
  };
  return kValues;
}

// The lambda runs once, on the first call, and later calls return the finished vector.
const std::vector<ServerPresetSpec>& spec_table() {
  static const std::vector<ServerPresetSpec> kSpecs = [] {
    // Holds only what differs between presets. The name comes from values_table(), and the batch
    // size and support tier are the same for all rows, so they are filled in by the loop below.
    struct Row {
      // May differ from the preset's name: "qwen3.6-27b" has the id "qwen36-27b", and
      // "qwen3-vl-30b" has "qwen3-vl-30b-a3b".
      std::string_view model_id;
      // Becomes path_labels. These are not option values: "gemma-4-12b-it" is a label of the first
      // row, yet preset_from_text() does not accept it.
      std::vector<std::string_view> labels;
      // Becomes model_types. A type does not identify one preset, since rows share them:
      // "qwen3_5_moe" stands in the rows of qwen3.6-35b, holo3-35b and ornith-35b, among others.
      std::vector<std::string_view> types;
    };
    // Same order as values_table(). A swapped pair of rows would still compile and would attach
    // one preset's name to another's model id, labels and types.
    const std::vector<Row> rows = {
        {"gemma4-12b",
         {"gemma4-12b", "gemma4-12b-4bit", "gemma-4-12b", "gemma-4-12b-it", "gemma-4-12b-it-4bit"},
         {"gemma4_unified", "gemma4_unified_text", "gemma4"}},
        {"gemma4-26b", {"gemma4-26b", "gemma-4-26b", "gemma-4-26b-a4b-it", "gemma4-26b-4bit"}, {"gemma4"}},
        {"gemma4-31b", {"gemma4-31b", "gemma-4-31b", "gemma-4-31b-it"}, {"gemma4"}},
        {"glm4_moe_lite",
         {"glm4.7-flash-4bit", "glm47-flash-4bit", "glm4-moe-lite", "glm4_moe_lite", "glm-4.7-flash-4bit",
          "glm-4-7-flash-4bit"},
         {"glm4_moe_lite"}},
        {"qwen3.5-9b",
         {"qwen3.5-9b", "qwen35-9b", "qwen3-5-9b", "qwen3.5-9b-4bit", "qwen3-5-9b-mlx-4bit"},
         {"qwen3_5", "qwen3.5"}},
        {"qwen36-27b",
         {"qwen3.6-27b", "qwen36-27b", "qwen3-6-27b", "qwen3.6-27b-4bit", "qwen36-27b-4bit"},
         {"qwen3_next", "qwen3_6", "qwen3.6", "qwen3_5"}},
        {"qwen3.6-35b",
         {"qwen3.6-35b", "qwen36-35b", "qwen3-6-35b", "qwen3.6-35b-a3b", "qwen36-35b-a3b"},
         {"qwen3_next", "qwen3_6", "qwen3.6", "qwen3_5_moe"}},
        {"holo3-35b",
         {"holo3-35b", "holo3-35b-a3b", "holo3", "holo-3-35b", "zo-holo3-35b", "zo-holo3-35b-a3b"},
         {"qwen3_5_moe", "qwen3_5", "qwen3_next", "qwen3_6", "qwen3.6"}},
        {"ornith-35b",
         {"ornith-35b", "ornith", "ornith-1.0-35b", "ornith-1.0", "zo-ornith-35b", "zo-ornith-1.0-35b"},
         {"qwen3_5_moe", "qwen3_5", "qwen3_next", "qwen3_6", "qwen3.6"}},
        {"muse-glimmer-30b",
         {"muse-glimmer-30b", "muse-glimmer", "glimmer-30b", "zo-muse-glimmer-30b", "zo-muse-glimmer"},
         {"raro_viderev", "raro_viderev_text"}},
        {"qwen3-coder-next",
         {"qwen3-coder-next", "qwen3-coder", "qwen3-coder-next-4bit", "qwen3-coder-next-6bit", "zo-qwen3-coder-next"},
         {"qwen3_next"}},
        {"qwen3.8-27b",
         {"qwen3.8-27b", "qwen38-27b", "qwen3.8", "zo-qwen3.8-27b", "zo-qwen38-27b"},
         {"qwen3_5", "qwen3.5", "qwen3_5_moe", "qwen3_5_moe_text"}},
        {"qwen3-vl-30b-a3b",
         {"qwen3-vl-30b", "qwen3-vl-30b-a3b", "zo-qwen3-vl-30b", "zo-qwen3-vl-30b-a3b"},
         {"qwen3_vl_moe", "qwen3-vl-moe", "qwen3_vl"}},
        {"qwen3-vl-8b", {"qwen3-vl-8b", "qwen3-vl-8b-instruct", "zo-qwen3-vl-8b"}, {"qwen3_vl", "qwen3-vl"}},
        {"nemotron-3-nano",
         {"nemotron-3-nano", "nemotron-3-nano-30b", "nemotron", "zo-nemotron-3-nano"},
         {"nemotron_h", "nemotron_h_nano_omni"}},
        {"ministral-3-8b", {"ministral-3-8b", "ministral-3", "zo-ministral-3-8b"}, {"mistral3", "mistral"}},
        {"ministral-3-14b", {"ministral-3-14b", "zo-ministral-3-14b"}, {"mistral3", "mistral"}},
        {"llama3.1-8b",
         {"llama3.1-8b", "llama31-8b", "llama-3.1-8b", "llama3.1-8b-4bit", "llama-3.1-8b-instruct-4bit"},
         {"llama"}},
        {"llama3.3-70b",
         {"llama3.3-70b", "llama33-70b", "llama-3.3-70b", "llama3.3-70b-4bit", "llama-3.3-70b-instruct-4bit"},
         {"llama"}},
        {"llama4-scout",
         {"llama4-scout", "llama-4-scout", "llama4-scout-4bit", "llama-4-scout-17b-16e-4bit"},
         {"llama4"}},
        {"mistral-small",
         {"mistral-small", "mistral-small-24b", "mistral-small-4bit", "mistral-small-24b-4bit", "mistral-small-3.1"},
         {"mistral3", "mistral"}},
        {"ministral-8b",
         {"ministral-8b", "ministral", "ministral-8b-4bit", "ministral-8b-instruct-4bit"},
         {"mistral", "mistral3"}},
        {"devstral-small",
         {"devstral-small", "devstral", "devstral-small-4bit", "devstral-small-2505-4bit"},
         {"mistral", "mistral3"}},
        {"gpt-oss-20b",
         {"gpt-oss-20b", "gptoss-20b", "gpt-oss-20b-4bit", "gpt-oss-20b-mxfp4", "gpt-oss-20b-mxfp4-q4"},
         {"gpt_oss"}},
        {"gpt-oss-120b",
         {"gpt-oss-120b", "gptoss-120b", "gpt-oss-120b-4bit", "gpt-oss-120b-mxfp4", "gpt-oss-120b-mxfp4-q4"},
         {"gpt_oss"}},
    };
    std::vector<ServerPresetSpec> specs;
    // Uses i for three things at once: the row here, the row in values_table() and the enumeration
    // value. The name table must have at least as many rows as this one, as the index is not
    // checked.
    for (size_t i = 0; i < rows.size(); ++i) {
      // Filled by position, so the order must follow the fields of ServerPresetSpec: name, model
      // id, labels, types, batch tokens, preset, tier. For i = 5 this gives the name
      // "qwen3.6-27b", the id "qwen36-27b" and the preset Qwen36_27b.
      ServerPresetSpec s{
          values_table()[i].text,      rows[i].model_id, rows[i].labels, rows[i].types, 2048, static_cast<P>(i),
          sdk::SupportTier::MlxPreview};
      specs.push_back(std::move(s));
    }
    return specs;
  }();
  return kSpecs;
}

}  // namespace

// The span looks into the static table and stays valid after the call.
std::span<const PresetValue> preset_values() { return values_table(); }

// Requires one of the declared enumerators. The index is not checked, so a number cast from
// elsewhere must be below kPresetCount first.
const PresetValue& to_possible_value(ServerPreset preset) { return values_table()[static_cast<size_t>(preset)]; }

// Same precondition as to_possible_value(). The first call also builds both tables.
const ServerPresetSpec& preset_spec(ServerPreset preset) { return spec_table()[static_cast<size_t>(preset)]; }

// Tries the rows in order, the text of a row before its aliases. Empty input matches nothing,
// because no row has an empty text or alias, and the result is then nullopt.
std::optional<ServerPreset> preset_from_text(std::string_view text) {
  for (size_t i = 0; i < kPresetCount; ++i) {
    const PresetValue& value = to_possible_value(static_cast<P>(i));
    if (value.text == text) return static_cast<P>(i);
    for (std::string_view alias : value.aliases) {
      if (alias == text) return static_cast<P>(i);
    }
  }
  return std::nullopt;
}

std::string_view to_text(ServerPreset preset) { return to_possible_value(preset).text; }

std::string preset_listing() {
  std::string out;
  for (const ServerPresetSpec& spec : spec_table()) {
    // Puts the separator before every line but the first. This relies on out being empty only
    // before the first row, which holds because each row appends text; 25 rows thus give 24 line
    // feeds.
    if (!out.empty()) out += '\n';
    out += spec.name;
    out += "\tmodel_id=";
    out += spec.model_id;
    out += "\tsupport_tier=";
    // The tier's debug name is part of the printed line, so a change to that name changes the
    // listing, and the listing test with it.
    out += sdk::debug_name(spec.support_tier);
    out += "\trequires --mlx-model-artifacts-dir or explicit resolver";
  }
  return out;
}

}  // namespace zo::server::config
