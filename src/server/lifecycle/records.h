// The JSON records of the model load and unload routes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/json_bind.h"

namespace zo::server::lifecycle {

// "replace": swap the default model in place; "add": load beside the loaded models.
enum class LoadModelMode : std::uint8_t { Replace = 0, Add = 1 };
// "availability_first": build while the old model serves; "memory_constrained": stop the old
// default model first and restore it when the build fails.
enum class LoadModelPolicy : std::uint8_t { AvailabilityFirst = 0, MemoryConstrained = 1 };

// model_id and model_path have to be in the body. The other three may be left out and then keep
// the initializers given here, so changing an initializer changes what a short body means:
// {"model_id":"m","model_path":"/p"} asks for an availability-first replace.
struct LoadModelRequest {
  std::string model_id;
  std::string model_path;
  LoadModelPolicy load_policy = LoadModelPolicy::AvailabilityFirst;
  LoadModelMode load_mode = LoadModelMode::Replace;
  // Optional so that a key that was not given stays apart from an explicit false. Code that uses
  // it has to supply the true itself; testing the optional alone tells only whether a value came.
  std::optional<bool> make_default;  // absent or null: true
};

struct LoadModelResponse {
  std::string model_id;
  std::string state;  // "loaded"
  std::uint32_t context_length = 0;
  LoadModelPolicy load_policy = LoadModelPolicy::AvailabilityFirst;
  LoadModelMode load_mode = LoadModelMode::Replace;
  std::string default_model_id;
};

struct UnloadModelRequest {
  // The unload route trims this before perform_unload, which compares ids exactly; an id of
  // nothing but white space is refused with 422.
  std::string model_id;
};

// unload_model fills this record by position and all its members are strings, so a changed member
// order would still compile and put values under the wrong keys.
struct UnloadModelResponse {
  std::string model_id;
  std::string state;  // "unloaded"
  // Read from a new snapshot after the unload has finished: with "a" (the default) and "b" loaded,
  // unloading "a" answers "b" here.
  std::string default_model_id;
};

}  // namespace zo::server::lifecycle

template <>
struct zo::base::json::EnumSpec<zo::server::lifecycle::LoadModelMode> {
  using E = zo::server::lifecycle::LoadModelMode;
  static constexpr std::string_view kName = "LoadModelMode";
  // The array size has to grow with the list. A size larger than the list leaves an empty name
  // paired with the enumerator of value 0, Replace.
  static constexpr std::array<std::pair<std::string_view, E>, 2> kVariants = {{
      {"replace", E::Replace},
      {"add", E::Add},
  }};
};

template <>
struct zo::base::json::EnumSpec<zo::server::lifecycle::LoadModelPolicy> {
  using E = zo::server::lifecycle::LoadModelPolicy;
  static constexpr std::string_view kName = "LoadModelPolicy";
  static constexpr std::array<std::pair<std::string_view, E>, 2> kVariants = {{
      {"availability_first", E::AvailabilityFirst},
      {"memory_constrained", E::MemoryConstrained},
  }};
};

template <>
struct zo::base::json::RecordSpec<zo::server::lifecycle::LoadModelRequest> {
  using R = zo::server::lifecycle::LoadModelRequest;
  static constexpr std::string_view kName = "LoadModelRequest";
  // kDefault marks the keys a body may omit; a field without it is required.
  static constexpr auto kFields = std::tuple{
      field("model_id", &R::model_id),
      field("model_path", &R::model_path),
      field("load_policy", &R::load_policy, kDefault),
      field("load_mode", &R::load_mode, kDefault),
      field("make_default", &R::make_default, kDefault),
  };
};

template <>
struct zo::base::json::RecordSpec<zo::server::lifecycle::LoadModelResponse> {
  using R = zo::server::lifecycle::LoadModelResponse;
  static constexpr std::string_view kName = "LoadModelResponse";
  static constexpr auto kFields = std::tuple{
      field("model_id", &R::model_id),
      field("state", &R::state),
      field("context_length", &R::context_length),
      field("load_policy", &R::load_policy),
      field("load_mode", &R::load_mode),
      field("default_model_id", &R::default_model_id),
  };
};

template <>
struct zo::base::json::RecordSpec<zo::server::lifecycle::UnloadModelRequest> {
  using R = zo::server::lifecycle::UnloadModelRequest;
  static constexpr std::string_view kName = "UnloadModelRequest";
  static constexpr auto kFields = std::tuple{field("model_id", &R::model_id)};
};

template <>
struct zo::base::json::RecordSpec<zo::server::lifecycle::UnloadModelResponse> {
  using R = zo::server::lifecycle::UnloadModelResponse;
  static constexpr std::string_view kName = "UnloadModelResponse";
  static constexpr auto kFields = std::tuple{
      field("model_id", &R::model_id),
      field("state", &R::state),
      field("default_model_id", &R::default_model_id),
  };
};
