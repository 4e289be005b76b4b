// The error of the Unlimited-OCR document path (preprocessing, encoder weights, feature
// assembly and prompt splice); a request that meets one fails with its text.
#pragma once

#include <cstddef>
#include <string>

namespace zo::model::ocr {

class UnlimitedOcrError {
 public:
  enum class Kind { VisionWeightsMissing, WeightMissing, PixelValues, SoftTokenMismatch, FeatureAssembly };

  static UnlimitedOcrError vision_weights_missing() { return {Kind::VisionWeightsMissing, ""}; }
  static UnlimitedOcrError weight_missing(std::string name) { return {Kind::WeightMissing, std::move(name)}; }
  static UnlimitedOcrError pixel_values() { return {Kind::PixelValues, ""}; }
  static UnlimitedOcrError soft_token_mismatch(std::size_t prompt_tokens, std::size_t rows) {
    return {Kind::SoftTokenMismatch,
            "prompt has " + std::to_string(prompt_tokens) + " image tokens, vision produced " + std::to_string(rows)};
  }
  static UnlimitedOcrError feature_assembly(std::string text) { return {Kind::FeatureAssembly, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::string to_string() const {
    switch (kind_) {
      case Kind::VisionWeightsMissing: return "Unlimited-OCR vision weights are not loaded";
      case Kind::WeightMissing: return "Unlimited-OCR weight missing: " + text_;
      case Kind::PixelValues:
        return "Unlimited-OCR pixel_values empty or not divisible by 3\xC3\x97"
               "1024\xC3\x97"
               "1024";
      case Kind::SoftTokenMismatch: return "Unlimited-OCR soft-token count mismatch: " + text_;
      case Kind::FeatureAssembly: return "Unlimited-OCR image feature assembly failed: " + text_;
    }
    return text_;
  }

 private:
  UnlimitedOcrError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The error's display text as an owned string (what a failed request carries).
inline std::string spec_to_string(const UnlimitedOcrError& error) { return error.to_string(); }

}  // namespace zo::model::ocr
