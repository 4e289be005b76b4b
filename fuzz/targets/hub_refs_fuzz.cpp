// Model-hub references and the hub cache's files: repo references as users type them (ids,
// page links, revisions), the download helper's printed output and progress terminal, the ref
// file of a cached repo, and a snapshot's weight index.
//
// Input: byte 0 picks the reader, the rest is its text. The cache is a fixed temporary tree
// with one complete snapshot "abc" and, beside the cache, a complete model folder "outside"
// that no ref may lead to.
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/temp_dir.h"
#include "cli/download.h"
#include "cli/hub_cache.h"
#include "cli/repo_ref.h"
#include "fuzz_target.h"

namespace zo::fuzz::hub_refs_target {

namespace fs = std::filesystem;

struct Cache {
  base::TempDir root{"zo-fuzz-hub"};
  fs::path hub = root / "hub";
  fs::path repo = hub / "models--owner--repo";
  fs::path snapshot = repo / "snapshots" / "abc";

  Cache() {
    for (const fs::path& dir : {snapshot, repo / "refs", root / "outside"}) {
      fs::create_directories(dir);
      std::ofstream(dir / "config.json") << "{}";
      std::ofstream(dir / "model.safetensors") << "x";
    }
  }
  void write(const fs::path& file, std::string_view text) const {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
};

const Cache& cache() {
  static const Cache c;
  return c;
}

bool plain_component(std::string_view s) { return !s.empty() && s != "." && s != ".." && s.find('/') == s.npos; }

}  // namespace zo::fuzz::hub_refs_target

ZO_FUZZ_TARGET(hub_refs) {
  namespace cli = zo::cli;
  namespace target = zo::fuzz::hub_refs_target;
  namespace fs = std::filesystem;
  zo::fuzz::InputReader in(data, size);
  const uint8_t mode = in.take_byte();
  const std::string_view text = in.rest();
  const auto& c = target::cache();
  switch (mode % 5) {
    case 0: {
      (void)cli::strip_url_query_and_fragment(text);
      (void)cli::valid_segment(text);
      auto ref = cli::parse_repo_ref(text);
      if (!ref.ok()) break;
      // The id and revision become helper arguments and cache paths.
      const size_t slash = ref->repo_id.find('/');
      ZO_FUZZ_EXPECT(hub_refs, slash != std::string::npos);
      ZO_FUZZ_EXPECT(hub_refs, cli::valid_segment(std::string_view(ref->repo_id).substr(0, slash)));
      ZO_FUZZ_EXPECT(hub_refs, cli::valid_segment(std::string_view(ref->repo_id).substr(slash + 1)));
      if (ref->revision) {
        for (const auto& part : fs::path(*ref->revision)) {
          ZO_FUZZ_EXPECT(hub_refs, part != ".." && !part.has_root_directory());
        }
      }
      (void)cli::hf_repo_folder_name(ref->repo_id);
      (void)cli::download_repo_id(text, std::nullopt);
      break;
    }
    case 1: {
      c.write(c.repo / "refs" / "main", text);
      auto found = cli::cached_snapshot_path("owner/repo", std::nullopt, c.hub.string());
      if (found) {
        const fs::path rel = fs::path(*found).lexically_relative(fs::canonical(c.repo / "snapshots"));
        ZO_FUZZ_EXPECT(hub_refs, !rel.empty() && target::plain_component(rel.string()));
      }
      break;
    }
    case 2: {
      c.write(c.snapshot / "model.safetensors.index.json", text);
      (void)cli::snapshot_has_complete_weights(c.snapshot.string());
      fs::remove(c.snapshot / "model.safetensors.index.json");
      break;
    }
    case 3: (void)cli::parse_output_dir(text, std::nullopt); break;
    default: {
      auto value = zo::base::json::parse(text);
      if (!value.ok()) break;
      (void)cli::render_progress_terminal(*value, cli::kDownloadSchema, "download");
      (void)cli::text_member_or_unknown(*value, "status");
      break;
    }
  }
  return 0;
}
