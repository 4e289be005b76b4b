// A model family's own per-request state in the KV cache: a family whose trunk keeps its layers
// in records of its own (families/<family>/) stores them in the request's MlxKVCache through
// this interface, and the cache's generic operations (advance, trim, clone, usage, the KV blob)
// ask it what they need without knowing the family.
//
// A state is an immutable value: every trunk forward builds a new one and the cache swaps it in
// (MlxKVCache::set_family_state), so a clone shares it by reference and a failed forward leaves
// the old one in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "model/kv/blob/kv_blob_format.h"

namespace zo::model {

struct KvCacheUsage;

class KvFamilyState {
 public:
  virtual ~KvFamilyState() = default;

  // The family's name in the cache's messages.
  virtual std::string_view family_label() const = 0;
  // The tokens the state has absorbed; the cache's committed length must come to equal it.
  virtual uint64_t absorbed_tokens() const = 0;
  // Every live array, for one combined evaluation.
  virtual std::vector<const mlx_sys::MlxArray*> arrays() const = 0;
  // Adds the state's layers to the cache's usage counters.
  virtual void add_usage(KvCacheUsage& usage) const = 0;

  // ---- KV blob ----
  // The invariants of a state at `position` for a model of `layer_count` layers.
  virtual base::Result<void, std::string> validate_snapshot(std::size_t layer_count, uint64_t position) const = 0;
  // Appends layer `layer`'s record body. REQUIRES: layer < the layer count validated.
  virtual void write_layer(std::size_t layer, std::vector<uint8_t>& out) const = 0;

 protected:
  KvFamilyState() = default;
  KvFamilyState(const KvFamilyState&) = default;
  KvFamilyState& operator=(const KvFamilyState&) = default;
  KvFamilyState(KvFamilyState&&) = default;
  KvFamilyState& operator=(KvFamilyState&&) = default;
};

// Makes a state at `position` from the family records of a KV blob (checked as
// validate_snapshot checks), or the blob's error.
using KvFamilyStateReader = base::Result<std::shared_ptr<const KvFamilyState>, MlxKVCacheSerializeError> (*)(
    std::vector<kv_blob::DerazArizRecord> records, uint64_t position);

// The reader of the blobs that hold family records. The family modules install theirs when
// they are first asked for (runner/family_modules.cpp: every weight load asks), so such a blob
// reads back once a model has been loaded; until then it is refused as an unknown layer kind.
void install_kv_family_state_reader(KvFamilyStateReader reader);
KvFamilyStateReader kv_family_state_reader();

// The bytes of an optional array (0 when absent), as the usage counters take them.
uint64_t optional_array_bytes(const std::optional<mlx_sys::MlxArray>& a);

}  // namespace zo::model
