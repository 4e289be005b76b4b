#include "sdk/llama_cpp_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/temp_dir.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;

// A fake llama-cli in a temporary folder: a shell script that records its arguments, the
// prompt file's mode and content, then runs `body`.
class FakeCli {
 public:
  // The recordings come before `body`, so they exist even when `body` exits, kills the shell or
  // sleeps past the time limit. They must be made while the script runs, because the prompt file
  // is gone once the call returns. The loop takes the argument after --file as its path.
  explicit FakeCli(const std::string& body) {
    std::ofstream s(path());
    s << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
      << "prev=''; for a in \"$@\"; do if [ \"$prev\" = --file ]; then f=\"$a\"; fi; prev=\"$a\"; done\n"
      << "stat -c %a \"$f\" > '" << (dir_ / "mode").string() << "'\n"
      << "cat \"$f\" > '" << (dir_ / "prompt").string() << "'\n"
      << "echo \"$f\" > '" << (dir_ / "file").string() << "'\n"
      << body << "\n";
    // Closing flushes the text, and Linux refuses to execute a file that is still open for
    // writing.
    s.close();
    fs::permissions(path(), fs::perms::owner_all);
  }
  fs::path path() const { return dir_ / "llama-cli"; }
  // A recording that was never made reads as an empty string, so check for that before dropping
  // the final newline with pop_back.
  std::string read(const char* name) const {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  base::TempDir dir_{"zo-fake-llama"};
};

GenerateRequest cli_text_request(std::string text) {
  GenerateRequest r;
  r.model_id = "m";
  r.input_text = std::move(text);
  r.max_output_tokens = 16;
  r.sampling.temperature = 1.0f;
  r.sampling.top_p = 0.95f;
  return r;
}

RuntimeReport llama_runtime() {
  RuntimeReport r;
  r.selected_backend = SelectedBackend::LlamaCpp;
  return r;
}

TEST(LlamaCppCli, FloatTexts) {
  // An exponent only moves the decimal point: 1e-7 has the digit 1 and point 1 - 7 = -6, giving
  // "0.", six zeros and 1, while 1e20 has point 21 and gets 20 zeros appended. Negative zero loses
  // its sign once the text is down to 0.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1"},      {0.7f, "0.7"}, {0.00001f, "0.00001"}, {1e-7f, "0.0000001"},
      {0.0f, "0"},      {-0.0f, "0"},  {1.5f, "1.5"},         {1e20f, "100000000000000000000"},
      {-2.25f, "-2.25"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(cli_float_text(v), want) << v;
}

TEST(LlamaCppCli, ExtractsTheReply) {
  // After the marker, the reply ends at the statistics line, else at Exiting..., else at the end
  // of the output. Without the marker only one line ending goes, so two final newlines leave one.
  const std::pair<const char*, const char*> cases[] = {
      {"junk\nassistant:\n\nHello there  \n[ Prompt: 12 t/s ]\nExiting...\n", "Hello there"},
      {"assistant:\n\n  lead kept\nExiting...\n", "  lead kept"},
      {"assistant:\n\nall of it \t\n\n", "all of it"},
      {"assistant:\n\n", ""},
      {"plain output\r\n", "plain output"},
      {"plain output\n\n", "plain output\n"},
      {"llama-cli printed this\n", "llama-cli printed this"},
      // Every Unicode white-space character counts as trailing white space.
      {"assistant:\n\nhi\u1680\u00a0\u3000\u2003\n", "hi"},
      {"assistant:\n\n\u2003 x\u0085\u202f\nExiting...\n", "\u2003 x"},
      {"assistant:\n\n\u1680 \n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extract_cli_response(in), want) << in;
}

TEST(LlamaCppCli, RunsTheProgramWithAPrivatePromptFile) {
  FakeCli cli("printf 'log line\\nassistant:\\n\\nThe reply  \\n[ Prompt: 1.0 t/s ]\\n'");
  LlamaCppCliConfig cfg{cli.path(), "/models/m.gguf", {"--ctx-size", "512"}};
  GenerateRequest req = cli_text_request("hello\nworld");
  req.stop_sequences = {"A", "B"};
  auto r = run_llama_cpp_cli_generate(7, llama_runtime(), cfg, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output_text, "The reply");
  EXPECT_EQ(r->prompt_text, "hello\nworld");
  EXPECT_EQ(r->request_id, 7u);
  EXPECT_EQ(r->status, GenerateStatus::Finished);
  EXPECT_FALSE(r->finish_reason);
  EXPECT_EQ(r->route.execution_plan, "llama_cpp.blocking_cli");
  EXPECT_EQ(cli.read("mode"), "600\n");
  EXPECT_EQ(cli.read("prompt"), "hello\nworld");
  std::string file = cli.read("file");
  file.pop_back();
  EXPECT_TRUE(
      fs::path(file).filename().string().starts_with("zo-engine-llama-prompt-" + std::to_string(::getpid()) + "-"));
  EXPECT_FALSE(fs::exists(file));
  // Order matters: the configured extra arguments come last, after the stop strings. The seed,
  // top-k and repeat penalty are request defaults, and the unset optional settings add no flags.
  EXPECT_EQ(cli.read("args"),
            "--simple-io\n--no-display-prompt\n--single-turn\n--log-disable\n--model\n/models/m.gguf\n"
            "--file\n" +
                file +
                "\n--n-predict\n16\n--seed\n0\n--temp\n1\n--top-p\n0.95\n--top-k\n0\n"
                "--repeat-penalty\n1\n--stopping-string\nA\n--stopping-string\nB\n--ctx-size\n512\n");
}

TEST(LlamaCppCli, ArgumentsReachTheProgramUninterpreted) {
  // A program path, a model path and arguments with spaces and shell syntax arrive as they are:
  // the program is started directly, never through a shell.
  FakeCli cli("printf 'assistant:\\n\\nok\\n'");
  base::TempDir dir("zo-fake-llama-spaces");
  const fs::path program = dir / "llama dir" / "llama cli";
  fs::create_directories(program.parent_path());
  // The copied script still writes to the folder of `cli`, whose paths are part of its text, so
  // the arguments are read back through `cli`.
  fs::copy_file(cli.path(), program);
  fs::permissions(program, fs::perms::owner_all);
  const std::string marker = (dir / "pwned").string();
  // If a shell evaluated this argument, a touch command would create `marker`, so its absence
  // after the run shows that none did.
  const std::string injected = "$(touch " + marker + ") `touch " + marker + "`; touch " + marker + " | *";
  LlamaCppCliConfig cfg{program, (dir / "my models" / "m 1.gguf").string(), {"--prompt-cache", "a b;c", "*"}};
  GenerateRequest req = cli_text_request("x");
  req.stop_sequences = {injected, "\n\"quoted\" 'single'"};
  auto r = run_llama_cpp_cli_generate(1, llama_runtime(), cfg, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output_text, "ok");
  EXPECT_FALSE(fs::exists(marker));
  const std::string args = cli.read("args");
  EXPECT_NE(args.find("--model\n" + (dir / "my models" / "m 1.gguf").string() + "\n--file\n"), std::string::npos)
      << args;
  // The second stop string starts with a newline, so an empty line follows its flag in the
  // recording.
  EXPECT_NE(args.find("--stopping-string\n" + injected +
                      "\n--stopping-string\n\n\"quoted\" 'single'\n"
                      "--prompt-cache\na b;c\n*\n"),
            std::string::npos)
      << args;
}

TEST(LlamaCppCli, FailuresCarryTheCommand) {
  auto msg = [](auto r) { return r.ok() ? std::string("ok") : r.error().message(); };
  {
    // The message quotes standard error only; nothing was written there, so it ends right after
    // the colon.
    FakeCli cli("echo only stdout; exit 2");
    LlamaCppCliConfig cfg{cli.path(), "m.gguf", {}};
    EXPECT_EQ(msg(run_llama_cpp_cli_generate(1, llama_runtime(), cfg, cli_text_request("x"))),
              "llama.cpp backend command " + cli.path().string() + " exited with status 2: ");
  }
  {
    // Death by signal leaves no exit code, hence the words in place of a number.
    FakeCli cli("echo '  bad things  ' >&2; kill -9 $$");
    LlamaCppCliConfig cfg{cli.path(), "m.gguf", {}};
    EXPECT_EQ(
        msg(run_llama_cpp_cli_generate(1, llama_runtime(), cfg, cli_text_request("x"))),
        "llama.cpp backend command " + cli.path().string() + " exited with status terminated by signal: bad things");
  }
  {
    // The octal bytes are U+00A0 and U+3000 in UTF-8; both must be trimmed like plain spaces.
    FakeCli cli("printf '\\302\\240 unicode spaces\\343\\200\\200\\n' >&2; exit 3");
    LlamaCppCliConfig cfg{cli.path(), "m.gguf", {}};
    EXPECT_EQ(msg(run_llama_cpp_cli_generate(1, llama_runtime(), cfg, cli_text_request("x"))),
              "llama.cpp backend command " + cli.path().string() + " exited with status 3: unicode spaces");
  }
  {
    // The letters take indexes 0 and 1; the byte 0xFF at index 2 cannot start a UTF-8 sequence.
    FakeCli cli("printf 'ok\\377\\n'");
    LlamaCppCliConfig cfg{cli.path(), "m.gguf", {}};
    EXPECT_EQ(msg(run_llama_cpp_cli_generate(1, llama_runtime(), cfg, cli_text_request("x"))),
              "llama.cpp backend command " + cli.path().string() +
                  " returned non-utf8 output: invalid utf-8 sequence from index 2");
  }
  {
    FakeCli cli("sleep 5");
    LlamaCppCliConfig cfg{cli.path(), "m.gguf", {}};
    auto r =
        run_llama_cpp_cli_generate(1, llama_runtime(), cfg, cli_text_request("x"), std::chrono::milliseconds(1000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "llama.cpp backend command " + cli.path().string() + " timed out after 1s");
    std::string file = cli.read("file");
    ASSERT_FALSE(file.empty());
    file.pop_back();
    EXPECT_FALSE(fs::exists(file));
  }
  // The prompt file is written before the launch is tried, so this case gets past that step and
  // fails only at starting the program.
  LlamaCppCliConfig missing{"/nonexistent/llama-cli", "m.gguf", {}};
  EXPECT_EQ(
      msg(run_llama_cpp_cli_generate(1, llama_runtime(), missing, cli_text_request("x"))),
      "failed to launch llama.cpp backend command /nonexistent/llama-cli: No such file or directory (os error 2)");
  // The prompt checks come before any file or process work, so the missing program is not what
  // gets reported. Token input is refused even with input_text set.
  GenerateRequest tokens = cli_text_request("x");
  tokens.input_tokens = {1};
  EXPECT_EQ(msg(run_llama_cpp_cli_generate(1, llama_runtime(), missing, tokens)),
            "llama.cpp backend LlamaCpp CLI path does not support tokenized prompt input yet");
  tokens.input_tokens.clear();
  tokens.input_text.reset();
  EXPECT_EQ(msg(run_llama_cpp_cli_generate(1, llama_runtime(), missing, tokens)),
            "llama.cpp backend LlamaCpp requires input_text");
}

}  // namespace
}  // namespace zo::sdk
