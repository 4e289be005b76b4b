// The Models screen: the three-step wizard (family, size, confirm) with its filter, the
// download by link, the deletion of an installed variant, and the screen's layout.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "cli/download.h"
#include "cli/hub_cache.h"
#include "cli/profiles.h"
#include "cli/repo_ref.h"
#include "cli/tui/app.h"
#include "cli/tui/host_words.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace fs = std::filesystem;
// Drives and paints the model wizard, whose state is `models_step` (0 family, 1 size, 2 confirm)
// plus indices into `families`. Keys and clicks change that state and draw_models reads it. Moving
// on from the size list copies the selection into `confirm_target`, which queue_confirmed_download
// turns into a task for add_download; a typed link reaches add_download without the wizard.
// Drawing, clicks and arrow keys take their rows from the same filtered list of indices, so a row
// means the same family to each. The catalog can be rebuilt while indices are stored, so an index
// is no lasting name for a model.
std::string compact_quant_summary(const std::vector<Variant>& variants) {
  // Has to come first: std::all_of is true for an empty range, so a family without variants would
  // otherwise be reported as MXFP4.
  if (variants.empty()) return "--";
  // One variant whose repository id lacks the marker is enough to fall through to the bit range.
  // The id is lowercased first, so the spelling of the marker does not matter.
  if (std::all_of(variants.begin(), variants.end(), [](const Variant& v) {
        return base::ascii_lowercase(v.repo_id).find("mxfp4") != std::string::npos;
      })) {
    return "MXFP4";
  }
  std::optional<std::uint32_t> lo, hi;
  for (const Variant& v : variants) {
    // Variants of unknown width do not take part. Widths 4, unknown and 8 give `4–8b`, 4 and 4
    // give `4b`, and a list with no known width gives `--`.
    if (!v.bits) continue;
    lo = lo ? std::min(*lo, *v.bits) : *v.bits;
    hi = hi ? std::max(*hi, *v.bits) : *v.bits;
  }
  if (!lo) return "--";
  if (*lo == *hi) return std::to_string(*lo) + "b";
  return std::to_string(*lo) + "–" + std::to_string(*hi) + "b";
}

// Builds the folder for a download outside the cache by reducing the label to ASCII letters,
// digits, `-`, `.` and `_`. With base `/data`, the label `Foo 7B (4-bit)` first becomes
// `Foo-7B-4-bit-` and, once trimmed, `/data/Foo-7B-4-bit`.
std::string explicit_destination_path(const std::string& base, std::string_view label) {
  std::string name;
  bool in_run = false;
  for (char c : label) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      name += c;
      // A run of dropped characters yields a single dash: the blank and the bracket in `7B (4`
      // give `7B-4`. The bytes of a multi-byte UTF-8 character are dropped the same way. A dash
      // that is already in the label ends the run, so `a -b` becomes `a--b`.
      in_run = false;
    } else if (!in_run) {
      name += '-';
      in_run = true;
    }
  }
  std::size_t a = name.find_first_not_of('-');
  // A label of nothing but dashes or dropped characters has no first position to cut from and
  // gives an empty name.
  name = a == std::string::npos ? "" : name.substr(a, name.find_last_not_of('-') - a + 1);
  return (fs::path(base) / name).string();
}

// Returns positions in `families`, in catalog order, rather than copies. Callers have to map a
// screen row through this list, since under a filter row 0 may be family 7. An empty filter lets
// everything through.
std::vector<std::size_t> App::filtered_family_indices() const {
  std::vector<std::size_t> out;
  const std::string query = base::ascii_lowercase(models_filter);
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (query.empty() || families[i].matches_query(query)) out.push_back(i);
  }
  return out;
}

// Moves the selection to the first match only when the filter has hidden it, so typing does not
// disturb a family that is still listed. With no match the old selection is kept, and it is still
// there once the filter is loosened.
void App::clamp_family_idx_to_filter() {
  std::vector<std::size_t> view = filtered_family_indices();
  if (!view.empty() && std::find(view.begin(), view.end(), selected_family) == view.end()) selected_family = view[0];
}

// Steps through the filtered view, not through `families`. With the view {2, 5, 9} and 5 selected,
// down gives 9 and up gives 2. The result tells the caller whether the upward move was possible:
// on the first row it is false, and on_key_models then hands the focus to the tabs.
bool App::move_family_selection(int direction) {
  std::vector<std::size_t> view = filtered_family_indices();
  if (view.empty()) return false;
  auto it = std::find(view.begin(), view.end(), selected_family);
  if (direction < 0) {
    if (it == view.end() || it == view.begin()) return false;
    selected_family = *(it - 1);
    return true;
  }
  std::size_t i = it == view.end() ? 0 : std::size_t(it - view.begin());
  // At the last row the position is held, and the function still returns true. The size() - 1 is
  // valid because an empty view has already returned.
  selected_family = view[std::min(i + 1, view.size() - 1)];
  return true;
}

// Fixes the current pair as the target of the confirmation, so that step works from
// `confirm_target` rather than from the cursor. A folder picked for an earlier download is
// dropped, and each confirmation starts with the default cache.
void App::begin_confirm() {
  confirm_target = std::pair(selected_family, selected_variant);
  download_dir.reset();
  models_step = 2;
  screen = Screen::kModels;
}

// Returns the error text on failure and nothing once the task is queued; the link dialog uses this
// to decide whether it stays open. Both checks come before the task is built, so a failure leaves
// the download list unchanged.
std::optional<std::string> App::queue_download_by_link(const std::string& text) {
  auto ref = cli::parse_repo_ref(text);
  if (!ref.ok()) return ref.error();
  if (auto deps = cli::ensure_download_python_deps(); !deps.ok()) return deps.error();
  DownloadTask task;
  task.label = ref->repo_id;
  task.repo = ref->repo_id;
  task.target = ref->repo_id;
  if (ref->revision) {
    std::string revision;
    // Each percent sign is written as %25, so percent-decoding the target gives back the revision
    // unchanged. `v1%2Fx` becomes `v1%252Fx`, while `main` stays `main`.
    for (char c : *ref->revision) revision += c == '%' ? std::string("%25") : std::string(1, c);
    task.target += "@" + revision;
  }
  // No destination is set for a link, so the repository's cache folder is the one to watch.
  task.watch_dir = repo_cache_dir(task.repo);
  add_download(std::move(task));
  return std::nullopt;
}

// Turns the confirmed pair into a download task. The target and the chosen folder are cleared only
// after the task has been added; a failed dependency check shows a toast and leaves the
// confirmation as it was, so Enter can be pressed again.
void App::queue_confirmed_download() {
  if (!confirm_target) return;
  const auto [f, v] = *confirm_target;
  // A catalog rebuild since the confirmation can leave the pair past the end of `families`;
  // reading the variant then would index out of range, so nothing is queued.
  if (f >= families.size() || v >= families[f].variants.size()) return;
  if (auto deps = cli::ensure_download_python_deps(); !deps.ok()) {
    toast_error(deps.error());
    return;
  }
  const Variant& variant = families[f].variants[v];
  DownloadTask task;
  task.expected_bytes = variant.approx_bytes;
  task.label = model_label(families, f, v);
  task.repo = variant.repo_id;
  task.target = variant.download_ref;
  task.preset = variant.preset;
  // `dest` is set only for a chosen folder and stays empty for the cache. draw_confirm() calls the
  // same function with the same label, so the path shown is the path used.
  if (download_dir) task.dest = explicit_destination_path(*download_dir, variant.label);
  // The watched folder has to follow the destination: the chosen one if there is one, otherwise
  // the repository's cache folder.
  task.watch_dir = task.dest.value_or(repo_cache_dir(task.repo));
  add_download(std::move(task));
  confirm_target.reset();
  download_dir.reset();
  models_step = 1;
}

// Removes the repository's whole cache folder, not a copy that was downloaded into a custom
// folder.
void App::delete_installed_variant(std::size_t family, std::size_t variant) {
  if (family >= families.size() || variant >= families[family].variants.size()) return;
  // The name is taken now because reload_families() below refreshes the list that the two indices
  // point into.
  const std::string name = model_label(families, family, variant);
  std::error_code ec;
  // The overload with an error code reports failure without throwing. A folder that is already
  // gone is not an error, so that case ends in the success message too.
  fs::remove_all(repo_cache_dir(families[family].variants[variant].repo_id), ec);
  if (ec) {
    toast_error("delete failed: " + base::os_error_text(ec.value()));
  } else {
    toast_success(name + " deleted");
  }
  // Runs after a failure as well, since remove_all may have deleted part of the folder before it
  // stopped.
  reload_families();
}

// `row` is a position in the list on screen. In step 0 it goes through the filtered view; in step
// 1 it is the variant index itself, as draw_precision() lists the variants unfiltered and in
// order. Rows past the end are ignored, and step 2 has no list to click.
void App::on_click_models(std::size_t row) {
  if (models_step == 0) {
    std::vector<std::size_t> view = filtered_family_indices();
    if (row < view.size()) {
      selected_family = view[row];
      selected_variant = 0;
    }
  } else if (models_step == 1 && selected_family < families.size()) {
    if (row < families[selected_family].variants.size()) selected_variant = row;
  }
}

// The order of the tests matters: first the keys that work without a catalog, then the filter
// field, which takes letters as text, and only then the keys of the current step.
void App::on_key_models(const KeyEvent& k) {
  auto to_tabs = [&] {
    tabs_focused = true;
    // Leaving for the tabs also ends filter typing, while the filter text itself remains in force.
    models_search_active = false;
    serve_focus = 0;
  };
  // While the filter is being typed, R and d are letters of the query and must not trigger a
  // refresh or open the link dialog.
  const bool typing = models_step == 0 && models_search_active;
  if (k.is_char('R') && models_step == 0 && !typing) {
    start_hub_catalog();
    return;
  }
  if (k.is_char('d') && !typing) {
    modal = DownloadByLink{};
    return;
  }
  // Placed after R and d on purpose of order: with an empty catalog those are the two keys the
  // panel text offers, and the remaining ones have nothing to act on.
  if (families.empty()) return;
  const bool enter = k.code == KeyCode::kEnter || k.code == KeyCode::kRight || k.is_char('l');
  const bool back = k.code == KeyCode::kLeft || k.code == KeyCode::kEsc || k.is_char('h');
  const bool up = k.code == KeyCode::kUp || k.is_char('k');
  const bool down = k.code == KeyCode::kDown || k.is_char('j');
  if (models_step == 0 && typing) {
    // Enter and Esc both end the typing and keep the filter; clearing it takes a further Esc in
    // the list. The arrow keys still move the selection here, but j and k are text.
    if (k.code == KeyCode::kEnter || k.code == KeyCode::kEsc) {
      models_search_active = false;
    } else if (k.code == KeyCode::kBackspace) {
      pop_last_char(models_filter);
      clamp_family_idx_to_filter();
    } else if (k.code == KeyCode::kUp) {
      move_family_selection(-1);
    } else if (k.code == KeyCode::kDown) {
      move_family_selection(1);
    } else if (k.code == KeyCode::kChar) {
      append_utf8(models_filter, k.ch);
      clamp_family_idx_to_filter();
    }
    return;
  }
  if (models_step == 0) {
    if (enter) {
      // The old variant index belonged to whichever family was open before, so the size list
      // starts at its first entry.
      selected_variant = 0;
      models_step = 1;
    } else if (back) {
      // Going back happens in two stages: the first press removes the filter, and only a press
      // without a filter leaves the screen.
      if (!models_filter.empty()) {
        models_filter.clear();
      } else {
        back_or_home();
      }
    } else if (down) {
      move_family_selection(1);
    } else if (up) {
      if (!move_family_selection(-1)) to_tabs();
    } else if (k.is_char('/')) {
      models_search_active = true;
    }
    return;
  }
  // Past the end of a rebuilt catalog the chosen family cannot be read; the keys do nothing then.
  if (selected_family >= families.size()) return;
  const std::vector<Variant>& vars = families[selected_family].variants;
  // The index is compared with the size first, so an empty variant list or an outdated selection
  // counts as not installed.
  const bool chosen_installed = selected_variant < vars.size() && vars[selected_variant].installed;
  if (models_step == 1) {
    if (enter) {
      // An installed variant does not go on to step 2; the dialog offers to serve it instead.
      if (chosen_installed) {
        modal = ServeInstalled{selected_family, selected_variant};
      } else {
        begin_confirm();
      }
    } else if (back) {
      models_step = 0;
    } else if (up) {
      if (selected_variant > 0) {
        --selected_variant;
      } else {
        to_tabs();
      }
    } else if (down) {
      if (selected_variant + 1 < vars.size()) ++selected_variant;
    } else if (k.is_char('x') && chosen_installed) {
      // The indices are stored in the dialog together with an empty text field, and
      // delete_installed_variant() checks them again when the deletion is confirmed.
      modal = DeleteVariant{selected_family, selected_variant, ""};
    }
    return;
  }
  // Step 2: confirm.
  if (enter) {
    queue_confirmed_download();
  } else if (back) {
    models_step = 1;
  } else if (up) {
    to_tabs();
  } else if (k.is_char('f')) {
    // The picker writes the result into `download_dir` itself, so the confirmation shows the new
    // path as soon as the dialog has closed.
    modal = PickFolder{DirectoryPicker::make()};
  } else if (k.is_char('r')) {
    download_dir.reset();
    toast("using the shared HF cache");
  }
}

// Draws the trail of the three steps: the current one is bold in the accent colour, finished ones
// are underlined in the success colour, and later ones are muted.
void App::draw_step_header(Buffer& buf, Rect area) {
  const Palette& p = palette();
  step_header_area = area;
  // Counted from 0, so the text adds one: step 0 is shown as `Step 1 of 3`.
  const int step = models_step;
  Line line;
  line.spans.push_back(Span{" Step " + std::to_string(step + 1) + " of 3 — ", fg(p.muted)});
  line.spans.push_back(Span{"Model", step == 0 ? fg(p.accent).bold() : fg(p.success).with(kUnderlined)});
  line.spans.push_back(Span{" › ", fg(p.muted)});
  line.spans.push_back(Span{"Size", step == 0   ? fg(p.muted)
                                    : step == 1 ? fg(p.accent).bold()
                                                : fg(p.success).with(kUnderlined)});
  line.spans.push_back(Span{" › ", fg(p.muted)});
  line.spans.push_back(Span{"Confirm", step == 2 ? fg(p.accent).bold() : fg(p.muted)});
  if (step > 0) {
    line.spans.push_back(Span{"   "});
    // The selection can name no variant for a frame after a catalog rebuild; the text is empty
    // then instead of reading past the end of `families`.
    line.spans.push_back(Span{model_label(families, selected_family, selected_variant).empty()
                                  ? std::string()
                                  : families[selected_family].display_name() + " · " +
                                        families[selected_family].variants[selected_variant].precision(),
                              label_style()});
  }
  buf.set_line(area.x, area.y, line, area.width);
}

void App::draw_families_panel(Buffer& buf, Rect area, bool focused) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  std::size_t longest = 0;
  // Measured over the whole catalog and not the filtered view, so the columns do not jump while a
  // filter is typed.
  for (const Family& f : families) longest = std::max(longest, char_count(f.display_name()));
  // The name column is as wide as the longest name, but at least 16 and at most the panel width
  // minus 24. For a panel of 60 and a longest name of 50 it is min(50, 36) = 36; for a panel of 30
  // it is 16. The test for more than 24 keeps the unsigned subtraction from wrapping.
  const std::size_t name_w = std::min<std::size_t>(std::max<std::size_t>(16, longest),
                                                   std::max<std::size_t>(16, area.width > 24 ? area.width - 24u : 0));
  std::string title = models_search_active     ? " Models — filter: " + models_filter + "_ "
                      : !models_filter.empty() ? " Models — filter: " + models_filter + " "
                                               : " Models — / to filter ";
  Line header("  " + ellipsis("Model", name_w) + " " + pad_to("Bits", 9) + pad_to("Local", 6) + " MTP");
  std::vector<std::size_t> view = filtered_family_indices();
  std::vector<Line> items;
  std::size_t selected = 0;
  for (std::size_t pos = 0; pos < view.size(); ++pos) {
    const Family& f = families[view[pos]];
    // The list needs a position in the view, while `selected_family` is an index into the catalog.
    // If the filter hides the selected family, the marker stays on row 0.
    if (view[pos] == selected_family) selected = pos;
    std::size_t installed =
        std::size_t(std::count_if(f.variants.begin(), f.variants.end(), [](const Variant& v) { return v.installed; }));
    Span local =
        installed == f.variants.size() ? Span{ellipsis(std::string(g.check) + "all", 6), fg(p.success)}
        : installed == 0
            ? Span{ellipsis("--", 6), fg(p.muted)}
            : Span{ellipsis(std::to_string(installed) + "/" + std::to_string(f.variants.size()), 6), fg(p.success)};
    // One variant with the flag is enough to mark the family.
    bool mtp = std::any_of(f.variants.begin(), f.variants.end(), [](const Variant& v) { return v.mtp; });
    items.push_back(Line({Span{ellipsis(f.display_name(), name_w), fg(p.text).bold()},
                          Span{" " + pad_to(compact_quant_summary(f.variants), 9), label_style()}, local,
                          Span{mtp ? " " + std::string(g.bolt) : "", fg(p.accent_alt)}}));
  }
  if (view.empty()) {
    // This row stands for no family. A click on it changes nothing, because on_click_models()
    // checks the row against the empty view.
    items.push_back(
        Line({Span{"No models match the filter.", fg(p.warning)}, Span{" — Esc clears the filter", fg(p.muted)}}));
  }
  render_list_with_header(buf, area, title, header, std::move(items), selected, focused, list_area, list_offset);
}

void App::draw_precision(Buffer& buf, Rect area) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  // The last row is kept for the legend; the list gets the rest.
  std::vector<Rect> parts = split(area, Direction::kVertical, {Min(0), Length(1)});
  const Family& f = families[selected_family];
  auto target = quick_start_target();
  std::vector<Line> items;
  for (std::size_t i = 0; i < f.variants.size(); ++i) {
    const Variant& v = f.variants[i];
    // The quick start target is a pair of indices, so both have to match for the star to appear.
    bool rec = target && target->first == selected_family && target->second == i;
    MemoryFit fit = memory_fit(v.fit_bytes(), host_memory_bytes);
    items.push_back(
        Line({Span{pad_to(v.precision(), 7) + (rec ? " " + std::string(g.star) + "rec" : ""), fg(p.text).bold()},
              Span{pad_to(format_approx_bytes(v.installed ? std::optional(v.disk_bytes) : v.approx_bytes), 9, true),
                   label_style()},
              Span{" "}, Span{pad_to(std::string(memory_fit_short(fit)), 10), fg(memory_fit_colour(fit))},
              v.mtp ? Span{" " + std::string(g.bolt), fg(p.accent_alt)} : Span{"  "},
              v.installed ? Span{" " + std::string(g.check), fg(p.success)} : Span{"  "}}));
  }
  render_list_with_header(buf, parts[0], " " + f.display_name() + " — size ", std::nullopt, std::move(items),
                          selected_variant, true, list_area, list_offset);
  buf.set_stringn(parts[1].x, parts[1].y, "  " + std::string(g.star) + " = Quick start pick · ↑↓ move · Enter select",
                  parts[1].width, fg(p.muted));
}

void App::draw_confirm(Buffer& buf, Rect area) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  // Works from the confirmed pair, not from the cursor. The label test also covers a pair that no
  // longer names a variant, and it has to come before the indexing below.
  if (!confirm_target || model_label(families, confirm_target->first, confirm_target->second).empty()) {
    Paragraph para;
    para.block = panel_block(" Confirm ", false);
    para.lines.push_back(Line("Nothing selected yet — pick a model first."));
    para.render(buf, area);
    return;
  }
  const Family& f = families[confirm_target->first];
  const Variant& v = f.variants[confirm_target->second];
  auto row = [&](std::string_view label, std::string value) {
    return Line({Span{"  " + pad_to(std::string(label), 12), fg(p.muted)}, Span{std::move(value), fg(p.text)}});
  };
  // The download estimate comes first, the size on disk stands in for an installed variant without
  // one, and otherwise the size stays unknown.
  std::optional<std::uint64_t> summary_bytes = v.approx_bytes ? v.approx_bytes
                                               : v.installed  ? std::optional(v.disk_bytes)
                                                              : std::nullopt;
  MemoryFit fit = memory_fit(summary_bytes, host_memory_bytes);
  std::vector<Line> lines;
  lines.push_back(Line("  Download summary", fg(p.accent).bold()));
  lines.push_back(Line());
  lines.push_back(row("Model", f.display_name() + " " + v.precision()));
  lines.push_back(row("MTP", v.mtp ? std::string(g.bolt) + " included in snapshot" : "not applicable"));
  lines.push_back(row("Download", format_approx_bytes(v.approx_bytes)));
  lines.push_back(row("Repository", v.download_ref));
  lines.push_back(row("Into", download_dir ? explicit_destination_path(*download_dir, v.label)
                                           : cli::default_hf_cache_root() + " (default cache)"));
  const auto& free = host_disk_free_bytes;
  if (free && v.approx_bytes) {
    // Held at zero because the numbers are unsigned: with 10 GB free and a download of 12 GB the
    // line says 0 instead of a huge wrapped value.
    std::uint64_t after = *free > *v.approx_bytes ? *free - *v.approx_bytes : 0;
    lines.push_back(row("Free disk", format_bytes(*free) + " now → " + format_bytes(after) + " after"));
  }
  // An unknown verdict drops the row instead of showing a guess.
  if (fit != MemoryFit::kUnknown) lines.push_back(row("Memory", std::string(memory_fit_long(fit))));
  lines.push_back(Line());
  auto note = [&](std::string_view glyph, Color c, std::string_view text) {
    lines.push_back(Line({Span{"  " + std::string(glyph) + " ", fg(p.on_accent).with_bg(c)}, Span{" "},
                          Span{std::string(text), fg(c)}}));
  };
  // The notes only inform. queue_confirmed_download() checks neither memory nor disk space, so
  // Enter starts the download in spite of a warning.
  if (fit == MemoryFit::kTooLarge)
    note(g.bang, p.danger, "This model likely exceeds " + std::string(kHostWords.this_hosts) + " memory.");
  if (fit == MemoryFit::kTight) note(g.bang, p.warning, "Fits, but leaves little headroom.");
  // A download exactly as large as the free space gives no note; both numbers must be known for
  // the comparison.
  if (free && v.approx_bytes && *v.approx_bytes > *free) note(g.bang, p.danger, "Not enough free disk space.");
  if (v.installed) note(g.check, p.success, "Already installed — re-checks the cached copy.");
  lines.push_back(Line());
  lines.push_back(Line({Span{"  "}, Span{" Enter download ", fg(p.on_accent).with_bg(p.accent).bold()},
                        Span{"  f change folder  ·  r default cache  ·  Esc back", fg(p.muted)}}));
  Paragraph para;
  para.block = panel_block(" " + std::string(g.check) + " Confirm download ", true);
  para.wrap = true;
  para.lines = std::move(lines);
  para.render(buf, area);
}

namespace {

// A free function, unlike the other panels, so it reads the state through `app`.
void draw_details_panel(App& app, Buffer& buf, Rect area) {
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  Paragraph para;
  para.block = panel_block(" Details ", false);
  // A catalog rebuild can leave the selection past the end of `families` until the next tick
  // clamps it; that frame shows the empty panel rather than reading out of range.
  if (app.selected_family < app.families.size()) {
    const Family& f = app.families[app.selected_family];
    para.lines.push_back(Line({Span{"  "}, Span{f.display_name(), fg(p.text).bold()}}));
    Line info;
    info.spans.push_back(Span{f.key + " · ", fg(p.muted)});
    info.spans.push_back(Span{compact_quant_summary(f.variants), label_style()});
    std::string bare = base::ascii_lowercase(f.key);
    // The prefix is removed before the name test: `zo-qwen3-coder-next` becomes
    // `qwen3-coder-next`, which starts with `qwen` and gets the `primary` tag. Comparing
    // rfind(text, 0) with 0 is a starts-with test.
    if (bare.rfind("zo-", 0) == 0) bare.erase(0, 3);
    for (std::string_view prefix : {"gemma", "qwen", "glm", "embeddinggemma"}) {
      if (bare.rfind(prefix, 0) == 0) {
        info.spans.push_back(Span{" · primary", label_style()});
        // Stops at the first match, so the tag appears at most once.
        break;
      }
    }
    // Two of the maker's own families are always shown as compatible.
    if (f.key == "zo-qwen3-coder-next" || f.key == "zo-nemotron-3-nano") {
      info.spans.push_back(Span{" · compatible", label_style()});
    } else {
      std::string label = registry_family_label(f.key);
      // An empty label means the registry gave no name for this key, so there is no tier to look
      // up.
      if (label.empty()) {
        info.spans.push_back(Span{" · unverified", fg(p.muted)});
      } else {
        int tier = cli::support_tier_for_family(label);
        // Tier 0 gets the success colour and tier 2 the warning colour; every other value uses the
        // neutral label colour.
        Color c = tier == 0 ? p.success : tier == 2 ? p.warning : label_colour();
        info.spans.push_back(Span{" · " + std::string(cli::support_tier_name(tier)), fg(c)});
      }
    }
    if (std::any_of(f.variants.begin(), f.variants.end(), [](const Variant& v) { return v.mtp; })) {
      info.spans.push_back(Span{"  " + std::string(g.bolt) + " speed-up", fg(p.accent_alt)});
    }
    para.lines.push_back(info);
    para.lines.push_back(Line("  Sizes on this machine:"));
    auto target = app.quick_start_target();
    for (std::size_t i = 0; i < f.variants.size(); ++i) {
      const Variant& v = f.variants[i];
      bool rec = target && target->first == app.selected_family && target->second == i;
      MemoryFit fit = memory_fit(v.fit_bytes(), app.host_memory_bytes);
      // Unlike the size list, this table shows fit_bytes() in the size column, the same number the
      // memory verdict uses.
      para.lines.push_back(Line({Span{"  " + pad_to(v.precision(), 7) + (rec ? " " + std::string(g.star) : "")},
                                 Span{pad_to(format_approx_bytes(v.fit_bytes()), 9, true) + "  ", label_style()},
                                 Span{pad_to(std::string(memory_fit_short(fit)), 10), fg(memory_fit_colour(fit))}}));
    }
  }
  para.render(buf, area);
}

}  // namespace

// Lays out the screen from top to bottom: a banner if a download is running, the status line, then
// the wizard. Each part cuts its row off the remaining rectangle, so the order of the splits is
// the order on screen.
void App::draw_models(Buffer& buf, Rect body) {
  const Palette& p = palette();
  for (const DownloadTask& d : downloads) {
    // Tasks without a process, or whose process has ended, are passed over. The first running one
    // gets the banner and the loop stops there, so several downloads still take only one row.
    if (!d.job || d.job->exited()) continue;
    std::optional<double> ratio = d.progress_ratio();
    // The ratio runs on a scale of 0 to 1, so 0.5 is passed on as 50. Without a ratio an ellipsis
    // is shown in place of a number.
    std::string progress = ratio ? percent_digits(*ratio * 100.0) + "%" : "…";
    std::vector<Rect> rows = split(body, Direction::kVertical, {Length(1), Min(0)});
    draw_banner(buf, rows[0], BannerKind::kInfo, "Downloading " + d.label + " · " + progress);
    banner_area = rows[0];
    body = rows[1];
    break;
  }
  std::vector<Rect> rows = split(body, Direction::kVertical, {Length(1), Min(0)});
  std::size_t n_variants = 0;
  // The status line counts variants, not families: two families with three sizes each are
  // announced as 6 models.
  for (const Family& f : families) n_variants += f.variants.size();
  // Loading is tested before the error, so a retry shows its progress instead of the earlier
  // failure.
  std::string status = hub_loading ? "Hugging Face: loading models…"
                       : hub_error ? "Hub unavailable — " +
                                         std::string(hub_repo_ids ? "previous list" : "local models in Downloads") +
                                         " · R retry"
                                   : "Hugging Face · " + std::to_string(n_variants) + " models · R refresh";
  buf.set_stringn(rows[0].x, rows[0].y, status, rows[0].width, fg(p.muted));
  Rect rest = rows[1];
  // Returns before any panel is drawn, because the panels have no family to show.
  if (families.empty()) {
    Paragraph para;
    para.block = panel_block(" Models ", false);
    para.wrap = true;
    para.lines.push_back(Line(hub_loading ? "Loading models from Hugging Face…"
                                          : "No models available. Press R to retry or d to download by link."));
    para.render(buf, rest);
    return;
  }
  // Covers steps 1 and 2 only. Step 0 is left to the callers, since the wide layout shows the
  // details there and the narrow one shows the family list.
  auto draw_step = [&](Rect r) {
    if (models_step == 1) {
      draw_precision(buf, r);
    } else if (models_step == 2) {
      draw_confirm(buf, r);
    }
  };
  // From 100 columns on, the family list stays visible at the left during all three steps and has
  // the focus only in step 0. Below that width there is room for one panel, so the list gives way
  // to the size and confirm panels.
  if (rest.width >= 100) {
    std::vector<Rect> cols = split(rest, Direction::kHorizontal, {Percentage(40), Percentage(60)});
    draw_families_panel(buf, cols[0], models_step == 0);
    std::vector<Rect> right = split(cols[1], Direction::kVertical, {Length(1), Min(0)});
    draw_step_header(buf, right[0]);
    if (models_step == 0) {
      draw_details_panel(*this, buf, right[1]);
    } else {
      draw_step(right[1]);
    }
  } else {
    std::vector<Rect> parts = split(rest, Direction::kVertical, {Length(1), Min(0)});
    draw_step_header(buf, parts[0]);
    if (models_step == 0) {
      draw_families_panel(buf, parts[1], true);
    } else {
      draw_step(parts[1]);
    }
  }
}

}  // namespace zo::tui
