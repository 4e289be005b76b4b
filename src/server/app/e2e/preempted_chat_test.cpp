// Chats on a KV pool too small for all of them at once: the engine preempts requests, also
// after they have generated, and computes them again from their prompt and outputs. The running
// program must give each chat the answer it gives alone, character for character, through the
// chat route (prompt from the chat template, text from the detokenised tokens), greedy or
// sampled with a seed.
//
// The synthetic two-layer pack answers these prompts with long runs of one token that switch to
// another at a near tie, so the slightest change in the keys and values a recomputed request
// holds changes a greedy answer: a recompute must leave the cache bit for bit as it was. A
// seeded request must also go on drawing where its generator was.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/python_client.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// argv: the base URL, the model id, the output limit, the number of chats, the words of each
// prompt and the temperature (above 0: chat i samples with seed 1234 + i). Prints each chat's answer alone and
// concurrent (text, prompt and completion tokens, finish reason, or the error).
constexpr std::string_view kChatsScript = R"PY(
import json
import os
import sys
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import openai

base, model = sys.argv[1], sys.argv[2]
limit, count, words, temperature = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
client = openai.OpenAI(base_url=base + "/v1", api_key="unused", max_retries=0, timeout=120)


def chat(i):
    text = " ".join("w%dx%d" % (i, j) for j in range(words))
    seed = {"seed": 1234 + i} if temperature > 0 else {}
    c = client.chat.completions.create(model=model, messages=[{"role": "user", "content": text}], max_tokens=limit,
                                       temperature=temperature, **seed)
    return {"text": c.choices[0].message.content or "", "prompt_tokens": c.usage.prompt_tokens,
            "completion_tokens": c.usage.completion_tokens, "finish": c.choices[0].finish_reason}


alone = [chat(i) for i in range(count)]
with ThreadPoolExecutor(max_workers=count) as pool:
    runs = [pool.submit(chat, i) for i in range(count)]
together = []
for r in runs:
    e = r.exception()
    together.append({"answer": None if e else r.result(), "error": repr(e) if e else None})
print(json.dumps({"alone": alone, "together": together}))
)PY";

// Ten chats of some 310 prompt tokens and up to 400 output tokens at `temperature` on 64 blocks
// of 16 tokens (one fits alone, ten at once cannot): each concurrent answer is the one it has
// alone. Greedy chats never stop early on these prompts; sampled ones may. With `mtp` the pack
// has that draft head and the server requires it (its prefill also keeps the head's history).
void expect_alone_answers_under_preemption(const std::string& temperature, bool greedy,
                                           zo::tools::TestPackMtp mtp = zo::tools::TestPackMtp::None) {
  constexpr std::uint64_t kLimit = 400;
  constexpr std::size_t kChats = 10;
  constexpr std::uint64_t kPoolTokens = 64 * 16;

  TempDir dir;
  zo::tools::TestPackOptions pack;
  pack.family = zo::tools::TestPackFamily::Qwen3;
  pack.mtp = mtp;
  auto written = zo::tools::write_test_pack(dir.path() / "pack", pack);
  ASSERT_TRUE(written.ok()) << written.error();
  const std::string model_id = "qwen3-small";
  std::vector<std::string> args{"--mlx-model-artifacts-dir",
                                (dir.path() / "pack").string(),
                                "--model-id",
                                model_id,
                                "--block-size-tokens",
                                "16",
                                "--total-blocks",
                                "64"};
  if (mtp != zo::tools::TestPackMtp::None) args.insert(args.end(), {"--mlx-mtp-policy", "required"});
  // The engine's step lines count the preemptions.
  const std::filesystem::path log_file = dir.path() / "server.log";
  ServerProcess server(std::move(args), engine_step_log_env(), false, log_file);
  ASSERT_TRUE(server.started()) << server.stderr_text();

  auto result = run_python_client(dir.path(), kChatsScript,
                                  {"http://127.0.0.1:" + std::to_string(server.port()), model_id,
                                   std::to_string(kLimit), std::to_string(kChats), "60", temperature});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string all = base::json::write(*result);
  const auto& alone = result->find("alone")->items();
  const auto& together = result->find("together")->items();
  ASSERT_EQ(alone.size(), kChats) << all;
  ASSERT_EQ(together.size(), kChats) << all;
  for (std::size_t i = 0; i < kChats; ++i) {
    SCOPED_TRACE("chat #" + std::to_string(i));
    const std::uint64_t prompt = alone[i].find("prompt_tokens")->as_u64().value_or(0);
    if (greedy) EXPECT_EQ(alone[i].find("completion_tokens")->as_u64(), kLimit) << all;
    EXPECT_LT(prompt + kLimit, kPoolTokens) << all;
    ASSERT_TRUE(together[i].find("answer")->is_object()) << together[i].find("error")->as_string();
    const std::string want = alone[i].find("text")->as_string();
    const std::string got = together[i].find("answer")->find("text")->as_string();
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    EXPECT_EQ(got, want) << "first difference at character " << at;
    EXPECT_EQ(base::json::write(*together[i].find("answer")), base::json::write(alone[i]));
  }
  // Ten requests of some 710 tokens each on a pool of 1024: some are preempted.
  EXPECT_GT(preempted_requests_in_log(log_file), 0u) << all;
}

TEST(PreemptedChatTest, ConcurrentGreedyChatsGiveTheirAloneAnswersAfterRecompute) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  expect_alone_answers_under_preemption("0", true);
}

TEST(PreemptedChatTest, ConcurrentSeededChatsGiveTheirAloneAnswersAfterRecompute) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  expect_alone_answers_under_preemption("0.8", false);
}

TEST(PreemptedChatTest, ConcurrentGreedyChatsWithADraftHeadGiveTheirAloneAnswersAfterRecompute) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  expect_alone_answers_under_preemption("0", true, zo::tools::TestPackMtp::Qwen);
}

}  // namespace
}  // namespace zo::server::e2e
