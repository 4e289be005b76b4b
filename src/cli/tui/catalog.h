// The model catalog: model-hub repository ids grouped into families of downloadable variants,
// with their display names, precision labels, size texts and memory-fit classes, and the
// layout of the model-hub cache on disk (which variants are installed, how much they take).
//
//   std::vector<Family> fams = build_families_from_repo_ids(ids);   // reads the cache
//   memory_fit(variant_bytes(v), host_memory)                        // Fits / Tight / ...
//
// Everything here is a pure function of its inputs, the profile table and the cache's files;
// it is safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo::tui {

struct Variant {
  std::optional<std::uint64_t> approx_bytes;  // the profile table's size estimate
  std::string label;                          // profile alias, or the repository name
  std::string repo_id;
  std::string download_ref;  // repo id, or "repo@revision" when the profile pins one
  std::vector<std::string> aliases;
  std::optional<std::string> preset;
  bool from_profile = false;
  std::optional<std::uint32_t> bits;
  std::uint64_t disk_bytes = 0;  // size of the repository's cache directory when installed
  bool mtp = false;
  bool installed = false;

  // "4-bit", "MXFP4", "6-bit ZOQ candidate", ...
  std::string precision() const;
  // The size the memory-fit rule uses: disk_bytes when installed, else approx_bytes.
  std::optional<std::uint64_t> fit_bytes() const;
};

struct Family {
  std::string key;
  std::vector<Variant> variants;  // never empty

  std::string display_name() const;
  // `query` is already lower-cased.
  bool matches_query(std::string_view query) const;
};

enum class MemoryFit : std::uint8_t { kFits, kTight, kTooLarge, kUnknown };

// One repository id made ready for grouping: its family key and every variant field that does
// not need the cache on disk.
struct CatalogModel {
  std::string family_key;
  std::optional<std::uint64_t> approx_bytes;
  std::string label;
  std::string repo_id;
  std::string download_ref;
  std::vector<std::string> aliases;
  std::optional<std::string> preset;
  bool from_profile = false;
};

// The whole catalog build: ids refused as Qwen 3.8 targets are dropped, the others looked up in
// the profile table and handed to build_families_from_models.
std::vector<Family> build_families_from_repo_ids(const std::vector<std::string>& repo_ids);
// Installation state from the cache, bits and MTP from the repo id, then grouping by family key
// (families in creation order, variants by bit width) and sorting by display name.
std::vector<Family> build_families_from_models(const std::vector<CatalogModel>& models);

// "Qwen3 Coder Next" from "qwen3-coder_next": pieces at '-' and '_', first letters upper-cased.
std::string family_display_name(std::string_view key);
// The architecture-registry family of a catalog key ("gemma4", "qwen3_5", ...).
std::string registry_family_label(std::string_view key);
// "size varies", "~512.0 B", "~4.5 GB".
std::string format_approx_bytes(std::optional<std::uint64_t> bytes);
MemoryFit memory_fit(std::optional<std::uint64_t> bytes, std::optional<std::uint64_t> host_memory);
// "fits", "tight", "too large", "".
std::string_view memory_fit_short(MemoryFit fit);
// "good for this Mac" (off a Mac "good for this host"), "may be slow under load",
// "likely won't fit in memory", "".
std::string_view memory_fit_long(MemoryFit fit);

// <cache root>/models--owner--name.
std::string repo_cache_dir(std::string_view repo_id);
// The newest usable snapshot of the repository in the cache, if any.
std::optional<std::string> repo_snapshot_dir(std::string_view repo_id);
// Bytes under the directory `path` (files and links below it counted themselves, not
// followed); 0 when it is missing or no directory.
std::uint64_t dir_size(const std::string& path);
// (family index, variant index) of every installed variant, in catalog order.
std::vector<std::pair<std::size_t, std::size_t>> installed_variants(const std::vector<Family>& families);

}  // namespace zo::tui
