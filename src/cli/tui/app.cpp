#include "cli/tui/app.h"

#include <algorithm>

#include "cli/tui/theme.h"

namespace zo::tui {

App::App(HostFacts facts) : host(facts) {
  // The sampler starts from the facts probed at start-up.
  metrics.mem_total_bytes = host.memory_bytes;
  metrics.cpu_logical = host.logical_cpus;
  metrics.cpu_perf_cores = host.performance_cores;
  metrics.cpu_eff_cores = host.efficiency_cores;
  metrics.load_1m = host.load_1m;
}

void App::raise(std::string text, ToastKind kind) {
  Clock::time_point now = Clock::now();
  if (!toasts.empty() && toasts.back().kind == kind && toasts.back().text == text) {
    toasts.back().shown_at = Clock::now();
    return;
  }
  toasts.push_back(Toast{std::move(text), now, kind});
}

void App::expire_toasts(Clock::time_point now) {
  std::erase_if(toasts, [&](const Toast& t) {
    if (t.shown_at > now) return false;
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
  if (clamp_to(selected_download, downloads.size())) downloads_log_scrolled = false;
  clamp_to(selected_installed, installed_variants(families).size());
  if (families.empty()) {
    selected_family = 0;
    selected_variant = 0;
  } else {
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
  if (family >= families.size() || variant >= families[family].variants.size()) return "";
  return families[family].display_name() + " " + families[family].variants[variant].precision();
}

}  // namespace zo::tui
