/*
 * Runs model selection against an in-memory registry, comparing the chosen id or the refusal, then
 * checks the context length at and below its limit. One registry serves the whole test and its
 * default id changes partway, so the order of the steps matters.
 */
#include "server/openai/live_model.h"

#include <map>

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

class FakeRegistry : public LiveModelRegistry {
 public:
  std::map<std::string, LiveModel> models;
  std::string default_id;

  std::optional<LiveModel> snapshot_for_model(std::optional<std::string_view> id) const override {
    // Without an id the default is looked up like any other, so a default naming no entry yields
    // nothing.
    auto it = models.find(std::string(id.value_or(default_id)));
    if (it == models.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> model_ids() const override {
    std::vector<std::string> ids;
    // std::map iterates in ascending key order, as the interface requires.
    for (const auto& [id, m] : models) ids.push_back(id);
    return ids;
  }
};

TEST(ModelSelection, SelectsOrRefuses) {
  FakeRegistry reg;
  for (const char* id : {"b", "a", "c"}) reg.models[id] = LiveModel{.id = id};
  reg.models["whisper-small"] =
      LiveModel{.id = "whisper-small", .family_facts = resolve_family_facts("whisper", std::nullopt)};
  reg.default_id = "a";
  EXPECT_EQ(select_model(reg, std::nullopt)->id, "a");
  EXPECT_EQ(select_model(reg, "c")->id, "c");
  // Ids match with case, so "B" does not find "b".
  auto unknown = select_model(reg, "B");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), api_error(400, "model_not_found",
                                       "requested model_id B is not loaded; loaded models: a, b, c, whisper-small"));
  // The requested name comes back as sent, however long.
  EXPECT_EQ(select_model(reg, std::string(5000, 'x')).error().message,
            "requested model_id " + std::string(5000, 'x') + " is not loaded; loaded models: a, b, c, whisper-small");
  reg.default_id = "gone";
  // The two spaces are intended: no id was sent, so an empty string stands in its place.
  EXPECT_EQ(select_model(reg, std::nullopt).error().message,
            "requested model_id  is not loaded; loaded models: a, b, c, whisper-small");
  // select_model accepts a speech model; the refusal comes from select_openai_model.
  EXPECT_TRUE(select_model(reg, "whisper-small").ok());
  auto speech = select_openai_model(reg, "whisper-small");
  ASSERT_FALSE(speech.ok());
  EXPECT_EQ(speech.error(), invalid_request("Whisper is a speech-to-text model; use /v1/audio/transcriptions or "
                                            "/v1/audio/translations"));
  EXPECT_EQ(speech.error().type(), "invalid_request_error");

  // 65536 x 65536 is 2^32, one more than a u32 holds, so the result stays at the maximum instead
  // of wrapping to 0.
  LiveModel big{.block_size_tokens = 65536, .total_blocks = 65536};
  EXPECT_EQ(big.context_length(), 4294967295u);
  LiveModel small{.block_size_tokens = 16, .total_blocks = 1024};
  EXPECT_EQ(small.context_length(), 16384u);
}

}  // namespace
}  // namespace zo::server::openai
