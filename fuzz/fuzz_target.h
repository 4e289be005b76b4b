// Fuzz targets: one entry point per parser of outside input, built two ways from the same source.
//
// - With ZO_FUZZ (clang), every target is its own libFuzzer program `zo_fuzz_<name>`, run for
//   as long as wanted by scripts/fuzz.sh.
// - In the sanitizer build of CI, the targets are linked into one plain program,
//   `zo_fuzz_replay`, which replays the committed seeds and crash reproducers of each target
//   and a bounded number of deterministic mutations of them (fuzz/replay_main.cpp).
//
// A target is a function of the input bytes that must return 0 and must neither crash, leak,
// hang nor trip a sanitizer, whatever the bytes; a broken invariant the target itself checks
// is reported with ZO_FUZZ_EXPECT, which aborts with the condition and the target's name.
//
//   ZO_FUZZ_TARGET(json_reader) {
//     auto doc = base::json::parse(fuzz::as_text(data, size));
//     ...
//     return 0;
//   }
//
// Targets share one program in the replay build and are compiled in unity batches: a file's
// helpers live in a namespace named after its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zo::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

// Adds a target to the replay program's table (replay build only).
struct Registration {
  Registration(const char* name, TargetFn fn);
};

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reads a fuzz input front to back: a few leading bytes choose among a target's variants, the
// rest is the document under test.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The next byte, or 0 once the input is used up.
  uint8_t take_byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // The next `n` bytes (fewer at the end) as text.
  std::string_view take_text(size_t n) {
    size_t k = n < size_ - pos_ ? n : size_ - pos_;
    std::string_view out(reinterpret_cast<const char*>(data_ + pos_), k);
    pos_ += k;
    return out;
  }
  // Everything not read yet.
  std::string_view rest() { return take_text(size_ - pos_); }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

[[noreturn]] inline void expectation_failed(const char* target, const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz target %s: expectation failed: %s (%s:%d)\n", target, what, file, line);
  std::abort();
}

}  // namespace zo::fuzz

#define ZO_FUZZ_EXPECT(name, cond) ((cond) ? (void)0 : ::zo::fuzz::expectation_failed(#name, #cond, __FILE__, __LINE__))

#if defined(ZO_FUZZ_LIBFUZZER)
#define ZO_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define ZO_FUZZ_TARGET(name)                                                                      \
  static int zo_fuzz_entry_##name(const uint8_t* data, size_t size);                              \
  static const ::zo::fuzz::Registration zo_fuzz_registration_##name(#name, zo_fuzz_entry_##name); \
  static int zo_fuzz_entry_##name(const uint8_t* data, size_t size)
#endif
