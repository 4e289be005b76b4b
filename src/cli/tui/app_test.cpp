/*
 * Drives an App by key, mouse and paste events with no terminal, then checks its public fields and
 * the text of frames drawn into a Buffer. The helpers build the starting state: idle_app for the
 * App, family for catalog entries, queued_task for active work. Drawing is a step of some tests
 * and not just a way to look: click positions come from tab_areas and modal_hits, which are read
 * after a frame of the same App. Expected coordinates belong to the frame size a test passes, so a
 * change of layout or size moves them.
 */
#include "cli/tui/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cli/tui/entry.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// A frame drawn off screen, read back row by row.
std::vector<std::string> frame(App& app, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  app.draw(buf);
  return buf.rows();
}

// The text must sit within one row: a sentence that wraps onto a second row is not found.
bool has_row(const std::vector<std::string>& rows, std::string_view text) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// Builds a Family without the catalog code, so its rules for keys, sorting and install checks play
// no part. Variants keep the order given.
Family family(std::string key, std::vector<std::pair<std::string, std::optional<std::uint64_t>>> variants) {
  Family f{std::move(key), {}};
  for (auto& [repo, bytes] : variants) {
    Variant v;
    v.repo_id = repo;
    // With no slash, find gives npos, npos + 1 wraps to 0, and the label is the whole repo.
    v.label = repo.substr(repo.find('/') + 1);
    v.download_ref = repo;
    v.approx_bytes = bytes;
    // Only these three widths are recognised here; a name such as "Beta-MXFP4" leaves bits unset.
    for (std::uint32_t b : {4u, 6u, 8u}) {
      if (repo.find(std::to_string(b) + "bit") != std::string::npos) v.bits = b;
    }
    f.variants.push_back(v);
  }
  return f;
}

constexpr std::uint64_t kGiB = 1ull << 30;

DownloadTask queued_task(std::string label, std::string repo) {
  DownloadTask t;
  t.label = std::move(label);
  // Copied, because the next statement moves the string away; in the other order this field would
  // get a moved-from value.
  t.repo = repo;
  t.target = std::move(repo);
  return t;
}

// An App with hub_loading off, for tests that want the screen as it is once no listing is under
// way.
App idle_app() {
  App app;
  app.hub_loading = false;
  return app;
}

// A repeat is compared with the last entry only, and its kind counts as well as its text: warning
// "x" then error "x" makes two entries, and "a", "b", "a" makes three.
TEST(TuiToastTest, RepeatsRenewOnlyTheLastEntry) {
  App app;
  app.toast_warn("x");
  app.toast_warn("x");
  EXPECT_EQ(app.toasts.size(), 1u);
  app.toast_error("x");
  EXPECT_EQ(app.toasts.size(), 2u);
  App b;
  b.toast("a");
  b.toast("b");
  b.toast("a");
  EXPECT_EQ(b.toasts.size(), 3u);
}

TEST(TuiToastTest, ExpireAtFourSeconds) {
  App app;
  app.toast("old");
  // Times are counted from the entry's own shown_at, so the test needs no sleep and does not
  // depend on how fast it runs.
  Clock::time_point t0 = app.toasts[0].shown_at;
  app.expire_toasts(t0 + std::chrono::milliseconds(3900));
  EXPECT_EQ(app.toasts.size(), 1u);
  // The limit itself counts as expired: at 3900 ms the entry stays, at exactly 4000 ms it goes.
  app.expire_toasts(t0 + std::chrono::seconds(4));
  EXPECT_TRUE(app.toasts.empty());
}

TEST(TuiToastTest, TheFrameShowsTheThreeNewest) {
  App app = idle_app();
  for (const char* t : {"one", "two", "three", "four", "five"}) app.toast(t);
  auto rows = frame(app, 100, 30);
  // Newest first from row 2 down: "five" on row 2 and "three" on row 4. Older entries are hidden
  // but stay in the list, which still holds five.
  EXPECT_NE(rows[2].find("ℹ five"), std::string::npos);
  EXPECT_NE(rows[4].find("ℹ three"), std::string::npos);
  EXPECT_FALSE(has_row(rows, "two"));
  EXPECT_EQ(app.toasts.size(), 5u);
}

TEST(TuiStateTest, ClampingKeepsSelectionsInRange) {
  App app = idle_app();
  // With no families there is no valid index, so both selections fall back to 0.
  app.selected_family = 3;
  app.selected_variant = 5;
  app.clamp_list_indices();
  EXPECT_EQ(app.selected_family, 0u);
  EXPECT_EQ(app.selected_variant, 0u);
  app.families = {family("a", {{"o/a-4bit", 1}, {"o/a-8bit", 2}})};
  // Past the end goes to the last variant: 7 with two variants becomes 1.
  app.selected_variant = 7;
  app.clamp_list_indices();
  EXPECT_EQ(app.selected_variant, 1u);
}

TEST(TuiNavigationTest, HistoryKeepsSixteenAndBackWalksIt) {
  App app = idle_app();
  // Targets alternate, so two calls in a row never ask for the same screen. Seventeen moves leave
  // sixteen entries, and sixteen steps back empty the list.
  for (int i = 0; i < 17; ++i) app.navigate_to(i % 2 == 0 ? Screen::kModels : Screen::kServe);
  EXPECT_EQ(app.history.size(), 16u);
  for (int i = 0; i < 16; ++i) app.back_or_home();
  EXPECT_TRUE(app.history.empty());
  App b = idle_app();
  // Back on Home with nothing to return to stays there and must not add an entry.
  b.back_or_home();
  EXPECT_EQ(b.screen, Screen::kHome);
  EXPECT_TRUE(b.history.empty());
  // Setting screen directly records no history, so back falls through to Home. That move is itself
  // recorded, which is why the next back returns to Serve.
  b.screen = Screen::kServe;
  b.back_or_home();
  EXPECT_EQ(b.screen, Screen::kHome);
  b.back_or_home();
  EXPECT_EQ(b.screen, Screen::kServe);
}

TEST(TuiNavigationTest, DigitsAndTabBarSwitchScreens) {
  App app = idle_app();
  app.on_key(char_key('5'));
  EXPECT_EQ(app.screen, Screen::kChat);
  // A digit switches screens with Control held too.
  app.on_key(char_key('1', kControl));
  EXPECT_EQ(app.screen, Screen::kHome);
  app.on_key(key(KeyCode::kUp));  // Up at the first action: the tab bar takes the keys
  EXPECT_TRUE(app.tabs_focused);
  app.on_key(key(KeyCode::kRight));
  EXPECT_EQ(app.screen, Screen::kModels);
  EXPECT_TRUE(app.tabs_focused);
  // Chat is the last tab: Right neither wraps round to Home nor gives up the focus.
  app.screen = Screen::kChat;
  app.on_key(key(KeyCode::kRight));
  EXPECT_EQ(app.screen, Screen::kChat);
  EXPECT_TRUE(app.tabs_focused);
  app.on_key(key(KeyCode::kDown));
  EXPECT_FALSE(app.tabs_focused);
  EXPECT_EQ(app.screen, Screen::kChat);
}

// One queued download is enough to count as active work and turn a quit request into a dialog;
// with none, q quits at once.
TEST(TuiNavigationTest, QuitAsksOnlyWhileWorkIsActive) {
  App app = idle_app();
  app.on_key(char_key('q'));
  EXPECT_TRUE(app.should_quit);
  App busy = idle_app();
  busy.downloads.push_back(queued_task("Model 4-bit", "o/m"));
  busy.on_key(char_key('c', kControl));
  ASSERT_TRUE(busy.modal);
  EXPECT_EQ(std::get<ConfirmQuit>(*busy.modal).active_downloads, 1u);
  auto rows = frame(busy, 80, 24);
  EXPECT_TRUE(has_row(rows, "1 download still in progress"));
  busy.on_key(char_key('c', kControl));  // a fresh dialog, not a quit
  EXPECT_FALSE(busy.should_quit);
  // n closes the dialog and leaves the App running; after a new q, y confirms.
  busy.on_key(char_key('n'));
  EXPECT_FALSE(busy.modal);
  busy.on_key(char_key('q'));
  busy.on_key(char_key('y'));
  EXPECT_TRUE(busy.should_quit);
}

TEST(TuiNavigationTest, ClicksHitTabsAndDialogButtons) {
  App app = idle_app();
  // Drawn for its effect on tab_areas, not for its rows, which are thrown away.
  frame(app, 100, 30);
  ASSERT_EQ(app.tab_areas.size(), 5u);
  Rect models_tab = app.tab_areas[1].first;
  // One column in from the left edge, on the tab's own row, so the click lands inside the area.
  app.on_event(MouseEvent{MouseKind::kDown, MouseButton::kLeft, std::uint16_t(models_tab.x + 1), models_tab.y, 0});
  EXPECT_EQ(app.screen, Screen::kModels);
  app.downloads.push_back(queued_task("M", "o/m"));
  app.request_quit();
  // The App is drawn again at a new size, so the hit areas used from here on are those of the
  // 80×24 frame.
  frame(app, 80, 24);
  // Centred: (80 - 64) / 2 = 8 columns from the left and (24 - 8) / 2 = 8 rows from the top.
  EXPECT_EQ(app.modal_hits.dialog, (Rect{8, 8, 64, 8}));
  ASSERT_TRUE(app.modal_hits.secondary);
  // Inside the dialog on no button: nothing; on the secondary button: closes.
  app.on_event(MouseEvent{MouseKind::kDown, MouseButton::kLeft, 10, 9, 0});
  EXPECT_TRUE(app.modal);
  app.on_event(
      MouseEvent{MouseKind::kDown, MouseButton::kLeft, app.modal_hits.secondary->x, app.modal_hits.secondary->y, 0});
  EXPECT_FALSE(app.modal);
  // The primary button answers as Enter.
  app.request_quit();
  frame(app, 80, 24);
  app.on_event(
      MouseEvent{MouseKind::kDown, MouseButton::kLeft, app.modal_hits.primary->x, app.modal_hits.primary->y, 0});
  EXPECT_TRUE(app.should_quit);
}

TEST(TuiNavigationTest, PasteIsFilteredOnlyForTheLinkDialog) {
  App app = idle_app();
  app.families = {family("a", {{"o/a-4bit", 1}})};
  // Starts with an error showing, to prove that a paste clears it.
  app.modal = DownloadByLink{"", std::string("bad")};
  app.on_event(PasteEvent{"ow\tner/\nrepo"});
  // The tab and the line break are dropped and the pieces join up, so a link broken across lines
  // still pastes as one.
  EXPECT_EQ(std::get<DownloadByLink>(*app.modal).input, "owner/repo");
  EXPECT_FALSE(std::get<DownloadByLink>(*app.modal).error);
  app.modal.reset();
  app.screen = Screen::kModels;
  app.models_search_active = true;
  app.on_event(PasteEvent{"a\tb"});
  // The search field takes the same kind of paste unchanged, tab included.
  EXPECT_EQ(app.models_filter, "a\tb");
}

TEST(TuiFrameTest, TooSmallTerminalsShowOnlyTheResizeMessage) {
  App app = idle_app();
  // One column short of the minimum; the height is ample, so the width alone must trigger the
  // message.
  auto rows = frame(app, 59, 40);
  EXPECT_TRUE(has_row(rows, "terminal too small"));
  EXPECT_TRUE(has_row(rows, "need at least 60×15 — resize to continue"));
  EXPECT_FALSE(has_row(rows, "De Durevo"));
  // Exactly the minimum is accepted: header on the first row, version on the last.
  rows = frame(app, 60, 15);
  EXPECT_NE(rows[0].find(" De Durevo "), std::string::npos);
  EXPECT_NE(rows[14].find("v7.7.0"), std::string::npos);
}

TEST(TuiFrameTest, HeaderTabsFooterAndToolbar) {
  App app = idle_app();
  auto rows = frame(app, 120, 30);
  // substr counts bytes, which equal columns here because the text is plain ASCII.
  EXPECT_EQ(rows[0].substr(0, 13), "  De Durevo  ");
  EXPECT_NE(rows[0].find(" 1 Home   2 Models   3 Downloads   4 Serve   5 Chat "), std::string::npos);
  EXPECT_NE(rows[0].find("○ stopped "), std::string::npos);
  // The brand text fills columns 0 to 12, so the first tab begins at 13; " 1 Home " is 8 columns
  // wide.
  EXPECT_EQ(app.tab_areas[0].first, (Rect{13, 0, 8, 1}));
  // Of 30 rows, the toolbar is on the last but one and the key hints are on the last.
  EXPECT_NE(rows[28].find(" Models   Local models "), std::string::npos);
  EXPECT_NE(rows[29].find("↑↓ move · Enter select · b next step · Esc back · q quit"), std::string::npos);
  EXPECT_NE(rows[29].find("De Durevo v7.7.0"), std::string::npos);
  ASSERT_EQ(app.toolbar_areas.size(), 2u);
  EXPECT_EQ(app.toolbar_areas[0].second, ToolbarAction::kModels);
  // Two queued downloads: the header shows them and the Downloads tab its badge.
  app.downloads.push_back(queued_task("A", "o/a"));
  app.downloads.push_back(queued_task("B", "o/b"));
  rows = frame(app, 120, 30);
  EXPECT_NE(rows[0].find(" 3 Downloads ·2 "), std::string::npos);
  EXPECT_NE(rows[0].find("↓ 2 queued"), std::string::npos);
}

TEST(TuiFrameTest, HelpAndDialogOverlays) {
  App app = idle_app();
  app.on_key(char_key('?'));
  auto rows = frame(app, 100, 30);
  EXPECT_TRUE(has_row(rows, " Help "));
  EXPECT_TRUE(has_row(rows, "Home: ↑↓ move · Enter run the highlighted action"));
#if defined(__APPLE__)
  EXPECT_TRUE(has_row(rows, "  1 Home        this Mac + quick start"));
  EXPECT_TRUE(has_row(rows, "Fit badges compare download size to this Mac's memory."));
#else
  EXPECT_TRUE(has_row(rows, "  1 Home        this host + quick start"));
  EXPECT_TRUE(has_row(rows, "Fit badges compare download size to this host's memory."));
  EXPECT_FALSE(has_row(rows, "Mac"));
#endif
  // The dialog opens on top of the help page. Esc closes the dialog alone, and help is still
  // showing until the next key.
  app.modal = ClearChat{};
  rows = frame(app, 100, 30);
  EXPECT_TRUE(has_row(rows, "Clear the whole transcript?"));
  app.on_key(key(KeyCode::kEsc));
  EXPECT_FALSE(app.modal);
  EXPECT_TRUE(app.show_help);
  app.on_key(char_key('x'));  // any key hides help
  EXPECT_FALSE(app.show_help);
}

TEST(TuiDialogTest, OneRowBodyIsSixtyFourByFiveAtEightNine) {
  Buffer buf(Rect{0, 0, 80, 24});
  ModalHits hits =
      draw_modal_with(buf, buf.area(), "T", {Line("body")}, {Span{" y "}, Span{" · "}, Span{" n "}}, palette().warning);
  EXPECT_EQ(hits.dialog, (Rect{8, 9, 64, 5}));
  ASSERT_TRUE(hits.primary && hits.secondary);
  EXPECT_EQ(*hits.primary, (Rect{9, 12, 3, 1}));
  EXPECT_EQ(*hits.secondary, (Rect{15, 12, 3, 1}));
}

// The key n has two meanings: with nothing typed it cancels, after that it is a letter like any
// other.
TEST(TuiDialogTest, DeleteVariantNeedsTheTypedWord) {
  App app = idle_app();
  app.families = {family("a", {{"o/a-4bit", 1}})};
  app.modal = DeleteVariant{0, 0, ""};
  app.on_key(char_key('d'));
  app.on_key(char_key('n'));  // typed once something is there
  EXPECT_EQ(std::get<DeleteVariant>(*app.modal).typed, "dn");
  app.on_key(key(KeyCode::kBackspace));
  // Backspace has left "d", which is not the word asked for, so Enter keeps the dialog open.
  app.on_key(key(KeyCode::kEnter));
  EXPECT_TRUE(app.modal);
  App b = idle_app();
  b.modal = DeleteVariant{0, 0, ""};
  b.on_key(char_key('n'));
  EXPECT_FALSE(b.modal);
}

TEST(TuiHomeTest, NewUserSeesTheQuickStartJourney) {
  App app = idle_app();
  app.host_memory_bytes = 16 * kGiB;
  // By memory_fit on 16 GiB, 20 GiB is too large and 9 GiB is tight: (9 × 1.2 + 1.5) / 16 is about
  // 0.77. The 1 GiB embedding pack is the smallest of all, so it would win if its family were not
  // passed over.
  app.families = {family("zo-big", {{"Quorvane/Big-4bit", 20 * kGiB}, {"Quorvane/Big-8bit", 9 * kGiB}}),
                  family("zo-qwen3-embedding-8b", {{"Quorvane/E-4bit", 1 * kGiB}}),
                  family("zo-small", {{"Quorvane/S-4bit", 4 * kGiB}, {"Quorvane/S-6bit", 4 * kGiB}})};
  // Not the embedding family, not too large; the earlier of two equal sizes.
  EXPECT_EQ(app.quick_start_target(), std::pair(std::size_t(2), std::size_t(0)));
  auto rows = frame(app, 100, 40);
  EXPECT_TRUE(has_row(rows, "Get started — press b or click for Quick start"));
  EXPECT_TRUE(has_row(rows, " Start here · press b or click "));
  EXPECT_TRUE(has_row(rows, " Also "));
  auto actions = app.home_actions();
  ASSERT_EQ(actions.size(), 3u);
  // "zo-small" has no fixed display name, so the words come from splitting the key.
  EXPECT_EQ(actions[0].first, "Quick start — Download Zo Small 4-bit (~4.0 GB)");
  // Enter on Quick start opens the confirm step for that variant.
  app.on_key(key(KeyCode::kEnter));
  EXPECT_EQ(app.screen, Screen::kModels);
  // Step 2 is the confirm step; steps 0 and 1 are passed over because the target is already
  // chosen.
  EXPECT_EQ(app.models_step, 2);
  EXPECT_EQ(app.confirm_target, std::pair(std::size_t(2), std::size_t(0)));
  EXPECT_TRUE(app.chat_when_ready);
  rows = frame(app, 120, 40);
  EXPECT_TRUE(has_row(rows, "Download summary"));
  EXPECT_TRUE(has_row(rows, "Quorvane/S-4bit"));
}

TEST(TuiHomeTest, LocalModelsChangeTheActions) {
  App app = idle_app();
  // One local model is enough to replace the quick start: the first action becomes managing
  // models, and there is no next journey step.
  app.local_models.push_back(LocalModel{"o/m", "/s", "/c", 10, 1, true});
  auto actions = app.home_actions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].first, "Manage downloaded models — serve or delete");
  EXPECT_EQ(actions[1].first, "Browse Quorvane models");
  EXPECT_FALSE(app.journey_next_step());
  auto rows = frame(app, 100, 30);
  EXPECT_TRUE(has_row(rows, " Installed models "));
  EXPECT_TRUE(has_row(rows, "No models installed yet"));
  // Up at the first action and Esc hand the keys to the tab bar; Down at the last stays.
  app.on_key(key(KeyCode::kDown));
  app.on_key(key(KeyCode::kDown));
  // Three presses over three actions: 0 to 1, 1 to 2, then 2 stays and does not wrap.
  app.on_key(key(KeyCode::kDown));
  EXPECT_EQ(app.selected_home_action, 2u);
}

TEST(TuiHomeTest, LiveMetricsPanel) {
  HostFacts facts;
  facts.memory_bytes = 16 * kGiB;
  facts.logical_cpus = 8;
  facts.load_1m = 0.5;
  App app(facts);
  app.hub_loading = false;
  // The start-up facts fill the panel before the first sample.
  auto rows = frame(app, 100, 40);
#if defined(__APPLE__)
  EXPECT_TRUE(has_row(rows, " This Mac "));
  EXPECT_TRUE(has_row(rows, " Apple Silicon · 8 CPU · GPU · 16.0 GB unified · load 0.50 · disk —"));
#else
  // Off a Mac the panel names this host and its plain memory.
  EXPECT_TRUE(has_row(rows, " This host "));
  EXPECT_TRUE(has_row(rows, " unknown CPU · 8 CPU · GPU · 16.0 GB memory · load 0.50 · disk —"));
  EXPECT_FALSE(has_row(rows, "Mac"));
#endif
  EXPECT_TRUE(has_row(rows, "no process sample yet"));
  MetricsSnapshot s;
  // The sample sets used memory but no total, so the 16 GiB from the start-up facts must survive
  // the merge: 4 / 16 gives 25%. CPU and GPU load have no reading and show a dash.
  s.mem_used_bytes = 4 * kGiB;
  s.top_procs = {TopProc{"zo-engine", 2 * kGiB, 99}};
  app.metrics.merge(s);
  rows = frame(app, 100, 40);
  EXPECT_TRUE(has_row(rows, "MEM 25%  4.0 GB/16.0 GB"));
  EXPECT_TRUE(has_row(rows, "zo-engine"));
  EXPECT_TRUE(has_row(rows, " Utilization  Mem 25% CPU — GPU — "));
}

TEST(TuiModelsTest, FilterWizardAndLinkDialog) {
  App app = idle_app();
  app.families = {family("zo-alpha", {{"Quorvane/Alpha-4bit", kGiB}, {"Quorvane/Alpha-8bit", 2 * kGiB}}),
                  family("zo-beta", {{"Quorvane/Beta-MXFP4", kGiB}})};
  app.on_key(char_key('2'));
  app.on_key(char_key('/'));
  for (char c : std::string("beta")) app.on_key(char_key(char32_t(c)));
  // Typing a filter moves the selection to a family that matches, from index 0 to 1.
  EXPECT_EQ(app.selected_family, 1u);
  auto rows = frame(app, 80, 24);
  // The underscore marks a filter still being typed. Enter ends the typing and keeps the filter;
  // Esc then clears it.
  EXPECT_TRUE(has_row(rows, " Models — filter: beta_ "));
  EXPECT_TRUE(has_row(rows, "MXFP4"));
  EXPECT_FALSE(has_row(rows, "Zo Alpha"));
  app.on_key(key(KeyCode::kEnter));
  rows = frame(app, 80, 24);
  EXPECT_TRUE(has_row(rows, " Models — filter: beta "));
  app.on_key(key(KeyCode::kEsc));
  EXPECT_TRUE(app.models_filter.empty());
  // The selection is still at index 1 after the filter is cleared, so this Up only moves to the
  // first family.
  app.on_key(key(KeyCode::kUp));
  EXPECT_FALSE(app.tabs_focused);
  app.on_key(key(KeyCode::kUp));  // at the first family: the tab bar
  EXPECT_TRUE(app.tabs_focused);
  app.on_key(key(KeyCode::kDown));  // leaves the tab bar without moving
  EXPECT_EQ(app.selected_family, 0u);
  app.on_key(key(KeyCode::kEnter));
  EXPECT_EQ(app.models_step, 1);
  rows = frame(app, 80, 24);
  EXPECT_TRUE(has_row(rows, " Zo Alpha — size "));
  EXPECT_TRUE(has_row(rows, "4-bit"));
  app.on_key(char_key('d'));
  ASSERT_TRUE(app.modal);
  // The first letter is n, which here has to be text and not a cancel key.
  for (char c : std::string("nope")) app.on_key(char_key(char32_t(c)));
  app.on_key(key(KeyCode::kEnter));
  ASSERT_TRUE(app.modal);
  // A refused link keeps the dialog open with what was typed, so the user can correct it.
  EXPECT_TRUE(std::get<DownloadByLink>(*app.modal).error);
  EXPECT_EQ(std::get<DownloadByLink>(*app.modal).input, "nope");
}

TEST(TuiModelsTest, WideLayoutShowsDetailsBesideTheList) {
  App app = idle_app();
  app.families = {family("zo-alpha", {{"Quorvane/Alpha-4bit", kGiB}})};
  app.screen = Screen::kModels;
  // The details pane appears at exactly 100 columns; 99 is the widest frame without it.
  auto narrow = frame(app, 99, 30);
  EXPECT_FALSE(has_row(narrow, " Details "));
  auto wide = frame(app, 100, 30);
  EXPECT_TRUE(has_row(wide, " Details "));
  EXPECT_TRUE(has_row(wide, "Hugging Face · 1 models · R refresh"));
  app.hub_error = "x";
  EXPECT_TRUE(has_row(frame(app, 100, 30), "Hub unavailable — local models in Downloads · R retry"));
  // After a failed refresh the message depends on whether an earlier listing is held: with one the
  // App says it shows the previous list.
  app.hub_repo_ids = std::vector<std::string>{"Quorvane/Alpha-4bit"};
  EXPECT_TRUE(has_row(frame(app, 100, 30), "Hub unavailable — previous list · R retry"));
}

TEST(TuiModelsTest, SummariesAndFolderNames) {
  // Sets only repo_id and bits, so the summaries checked here must come from those two.
  auto vars = [](std::vector<std::pair<std::string, std::optional<std::uint32_t>>> specs) {
    std::vector<Variant> out;
    for (auto& [repo, bits] : specs) {
      Variant v;
      v.repo_id = repo;
      v.bits = bits;
      out.push_back(v);
    }
    return out;
  };
  EXPECT_EQ(compact_quant_summary({}), "--");
  // A shared MXFP4 name wins over the bit counts, in any letter case, even though the bits differ.
  EXPECT_EQ(compact_quant_summary(vars({{"o/A-mxFP4", 4}, {"o/B-MXFP4-Q8", 8}})), "MXFP4");
  // The range runs from the smallest to the largest width, whatever the order: 4, 8, 6 gives 4–8.
  EXPECT_EQ(compact_quant_summary(vars({{"o/a", 4}, {"o/b", 8}, {"o/c", 6}})), "4–8b");
  EXPECT_EQ(compact_quant_summary(vars({{"o/a", 4}})), "4b");
  EXPECT_EQ(compact_quant_summary(vars({{"o/a", std::nullopt}})), "--");
  // Each run of spaces and brackets becomes a single dash, so " (" does not give two. A blank name
  // adds nothing after the slash.
  EXPECT_EQ(explicit_destination_path("/base", "Model Name (7B) MLX"), "/base/Model-Name-7B-MLX");
  EXPECT_EQ(explicit_destination_path("/base", "   "), "/base/");
}

TEST(TuiEntryTest, HelpTextHasFourteenLines) {
  std::string help = tui_help_text();
  // Counts line breaks, so the last of the fourteen lines must end with one as well.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 14);
  EXPECT_EQ(help.substr(0, help.find('\n')), "zo-engine tui — guided model downloader, server launcher, and chat.");
}

}  // namespace
}  // namespace zo::tui
