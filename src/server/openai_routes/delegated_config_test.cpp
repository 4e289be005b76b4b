// The lookups of a loaded model's delegated configuration: a copy of the configuration the
// session holds, or the missing-configuration error naming the model's selected backend.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/openai_routes/delegated_chat.h"
#include "server/state/live_model.h"

namespace zo::server {
namespace {

using sdk::SelectedBackend;
using Kind = sdk::EngineSessionError::Kind;

// The configuration and the reported backend are passed separately because the code under test
// reads them from separate places. A nullopt leaves the report, or the shared configuration
// pointer, empty instead of filling in a default.
state::LiveState live_with(std::optional<sdk::EngineSessionConfig> config, std::optional<SelectedBackend> reported) {
  std::optional<sdk::RuntimeReport> report;
  if (reported) {
    report.emplace();
    report->selected_backend = *reported;
  }
  std::shared_ptr<const sdk::EngineSessionConfig> shared;
  // The state holds a shared pointer to a const copy, so the case's own configuration stays
  // unchanged and need not outlive the state.
  if (config) shared = std::make_shared<const sdk::EngineSessionConfig>(*config);
  return state::make_live_state("delegated", nullptr, nullptr, report, shared);
}

// Sets the selected backend and nothing else. The missing-configuration cases rely on this: the
// session names a backend but carries no llama.cpp or mlx-lm configuration for it.
sdk::EngineSessionConfig session(SelectedBackend selected) {
  sdk::EngineSessionConfig c;
  c.selected_backend = selected;
  return c;
}

TEST(DelegatedConfigLookup, LlamaCppConfigOrTheMissingError) {
  sdk::EngineSessionConfig server = session(SelectedBackend::LlamaCpp);
  server.llama_backend = sdk::LlamaCppServerConfig{"http://127.0.0.1:8080", {}};
  struct Case {
    const char* name;
    std::optional<sdk::EngineSessionConfig> config;
    std::optional<SelectedBackend> reported;
    bool found;
    // Read only when `found` is false; in the "server form" row it merely fills the place.
    SelectedBackend error_backend;
  };
  // The two failing rows differ in their backend, so an error that named a fixed backend would
  // fail at least one of them.
  const std::vector<Case> cases = {
      {"server form", server, SelectedBackend::LlamaCpp, true, SelectedBackend::LlamaCpp},
      {"none, reported mlx-lm", session(SelectedBackend::MlxLmDelegated), SelectedBackend::MlxLmDelegated, false,
       SelectedBackend::MlxLmDelegated},
      {"none, reported native", session(SelectedBackend::Mlx), SelectedBackend::Mlx, false, SelectedBackend::Mlx},
  };
  for (const Case& c : cases) {
    const state::LiveState live = live_with(c.config, c.reported);
    auto got = backends::llama_cpp::config(live);
    // A fatal check, because the code below dereferences the result or takes its error, and the
    // wrong one of the two must not be touched.
    ASSERT_EQ(got.ok(), c.found) << c.name;
    if (c.found) {
      // The held alternative is checked first, since std::get throws std::bad_variant_access when
      // the variant holds the other form.
      ASSERT_TRUE(std::holds_alternative<sdk::LlamaCppServerConfig>(*got)) << c.name;
      EXPECT_EQ(std::get<sdk::LlamaCppServerConfig>(*got).base_url, "http://127.0.0.1:8080") << c.name;
      continue;
    }
    EXPECT_EQ(got.error().kind, Kind::MissingLlamaCppConfig) << c.name;
    // The expected text comes from the error's own factory, so the wording may change freely while
    // the backend it is built from must still match.
    EXPECT_EQ(got.error().message(), sdk::EngineSessionError::missing_llama_cpp_config(c.error_backend).message())
        << c.name;
  }
}

TEST(DelegatedConfigLookup, MlxLmConfigOrTheMissingError) {
  sdk::EngineSessionConfig with = session(SelectedBackend::MlxLmDelegated);
  // The optional has to be given a value before its base_url can be set through the arrow on the
  // next line.
  with.mlx_lm_backend = sdk::MlxLmConfig{};
  with.mlx_lm_backend->base_url = "http://127.0.0.1:9090";
  const state::LiveState found = live_with(with, SelectedBackend::MlxLmDelegated);
  auto got = backends::mlx_lm::config(found);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->base_url, "http://127.0.0.1:9090");
  // This session selects llama.cpp and has no mlx-lm part, so the lookup must report the absence
  // rather than return an empty configuration.
  const state::LiveState missing = live_with(session(SelectedBackend::LlamaCpp), SelectedBackend::LlamaCpp);
  auto none = backends::mlx_lm::config(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, Kind::MissingMlxLmConfig);
}

// The stream openers check the backend that the model's runtime report selected (not the session
// configuration's own choice) and a llama.cpp server form before any connection is made.
TEST(DelegatedStreamOpeners, RefuseAnotherReportedBackendOrAProgramBeforeConnecting) {
  auto report = [](SelectedBackend b) {
    sdk::RuntimeReport r;
    r.selected_backend = b;
    return r;
  };
  sdk::MlxLmConfig mlx;
  // Nothing needs to listen here. A connection error returned in place of the refusal would show
  // up in the message comparisons below.
  mlx.base_url = "http://127.0.0.1:1";
  const sdk::LlamaCppConfig llama_server = sdk::LlamaCppServerConfig{"http://127.0.0.1:1", {}};
  const sdk::LlamaCppConfig llama_program = sdk::LlamaCppCliConfig{};
  const sdk::DelegatedChatGenerateRequest request;

  struct Case {
    const char* name;
    bool mlx_lm;
    // Null in the mlx-lm rows; it is dereferenced only in the branch taken when `mlx_lm` is false.
    const sdk::LlamaCppConfig* llama;
    SelectedBackend reported;
    sdk::EngineSessionError expected;
  };
  // The configured side is fixed to mlx-lm because that opener serves no other backend; the
  // resolved side is whatever the row's report claims.
  auto mismatch_mlx = [](SelectedBackend resolved) {
    sdk::MlxLmBackendError e;
    e.kind = sdk::MlxLmBackendError::Kind::BackendConfigMismatch;
    e.configured_backend = SelectedBackend::MlxLmDelegated;
    e.resolved_backend = resolved;
    return sdk::EngineSessionError(e);
  };
  // Serves both llama.cpp refusals. In the program row the selected and resolved backends are
  // equal, so that row passes the backend check and gets as far as the refusal to stream.
  auto llama_error = [](sdk::LlamaCppBackendError::Kind kind, SelectedBackend resolved) {
    sdk::LlamaCppBackendError e;
    e.kind = kind;
    e.selected_backend = SelectedBackend::LlamaCpp;
    e.resolved_backend = resolved;
    return sdk::EngineSessionError(e);
  };
  const std::vector<Case> cases = {
      {"mlx-lm, report says native", true, nullptr, SelectedBackend::Mlx, mismatch_mlx(SelectedBackend::Mlx)},
      {"mlx-lm, report says llama.cpp", true, nullptr, SelectedBackend::LlamaCpp,
       mismatch_mlx(SelectedBackend::LlamaCpp)},
      {"llama.cpp, report says mlx-lm", false, &llama_server, SelectedBackend::MlxLmDelegated,
       llama_error(sdk::LlamaCppBackendError::Kind::BackendConfigMismatch, SelectedBackend::MlxLmDelegated)},
      {"llama.cpp program", false, &llama_program, SelectedBackend::LlamaCpp,
       llama_error(sdk::LlamaCppBackendError::Kind::StreamingNotSupported, SelectedBackend::LlamaCpp)},
  };
  for (const Case& c : cases) {
    const sdk::RuntimeReport r = report(c.reported);
    // The openers return different handle types, so the branches repeat the same two checks
    // instead of sharing one result variable.
    if (c.mlx_lm) {
      auto got = openai_routes::open_mlx_lm_chat_stream(mlx, request, r);
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.expected.message()) << c.name;
    } else {
      auto got = openai_routes::open_llama_cpp_chat_stream(*c.llama, request, r);
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.expected.message()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zo::server
