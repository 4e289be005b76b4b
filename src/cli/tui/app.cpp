/*
 * Builds and tears down the interface state, and keeps its notifications and list selections
 * consistent while the lists behind them change. Toasts enter through raise, and expire_toasts
 * drops them by age against a time the caller supplies. clamp_list_indices brings selections back
 * into range after a list has shrunk. The free functions turn figures and indices into display
 * text and colours.
 */
#include "cli/tui/app.h"

#include <algorithm>
#include <utility>

#include "cli/tui/theme.h"

namespace zo::tui {

namespace {

// Destroys the value held in `field` now, leaving a fresh one in its place.
template <typename T>
void release(T& field) {
  // The old value moves into this local and dies when the function returns, so T must be
  // default-constructible and swappable.
  T gone{};
  std::swap(gone, field);
}

}  // namespace

App::App(HostFacts facts) : host_memory_bytes(facts.memory_bytes), host_disk_free_bytes(facts.disk_free_bytes) {
  // The sampler starts from the facts probed at start-up.
  metrics.mem_total_bytes = facts.memory_bytes;
  metrics.cpu_logical = facts.logical_cpus;
  metrics.cpu_perf_cores = facts.performance_cores;
  metrics.cpu_eff_cores = facts.efficiency_cores;
  metrics.load_1m = facts.load_1m;
}

// The sequence below mirrors the field order in the header, so a field added there needs its line
// at the same place here. Fields without a line are destroyed after this body, in the usual
// reverse order.
App::~App() {
  // Members would go in reverse declaration order; the state is released first to last
  // instead. Dropping a job signals nothing: the quit steps of the loop end the children first.
  release(families);
  release(local_models);
  release(local_error);
  release(local_rx);
  release(hub_error);
  release(hub_repo_ids);
  release(modal);
  release(toasts);
  release(metrics);
  release(download_dir);
  release(models_filter);
  release(downloads);
  release(serve_host);
  release(serve_port);
  release(server_job);
  release(server_url);
  release(server_model);
  release(served_dir);
  release(health_rx);
  release(catalog_rx);
  release(last_probed_url);
  release(chat);
  release(history);
  release(tab_areas);
  release(toolbar_areas);
}

void App::raise(std::string text, ToastKind kind) {
  Clock::time_point now = Clock::now();
  // Only the newest toast is compared: a repeat restarts its time instead of stacking, while A, B,
  // A still gives three entries.
  if (!toasts.empty() && toasts.back().kind == kind && toasts.back().text == text) {
    toasts.back().shown_at = Clock::now();
    return;
  }
  toasts.push_back(Toast{std::move(text), now, kind});
}

void App::expire_toasts(Clock::time_point now) {
  std::erase_if(toasts, [&](const Toast& t) {
    // A toast raised after `now` was taken is kept.
    if (t.shown_at > now) return false;
    // The age is cut to whole seconds: 3.9 s counts as 3 and stays, 4.0 s goes.
    return std::chrono::duration_cast<std::chrono::seconds>(now - t.shown_at).count() > 3;
  });
}

std::size_t App::active_download_count() const {
  return std::size_t(
      std::count_if(downloads.begin(), downloads.end(), [](const DownloadTask& d) { return d.active(); }));
}

void App::clamp_list_indices() {
  auto clamp_to = [](std::size_t& idx, std::size_t n) {
    std::size_t before = idx;
    if (n == 0) {
      idx = 0;
    } else if (idx >= n) {
      idx = n - 1;
    }
    return before != idx;
  };
  // A moved index selects another task, so the scroll state of the previous task's log no longer
  // applies.
  if (clamp_to(selected_download, downloads.size())) downloads_log_scrolled = false;
  clamp_to(selected_installed, installed_variants(families).size());
  if (families.empty()) {
    selected_family = 0;
    selected_variant = 0;
  } else {
    // The family goes first, because its index picks the variant list that bounds the next clamp.
    clamp_to(selected_family, families.size());
    clamp_to(selected_variant, families[selected_family].variants.size());
  }
  clamp_to(selected_home_action, home_actions().size());
}

Color memory_fit_colour(MemoryFit fit) {
  const Palette& p = palette();
  switch (fit) {
    case MemoryFit::kFits: return p.success;
    case MemoryFit::kTight: return p.warning;
    case MemoryFit::kTooLarge: return p.danger;
    case MemoryFit::kUnknown: break;
  }
  return p.muted;
}

std::string percent_digits(double pct) {
  char out[32];
  std::snprintf(out, sizeof out, "%.0f", pct);
  return out;
}

std::string model_label(const std::vector<Family>& families, std::size_t family, std::size_t variant) {
  // The family test must come first; it guards the families[family] access to its right.
  if (family >= families.size() || variant >= families[family].variants.size()) return "";
  return families[family].display_name() + " " + families[family].variants[variant].precision();
}

}  // namespace zo::tui
