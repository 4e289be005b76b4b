// zo_fuzz_replay: the fuzz targets as a plain program, for CI's sanitizer build (no libFuzzer).
//
//   zo_fuzz_replay --list
//   zo_fuzz_replay TARGET [--mutations N] [--seconds T] [--seed S] [--dict FILE] [--max-len B] PATH...
//
// Every file under the PATHs (files or folders, read in name order; a missing folder is
// skipped) is run through TARGET once, then N inputs made from them by stacked byte-level
// mutations (bit flips, interesting bytes, deleted and repeated ranges, truncation, dictionary
// words, splices of two inputs), drawn from a generator seeded with S, so a run is the same every
// time. With --seconds the mutations go on until T seconds have passed (and N is a bound only
// when given): a blind fuzzer for targets with no libFuzzer build at hand. An input that
// crashes or trips a sanitizer is written to "zo-fuzz-failure-TARGET" in the working folder
// before the process dies; replay that file alone to reproduce it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_target.h"

// The sanitizers' death callback, when the program is built with them (the header alone is
// installed with every compiler; its functions exist only in sanitizer runtimes).
#if defined(__SANITIZE_ADDRESS__)
#define ZO_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZO_FUZZ_SANITIZED 1
#endif
#endif
#if defined(ZO_FUZZ_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

namespace zo::fuzz {
namespace {

std::map<std::string, TargetFn>& target_table() {
  static std::map<std::string, TargetFn> table;
  return table;
}

// The input being run, written out if the process dies on it.
const std::vector<uint8_t>* g_current = nullptr;
char g_failure_path[256] = "zo-fuzz-failure";

void write_current_input() {
  if (g_current == nullptr) return;
  int fd = ::open(g_failure_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < g_current->size()) {
    ssize_t n = ::write(fd, g_current->data() + off, g_current->size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  static const char kNote[] = "zo_fuzz_replay: failing input written to ";
  (void)!::write(2, kNote, sizeof(kNote) - 1);
  (void)!::write(2, g_failure_path, std::strlen(g_failure_path));
  (void)!::write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
  write_current_input();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// splitmix64: small, fast and the same on every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); 0 when n is 0.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

 private:
  uint64_t s_;
};

// libFuzzer's dictionary format: one quoted word per line, optionally `name=` before it, with
// \\, \" and \xNN escapes; '#' lines are comments.
std::vector<std::string> read_dictionary(const std::string& path) {
  std::vector<std::string> words;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string word;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        word += line[i];
        continue;
      }
      char e = line[++i];
      if (e == 'x' && i + 2 < close) {
        word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        word += e;
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

void collect_inputs(const std::filesystem::path& path, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  } else if (std::filesystem::is_regular_file(path, ec)) {
    out.push_back(path);
  }
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One to four stacked mutations of `in` (and possibly a splice with `other`).
std::vector<uint8_t> mutate(std::vector<uint8_t> in, const std::vector<uint8_t>& other,
                            const std::vector<std::string>& dict, size_t max_len, Rng& rng) {
  static constexpr uint8_t kInteresting[] = {0x00, 0xff, 0x7f, 0x80, '"', '\\', '{', '}', '[', ']', ',', ':',
                                             '\n', '\r', '0',  '9',  '-', 'e',  '.', ' ', '<', '>', '/', 0xc3};
  const size_t steps = 1 + rng.below(4);
  for (size_t s = 0; s < steps; ++s) {
    switch (rng.below(8)) {
      case 0:
        if (!in.empty()) in[rng.below(in.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (!in.empty()) in[rng.below(in.size())] = kInteresting[rng.below(sizeof(kInteresting))];
        break;
      case 2: {  // delete a range
        if (in.empty()) break;
        size_t at = rng.below(in.size());
        size_t n = 1 + rng.below(std::min<size_t>(in.size() - at, 16));
        in.erase(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 3: {  // repeat a range somewhere
        if (in.empty()) break;
        size_t from = rng.below(in.size());
        size_t n = 1 + rng.below(std::min<size_t>(in.size() - from, 64));
        std::vector<uint8_t> piece(in.begin() + static_cast<ptrdiff_t>(from),
                                   in.begin() + static_cast<ptrdiff_t>(from + n));
        size_t at = rng.below(in.size() + 1);
        in.insert(in.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case 4:
        if (!in.empty()) in.resize(rng.below(in.size()));
        break;
      case 5: {  // a dictionary word, inserted or written over
        if (dict.empty()) break;
        const std::string& w = dict[rng.below(dict.size())];
        size_t at = rng.below(in.size() + 1);
        if (rng.below(2) == 0 || at + w.size() > in.size()) {
          in.insert(in.begin() + static_cast<ptrdiff_t>(at), w.begin(), w.end());
        } else {
          std::copy(w.begin(), w.end(), in.begin() + static_cast<ptrdiff_t>(at));
        }
        break;
      }
      case 6: {  // splice: a prefix of this input and a suffix of another
        size_t cut = rng.below(in.size() + 1);
        size_t from = rng.below(other.size() + 1);
        in.resize(cut);
        in.insert(in.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
        break;
      }
      default: {  // a random byte inserted
        size_t at = rng.below(in.size() + 1);
        in.insert(in.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng.next()));
        break;
      }
    }
  }
  if (in.size() > max_len) in.resize(max_len);
  return in;
}

int usage() {
  std::cerr << "usage: zo_fuzz_replay --list\n"
               "       zo_fuzz_replay TARGET [--mutations N] [--seconds T] [--seed S] [--dict FILE] [--max-len BYTES] "
               "PATH...\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string target = argv[1];
  if (target == "--list") {
    for (const auto& [name, fn] : target_table()) std::cout << name << "\n";
    return 0;
  }
  auto found = target_table().find(target);
  if (found == target_table().end()) {
    std::cerr << "zo_fuzz_replay: unknown target " << target << " (see --list)\n";
    return 2;
  }
  std::optional<size_t> mutations;
  double seconds = 0;
  uint64_t seed = 1;
  size_t max_len = 64 * 1024;
  std::vector<std::string> dict;
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--mutations" && has_value) {
      mutations = std::stoull(argv[++i]);
    } else if (a == "--seconds" && has_value) {
      seconds = std::stod(argv[++i]);
    } else if (a == "--seed" && has_value) {
      seed = std::stoull(argv[++i]);
    } else if (a == "--dict" && has_value) {
      dict = read_dictionary(argv[++i]);
    } else if (a == "--max-len" && has_value) {
      max_len = std::stoull(argv[++i]);
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      collect_inputs(a, files);
    }
  }
  std::snprintf(g_failure_path, sizeof(g_failure_path), "zo-fuzz-failure-%s", target.c_str());
#if defined(ZO_FUZZ_SANITIZED)
  __sanitizer_set_death_callback(write_current_input);
#endif
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& f : files) seeds.push_back(read_bytes(f));
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& input : seeds) {
    g_current = &input;
    found->second(input.data(), input.size());
  }
  Rng rng(seed);
  const size_t limit = mutations.value_or(seconds > 0 ? SIZE_MAX : 0);
  size_t done = 0;
  for (; done < limit; ++done) {
    if (seconds > 0 && done % 64 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > seconds) {
      break;
    }
    const auto& base = seeds[rng.below(seeds.size())];
    const auto& other = seeds[rng.below(seeds.size())];
    std::vector<uint8_t> input = mutate(base, other, dict, max_len, rng);
    g_current = &input;
    found->second(input.data(), input.size());
  }
  g_current = nullptr;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << target << ": " << files.size() << " files and " << done << " mutations in " << secs << " s\n";
  return 0;
}

}  // namespace

Registration::Registration(const char* name, TargetFn fn) { target_table()[name] = fn; }

}  // namespace zo::fuzz

int main(int argc, char** argv) { return zo::fuzz::run(argc, argv); }
