// Post-processors: add the special tokens a model expects around an encoded text (beginning- and
// end-of-sequence markers). They run only when encoding is asked to add special tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zo::tokenizer {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the special tokens of a single sequence to `ids`.
  virtual void process(std::vector<uint32_t>& ids) const = 0;
  // How many ids process() adds.
  virtual size_t added_count() const = 0;
};
using PostProcessorPtr = std::shared_ptr<const PostProcessor>;

// A fixed layout: ids before and after the sequence (TemplateProcessing's "single" template,
// and the BERT and RoBERTa processors, which are fixed templates).
class TemplatePostProcessor final : public PostProcessor {
 public:
  TemplatePostProcessor(std::vector<uint32_t> before, std::vector<uint32_t> after)
      : before_(std::move(before)), after_(std::move(after)) {}
  void process(std::vector<uint32_t>& ids) const override;
  size_t added_count() const override { return before_.size() + after_.size(); }

 private:
  std::vector<uint32_t> before_, after_;
};

class SequencePostProcessor final : public PostProcessor {
 public:
  explicit SequencePostProcessor(std::vector<PostProcessorPtr> steps) : steps_(std::move(steps)) {}
  void process(std::vector<uint32_t>& ids) const override {
    for (const auto& s : steps_) s->process(ids);
  }
  size_t added_count() const override {
    size_t n = 0;
    for (const auto& s : steps_) n += s->added_count();
    return n;
  }

 private:
  std::vector<PostProcessorPtr> steps_;
};

}  // namespace zo::tokenizer
