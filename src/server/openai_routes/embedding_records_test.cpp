/*
 * Tests the embedding-records code from the inside out: window cutting and value rendering as
 * plain tables, record preparation against a real tokenizer, and then the route with models that
 * must refuse. The preparation tests share a fixture that loads one tokenizer and wraps it twice,
 * with and without an end-of-sequence id. Expected tokens come from that same tokenizer, so no
 * token ids are written out by hand except the end-of-sequence id. The tables name their rows
 * through SCOPED_TRACE or the failure message, which tells a failing row from the others.
 */
#include "server/openai_routes/embedding_records.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/state/test_support.h"
#include "test_pack/test_pack.h"

namespace zo::server::openai_routes {
namespace {

using base::json::Value;
using Windows = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(EmbeddingChunkWindows, OverlappingWindowsEndAtTheLastToken) {
  struct Case {
    std::size_t count, max_tokens, overlap;
    Windows want;
  };
  // Counts of 400 and 401 lie on either side of the one-window limit for a maximum of 400: the
  // extra token gets a window of its own, or one of 51 tokens when 50 overlap. The row 10/3/2
  // moves by a single token and so gives 10 - 3 + 1 = 8 windows.
  const Case cases[] = {
      {1000, 400, 100, {{0, 400}, {300, 700}, {600, 1000}}},
      {400, 400, 0, {{0, 400}}},
      {401, 400, 0, {{0, 400}, {400, 401}}},
      {401, 400, 50, {{0, 400}, {350, 401}}},
      {1, 512, 0, {{0, 1}}},
      {10, 3, 2, {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}, {6, 9}, {7, 10}}},
      {5, 1, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.max_tokens) + "/" + std::to_string(c.overlap));
    EXPECT_EQ(embedding_chunk_windows(c.count, c.max_tokens, c.overlap), c.want);
  }
}

TEST(RenderFieldValue, StringsBareEverythingElseCompactSortedJson) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The array row keeps its element order while the object row is sorted at both levels, so
  // sorting must apply to nested keys and leave lists alone. The string row loses its quotes; the
  // string inside the array keeps them.
  const Case cases[] = {
      {R"("x y")", "x y"},
      {"2", "2"},
      {"-1.5", "-1.5"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {R"([1, "a", null])", R"([1,"a",null])"},
      {R"({"z": 1, "a": {"d": [2], "c": "q"}})", R"({"a":{"c":"q","d":[2]},"z":1})"},
  };
  for (const Case& c : cases) {
    auto v = base::json::parse(c.json);
    // Fatal, because the next line dereferences the parsed value.
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(render_field_value(*v), c.want) << c.json;
  }
}

// The byte-level tokenizer of a synthetic Qwen3 pack, with end-of-sequence id 7 (kEos) or none.
class RecordPreparation : public ::testing::Test {
 protected:
  // The id is handed to the wrapper directly rather than read from the pack, and the tests append
  // it to the windows they expect.
  static constexpr std::uint32_t kEos = 7;
  // Runs before each test on a new fixture object. A fatal failure in here keeps the test body
  // from running, so the tests may dereference both optionals without a check.
  void SetUp() override {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Holding
    // it in a named variable could leave the file incomplete when the loader reads it on the next
    // line.
    std::ofstream(dir_.path() / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
    auto loaded = tokenizer::EngineTokenizer::from_model_dir_cached(dir_.path().string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    plain_.emplace(std::move(loaded).value());
    // Must follow the line above, because the second wrapper takes its tokenizer from the first
    // and adds nothing but the id.
    with_eos_.emplace(plain_->shared_tokenizer(), kEos);
  }
  // Passes the same second argument as the preparation code; otherwise the expected and actual
  // tokens might not be comparable. The result is dereferenced unchecked, so use it with text that
  // is known to encode.
  std::vector<std::uint32_t> encode(const std::string& text) const { return *plain_->encode(text, false); }

  // Leaves the metadata absent; a test that needs some sets it on the returned record.
  static EmbeddingRecordInput record(std::string id, std::optional<std::string> text,
                                     std::map<std::string, Value> fields = {}) {
    return EmbeddingRecordInput{std::move(id), std::move(text), std::move(fields), std::nullopt};
  }

  base::TempDir dir_{"zo-embed-records"};
  // Optional because the tokenizer exists only after SetUp has loaded it, not when the fixture is
  // constructed.
  std::optional<tokenizer::EngineTokenizer> plain_;
  std::optional<tokenizer::EngineTokenizer> with_eos_;
};

TEST_F(RecordPreparation, TextFieldsAndTemplatesChooseTheEmbeddedText) {
  struct Case {
    const char* name;
    EmbeddingRecordInput record;
    std::optional<std::string> tmpl;
    std::string want_text;
  };
  // The outer spaces in the first row show that text is embedded untrimmed although the blank
  // check trims. The field "unused" shows that a template may ignore fields, and the last row that
  // an opening brace can be part of a name.
  const std::vector<Case> cases = {
      {"text wins over fields", record("r", "  Hello there ", {{"a", Value("x")}}), std::nullopt, "  Hello there "},
      {"fields as sorted lines", record("r", std::nullopt, {{"b", Value(2)}, {"a", Value("x")}}), std::nullopt,
       "a: x\nb: 2"},
      {"object field as sorted json", record("r", std::nullopt, {{"o", *base::json::parse(R"({"z":1,"a":2})")}}),
       std::nullopt, R"(o: {"a":2,"z":1})"},
      {"template", record("r", std::nullopt, {{"title", Value("Hello")}, {"unused", Value(1)}}), "Title: {title}",
       "Title: Hello"},
      {"unmatched brace stays", record("r", std::nullopt, {{"title", Value("Hello")}}), "Title: {title",
       "Title: {title"},
      {"brace inside a name", record("r", std::nullopt, {{"a{b", Value("v")}}), "x {a{b} y", "x v y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is off although this tokenizer knows an id, so the tokens must equal the encoded
    // text exactly. The default window of 512 keeps these short texts in one chunk.
    auto chunks = prepare_embedding_records({c.record}, c.tmpl, EmbeddingChunking{}, false, *with_eos_);
    ASSERT_TRUE(chunks.ok()) << chunks.error().body.error.message;
    ASSERT_EQ(chunks->size(), 1u);
    // Tokens are compared because a chunk does not keep the text it was made from.
    EXPECT_EQ(chunks->front().tokens, encode(c.want_text));
  }
}

TEST_F(RecordPreparation, ChunksCarryTheirRecordWindowAndEndOfSequenceId) {
  const std::string long_text = "The quick brown fox jumps over the lazy dog while the sea is calm tonight.";
  const std::vector<std::uint32_t> ids = encode(long_text);
  // Makes sure that the record really is split. Windows of 8 with an overlap of 3 advance by 5, so
  // 21 tokens give (0,8), (5,13), (10,18) and (15,21).
  ASSERT_GT(ids.size(), 20u);
  EmbeddingRecordInput first = record("doc-1", long_text);
  // Only the first record gets metadata, so the checks can tell a copy made for each chunk from
  // one that leaks into the next record.
  first.metadata = *base::json::parse(R"({"k":[1,2]})");
  const std::vector<EmbeddingRecordInput> records = {first, record("doc-2", "short")};
  const EmbeddingChunking chunking{8, 3};
  // The expected windows come from the cutter itself, whose values have their own table above;
  // this test is about what the chunks carry.
  const Windows windows = embedding_chunk_windows(ids.size(), 8, 3);

  // Both passes ask for the end-of-sequence id. With a tokenizer that has none, the chunks must
  // come out bare instead of failing.
  for (bool eos_known : {true, false}) {
    SCOPED_TRACE(eos_known ? "eos known" : "no eos id");
    auto chunks = prepare_embedding_records(records, std::nullopt, chunking, true, eos_known ? *with_eos_ : *plain_);
    ASSERT_TRUE(chunks.ok()) << chunks.error().body.error.message;
    // The extra one is the single chunk of "doc-2", whose text fits in one window.
    ASSERT_EQ(chunks->size(), windows.size() + 1);
    for (std::size_t k = 0; k < windows.size(); ++k) {
      const PreparedEmbeddingChunk& c = (*chunks)[k];
      EXPECT_EQ(c.id, "doc-1");
      EXPECT_EQ(c.record_index, 0u);
      EXPECT_EQ(c.chunk_index, k);
      EXPECT_EQ(c.token_start, windows[k].first);
      EXPECT_EQ(c.token_end, windows[k].second);
      std::vector<std::uint32_t> want(ids.begin() + windows[k].first, ids.begin() + windows[k].second);
      if (eos_known) want.push_back(kEos);
      EXPECT_EQ(c.tokens, want);
      EXPECT_EQ(c.token_count, want.size());
      ASSERT_TRUE(c.metadata.has_value());
      EXPECT_EQ(base::json::write(*c.metadata), R"({"k":[1,2]})");
    }
    // The record index has moved on to 1 while the chunk index starts again at 0: chunks are
    // numbered within their record.
    const PreparedEmbeddingChunk& last = chunks->back();
    EXPECT_EQ(last.id, "doc-2");
    EXPECT_EQ(last.record_index, 1u);
    EXPECT_EQ(last.chunk_index, 0u);
    EXPECT_FALSE(last.metadata.has_value());
  }
  // Without the flag nothing is appended even when the id is known.
  auto bare = prepare_embedding_records(records, std::nullopt, chunking, false, *with_eos_);
  ASSERT_TRUE(bare.ok());
  // With nothing appended, the count equals the length of the window.
  for (const PreparedEmbeddingChunk& c : *bare) EXPECT_EQ(c.token_count, c.token_end - c.token_start);
}

TEST_F(RecordPreparation, TheFirstBadRecordFailsTheRequest) {
  struct Case {
    const char* name;
    std::vector<EmbeddingRecordInput> records;
    std::optional<std::string> tmpl;
    std::string message;
  };
  // The first row puts a good record before the bad one, so the index in the message must be 1.
  // The row without text or fields has a template that would fail too, which fixes the order:
  // absent fields are reported before the template is read. In the row with "{ title }", the
  // quoted name makes the spaces visible that caused the mismatch.
  const std::vector<Case> cases = {
      {"blank id", {record("ok", "a"), record(" \t", "text")}, std::nullopt, "records[1].id must not be empty"},
      {"blank text with fields",
       {record("r", "   ", {{"a", Value("x")}})},
       std::nullopt,
       "records[0].text must not be empty"},
      {"empty text", {record("r", "")}, std::nullopt, "records[0].text must not be empty"},
      {"neither text nor fields, template given",
       {record("r", std::nullopt)},
       "{a}",
       "records[0] must include text or fields"},
      {"template names an absent field",
       {record("r", std::nullopt, {{"title", Value("Hello")}})},
       "{ title }",
       R"(records[0] render_template references missing field " title ")"},
      {"rendered text blank",
       {record("r", std::nullopt, {{"a", Value(" ")}})},
       "{a}\n",
       "records[0] rendered text must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply replaces the whole list, so the good record in the first row yields no chunks
    // either.
    auto chunks = prepare_embedding_records(c.records, c.tmpl, EmbeddingChunking{}, true, *with_eos_);
    ASSERT_FALSE(chunks.ok());
    EXPECT_EQ(chunks.error().status, 400);
    EXPECT_EQ(chunks.error().body.error.code, "invalid_request");
    EXPECT_EQ(chunks.error().body.error.message, c.message);
  }
}

TEST_F(RecordPreparation, MoreThan8192ChunksFailEvenInTheLastRecord) {
  // A single byte is one token: one chunk per record.
  ASSERT_EQ(encode("x").size(), 1u);
  // All these records share one id, and duplicates are accepted. Calling the preparation directly
  // also bypasses the route's own limit of 2048 records, which would refuse this list earlier.
  std::vector<EmbeddingRecordInput> records(kMaxEmbeddingRecordChunks, record("r", "x"));
  auto fits = prepare_embedding_records(records, std::nullopt, EmbeddingChunking{}, true, *with_eos_);
  ASSERT_TRUE(fits.ok()) << fits.error().body.error.message;
  // The limit is inclusive: exactly 8192 chunks pass, and the record pushed next makes the 8193rd.
  EXPECT_EQ(fits->size(), kMaxEmbeddingRecordChunks);
  EXPECT_EQ(fits->back().record_index, kMaxEmbeddingRecordChunks - 1);

  records.push_back(record("last", "x"));
  auto over = prepare_embedding_records(records, std::nullopt, EmbeddingChunking{}, true, *with_eos_);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().body.error.message, "records produced more than 8192 chunks");
  // Two-token windows of one long record stop at the same count.
  std::string text;
  for (std::size_t i = 0; i < kMaxEmbeddingRecordChunks + 1; ++i) text += "x y ";
  // Checks that the text is long enough for the case: 16385 tokens in windows of two without
  // overlap already make 8193 chunks.
  ASSERT_GT(encode(text).size(), 2 * kMaxEmbeddingRecordChunks);
  auto long_record =
      prepare_embedding_records({record("long", text)}, std::nullopt, EmbeddingChunking{2, 0}, false, *with_eos_);
  ASSERT_FALSE(long_record.ok());
  EXPECT_EQ(long_record.error().body.error.message, "records produced more than 8192 chunks");
}

// The reply carries the tokenizer error's display text whole after its own prefix, whatever
// the kind of the error.
TEST(EmbeddingRecordsErrors, TokenizationFailureNamesTheTokenizerText) {
  using Kind = tokenizer::EngineTokenizerError::Kind;
  // The first message repeats its prefix on purpose: an encode error's own text begins with the
  // same words and is not shortened. The decode row shows the prefix in front of a different text.
  const struct {
    tokenizer::EngineTokenizerError error;
    const char* message;
  } cases[] = {
      {{Kind::Encode, "bad byte"}, "tokenization failed: tokenization failed: bad byte"},
      {{Kind::Decode, "bad id"}, "tokenization failed: token decode failed: bad id"},
  };
  for (const auto& c : cases) {
    state::ErrorReply reply = tokenization_error(c.error);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.error.code, "invalid_request");
    EXPECT_EQ(reply.body.error.type, "invalid_request_error");
    EXPECT_EQ(reply.body.error.message, c.message) << c.error.to_string();
  }
}

// The refusals that depend on the model: its artefacts, its tokenizer and whether it can embed
// at all (the deterministic runner refuses batched embedding). The last two answer after
// admission and give the permit back, so a one-request server keeps answering the same refusal
// rather than 429.
TEST(EmbeddingRecordsRoute, ModelsThatCannotServeRecordsAreRefused) {
  base::TempDir with_tokenizer("zo-embed-records-tok");
  std::ofstream(with_tokenizer.path() / "tokenizer.json")
      << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
  // Left empty, so the directory exists but the tokenizer file does not. That has to read
  // differently from having no directory configured.
  base::TempDir without_tokenizer("zo-embed-records-none");
  struct Case {
    const char* name;
    std::optional<std::string> artifacts_dir;
    // False builds the state without a generation worker, as a delegated backend would have it.
    bool served;
    int status;
    std::string code;
    std::string message;  // the start of the message
  };
  // The rows follow the route's order of checks. The first two stop at the tokenizer, before
  // admission; the last two have a usable tokenizer and so get past it.
  const Case cases[] = {
      {"no artefacts directory", std::nullopt, true, 400, "invalid_request",
       "embedding record ingestion requires mlx_model_artifacts_dir with tokenizer.json"},
      {"tokenizer missing", without_tokenizer.path().string(), true, 500, "server_error",
       "failed to load tokenizer: tokenizer file not found: "},
      {"runner fails", with_tokenizer.path().string(), true, 500, "engine_error", "embedding failed: "},
      {"no generation worker", with_tokenizer.path().string(), false, 400, "invalid_request",
       "embedding is not supported by the active backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
    if (c.artifacts_dir) config.mlx_model_artifacts_dir = *c.artifacts_dir;
    auto shared_config = std::make_shared<const sdk::EngineSessionConfig>(config);
    // The lambda lets each kind of state be built by its own return and still initialise one
    // variable. The served form moves the worker in together with its own report.
    state::LiveState live = [&] {
      if (!c.served) return state::make_live_state("m", nullptr, nullptr, std::nullopt, shared_config);
      auto [service, report] = state::testing::spawn_deterministic_service();
      return state::make_live_state("m", nullptr, std::move(service), std::move(report), shared_config);
    }();
    state::ServerLimits limits;
    limits.max_concurrent_requests = 1;
    // Built once for each case and shared by both attempts; a new one per attempt would start with
    // a free slot and hide a permit that was not given back.
    state::AppState app = state::AppState::build(std::move(live), {}).with_limits(limits);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The body leaves out the model, chunking and pooling, so it runs on the defaults and the
      // refusal can come only from the state under test.
      http::Request req("POST", "/v1/embedding_records", R"({"records":[{"id":"a","text":"hello"}]})");
      req.headers.set("content-type", "application/json");
      http::Response res = embedding_records(app, req);
      EXPECT_EQ(res.status, c.status) << res.body;
      auto json = base::json::parse(res.body);
      ASSERT_TRUE(json.ok()) << res.body;
      const Value* error = json->find("error");
      ASSERT_NE(error, nullptr) << res.body;
      EXPECT_EQ(error->find("code")->as_string(), c.code);
      // Only the start is compared, because some messages go on with a temporary path or with the
      // engine's own text.
      EXPECT_EQ(error->find("message")->as_string().substr(0, c.message.size()), c.message);
    }
  }
}

}  // namespace
}  // namespace zo::server::openai_routes
