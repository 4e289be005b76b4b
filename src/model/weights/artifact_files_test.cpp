// Artefact path resolution, the artefact fingerprint and the vision sidecar: file layouts
// built in temporary folders (plain packs and model-hub cache snapshots).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "base/json.h"
#include "model/runner/artifact_identity.h"
#include "model/weights/artifact_path.h"
#include "model/weights/test_arrays.h"
#include "model/weights/vision_sidecar.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::error_text;

// Creates missing parent folders, so a test can name a nested path directly. Binary mode keeps the
// bytes exact, which the digest and size comparisons rely on, and the temporary stream is closed
// by the end of the statement, so the file is complete for the next call.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Forty lowercase hex digits, the only form of snapshot folder name for which resolve_file accepts
// links into the blobs folder.
const std::string kRevision(40, 'a');
// Gives a 64-character name; it passes as a blob name only when the character is a lowercase hex
// digit.
std::string blob_name(char c) { return std::string(64, c); }

// <dir>/repo/{blobs, snapshots/<rev>}; returns the snapshot root.
fs::path hub_snapshot(const fs::path& dir, const std::string& revision = kRevision) {
  fs::path snap = dir / "repo" / "snapshots" / revision;
  fs::create_directories(snap);
  fs::create_directories(dir / "repo" / "blobs");
  return snap;
}

TEST(ArtifactPath, InsideRootAndHubBlobs) {
  TempDir dir;
  fs::path root = dir.path() / "pack";
  write(root / "a" / "config.json", "{}");
  fs::create_directory_symlink(root / "a", root / "link");
  // The temporary folder may itself be reached through a link, so expected paths are built from
  // the canonical root, as resolve_file returns canonical paths.
  auto croot = fs::canonical(root);
  EXPECT_EQ(*resolve_file(root, croot, "a/config.json"), croot / "a" / "config.json");
  EXPECT_TRUE(resolve_file(root, croot, "link/config.json").ok());  // a link that stays inside
  write(dir.path() / "x", "outside");
  // The target exists, so canonicalisation succeeds and the containment check is what refuses it.
  // This root does not sit under a "snapshots" folder, so the blob exception cannot apply either.
  EXPECT_EQ(error_text(resolve_file(root, croot, "../x")), "artifact file " + fs::canonical(dir.path() / "x").string() +
                                                               " escapes root " + croot.string() +
                                                               " or is not a regular file");
  // A directory inside the root passes containment but is not a regular file; both refusals share
  // one message, so its start is enough here.
  EXPECT_EQ(error_text(resolve_file(root, croot, "a")).rfind("artifact file", 0), 0u);
  EXPECT_EQ(error_text(resolve_file(root, croot, "missing.json")), "No such file or directory (os error 2)");

  fs::path snap = hub_snapshot(dir.path());
  fs::path blobs = dir.path() / "repo" / "blobs";
  write(blobs / blob_name('b'), "{}");
  // A relative link target is read from the link's own folder: from repo/snapshots/<rev>,
  // "../../blobs" is repo/blobs.
  fs::create_symlink(fs::path("../../blobs") / blob_name('b'), snap / "config.json");
  auto csnap = fs::canonical(snap);
  EXPECT_EQ(*resolve_file(snap, csnap, "config.json"), fs::canonical(blobs / blob_name('b')));

  // Right folder and right length, but blob names accept only the lowercase digits a to f.
  write(blobs / std::string(64, 'B'), "{}");
  fs::create_symlink(blobs / std::string(64, 'B'), snap / "upper.json");
  EXPECT_FALSE(resolve_file(snap, csnap, "upper.json").ok());
  // The name is valid, yet the blob must lie directly in the blobs folder, not in a folder below
  // it.
  write(blobs / "sub" / blob_name('c'), "{}");
  fs::create_symlink(blobs / "sub" / blob_name('c'), snap / "nested.json");
  EXPECT_FALSE(resolve_file(snap, csnap, "nested.json").ok());
  // Through "sub" and "sublink" this path reaches the same config.json link accepted above. It is
  // refused because a folder on the way is itself a link, although the final target is a valid
  // blob.
  fs::create_directory_symlink(snap, dir.path() / "sublink");
  fs::create_directory_symlink(dir.path() / "sublink", snap / "sub");
  EXPECT_FALSE(resolve_file(snap, csnap, "sub/config.json").ok());

  // The blob and the link are as in the accepted case; only the snapshot folder's name differs,
  // and "main" is not a 40-digit revision.
  fs::path main_snap = hub_snapshot(dir.path(), "main");
  fs::create_symlink(blobs / blob_name('b'), main_snap / "config.json");
  EXPECT_FALSE(resolve_file(main_snap, fs::canonical(main_snap), "config.json").ok());
  // Accepted lengths are exactly 40 and 64, so one digit more than 40 already fails.
  EXPECT_TRUE(hex_name(std::string(40, '0')));
  EXPECT_FALSE(hex_name(std::string(41, '0')));
}

TEST(ArtifactFingerprint, HubSnapshotStabilityAndSensitivity) {
  TempDir dir;
  fs::path snap = hub_snapshot(dir.path());
  fs::path plain = dir.path() / "plain";
  ASSERT_TRUE(tools::write_test_pack(plain, tools::TestPackOptions{}).ok());
  // The snapshot holds the same files, each a link to a blob named by its digest.
  testing::link_pack_into_snapshot(plain, dir.path() / "repo" / "blobs", snap);
  auto art = core::NativeModelArtifacts::from_dir(snap);
  ASSERT_TRUE(art.ok()) << art.error().to_string();
  auto fp = artifact_fingerprint_sha256_with_domain(*art, kPrefixCacheArtifactDomain);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->size(), 64u);
  // Repeating the call must give the same digest, while another domain over the same files must
  // give a different one, so the two uses cannot share keys.
  EXPECT_EQ(fp, artifact_fingerprint_sha256_with_domain(*art, kPrefixCacheArtifactDomain));
  EXPECT_NE(fp, artifact_fingerprint_sha256_with_domain(*art, kBatchedDecodeArtifactDomain));

  // The same pack as ordinary files has no digest-named blobs to identify its weights, so the
  // result is empty instead of a weaker fingerprint.
  auto plain_art = core::NativeModelArtifacts::from_dir(plain);
  ASSERT_TRUE(plain_art.ok());
  EXPECT_FALSE(artifact_fingerprint_sha256_with_domain(*plain_art, kPrefixCacheArtifactDomain).has_value());

  // A side file added changes it; a changed weight blob changes it.
  write(snap / "chat_template.jinja", "{{ messages }}");
  auto with_template = artifact_fingerprint_sha256_with_domain(*art, kPrefixCacheArtifactDomain);
  ASSERT_TRUE(with_template.has_value());
  EXPECT_NE(with_template, fp);
  fs::remove(snap / "chat_template.jinja");
  // A folder under a side file's name counts as absent, so the digest must return to its first
  // value.
  fs::create_directory(snap / "chat_template.jinja");
  EXPECT_EQ(artifact_fingerprint_sha256_with_domain(*art, kPrefixCacheArtifactDomain), fp);

  // The artefact record was read before the links change and is reused below, so these checks also
  // show that the fingerprint looks at the folder anew on each call.
  const std::string weights = art->manifest.tensors.front().file;
  // The new blob need not be a readable weight file: the fingerprint takes its name and size and
  // does not parse tensors.
  write(dir.path() / "repo" / "blobs" / blob_name('e'), "other bytes");
  fs::remove(snap / weights);
  fs::create_symlink(fs::path("../../blobs") / blob_name('e'), snap / weights);
  auto relinked = artifact_fingerprint_sha256_with_domain(*art, kPrefixCacheArtifactDomain);
  ASSERT_TRUE(relinked.has_value());
  EXPECT_NE(relinked, fp);
  fs::remove(snap / weights);
  // The link now dangles and its target name has 63 digits. One unusable weight file empties the
  // whole result; it is not left out of the digest.
  fs::create_symlink(fs::path("../../blobs") / std::string(63, 'e'), snap / weights);
  EXPECT_FALSE(artifact_fingerprint_sha256_with_domain(*art, kPrefixCacheArtifactDomain).has_value());
}

// The digest covers exactly the documented byte stream: domain and manifest, one record per
// distinct weight file in sorted name order (name, blob name, size), then the side files present
// as regular files in their fixed order (length and content); nothing else.
TEST(ArtifactFingerprint, HashesTheDocumentedByteStream) {
  TempDir dir;
  const fs::path root = dir.path() / "snap";
  // The text is no valid model manifest, and its final newline matters: the raw bytes are hashed,
  // not a parsed form.
  const std::string manifest = "{\"any\": \"manifest bytes\"}\n";
  write(root / "model-manifest.json", manifest);
  write(dir.path() / "blobs" / blob_name('b'), "bbbbb");
  write(dir.path() / "blobs" / blob_name('a'), "aaa");
  fs::create_symlink(fs::path("../blobs") / blob_name('b'), root / "w2.safetensors");
  fs::create_symlink(fs::path("../blobs") / blob_name('a'), root / "w1.safetensors");
  write(root / "config.json", "cfg!");
  write(root / "tokenizer.json", "tok");
  fs::create_directory(root / "chat_template.jinja");  // not a regular file: left out

  // The record is filled by hand because this folder could not be loaded as a pack; the
  // fingerprint needs only the root and the tensors' file names.
  core::NativeModelArtifacts art;
  art.root_dir = root;
  // The names are out of order and w2 appears twice, so the expected stream holds only if the
  // files are sorted and duplicates dropped.
  for (const char* file : {"w2.safetensors", "w1.safetensors", "w2.safetensors"}) {
    core::NativeTensorSpec t;
    t.file = file;
    art.manifest.tensors.push_back(t);
  }
  // Eight bytes, lowest first, whatever the host's byte order: 3 becomes the byte 3 followed by
  // seven zero bytes.
  auto u64le = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  // Built by count, because appending the literal "\0" would stop at its terminator and add
  // nothing.
  const std::string nul(1, '\0');
  std::string stream = std::string("zo.mlx.prefix_cache.artifact.v1") + nul + manifest;
  // The weight's content is not in the stream; its blob name and its size, 3 for "aaa", stand for
  // it.
  stream += "w1.safetensors" + nul + blob_name('a') + nul + u64le(3);
  stream += "w2.safetensors" + nul + blob_name('b') + nul + u64le(5);
  // The tokenizer comes before the config, so the order is a fixed list, not alphabetical. Here
  // the full content follows its length.
  stream += "aux" + nul + "tokenizer.json" + nul + u64le(3) + nul + "tok";
  stream += "aux" + nul + "config.json" + nul + u64le(4) + nul + "cfg!";
  EXPECT_EQ(artifact_fingerprint_sha256_with_domain(art, kPrefixCacheArtifactDomain), base::sha256_hex(stream));

  // Without tensor entries only the head and the side files count.
  art.manifest.tensors.clear();
  std::string head_only = std::string("zo.mlx.batched_decode.artifact.v1") + nul + manifest;
  head_only += "aux" + nul + "tokenizer.json" + nul + u64le(3) + nul + "tok";
  head_only += "aux" + nul + "config.json" + nul + u64le(4) + nul + "cfg!";
  EXPECT_EQ(artifact_fingerprint_sha256_with_domain(art, kBatchedDecodeArtifactDomain), base::sha256_hex(head_only));
}

// A one-tensor safetensors file: "w" F32 [2].
std::string tiny_safetensors(const std::string& name) {
  std::string header = R"({")" + name + R"(":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Spaces pad the header to a multiple of 8. For "vision.w" it is 61 bytes, so 3 are added to
  // make 64; the outer remainder keeps an already aligned header from gaining 8 more.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  // The length prefix is written after padding, so it counts the spaces too; the data offsets
  // start from the end of the header.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(header.size() >> (8 * i));
  out += header;
  float v[2] = {1.5f, -2.0f};
  out.append(reinterpret_cast<const char*>(v), 8);
  return out;
}

// Digest and size are parameters so that a case can falsify one while the other stays true. The
// declared path has a "sub" folder although the tests put the file in the root, and loading still
// succeeds.
std::string sidecar_manifest(const std::string& sha, uint64_t size, const std::string& extra = "") {
  return R"({"schema_version": "zoquant.protected-tensor-sidecar.v1", "role": "vision",
             "output": {"path": "sub/vision.safetensors", "size_bytes": )" +
         std::to_string(size) + R"(, "sha256": ")" + sha + R"("},
             "tensor_count": 1, "parameters": 2, "source_model": {"model_id": "org/model"})" +
         extra + "}";
}

TEST(VisionSidecar, ProvenanceChecks) {
  TempDir dir;
  const fs::path root = dir.path();
  LoadedTensors tensors;
  EXPECT_EQ(*load_vision_sidecar(root, tensors), 0u);  // neither file: nothing to do

  const fs::path manifest = root / kVisionSidecarManifestFile;
  // An empty object would fail the later field checks as well, so the expected text shows that the
  // missing tensor file is reported first.
  write(manifest, "{}");
  EXPECT_EQ(error_text(load_vision_sidecar(root, tensors)), "invalid ZOQuant vision sidecar: provenance manifest " +
                                                                manifest.string() +
                                                                " exists but vision.safetensors is missing");
  // Now the opposite half of the pair: a tensor file without its manifest is also an error, never
  // loaded unverified.
  fs::remove(manifest);
  const std::string bytes = tiny_safetensors("vision.w");
  write(root / kVisionSidecarFile, bytes);
  EXPECT_EQ(error_text(load_vision_sidecar(root, tensors)),
            "invalid ZOQuant vision sidecar: vision.safetensors requires provenance manifest " + manifest.string() +
                " (missing or unreadable)");
  const std::string sha = base::sha256_hex(bytes);
  // The same digest value in capitals must be refused, since the comparison is on the exact text.
  auto upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Each document is paired with the start of its error. The short ones also fix the order of the
  // checks: "v0" lacks a role but is refused for its schema, and "audio" lacks an output but is
  // refused for its role.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "vision sidecar manifest " + manifest.string() + " is not valid JSON: "},
      {sidecar_manifest(upper, bytes.size()),
       "vision sidecar sha256 mismatch: manifest output.sha256 Some(\"" + upper + "\"), actual \"" + sha + "\""},
      {sidecar_manifest(sha, 3),
       "vision sidecar size mismatch: manifest output.size_bytes Some(3), actual " + std::to_string(bytes.size())},
      {R"({"schema_version": "v0"})",
       "vision sidecar manifest schema_version must be \"zoquant.protected-tensor-sidecar.v1\", found Some(\"v0\")"},
      {R"({"schema_version": "zoquant.protected-tensor-sidecar.v1", "role": "audio"})",
       "vision sidecar manifest role must be \"vision\", found Some(\"audio\")"},
      {R"({"schema_version": "zoquant.protected-tensor-sidecar.v1", "role": "vision"})",
       "vision sidecar manifest missing output binding"},
  };
  for (const auto& [doc, want] : cases) {
    write(manifest, doc);
    std::string text = error_text(load_vision_sidecar(root, tensors));
    // Only the start is compared, because the JSON case goes on with the parser's own message.
    EXPECT_EQ(text.rfind("invalid ZOQuant vision sidecar: " + want, 0), 0u) << text;
    EXPECT_TRUE(tensors.empty()) << "a failed check leaves the map unchanged";
  }
  write(manifest, sidecar_manifest(sha, bytes.size()));
  // With an unrelated entry already in the map, a result of 1 shows that the count is of tensors
  // added, not of the map's size.
  tensors.emplace("other", testing::random_f32({1}, 1));
  EXPECT_EQ(*load_vision_sidecar(root, tensors), 1u);
  EXPECT_EQ(testing::values_f32(tensors.at("vision.w")), (std::vector<float>{1.5f, -2.0f}));
  // Main files win on name clashes.
  tensors["vision.w"] = testing::random_f32({3}, 2);
  // A tensor skipped for a clash is not counted, and the shape of 3 instead of the file's 2 shows
  // that the existing entry stayed.
  EXPECT_EQ(*load_vision_sidecar(root, tensors), 0u);
  EXPECT_EQ(tensors.at("vision.w").shape(), (std::vector<int32_t>{3}));
}

}  // namespace
}  // namespace zo::model
