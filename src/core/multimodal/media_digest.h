// Media digests: short, stable texts that identify processed media in prefix-cache keys.
//
//   std::string d = media_digest_f32(pixels, soft_tokens, model_identity);   // one item
//   std::string key = ordered_media_digests_key({d1, d2});                   // a request's items
//
// Both texts are 64 lower-case hex digits of a SHA-256 value. An item digest covers the values'
// exact bit patterns (no normalisation: +0.0 and -0.0 differ), the item's soft-token count and
// the model identity text, so the same media under another model never shares a key. The key
// depends on the order of the digests. Pure and thread-safe.
//
// The payload builders digest each item under media_item_identity(model identity, layout): the
// values alone do not fix what the encoder computes or where its rows land (the same floats read
// as a 16x24 or a 24x16 picture, or spliced at another prompt position under the same pad
// tokens), so the item's kind, placement and geometry enter its digest too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace zo::core {

// SHA-256 over "zo.media.v1", 0x00, the value byte count (u64 LE), every value's binary32
// bits (LE), the soft-token count (u32 LE), the identity's length (u64 LE) and its bytes.
std::string media_digest_f32(std::span<const float> values, std::uint32_t soft_token_count,
                             std::string_view model_identity);

// SHA-256 over "zo.media.prefix.v1", 0x00, the digest count (u64 LE), then per digest its
// length (u64 LE) and its text. Callers pass at least one digest.
std::string ordered_media_digests_key(std::span<const std::string> digests);

// The identity text an item is digested under: the model identity, 0x00, "zo.media.layout",
// 0x00, the layout value count (u64 LE) and every layout value (two's complement, u64 LE).
// A layout is the item's kind tag followed by its placement and geometry numbers.
std::string media_item_identity(std::string_view model_identity, std::span<const std::int64_t> layout);
std::string media_item_identity(std::string_view model_identity, std::initializer_list<std::int64_t> layout);

// The kind tags that open a layout.
enum class MediaLayoutKind : std::int64_t { Image = 1, Audio = 2, Video = 3 };

}  // namespace zo::core
