// Background work of the interface: starting the local scan and the catalog threads, taking
// their results in once per loop turn (App::tick), and deleting a local model.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "cli/hub_cache.h"
#include "cli/repo_ref.h"
#include "cli/tui/app.h"

namespace zo::tui {
namespace fs = std::filesystem;
namespace {

// Uses lstat, which does not follow a final symlink, so a link that points at a directory gives
// false. So does a path that is missing or cannot be examined.
bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void App::reload_local_models() {
  // A pending receiver means a scan is still running, so a second request is a no-op. tick()
  // clears local_rx when the scan ends, which allows the next one.
  if (local_rx) return;
  std::string root = cli::default_hf_cache_root();
  local_loading = true;
  local_error.reset();
  // The thread owns its sender and a copy of the root and touches nothing in App, so it can run
  // detached. tick() applies its result on the interface's own turn.
  auto [tx, rx] = base::channel<LocalScanResult>();
  local_rx = std::move(rx);
  std::thread([tx = std::move(tx), root = std::move(root)] { (void)tx.send(scan_local_models(root)); }).detach();
}

void App::start_hub_catalog() {
  if (catalog_rx) return;
  // This flag also tells tick() which kind of thread held the channel: if it closes without a
  // message while hub_loading is set, a listing was lost and the user sees an error.
  hub_loading = true;
  hub_error.reset();
  auto [tx, rx] = base::channel<CatalogRefresh>();
  catalog_rx = std::move(rx);
  std::thread([tx = std::move(tx)] { (void)tx.send(run_hub_listing()); }).detach();
}

// Rescans the local cache and regroups the repo ids already fetched, without a new listing.
// hub_loading is left alone, because no listing starts here.
void App::reload_families() {
  reload_local_models();
  if (catalog_rx) {
    // Catalog threads share one receiver, so the rebuild waits until tick() has taken the current
    // result. Several requests made meanwhile collapse into one.
    families_reload_pending = true;
    return;
  }
  // Until a listing has succeeded there are no ids, and the thread then sends an empty family
  // list.
  std::vector<std::string> ids = hub_repo_ids.value_or(std::vector<std::string>{});
  auto [tx, rx] = base::channel<CatalogRefresh>();
  catalog_rx = std::move(rx);
  std::thread([tx = std::move(tx), ids = std::move(ids)] {
    (void)tx.send(CatalogFamilies{ids.empty() ? std::vector<Family>{} : build_families_from_repo_ids(ids)});
  }).detach();
}

bool App::tick() {
  bool changed = false;
  // Compared again in the return value, so a change of server state during this turn causes a
  // redraw.
  const bool ready_before = server_ready, external_before = server_external;

  // Local scan outcome.
  if (local_rx) {
    auto msg = local_rx->try_recv();
    bool outcome = true;
    if (msg.ok()) {
      LocalScanResult& result = *msg;
      if (result.ok()) {
        // The selection is an index, so the repo id is saved before the list is replaced and
        // looked up afterwards. With o/b selected at 1 in [o/a, o/b], a result of [o/0, o/a, o/b]
        // moves the selection to 2. A repo that is gone leaves it at 0.
        std::optional<std::string> selected_repo;
        if (selected_local_model < local_models.size()) selected_repo = local_models[selected_local_model].repo_id;
        local_models = std::move(*result);
        selected_local_model = 0;
        if (selected_repo) {
          for (std::size_t i = 0; i < local_models.size(); ++i) {
            if (local_models[i].repo_id == *selected_repo) {
              selected_local_model = i;
              break;
            }
          }
        }
      } else {
        // A failed scan keeps the previous list and selection and only records the error.
        local_error = result.error();
      }
    } else if (msg.error() == base::RecvError::kClosed) {
      local_error = "Local model scan stopped unexpectedly";
      toast_error("Local model scan failed — click Refresh to retry");
    } else {
      // Nothing has arrived yet: keep the receiver and poll again next turn.
      outcome = false;
    }
    if (outcome) {
      local_rx.reset();
      local_loading = false;
      changed = true;
    }
  }

  // Download jobs, then the next queued download.
  if (tick_downloads()) changed = true;
  start_next_queued_download();

  // The server job and health probe.
  const ServerStep server_step = tick_server();

  // Catalog outcome, never under an open dialog or a Models step that points into the list.
  if (!modal && models_step == 0 && catalog_rx) {
    auto msg = catalog_rx->try_recv();
    if (!msg.ok() && msg.error() == base::RecvError::kEmpty) {
      // still running
    } else if (!msg.ok() && !hub_loading) {
      // The channel closed without a message while no listing was loading, so a family rebuild was
      // lost. The families on screen stay and no error is shown.
      catalog_rx.reset();
      if (families_reload_pending) {
        families_reload_pending = false;
        reload_families();
      }
    } else {
      // Must be cleared before any reload_families() below, which would otherwise see a pending
      // receiver and only set the flag again.
      catalog_rx.reset();
      std::optional<std::string> selected_repo;
      if (selected_family < families.size() && selected_variant < families[selected_family].variants.size()) {
        selected_repo = families[selected_family].variants[selected_variant].repo_id;
      }
      if (!msg.ok()) {
        hub_loading = false;
        hub_error = "The catalog request stopped unexpectedly";
        if (families.empty())
          toast_error("Could not load the Hugging Face model list. Open Downloads for local models.");
      } else if (auto* hub = std::get_if<CatalogHub>(&*msg)) {
        // Counted before the families are moved out. Families with 2, 4 and 1 variants give
        // "Loaded 7 models".
        std::size_t n = 0;
        for (const Family& f : hub->families) n += f.variants.size();
        hub_repo_ids = std::move(hub->repo_ids);
        hub_loading = false;
        hub_error.reset();
        families = std::move(hub->families);
        toast("Loaded " + std::to_string(n) + " models from Hugging Face");
      } else if (auto* fams = std::get_if<CatalogFamilies>(&*msg)) {
        hub_loading = false;
        families = std::move(fams->families);
      } else if (auto* failed = std::get_if<CatalogFailed>(&*msg)) {
        hub_loading = false;
        hub_error = failed->error;
        // The fallback families are used only if no listing ever succeeded; otherwise the earlier
        // catalog stays on screen.
        if (!hub_repo_ids) families = std::move(failed->families);
        toast_error("Hugging Face unavailable — press R in Models to retry");
      }
      // Finds the selected variant by repo id, since both its family and its position may have
      // changed. If it is gone, the old indices remain and the clamps below deal with them.
      if (selected_repo) {
        bool found = false;
        for (std::size_t f = 0; f < families.size() && !found; ++f) {
          for (std::size_t v = 0; v < families[f].variants.size(); ++v) {
            if (families[f].variants[v].repo_id == *selected_repo) {
              selected_family = f;
              selected_variant = v;
              found = true;
              break;
            }
          }
        }
      }
      clamp_family_idx_to_filter();
      clamp_list_indices();
      if (families_reload_pending) {
        families_reload_pending = false;
        reload_families();
      }
      changed = true;
    }
  }

  // Server notifications.
  if (server_notices(server_step)) changed = true;

  // The chat request.
  const bool reply_before = chat.reply_job.has_value();
  const bool error_before = chat.error.has_value();
  chat.tick();
  // Only the step from no error to an error raises a toast; a standing error does not repeat it
  // every turn.
  if (!error_before && chat.error) toast_error(*chat.error);

  // Toast expiry.
  const bool had_toasts = !toasts.empty();
  expire_toasts(Clock::now());

  // Clamp.
  clamp_list_indices();

  // Live host metrics: a snapshot the sampler took since the last turn, and the next sample when
  // one is due. Only Home shows them, so a new snapshot redraws only there.
  if (metrics.tick(cli::default_hf_cache_root()) && screen == Screen::kHome) changed = true;

  const bool downloading =
      screen == Screen::kDownloads &&
      std::any_of(downloads.begin(), downloads.end(), [](const DownloadTask& d) { return d.running(); });
  return changed || downloading || reply_before || (chat.reply_job && chat.reply_job->running()) || had_toasts ||
         !toasts.empty() || server_ready != ready_before || server_external != external_before;
}

void App::delete_local_model(const LocalModel& model) {
  // The entry must still be what was scanned.
  if (fs::path(repo_cache_dir(model.repo_id)) != fs::path(model.cache_dir) || !is_real_directory(model.cache_dir)) {
    toast_error("Model cache path changed — refresh the local list before deleting");
    return;
  }
  // Nothing may be using it.
  bool busy = false;
  if (own_server_running()) {
    // In use unless the server was given a model path outside this repository's folder.
    const auto inside = [&](const std::string& path) {
      // Compares whole path components after normalizing, not string prefixes: /c/m/x is inside
      // /c/m, but /c/m2 is not. The empty-component check lets a trailing slash on the directory
      // match too.
      const fs::path p = fs::path(path).lexically_normal(), dir = fs::path(model.cache_dir).lexically_normal();
      auto a = p.begin(), b = dir.begin();
      for (; b != dir.end() && !b->empty(); ++a, ++b) {
        if (a == p.end() || *a != *b) return false;
      }
      return true;
    };
    // An external server or an unknown served directory counts as in use, because nothing here
    // shows that it uses other files.
    if (server_external || !served_dir || inside(*served_dir)) busy = true;
  } else if (server_external && server_ready) {
    busy = true;
  }
  for (const DownloadTask& d : downloads) {
    if (d.repo == model.repo_id && d.active()) busy = true;
  }
  if (busy) {
    toast_warn("Stop the server using this cache and this model's downloads before deleting");
    return;
  }
  // Removal, after rebuilding the path from the current cache root.
  std::string rebuilt = (fs::path(cli::default_hf_cache_root()) / cli::hf_repo_folder_name(model.repo_id)).string();
  std::optional<std::string> failure;
  struct stat st {};
  // Runs before the other checks so that a missing path reports the system's own error. lstat also
  // keeps a symlink from passing the directory test below.
  if (::lstat(rebuilt.c_str(), &st) != 0) {
    failure = base::last_os_error_text();
  } else if (!cli::parse_repo_ref(model.repo_id).ok() ||
             std::count(model.repo_id.begin(), model.repo_id.end(), '/') != 1 ||
             fs::path(rebuilt) != fs::path(model.cache_dir) || !S_ISDIR(st.st_mode)) {
    failure = "Model cache path changed; refresh before deleting";
  } else {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing. On failure the model
    // stays listed, even if some of its files are already gone.
    fs::remove_all(rebuilt, ec);
    if (ec) failure = base::os_error_text(ec.value());
  }
  if (failure) {
    toast_error("Could not delete model: " + *failure);
    return;
  }
  // Drops a scan that may have seen the model before its removal and would list it again. It also
  // lets reload_families() start a new scan, which a pending receiver would prevent.
  local_rx.reset();
  local_loading = false;
  std::erase_if(local_models, [&](const LocalModel& m) { return m.repo_id == model.repo_id; });
  // Keeps the index in range after the list shrinks: index 2 of three entries becomes 1 when two
  // remain.
  selected_local_model = local_models.empty() ? 0 : std::min(selected_local_model, local_models.size() - 1);
  toast_success("Deleted " + model.repo_id + " from local storage");
  reload_families();
}

}  // namespace zo::tui
