#include "base/log.h"

#include <unistd.h>

#include <algorithm>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "base/env.h"
#include "base/mutex.h"

namespace zo::base {
namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<LogLevel> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo}, {"warn", LogLevel::kWarn},
      {"error", LogLevel::kError}, {"off", LogLevel::kOff},     {"5", LogLevel::kTrace},   {"4", LogLevel::kDebug},
      {"3", LogLevel::kInfo},      {"2", LogLevel::kWarn},      {"1", LogLevel::kError},   {"0", LogLevel::kOff},
  };
  for (const auto& [name, level] : kNames)
    if (lower == name) return level;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return spdlog::level::trace;
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarn: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
    case LogLevel::kOff: break;
  }
  return spdlog::level::off;
}

// The level as five right-aligned upper-case letters (" INFO", "ERROR").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    const auto i = static_cast<size_t>(msg.level);
    const std::string_view name = kNames[i < std::size(kNames) ? i : 6];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Installed {
  LogFilter filter;
  std::shared_ptr<spdlog::logger> logger;
  bool show_target;
};

Mutex g_install_mu;
// Replaced installations are kept alive (never freed): a thread may still be writing through
// one it loaded just before the swap. Re-installation is rare (start-up, tests).
std::atomic<const Installed*> g_installed{nullptr};
// Every installation ever made.
std::vector<std::unique_ptr<Installed>>& all_installed() ZO_REQUIRES(g_install_mu) {
  static auto* all = new std::vector<std::unique_ptr<Installed>>();
  return *all;
}

}  // namespace

namespace log_internal {
std::atomic<int> g_most_verbose{static_cast<int>(LogLevel::kOff)};

bool enabled_slow(std::string_view target, LogLevel level) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  return in && in->filter.enabled(target, level);
}
}  // namespace log_internal

Result<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter f;
  std::vector<std::pair<std::string, LogLevel>> in_order;
  size_t pos = 0;
  while (pos <= directives.size()) {
    const size_t comma = std::min(directives.find(',', pos), directives.size());
    const std::string_view d = trim_spaces(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    auto bad = [&] { return err("invalid filter directive `" + std::string(d) + "`"); };
    const size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) {
        f.default_ = *level;
      } else if (valid_target(d)) {
        in_order.emplace_back(std::string(d), LogLevel::kTrace);
      } else {
        return bad();
      }
      continue;
    }
    const std::string_view target = trim_spaces(d.substr(0, eq));
    const auto level = parse_level(trim_spaces(d.substr(eq + 1)));
    if (!level || !valid_target(target)) return bad();
    in_order.emplace_back(std::string(target), *level);
  }
  // Longest target first; stable sort over the reversed list puts later directives first
  // among equal targets.
  std::reverse(in_order.begin(), in_order.end());
  std::stable_sort(in_order.begin(), in_order.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  f.targets_ = std::move(in_order);
  return f;
}

LogLevel LogFilter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : targets_)
    if (target.substr(0, prefix.size()) == prefix) return level;
  return default_;
}

LogLevel LogFilter::most_verbose() const {
  LogLevel m = default_;
  for (const auto& [prefix, level] : targets_) m = std::min(m, level);
  return m;
}

void install_logging(LogFilter filter, const LogOptions& options) {
  MutexLock lock(g_install_mu);
  bool color = options.color == LogColor::kAlways;
  if (options.color == LogColor::kAuto) {
    const auto no_color = env_var("NO_COLOR");
    color = !(no_color && !no_color->empty()) && ::isatty(::fileno(options.stream));
  }
  auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      options.stream, color ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('L').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("zo", sink);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  const LogLevel verbose = filter.most_verbose();
  auto* in = new Installed{std::move(filter), std::move(logger), options.show_target};
  all_installed().emplace_back(in);
  g_installed.store(in, std::memory_order_release);
  log_internal::g_most_verbose.store(static_cast<int>(verbose), std::memory_order_relaxed);
}

void shutdown_logging() {
  MutexLock lock(g_install_mu);
  log_internal::g_most_verbose.store(static_cast<int>(LogLevel::kOff), std::memory_order_relaxed);
  g_installed.store(nullptr, std::memory_order_release);
}

bool init_logging(const std::vector<std::string>& variables, std::optional<std::string> default_directive,
                  const LogOptions& options) {
  std::optional<std::string> directives;
  for (const auto& name : variables) {
    if (auto v = env_non_blank(name)) {
      directives = std::move(v);
      break;
    }
  }
  if (!directives) directives = std::move(default_directive);
  if (!directives) {
    shutdown_logging();
    return false;
  }
  auto filter = LogFilter::parse(*directives);
  if (!filter.ok()) {
    shutdown_logging();
    return false;
  }
  install_logging(std::move(filter).value(), options);
  return true;
}

void log_write(std::string_view target, LogLevel level, std::string_view message) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (!in || level == LogLevel::kOff) return;
  if (in->show_target) {
    in->logger->log(to_spdlog(level), "{}: {}", target, message);
  } else {
    in->logger->log(to_spdlog(level), "{}", message);
  }
}

}  // namespace zo::base
