#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/temp_dir.h"
#include "cli/tui/app.h"
#include "cli/tui/app_testing.h"

namespace zo::tui {
namespace {

using testing::probe_finds_nothing;

std::vector<Family> families_of(std::vector<std::pair<std::string, std::vector<std::string>>> spec) {
  std::vector<Family> out;
  for (auto& [key, repos] : spec) {
    Family f{key, {}};
    for (const std::string& r : repos) {
      Variant v;
      v.repo_id = r;
      v.label = r;
      f.variants.push_back(v);
    }
    out.push_back(f);
  }
  return out;
}

// Hands `msg` to the app as a finished catalog thread would.
void deliver_catalog(App& app, std::optional<CatalogRefresh> msg) {
  auto [tx, rx] = base::channel<CatalogRefresh>();
  if (msg) (void)tx.send(std::move(*msg));
  app.catalog_rx = std::move(rx);
}

TEST(TuiIntakeTest, HubListingCountsVariantsAndWaitsForDialogs) {
  App app;
  probe_finds_nothing(app);
  app.modal = ClearChat{};
  deliver_catalog(
      app,
      CatalogHub{{"o/a", "o/b"},
                 families_of({{"a", {"o/a1", "o/a2"}}, {"b", {"o/b1", "o/b2", "o/b3", "o/b4"}}, {"c", {"o/c1"}}})});
  app.tick();
  EXPECT_TRUE(app.families.empty());  // not under an open dialog
  EXPECT_TRUE(app.hub_loading);
  app.modal.reset();
  app.models_step = 1;
  app.tick();
  EXPECT_TRUE(app.families.empty());  // nor under the size step
  app.models_step = 0;
  EXPECT_TRUE(app.tick());
  EXPECT_EQ(app.families.size(), 3u);
  EXPECT_FALSE(app.hub_loading);
  EXPECT_FALSE(app.catalog_rx);
  ASSERT_FALSE(app.toasts.empty());
  EXPECT_EQ(app.toasts.back().text, "Loaded 7 models from Hugging Face");
}

TEST(TuiIntakeTest, AFailedListingKeepsAnEarlierCatalog) {
  App app;
  probe_finds_nothing(app);
  deliver_catalog(app, CatalogHub{{"o/a1"}, families_of({{"a", {"o/a1"}}})});
  app.tick();
  deliver_catalog(app, CatalogFailed{"boom", {}});
  app.hub_loading = true;
  app.tick();
  EXPECT_EQ(app.families.size(), 1u);
  EXPECT_EQ(app.hub_error, "boom");
  EXPECT_EQ(app.toasts.back().text, "Hugging Face unavailable — press R in Models to retry");
  // A listing thread that died: with families shown, no toast.
  std::size_t toasts = app.toasts.size();
  app.hub_loading = true;
  deliver_catalog(app, std::nullopt);
  app.tick();
  EXPECT_EQ(app.hub_error, "The catalog request stopped unexpectedly");
  EXPECT_EQ(app.toasts.size(), toasts);
  App empty;
  probe_finds_nothing(empty);
  deliver_catalog(empty, std::nullopt);
  empty.tick();
  EXPECT_EQ(empty.toasts.back().text, "Could not load the Hugging Face model list. Open Downloads for local models.");
}

TEST(TuiIntakeTest, SelectionFollowsTheRepoAcrossARefresh) {
  base::TempDir cache("zo-tui-intake");  // the rebuild below rescans the cache
  base::ScopedEnvOverride root("HF_HUB_CACHE", cache.path().string());
  App app;
  probe_finds_nothing(app);
  app.hub_loading = false;
  app.families = families_of({{"a", {"o/a1"}}, {"b", {"o/b1", "o/b2"}}});
  app.selected_family = 1;
  app.selected_variant = 1;
  deliver_catalog(app, CatalogFamilies{families_of({{"b", {"o/b2"}}, {"c", {"o/c1"}}, {"a", {"o/a1"}}})});
  app.tick();
  EXPECT_EQ(app.selected_family, 0u);
  EXPECT_EQ(app.selected_variant, 0u);
  // A family rebuild asked for while a listing runs runs once the listing is applied.
  app.families_reload_pending = true;
  deliver_catalog(app, CatalogFamilies{families_of({{"a", {"o/a1"}}})});
  app.tick();
  EXPECT_FALSE(app.families_reload_pending);
  EXPECT_TRUE(app.catalog_rx);  // the rebuild is in flight
}

TEST(TuiIntakeTest, LocalScanOutcomes) {
  App app;
  probe_finds_nothing(app);
  app.local_models = {LocalModel{"o/a", "", "", 0, 1, true}, LocalModel{"o/b", "", "", 0, 1, true}};
  app.selected_local_model = 1;
  {
    auto [tx, rx] = base::channel<LocalScanResult>();
    (void)tx.send(
        std::vector<LocalModel>{{"o/0", "", "", 0, 1, true}, {"o/a", "", "", 0, 1, true}, {"o/b", "", "", 0, 1, true}});
    app.local_rx = std::move(rx);
    app.local_loading = true;
  }
  EXPECT_TRUE(app.tick());
  EXPECT_EQ(app.selected_local_model, 2u);
  EXPECT_FALSE(app.local_loading);
  {
    auto [tx, rx] = base::channel<LocalScanResult>();
    app.local_rx = std::move(rx);
  }  // the scan thread died without a result
  app.tick();
  EXPECT_EQ(app.local_error, "Local model scan stopped unexpectedly");
  EXPECT_EQ(app.toasts.back().text, "Local model scan failed — click Refresh to retry");
}

TEST(TuiIntakeTest, AnIdleInterfaceStopsDrawing) {
  App app;
  probe_finds_nothing(app);
  app.hub_loading = false;
  EXPECT_FALSE(app.tick());
  app.toast("hi");
  EXPECT_TRUE(app.tick());  // redraws while a toast lives
  app.toasts.back().shown_at -= std::chrono::seconds(5);
  EXPECT_TRUE(app.tick());  // and once more in the turn that removed it
  EXPECT_FALSE(app.tick());
}

TEST(TuiIntakeTest, AHostSampleRedrawsOnlyHome) {
  // A sampler that answers at once: each fresh sampler merges its first sample within a few
  // turns; the turn that merges it draws on Home and nowhere else.
  auto quick = [](const std::string&, const SampleContext&) {
    HostReadings r;
    r.meminfo = "MemTotal: 16384 kB\nMemAvailable: 8192 kB\n";
    return r;
  };
  for (Screen screen : {Screen::kDownloads, Screen::kHome}) {
    App app;
    app.hub_loading = false;
    app.screen = screen;
    app.serve_port = "0";  // no health probe: a server that happens to listen changes nothing
    app.metrics = LiveMetrics(quick);
    bool drew = false;
    for (int i = 0; i < 5000 && app.metrics.mem_history.empty(); ++i) {
      drew = app.tick() || drew;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(app.metrics.mem_history.empty()) << "no sample merged";
    EXPECT_EQ(drew, screen == Screen::kHome) << int(screen);
  }
}

}  // namespace
}  // namespace zo::tui
