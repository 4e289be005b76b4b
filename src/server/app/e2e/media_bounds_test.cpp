// Hostile and careless inline media through the running program: decompression bombs, cut and
// corrupt files, remote URLs, broken data URIs and base64, and videos for an ffmpeg that fails
// or is missing. Each is one clean 400 (with the decoder's message), the program keeps serving,
// no staged video copy is left behind, and the media slots all come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "server/app/e2e/server_process.h"
#include "server/multimodal/media_fixtures.h"
#include "test_pack/whisper_pack.h"

namespace zo::server::e2e::media_bounds {
namespace {

using base::json::Value;

// A 1 x 1 RGBA PNG.
const std::string kPng = base::base64_decode(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5E"
                             "rkJggg==")
                             .value();

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// `png` with its header declaring `side` x `side` pixels (the header's CRC is not checked).
std::string png_declaring(std::uint32_t side) {
  std::string out = kPng;
  for (int i = 0; i < 2; ++i) {
    for (int b = 0; b < 4; ++b) out[16 + 4 * i + b] = static_cast<char>((side >> (24 - 8 * b)) & 0xFF);
  }
  return out;
}

std::string chat_body(const std::string& part_type, const std::string& url) {
  const std::string member = part_type == "video_url" ? "video_url" : "image_url";
  return R"({"model":"qwen3-vl-tiny","max_tokens":2,"temperature":0,"messages":[{"role":"user","content":[)"
         R"({"type":"text","text":"what is this"},{"type":")" +
         part_type + R"(",")" + member + R"(":{"url":)" + base::json::write(Value(url)) + "}}]}]}";
}

std::string data_uri(const std::string& media_type, const std::string& bytes) {
  return "data:" + media_type + ";base64," + base::base64_encode(bytes);
}

// Staged video copies left in `dir` (the servers of a test get a staging folder of their own
// through TMPDIR, so tests running beside it do not count).
int staged_video_files(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("zo-engine-inline-video-", 0) == 0) ++n;
  }
  return n;
}

struct Reply {
  int status = 0;
  std::string code, message;
};

Reply post_chat(ServerProcess& server, const std::string& body) {
  http::Headers h;
  h.set("content-type", "application/json");
  h.set("authorization", "Bearer sekret");
  auto reply = server.request("POST", "/v1/chat/completions", h, body, std::chrono::seconds(60));
  if (!reply.ok()) return Reply{-1, "", reply.error()};
  Reply out{reply->status, "", ""};
  auto doc = base::json::parse(reply->body);
  if (doc.ok()) {
    if (const Value* e = doc->find("error"); e != nullptr && e->is_object()) {
      if (const Value* c = e->find("code"); c != nullptr && c->is_string()) out.code = c->as_string();
      if (const Value* m = e->find("message"); m != nullptr && m->is_string()) out.message = m->as_string();
    }
  }
  return out;
}

class MediaBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    zo::tools::TestPackOptions vision;
    vision.family = zo::tools::TestPackFamily::Qwen3;
    vision.layers = 1;
    vision.vision = zo::tools::TestPackVision::Qwen3Vl;
    ASSERT_TRUE(zo::tools::write_test_pack(dir_.path() / "vl", vision).ok());
  }
  std::vector<std::string> args() const {
    return {"--mlx-model-artifacts-dir",
            (dir_.path() / "vl").string(),
            "--model-id",
            "qwen3-vl-tiny",
            "--api-key",
            "sekret"};
  }
  TempDir dir_;
};

TEST_F(MediaBounds, HostileImagesAndUrisAreCleanRefusals) {
  ServerProcess server(args());
  ASSERT_TRUE(server.started()) << server.stderr_text();
  ASSERT_EQ(post_chat(server, chat_body("image_url", data_uri("image/png", kPng))).status, 200);

  std::string gif_bomb = bytes_of(zo::server::multimodal::testing::make_gif(1, 0, 60000, 60000));
  std::string riff_webp = std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16) + std::string(24, '\0');
  std::string spaced = data_uri("image/png", kPng);
  spaced.insert(spaced.size() - 8, " ");
  struct Case {
    const char* name;
    std::string body;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"png bomb", chat_body("image_url", data_uri("image/png", png_declaring(60000))), "failed to decode image: "},
      {"png 8193 wide", chat_body("image_url", data_uri("image/png", png_declaring(8193))), "failed to decode image: "},
      {"cut png", chat_body("image_url", data_uri("image/png", kPng.substr(0, 20))), "failed to decode image: "},
      {"gif bomb", chat_body("image_url", data_uri("image/gif", gif_bomb)), "failed to decode image: "},
      {"webp", chat_body("image_url", data_uri("image/webp", riff_webp)),
       "failed to decode image: The image format could not be determined"},
      {"remote url", chat_body("image_url", "https://127.0.0.1:1/cat.png"),
       "only inline base64 data: URIs are supported for media (no remote URLs)"},
      {"file url", chat_body("image_url", "file:///etc/passwd"),
       "only inline base64 data: URIs are supported for media (no remote URLs)"},
      {"not base64", chat_body("image_url", "data:image/png,abc"), "data: URI media must be base64-encoded"},
      {"no comma", chat_body("image_url", "data:image/png;base64"), "malformed data: URI (missing comma)"},
      {"space inside", chat_body("image_url", spaced), "invalid base64 media payload: "},
      {"bad padding", chat_body("image_url", "data:image/png;base64,QUJ="), "invalid base64 media payload: "},
      {"empty payload", chat_body("image_url", "data:image/png;base64,  "), "empty media payload (no base64 data)"},
      {"gif video bomb", chat_body("video_url", data_uri("image/gif", gif_bomb)), "failed to decode video frames: "},
      {"not a video", chat_body("video_url", data_uri("video/mp4", "plain text, not a video")),
       "inline video must be GIF, MP4, or WebM"},
  };
  for (const Case& c : cases) {
    const Reply r = post_chat(server, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.message;
    EXPECT_EQ(r.code, "invalid_request") << c.name << ": " << r.message;
    EXPECT_EQ(r.message.rfind(c.message_prefix, 0), 0u) << c.name << ": " << r.message;
  }
  // The Ollama chat route decodes its images the same way.
  {
    http::Headers h;
    h.set("content-type", "application/json");
    h.set("authorization", "Bearer sekret");
    const std::string body = R"({"model":"qwen3-vl-tiny","stream":false,"messages":[{"role":"user",)"
                             R"("content":"what","images":[")" +
                             base::base64_encode(png_declaring(60000)) + R"("]}]})";
    auto reply = server.request("POST", "/api/chat", h, body, std::chrono::seconds(60));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_NE(reply->body.find("failed to decode image: "), std::string::npos) << reply->body;
  }
  // The media type a data URI names is not trusted: the picture is taken from its bytes.
  EXPECT_EQ(post_chat(server, chat_body("image_url", data_uri("text/plain", kPng))).status, 200);
  EXPECT_EQ(post_chat(server, chat_body("image_url", data_uri("", kPng))).status, 200);
  // Still serving, and no refusal kept a media slot: two media requests at once both run.
  Reply a, b;
  std::thread other([&] { a = post_chat(server, chat_body("image_url", data_uri("image/png", kPng))); });
  b = post_chat(server, chat_body("image_url", data_uri("image/png", kPng)));
  other.join();
  EXPECT_NE(a.status, 429) << a.message;
  EXPECT_NE(b.status, 429) << b.message;
  EXPECT_EQ(a.status == 200 && b.status == 200, true) << a.message << " / " << b.message;
}

// An MP4 goes to ffmpeg: one that cannot decode it, and an ffmpeg missing from the search path,
// are both clean 400s with their messages, and the staged copy of the upload is gone.
TEST_F(MediaBounds, VideoForAFailingOrMissingFfmpegLeavesNothingBehind) {
  std::string mp4 = std::string("\x00\x00\x00\x18", 4) + "ftypisom" + std::string(64, '\x01');
  const std::filesystem::path staging = dir_.path() / "staging";
  std::filesystem::create_directories(staging);
  const std::string tmpdir = staging.string();
  const int before = staged_video_files(staging);
  {
    ServerProcess server(args(), {{"TMPDIR", tmpdir}});
    ASSERT_TRUE(server.started()) << server.stderr_text();
    const Reply r = post_chat(server, chat_body("video_url", data_uri("video/mp4", mp4)));
    EXPECT_EQ(r.status, 400) << r.message;
    EXPECT_EQ(r.code, "invalid_request") << r.message;
    // With ffmpeg installed it fails on the junk; without it the request says what is missing.
    EXPECT_TRUE(r.message.rfind("failed to decode inline video with ffmpeg: ", 0) == 0 ||
                r.message.rfind("inline MP4/WebM video requires ffmpeg on PATH", 0) == 0)
        << r.message;
    EXPECT_EQ(staged_video_files(staging), before);
  }
  // The program that parses the client's video sees none of the server's sockets (its listening
  // socket, client connections): its standard output and error are its own socket pairs, and no
  // descriptor above them is a socket.
  {
    const std::filesystem::path bin = dir_.path() / "fake-bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream f(bin / "ffmpeg");
      f << "#!/bin/sh\nn=0\nfor f in /proc/$$/fd/*; do\n  case \"${f##*/}\" in 0|1|2) continue;; esac\n"
           "  case \"$(/usr/bin/readlink \"$f\")\" in socket:*) n=$((n+1));; esac\ndone\n"
           "echo \"sockets $n\" >&2\nexit 1\n";
    }
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    ServerProcess server(args(), {{"PATH", bin.string()}, {"TMPDIR", tmpdir}});
    ASSERT_TRUE(server.started()) << server.stderr_text();
    const Reply r = post_chat(server, chat_body("video_url", data_uri("video/mp4", mp4)));
    EXPECT_EQ(r.status, 400) << r.message;
    EXPECT_EQ(r.message, "failed to decode inline video with ffmpeg: sockets 0");
    EXPECT_EQ(staged_video_files(staging), before);
  }
  ServerProcess no_ffmpeg(args(), {{"PATH", (dir_.path() / "empty-bin").string()}, {"TMPDIR", tmpdir}});
  ASSERT_TRUE(no_ffmpeg.started()) << no_ffmpeg.stderr_text();
  const Reply r = post_chat(no_ffmpeg, chat_body("video_url", data_uri("video/mp4", mp4)));
  EXPECT_EQ(r.status, 400) << r.message;
  EXPECT_EQ(r.code, "invalid_request") << r.message;
  EXPECT_EQ(r.message,
            "inline MP4/WebM video requires ffmpeg on PATH to extract frames; install ffmpeg or send pre-extracted "
            "frame tensors via /v1/generate");
  EXPECT_EQ(staged_video_files(staging), before);
}

// A RIFF/WAVE file of `data_len` declared data bytes of 16-bit mono at 16 kHz, holding `present`.
std::string wav_declaring(std::uint32_t data_len, std::size_t present) {
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string w = "RIFF";
  le(w, 0xFFFFFFFFu, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);
  le(w, 1, 2);
  le(w, 16000, 4);
  le(w, 32000, 4);
  le(w, 2, 2);
  le(w, 16, 2);
  w += "data";
  le(w, data_len, 4);
  w += std::string(present, '\0');
  return w;
}

// Speech uploads that declare more than they hold or hold nothing decodable: clean 400
// "invalid_audio", and the route keeps serving.
TEST(MediaBoundsAudio, HostileUploadsAreCleanRefusals) {
  TempDir dir;
  ASSERT_TRUE(zo::tools::write_whisper_pack(dir.path() / "pack", {}).ok());
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "whisper-tiny",
                        "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  auto upload = [&](const std::string& file) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-tiny\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
        file + "\r\n--XyZ--\r\n";
    http::Headers h;
    h.set("content-type", "multipart/form-data; boundary=XyZ");
    h.set("authorization", "Bearer sekret");
    auto reply = server.request("POST", "/v1/audio/transcriptions", h, body, std::chrono::seconds(60));
    Reply out{reply.ok() ? reply->status : -1, "", reply.ok() ? "" : reply.error()};
    if (!reply.ok()) return out;
    auto doc = base::json::parse(reply->body);
    if (doc.ok() && doc->find("error") != nullptr && doc->find("error")->is_object()) {
      const Value& e = *doc->find("error");
      if (e.find("code") != nullptr) out.code = e.find("code")->as_string();
      if (e.find("message") != nullptr) out.message = e.find("message")->as_string();
    }
    return out;
  };
  std::string junk_mp3;
  for (int i = 0; i < 2000; ++i) junk_mp3 += std::string("\xFF\xFB\x90\x00", 4) + std::string(20, '\x5A');
  struct Case {
    const char* name;
    std::string file;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"4 GB declared", wav_declaring(0xFFFFFFF0u, 64), "failed to decode WAV audio: "},
      {"cut header", wav_declaring(64, 64).substr(0, 30), "failed to decode WAV audio: "},
      {"no samples", wav_declaring(0, 0), "audio contains no samples"},
      {"junk mp3", junk_mp3, "failed to decode MP3 audio: "},
      {"ogg", std::string("OggS") + std::string(60, '\0'), "inline audio must be PCM WAV or MP3"},
  };
  for (const Case& c : cases) {
    const Reply r = upload(c.file);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.message;
    EXPECT_EQ(r.code, "invalid_audio") << c.name << ": " << r.message;
    EXPECT_EQ(r.message.rfind(c.message_prefix, 0), 0u) << c.name << ": " << r.message;
  }
  EXPECT_EQ(upload(wav_declaring(3200, 3200)).status, 200);
}

}  // namespace
}  // namespace zo::server::e2e::media_bounds
