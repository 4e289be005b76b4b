/*
 * Draws the kept host figures into a terminal buffer: a summary line with three meters, a table of
 * processes and a braille chart of the histories. draw_live_metrics picks a layout from the
 * available height and hands each part its rectangle; the parts only read LiveMetrics. Absent
 * figures are mostly shown as a dash and give an empty meter. Shares appear both as ratios from 0
 * to 1, for the meters, and as percentages from 0 to 100, for text and chart, so a value has to be
 * converted on its way between them.
 */
#include "cli/tui/metrics_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/tui/app.h"
#include "cli/tui/host_words.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/term/widgets.h"
#include "cli/tui/theme.h"
#include "cli/tui/widgets.h"

namespace zo::tui::metrics_panel {
namespace {

constexpr const char* kDash = "—";

// A ratio from 0 to 1, not a percentage. It is absent when either figure is unknown or the total
// is 0, and capped at 1 when more is used than exists.
std::optional<double> memory_share(const LiveMetrics& m) {
  if (!m.mem_used_bytes || !m.mem_total_bytes || *m.mem_total_bytes == 0) return std::nullopt;
  return std::min(double(*m.mem_used_bytes) / double(*m.mem_total_bytes), 1.0);
}

std::string pct_or_dash(std::optional<double> v) { return v ? percent_digits(*v) + "%" : std::string(kDash); }

// A braille canvas: every cell holds 2 x 4 dots; x runs 0-119 and y 0-100 over the area.
class BrailleCanvas {
 public:
  // One byte of dot bits and one colour are kept per terminal cell, row by row. A zero byte means
  // that nothing was drawn there.
  explicit BrailleCanvas(Rect area) : area_(area), dots_(area.area(), 0), colours_(area.area()) {}

  void line(double x0, double y0, double x1, double y1, Color c) {
    auto [ax, ay] = dot(x0, y0);
    auto [bx, by] = dot(x1, y1);
    // The longer axis sets the number of steps, so neither axis moves more than one dot per step
    // and the line has no gaps. The minimum of 1 avoids dividing by zero when both ends fall on
    // the same dot.
    const int steps = std::max({std::abs(bx - ax), std::abs(by - ay), 1});
    for (int i = 0; i <= steps; ++i) {
      const int x = ax + int(std::lround(double(bx - ax) * i / steps));
      const int y = ay + int(std::lround(double(by - ay) * i / steps));
      set(x, y, c);
    }
  }
  void render(Buffer& buf) const {
    for (std::uint16_t r = 0; r < area_.height; ++r) {
      for (std::uint16_t c = 0; c < area_.width; ++c) {
        const std::size_t i = std::size_t(r) * area_.width + c;
        // Untouched cells are left alone, so whatever the buffer already holds there stays.
        if (dots_[i] == 0) continue;
        std::string sym;
        // The braille block is ordered by its dot bits, so adding the byte gives the character:
        // both top dots are 0x01 | 0x08 = 0x09, which is U+2809.
        append_utf8(sym, char32_t(0x2800 + dots_[i]));
        buf.set_stringn(area_.x + c, area_.y + r, sym, 1, fg(colours_[i]));
      }
    }
  }
  // The cell of a chart point.
  std::pair<std::uint16_t, std::uint16_t> cell(double x, double y) const {
    // Dividing by the 2 columns and 4 rows of dots leads from a dot back to its cell, so text
    // placed there sits on the drawn line.
    auto [dx, dy] = dot(x, y);
    return {std::uint16_t(area_.x + dx / 2), std::uint16_t(area_.y + dy / 4)};
  }

 private:
  std::pair<int, int> dot(double x, double y) const {
    // Two dots per column and four per row. The area must not be empty, or `w - 1` and `h - 1`
    // would be negative.
    const int w = area_.width * 2, h = area_.height * 4;
    int dx = int(std::lround(std::clamp(x, 0.0, 119.0) / 119.0 * (w - 1)));
    // The y axis is turned over because rows count downwards: 100 lands on dot row 0. With 10 rows
    // there are 40 dot rows, and y = 50 gives 0.5 * 39 = 19.5, rounded to 20.
    int dy = int(std::lround((100.0 - std::clamp(y, 0.0, 100.0)) / 100.0 * (h - 1)));
    return {dx, dy};
  }
  void set(int x, int y, Color c) {
    // Dot bits of the braille block (U+2800) by row and column within the cell.
    static constexpr std::uint8_t kBits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
    const std::size_t i = std::size_t(y / 4) * area_.width + std::size_t(x / 2);
    if (i >= dots_.size()) return;
    // Dots add up within a cell, but the cell has a single colour, so the line drawn last colours
    // all the dots in it.
    dots_[i] |= kBits[y % 4][x % 2];
    colours_[i] = c;
  }
  Rect area_;
  std::vector<std::uint8_t> dots_;
  std::vector<Color> colours_;
};

void draw_process_table(Buffer& buf, Rect area, const LiveMetrics& m) {
  const Palette& p = palette();
  Block block{kTop, fg(p.muted), Line(std::string(kHostWords.process_title), fg(p.muted)), Style{}};
  Rect inner = block.render(buf, area);
  if (inner.empty()) return;
  // Odd entries are one-cell gaps, which is why the row helper takes column `i * 2` for cell `i`.
  std::vector<Rect> cols = split(Rect{inner.x, inner.y, inner.width, 1}, Direction::kHorizontal,
                                 {Length(8), Length(1), Length(10), Length(1), Length(6), Length(1), Min(12)});
  auto row = [&](std::uint16_t y, const std::vector<std::string>& cells, Style style, std::optional<Style> last) {
    for (std::size_t i = 0; i < 4; ++i) {
      const Rect c = cols[i * 2];
      buf.set_stringn(c.x, y, cells[i], c.width, i == 3 && last ? *last : style);
    }
  };
  row(inner.y, {"PID", "RSS", "%MEM", "COMMAND"}, fg(p.accent).bold(), std::nullopt);
  if (inner.height < 2) return;
  if (m.top_procs.empty()) {
    row(inner.y + 1, {kDash, kDash, kDash, "no process sample yet"}, Style{}, fg(p.muted));
    return;
  }
  // Two rows go to the title and the column heads, so a height of 12 has room for 10 processes.
  // The loop also stops at the bottom of the inner area.
  const std::size_t k = std::min<std::size_t>(m.top_procs.size(), std::max<int>(int(area.height) - 2, 1));
  for (std::size_t i = 0; i < k && inner.y + 1 + i < inner.bottom(); ++i) {
    const TopProc& t = m.top_procs[i];
    // Without a known total the share cannot be told.
    std::string share = kDash;
    if (m.mem_total_bytes && *m.mem_total_bytes != 0) {
      // Capped at 100 percent, in case a process reports more resident memory than the known
      // total.
      share = percent_digits(std::min(double(t.rss_bytes) / double(*m.mem_total_bytes) * 100.0, 100.0)) + "%";
    }
    row(std::uint16_t(inner.y + 1 + i), {std::to_string(t.pid), format_bytes(t.rss_bytes), share, t.name}, fg(p.text),
        std::nullopt);
  }
}

}  // namespace

// Draws a bar with its text on top. The caller's colour holds below 0.55; from there the warning
// colour replaces it and from 0.85 the danger colour.
void draw_inline_meter(Buffer& buf, Rect area, std::string_view label, std::string text, bool known, Color colour,
                       double ratio) {
  if (area.empty()) return;
  const Palette& p = palette();
  // Has to come before the thresholds, so that an unknown figure cannot turn the meter to a
  // warning colour.
  if (!known) ratio = 0;
  if (ratio >= 0.85) {
    colour = p.danger;
  } else if (ratio >= 0.55) {
    colour = p.warning;
  }
  ratio = std::clamp(ratio, 0.0, 1.0);
  // Whole cells filled in the colour, the rest in muted; the label centred over both.
  const std::uint16_t filled = std::uint16_t(std::lround(ratio * area.width));
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint16_t x = area.x; x < area.right(); ++x) {
      Cell& c = buf.at(x, y);
      c.symbol = " ";
      c.bg = x - area.x < filled ? colour : p.muted;
      c.fg = c.bg;
    }
  }
  const std::string shown = std::string(label) + " " + text;
  // Limited to the bar's width, which also keeps the unsigned subtraction in the next line from
  // wrapping. A text of 10 in a bar of 40 starts at (40 - 10) / 2 = 15.
  const std::size_t w = std::min<std::size_t>(text_width(shown), area.width);
  const std::uint16_t lx = std::uint16_t(area.x + (area.width - w) / 2);
  const std::uint16_t ly = std::uint16_t(area.y + area.height / 2);
  buf.set_stringn(lx, ly, shown, w, Style{});
  // Has to follow the writing of the text. Letters over the filled part take the muted colour and
  // the others the bar colour, the reverse of the background beneath, so the text stays visible
  // across the edge.
  for (std::uint16_t x = lx; x < lx + w; ++x) {
    Cell& c = buf.at(x, ly);
    c.fg = x - area.x < filled ? p.muted : colour;
  }
}

void draw_device_strip(Buffer& buf, Rect area, const LiveMetrics& m) {
  if (area.height == 0) return;
  const Palette& p = palette();
  std::vector<Rect> rows = split(area, Direction::kVertical, {Length(1), Min(1)});
  std::string cpu = "? CPU";
  if (m.cpu_logical) {
    const std::uint32_t n = *m.cpu_logical;
    cpu = std::to_string(n) + " CPU";
    if (m.cpu_perf_cores && m.cpu_eff_cores) {
      const std::uint64_t pe = std::uint64_t(*m.cpu_perf_cores) + *m.cpu_eff_cores;
      // Hides a "(0P+0E)" that would contradict a non-zero CPU count. The sum is taken in 64 bits
      // so that two 32-bit counts cannot wrap to 0.
      if (!(n != 0 && pe == 0)) {
        cpu += " (" + std::to_string(*m.cpu_perf_cores) + "P+" + std::to_string(*m.cpu_eff_cores) + "E)";
      }
    }
  }
  char load[48] = "load —";
  if (m.load_1m) std::snprintf(load, sizeof load, "load %.2f", *m.load_1m);
  const std::string summary =
      " " + m.chip_name.value_or(std::string(kHostWords.unknown_chip)) + " · " + cpu + " · " +
      (m.gpu_cores ? std::to_string(*m.gpu_cores) + " GPU" : std::string("GPU")) + " · " +
      (m.mem_total_bytes ? format_bytes(*m.mem_total_bytes) + " " + std::string(kHostWords.memory_kind)
                         : std::string("RAM —")) +
      " · " + load + " · " +
      (m.disk_free_bytes ? format_bytes(*m.disk_free_bytes) + " free disk" : std::string("disk —"));
  buf.set_stringn(rows[0].x, rows[0].y, summary, rows[0].width, label_style());
  // With a single row there is space for the summary but none for the meters.
  if (rows.size() < 2 || rows[1].height == 0) return;
  std::vector<Rect> meters = split(rows[1], Direction::kHorizontal, {Percentage(40), Percentage(30), Percentage(30)});
  const std::optional<double> mem = memory_share(m);
  std::string mem_text = kDash;
  // The amounts are shown even when the total is 0 and no share exists; the text then says 0%
  // while the meter is drawn as unknown.
  if (m.mem_used_bytes && m.mem_total_bytes) {
    const double pct = *m.mem_total_bytes == 0 ? 0.0 : mem.value_or(0) * 100.0;
    mem_text = percent_digits(pct) + "%  " + format_bytes(*m.mem_used_bytes) + "/" + format_bytes(*m.mem_total_bytes);
  }
  draw_inline_meter(buf, meters[0], "MEM", mem_text, mem.has_value(), p.accent, mem.value_or(0));
  draw_inline_meter(buf, meters[1], "CPU", pct_or_dash(m.cpu_percent), m.cpu_percent.has_value(), p.success,
                    std::clamp(m.cpu_percent.value_or(0) / 100.0, 0.0, 1.0));
  std::string gpu_text = pct_or_dash(m.gpu_util_percent);
  // Memory in use is added independently of the utilisation, so the text can be a dash followed by
  // an amount.
  if (m.gpu_mem_bytes) gpu_text += " · " + format_bytes(*m.gpu_mem_bytes) + " mem";
  draw_inline_meter(buf, meters[2], "GPU", gpu_text, m.gpu_util_percent.has_value(), p.accent_alt,
                    std::clamp(m.gpu_util_percent.value_or(0) / 100.0, 0.0, 1.0));
}

// Places the history at the right end of an x axis from 0 to 119, the newest point at 119. The
// result is either empty or has at least two points.
std::vector<std::pair<double, double>> series_points(const std::deque<std::uint64_t>& history,
                                                     std::optional<double> live) {
  std::vector<double> entries;
  entries.reserve(history.size() + 1);
  for (std::uint64_t v : history) entries.push_back(std::min(double(v), 100.0));
  if (live) {
    const double v = std::clamp(*live, 0.0, 100.0);
    if (entries.empty()) {
      entries.push_back(v);
    } else {
      // The live figure replaces the newest point instead of adding one, because merge has already
      // stored that figure rounded. History 10, 20 with a live 20.4 becomes 10, 20.4.
      entries.back() = v;
    }
  }
  if (entries.empty()) return {};
  // A lone value is doubled so that there is a line to draw: a single 30 becomes (118, 30) and
  // (119, 30).
  if (entries.size() == 1) entries.push_back(entries[0]);
  // Drops the oldest entries. It also keeps `kHistoryLen - n` below from wrapping.
  if (entries.size() > kHistoryLen) entries.erase(entries.begin(), entries.end() - kHistoryLen);
  std::vector<std::pair<double, double>> out;
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(double(kHistoryLen - n + i), entries[i]);
  return out;
}

void draw_util_chart(Buffer& buf, Rect area, const LiveMetrics& m) {
  if (area.height == 0) return;
  const Palette& p = palette();
  std::optional<double> mem;
  if (auto share = memory_share(m)) mem = *share * 100.0;
  std::optional<double> cpu, gpu;
  if (m.cpu_percent) cpu = std::clamp(*m.cpu_percent, 0.0, 100.0);
  if (m.gpu_util_percent) gpu = std::clamp(*m.gpu_util_percent, 0.0, 100.0);
  struct Series {
    std::vector<std::pair<double, double>> points;
    Color colour;
    const char* letter;
  };
  // The order is the drawing order: where lines or letters share a cell, the later series wins, so
  // CPU lies on top of GPU and GPU on top of memory.
  const Series series[] = {{series_points(m.mem_history, mem), p.accent, "M"},
                           {series_points(m.gpu_history, gpu), p.accent_alt, "G"},
                           {series_points(m.cpu_history, cpu), p.success, "C"}};
  Line title({Span{" Utilization  ", fg(p.muted)}, Span{"Mem " + pct_or_dash(mem) + " ", fg(p.accent)},
              Span{"CPU " + pct_or_dash(cpu) + " ", fg(p.success)},
              Span{"GPU " + pct_or_dash(gpu) + " ", fg(p.accent_alt)}});
  Block block{kAllBorders, fg(p.muted), std::move(title), Style{}};
  Rect inner = block.render(buf, area);
  const bool any =
      std::any_of(std::begin(series), std::end(series), [](const Series& s) { return s.points.size() >= 2; });
  if (!any) {
    buf.set_stringn(inner.x, inner.y, "  collecting Mem / CPU / GPU samples…", inner.width, fg(p.muted));
    return;
  }
  // The time axis gets a row of its own only when at least three rows remain for the plot.
  std::vector<Rect> rows = inner.height > 3 ? split(inner, Direction::kVertical, {Min(2), Length(1)})
                                            : split(inner, Direction::kVertical, {Min(1)});
  // Both branches give two columns, so `cols[1]` exists either way. In a narrow chart the scale
  // has width 0 and is skipped below.
  std::vector<Rect> cols = rows[0].width >= 8 ? split(rows[0], Direction::kHorizontal, {Length(4), Min(4)})
                                              : split(rows[0], Direction::kHorizontal, {Length(0), Min(1)});
  const Rect scale = cols[0];
  if (!scale.empty()) {
    buf.set_stringn(scale.x, scale.y, "100", scale.width, fg(p.muted));
    if (scale.height > 2) buf.set_stringn(scale.x, scale.bottom() - 1, "  0", scale.width, fg(p.muted));
  }
  const Rect plot = cols[1];
  if (!plot.empty()) {
    BrailleCanvas canvas(plot);
    for (const Series& s : series) {
      for (std::size_t i = 1; i < s.points.size(); ++i) {
        canvas.line(s.points[i - 1].first, s.points[i - 1].second, s.points[i].first, s.points[i].second, s.colour);
      }
    }
    // The dots go in before the letters; the other way round they would cover them.
    canvas.render(buf);
    for (const Series& s : series) {
      if (s.points.empty()) continue;
      // The last point of a series has x = 119, so its letter marks the newest end of the line.
      auto [x, y] = canvas.cell(double(kHistoryLen - 1), s.points.back().second);
      buf.set_stringn(x, y, s.letter, 1, fg(s.colour));
    }
  }
  if (rows.size() > 1) {
    // The first 4 columns match the width of the scale, which puts the labels under the plot.
    std::vector<Rect> axis = split(rows[1], Direction::kHorizontal, {Length(4), Min(1)});
    if (axis[1].width > 7) {
      std::vector<Rect> halves = split(axis[1], Direction::kHorizontal, {Percentage(50), Percentage(50)});
      // A full history is 120 points at one every 2 seconds or slightly more, which is 240 seconds
      // or about 4 minutes.
      buf.set_stringn(halves[0].x, halves[0].y, "~4m", halves[0].width, fg(p.muted));
      buf.set_stringn(halves[1].right() - 3, halves[1].y, "now", 3, fg(p.muted));
    }
  }
}

void draw_live_metrics(Buffer& buf, Rect area, const LiveMetrics& m) {
  // Too low for a frame with content, so the strip alone is drawn without a border.
  if (area.height < 5) {
    draw_device_strip(buf, area, m);
    return;
  }
  const Palette& p = palette();
  Block block{kAllBorders, fg(p.border), Line(std::string(kHostWords.panel_title), fg(p.accent).bold()), Style{}};
  Rect inner = block.render(buf, area);
  const std::uint16_t h = inner.height;
  std::vector<Rect> rows;
  // 2 rows of strip, 12 of table and 10 of chart make 24. The table's 12 hold its title, its heads
  // and all kTopProcCount processes; further height goes to the chart.
  if (h >= 24) {
    rows = split(inner, Direction::kVertical, {Length(2), Length(12), Min(10)});
  } else if (h >= 18) {
    // The chart keeps its 10 rows and the table takes the rest: an inner height of 20 splits into
    // 2, 8 and 10.
    rows = split(inner, Direction::kVertical, {Length(2), Length(std::uint16_t(h - 12)), Min(10)});
  } else if (h >= 8) {
    // A table of 3 rows has space for one process, the largest, under its title and heads.
    rows = split(inner, Direction::kVertical, {Length(2), Length(3), Min(4)});
  } else {
    rows = split(inner, Direction::kVertical, {Length(2), Min(2)});
  }
  draw_device_strip(buf, rows[0], m);
  // The number of rows tells whether the layout includes the table; with two rows the chart moves
  // up to index 1.
  if (rows.size() == 3) {
    draw_process_table(buf, rows[1], m);
    draw_util_chart(buf, rows[2], m);
  } else {
    draw_util_chart(buf, rows[1], m);
  }
}

}  // namespace zo::tui::metrics_panel
