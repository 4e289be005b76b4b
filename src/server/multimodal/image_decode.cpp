// The one translation unit that compiles the image package (stb_image from Debian's libstb-dev)
// with this server's limits. It is kept out of unity batches: the package's internals are
// file-local and it is compiled with its own warnings silenced.
#include "server/multimodal/image_decode.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace zo::server::multimodal {
namespace {

// A per-thread budget of decoder memory: every allocation of the package is counted, and one
// that would pass the budget fails, which the package reports as out of memory.
struct DecoderBudget {
  bool active = false;
  std::uint64_t left = 0;
};
thread_local DecoderBudget t_budget;

constexpr std::size_t kAllocHeader = 16;

void* budget_malloc(std::size_t n) {
  if (t_budget.active) {
    if (n > t_budget.left) return nullptr;
    t_budget.left -= n;
  }
  auto* p = static_cast<unsigned char*>(std::malloc(n + kAllocHeader));
  if (p == nullptr) {
    if (t_budget.active) t_budget.left += n;
    return nullptr;
  }
  std::memcpy(p, &n, sizeof(n));
  return p + kAllocHeader;
}

void budget_free(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kAllocHeader;
  std::size_t n = 0;
  std::memcpy(&n, p, sizeof(n));
  if (t_budget.active) t_budget.left += n;
  std::free(p);
}

void* budget_realloc(void* q, std::size_t n) {
  if (q == nullptr) return budget_malloc(n);
  void* fresh = budget_malloc(n);
  if (fresh == nullptr) return nullptr;
  auto* p = static_cast<unsigned char*>(q) - kAllocHeader;
  std::size_t old = 0;
  std::memcpy(&old, p, sizeof(old));
  std::memcpy(fresh, q, old < n ? old : n);
  budget_free(q);
  return fresh;
}

// Holds the budget for one decode on this thread.
class BudgetScope {
 public:
  BudgetScope() { t_budget = DecoderBudget{true, kMaxDecoderBytes}; }
  ~BudgetScope() { t_budget = DecoderBudget{}; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
};

}  // namespace
}  // namespace zo::server::multimodal

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 8192
#define STBI_MALLOC(sz) ::zo::server::multimodal::budget_malloc(sz)
#define STBI_REALLOC(p, newsz) ::zo::server::multimodal::budget_realloc(p, newsz)
#define STBI_FREE(p) ::zo::server::multimodal::budget_free(p)
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace zo::server::multimodal {

namespace {

std::string stb_failure_text() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr && *reason != '\0' ? reason : "unknown decoder failure";
}

// Scans a JPEG may hold. In sequential mode every component is coded in exactly one scan (at
// most four components); progressive encoders use about ten. The package decodes every scan it
// meets over the whole picture, even an empty one, so a few bytes per extra scan would buy a
// full-picture decode each: a file of a few kilobytes could keep a media job busy for minutes.
constexpr std::size_t kMaxSequentialJpegScans = 4;
constexpr std::size_t kMaxProgressiveJpegScans = 100;

// Why the package must not decode this JPEG, or empty. Refused: a scan that uses a Huffman
// table no DHT segment before it defined (the package decodes a scan with whatever table slot
// it names, and a slot no DHT filled holds uninitialised memory whose code-length search runs
// past its arrays), and more scans than the limits above. Anything else malformed is left to
// the package, which fails on it cleanly.
std::string jpeg_scan_refusal(std::span<const std::uint8_t> b) {
  bool defined[2][4] = {};  // [class: 0 DC, 1 AC][slot]
  bool progressive = false;
  std::size_t scans = 0;
  std::size_t i = 2;  // past the start-of-image marker
  while (i + 1 < b.size()) {
    if (b[i] != 0xFF) {
      ++i;  // entropy-coded data or stray bytes: look for the next marker
      continue;
    }
    const std::uint8_t m = b[i + 1];
    if (m == 0xFF || m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += m == 0xFF ? 1 : 2;  // fill byte, stuffed zero, or a marker without a segment
      continue;
    }
    if (m == 0xD9 || i + 3 >= b.size()) return {};
    const std::size_t len = std::size_t{b[i + 2]} << 8 | b[i + 3];
    if (len < 2 || i + 2 + len > b.size()) return {};
    const std::span<const std::uint8_t> seg = b.subspan(i + 4, len - 2);
    if (m == 0xC4) {
      for (std::size_t p = 0; p + 17 <= seg.size();) {
        const unsigned cls = seg[p] >> 4, slot = seg[p] & 15;
        std::size_t count = 0;
        for (std::size_t k = 1; k <= 16; ++k) count += seg[p + k];
        if (cls > 1 || slot > 3) return {};
        defined[cls][slot] = true;
        p += 17 + count;
      }
    } else if (m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE) {
      progressive = true;
    } else if (m == 0xDA && !seg.empty()) {
      if (++scans > (progressive ? kMaxProgressiveJpegScans : kMaxSequentialJpegScans)) {
        return "JPEG has more than " +
               std::to_string(progressive ? kMaxProgressiveJpegScans : kMaxSequentialJpegScans) + " scans";
      }
      const std::size_t n = seg[0];
      if (seg.size() < 1 + 2 * n + 3) return {};
      const std::uint8_t spectral_start = seg[1 + 2 * n];
      const std::uint8_t approx_high = seg[3 + 2 * n] >> 4;
      const bool uses_dc = !progressive || (spectral_start == 0 && approx_high == 0);
      const bool uses_ac = !progressive || spectral_start > 0;
      for (std::size_t c = 0; c < n; ++c) {
        const unsigned dc = seg[2 + 2 * c] >> 4, ac = seg[2 + 2 * c] & 15;
        if ((uses_dc && dc <= 3 && !defined[0][dc]) || (uses_ac && ac <= 3 && !defined[1][ac])) {
          return "JPEG scan uses an undefined Huffman table";
        }
      }
    }
    i += 2 + len;
  }
  return {};
}

RgbImage rgb_from_rgba(const unsigned char* rgba, std::uint32_t w, std::uint32_t h) {
  RgbImage out;
  out.width = w;
  out.height = h;
  const std::size_t n = std::size_t{w} * h;
  out.pixels.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    out.pixels[3 * i] = rgba[4 * i];
    out.pixels[3 * i + 1] = rgba[4 * i + 1];
    out.pixels[3 * i + 2] = rgba[4 * i + 2];
  }
  return out;
}

}  // namespace

ImageFormat sniff_image_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::Png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0)) {
    return ImageFormat::Gif;
  }
  return ImageFormat::Unknown;
}

base::Result<RgbImage, std::string> decode_rgb(std::span<const std::uint8_t> bytes) {
  if (sniff_image_format(bytes) == ImageFormat::Unknown) {
    return base::err(std::string("The image format could not be determined"));
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return base::err(std::string("image file is too large"));
  BudgetScope budget;
  int w = 0, h = 0, comp = 0;
  const int len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp)) return base::err(stb_failure_text());
  if (w <= 0 || h <= 0 || w > static_cast<int>(kMaxImageSide) || h > static_cast<int>(kMaxImageSide)) {
    return base::err("image dimensions " + std::to_string(w) + "x" + std::to_string(h) + " exceed the " +
                     std::to_string(kMaxImageSide) + "-pixel limit");
  }
  if (sniff_image_format(bytes) == ImageFormat::Jpeg) {
    if (std::string refusal = jpeg_scan_refusal(bytes); !refusal.empty()) return base::err(std::move(refusal));
  }
  unsigned char* px = stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 3);
  if (px == nullptr) return base::err(stb_failure_text());
  RgbImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.assign(px, px + std::size_t{out.width} * out.height * 3);
  stbi_image_free(px);
  return out;
}

GifDecode decode_gif_frames(std::span<const std::uint8_t> bytes, const std::function<std::string()>& after_frame) {
  GifDecode out;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    out.outcome = GifOutcome::NotGif;
    return out;
  }
  BudgetScope budget;
  stbi__context s;
  stbi__start_mem(&s, bytes.data(), static_cast<int>(bytes.size()));
  if (!stbi__gif_test(&s)) {
    out.outcome = GifOutcome::NotGif;
    return out;
  }
  {
    stbi__gif probe;
    std::memset(&probe, 0, sizeof(probe));
    stbi__context hs;
    stbi__start_mem(&hs, bytes.data(), static_cast<int>(bytes.size()));
    if (!stbi__gif_header(&hs, &probe, nullptr, 1)) {
      const std::string reason = stb_failure_text();
      out.outcome = reason == "too large" ? GifOutcome::TooLarge : GifOutcome::NotGif;
      out.error = reason == "too large"
                      ? "GIF logical screen exceeds the " + std::to_string(kMaxImageSide) + "-pixel limit per side"
                      : reason;
      return out;
    }
  }
  auto* g = static_cast<stbi__gif*>(std::calloc(1, sizeof(stbi__gif)));  // large (the LZW table)
  // The package composites "restore to previous" frames from the frame two back, so the last
  // two frames stay in RGBA form; the kept frames are RGB.
  std::vector<unsigned char> back2, back1;
  std::uint64_t total = 0;
  int comp = 0;
  for (;;) {
    unsigned char* two_back = back2.empty() ? nullptr : back2.data();
    unsigned char* u = stbi__gif_load_next(&s, g, &comp, 4, two_back);
    if (u == reinterpret_cast<unsigned char*>(&s)) break;  // the stream's end
    if (u == nullptr) {
      out.outcome = GifOutcome::FrameError;
      out.error = stb_failure_text();
      break;
    }
    const auto w = static_cast<std::uint32_t>(g->w), h = static_cast<std::uint32_t>(g->h);
    const std::size_t frame_bytes = std::size_t{w} * h * 4;
    back2.swap(back1);
    back1.assign(u, u + frame_bytes);
    GifFrame f;
    f.image = rgb_from_rgba(u, w, h);
    f.delay_seconds = static_cast<float>(g->delay) / 1000.0f;
    out.frames.push_back(std::move(f));
    if (std::string stop = after_frame ? after_frame() : std::string(); !stop.empty()) {
      out.error = std::move(stop);
      out.frames.clear();
      break;
    }
    total += frame_bytes;
    if (total > kMaxDecoderBytes) break;
  }
  STBI_FREE(g->out);
  STBI_FREE(g->history);
  STBI_FREE(g->background);
  std::free(g);
  if (out.outcome != GifOutcome::Ok) out.frames.clear();
  return out;
}

}  // namespace zo::server::multimodal
