// Block ids, configuration and errors of the shared full-attention KV block pool
// (kv_block_pool.h) and its slab storage (fa_slab_storage.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zo::model {

// A physical block number, 0 <= id < max_blocks.
using PhysicalBlockId = std::uint32_t;

// Pools hold at most this many blocks (two 32-bit tables of this length at most).
inline constexpr std::uint32_t kFaPoolMaxBlocks = 16777216;

struct FaBlockPoolConfig {
  std::uint32_t block_size_tokens = 0;
  std::uint32_t max_blocks = 0;
  // The size is an explicit configuration limit (ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS): an
  // exhausted append then marks its cache so the runner can say so.
  bool explicit_cap = false;

  bool operator==(const FaBlockPoolConfig&) const = default;
};

struct FaBlockPoolError {
  enum class Kind : std::uint8_t {
    InvalidConfig,     // message (also every slab storage error)
    Exhausted,         // requested, available
    UnknownBlock,      // block
    UnallocatedBlock,  // block
    DuplicateBlock,    // block
    RefCountOverflow,  // block
    DoubleFree,        // block
  };

  Kind kind = Kind::InvalidConfig;
  std::string message;
  std::uint32_t requested = 0;
  std::uint32_t available = 0;
  PhysicalBlockId block = 0;

  static FaBlockPoolError invalid_config(std::string message);
  static FaBlockPoolError exhausted(std::uint32_t requested, std::uint32_t available);
  static FaBlockPoolError with_block(Kind kind, PhysicalBlockId block);

  // "FA block pool exhausted: requested 5, available 3", "double free of physical block 3".
  std::string to_string() const;
  // "Exhausted { requested: 5, available: 3 }", "DoubleFree(PhysicalBlockId(3))".
  std::string debug_text() const;
  bool operator==(const FaBlockPoolError&) const = default;
};

template <class T>
using FaPoolResult = base::Result<T, FaBlockPoolError>;
using FaPoolStatus = base::Result<void, FaBlockPoolError>;

}  // namespace zo::model
