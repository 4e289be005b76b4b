// The Deraz Ariz draft-head sidecar contract on a generated pack: a whole sidecar attaches a
// one-layer head, a pack without one loads without a head, and broken sidecars and runtime
// descriptions are refused with their texts (the model then loads without a head).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/env.h"
#include "base/json.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/families/qwen4_exp/load.h"
#include "model/families/qwen4_exp/mtp.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/runner/load_weights.h"
#include "model/weights/test_arrays.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using core::NativeModelArtifacts;
using testing::error_text;
using testing::put_text;
using testing::TempDir;

// The tests share one pack geometry and vary only the draft-head kind. The wrong-shape case quotes
// a shape that follows from it ([64, 64] for mtp.fc_embedding.weight), so a change to the pack's
// sizes can change that text too.
tools::TestPackOptions mtp_pack_options(tools::TestPackMtp mtp) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen4Exp;
  o.bits = 8;
  o.layers = 4;
  o.experts = 4;
  o.experts_per_token = 2;
  o.expert_intermediate = 64;
  o.mtp = mtp;
  return o;
}

// The manifest is taken once, from the whole pack. A test that edits the directory afterwards
// therefore sets changed files against a manifest that still describes the original ones. The
// checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
NativeModelArtifacts mtp_pack(const fs::path& dir, tools::TestPackMtp mtp) {
  auto written = tools::write_test_pack(dir, mtp_pack_options(mtp));
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  auto art = NativeModelArtifacts::from_dir(dir);
  EXPECT_TRUE(art.ok()) << (art.ok() ? "" : art.error().to_string());
  return std::move(art).value();
}

// Loads the pack's trunk weights with expert streaming off, for use as the reference that
// load_mtp_sidecar checks against and attaches to.
Qwen4ExpWeights mtp_trunk(const NativeModelArtifacts& art) {
  qwen4_exp::LoadOptions o;
  o.stream_mode = StreamExpertsMode::Off;
  o.memory_bytes = std::optional<uint64_t>{};
  auto trunk = qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, o);
  EXPECT_TRUE(trunk.ok()) << error_text(trunk);
  Qwen4ExpWeights w = std::move(trunk).value();
  // Replaces whatever schedule the load chose. An unavailable schedule makes load_mtp_sidecar
  // refuse before it reads the sidecar, which would hide the refusals the tests look for.
  w.target_schedule = TargetSchedule::of(TargetScheduleKind::Batched);
  return w;
}

// The sidecar's header as JSON and its tensor bytes.
struct Sidecar {
  // The entries' data_offsets count from the start of the tensor bytes, not of the file, so
  // editing the header to a different length leaves the other entries valid.
  json::Value header;
  std::string data;
};
// Splits a safetensors file into its parts: eight bytes of little-endian header length n, n bytes
// of JSON, then the tensor data. With n = 400 the JSON fills bytes 8 to 407 and the data starts at
// 408.
Sidecar read_sidecar(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t n = 0;
  // The cast through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise sign-extend and set all the higher bits of n. Bytes 0x90, 0x01 and six zeros give
  // 0x190 = 400.
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return {json::parse(bytes.substr(8, n)).value(), bytes.substr(8 + n)};
}
// The inverse of read_sidecar. The length is recomputed from the serialised text, so a test may
// add, drop or change entries freely; the tensor bytes go back as they were unless the test
// resized them.
void write_sidecar(const fs::path& path, const Sidecar& s) {
  const std::string text = json::write(s.header);
  std::string bytes;
  // Lowest byte first: a text of 400 bytes writes 0x90, 0x01 and then six zeros.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(static_cast<uint64_t>(text.size()) >> (8 * i)));
  put_text(path, bytes + text + s.data);
}

TEST(Qwen4ExpMtpSidecar, WholeSidecarAttachesAOneLayerHead) {
  TempDir dir;
  const NativeModelArtifacts art = mtp_pack(dir.path(), tools::TestPackMtp::Qwen);
  const Qwen4ExpWeights trunk = mtp_trunk(art);
  auto head = qwen4_exp::load_mtp_sidecar(art.root_dir, art.manifest, trunk);
  ASSERT_TRUE(head.ok()) << error_text(head);
  ASSERT_TRUE(head->has_value());
  const Qwen4ExpMtpWeights& h = **head;
  ASSERT_EQ(h.head.layers.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Qwen4ExpAttention>(h.head.layers[0].mixer));
  EXPECT_FALSE(h.head.layers[0].ple.has_value());
  // The head has to work on the trunk's hidden rows, so its width and the length of its hidden
  // norm are both compared with the trunk's stream width.
  EXPECT_EQ(h.width, trunk.stream_geometry.width);
  EXPECT_EQ(h.pre_fc_norm_hidden.shape(), std::vector<int32_t>{trunk.stream_geometry.width});

  // Through the generation load the head is attached beside the trunk.
  base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", "0");
  auto loaded = load_weights_with_session_budget(art, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  // This path keeps the schedule the loader chose, unlike mtp_trunk. The head is therefore
  // expected exactly when that schedule is available, not unconditionally.
  EXPECT_EQ(qwen4_exp_weights(*loaded).mtp != nullptr, qwen4_exp_weights(*loaded).trunk->target_schedule.available());

  // A pack without a sidecar gives success with an empty optional, so callers can tell "no head"
  // from a refused one.
  TempDir plain;
  const NativeModelArtifacts none = mtp_pack(plain.path(), tools::TestPackMtp::None);
  auto absent = qwen4_exp::load_mtp_sidecar(none.root_dir, none.manifest, mtp_trunk(none));
  ASSERT_TRUE(absent.ok()) << error_text(absent);
  EXPECT_FALSE(absent->has_value());
}

// Through the generation load a broken sidecar costs only the head: the model loads without MTP
// and one error event of the weight loader says why.
TEST(Qwen4ExpMtpSidecar, BrokenSidecarLoadsTheModelWithoutAHead) {
  TempDir dir;
  const NativeModelArtifacts art = mtp_pack(dir.path(), tools::TestPackMtp::Qwen);
  // Written after the manifest was read, so only the sidecar is broken. Eight zero bytes are a
  // complete length field that declares a header of 0 bytes.
  put_text(dir.path() / "mtp.safetensors", std::string(8, '\0'));
  base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", "0");
  testing::LogCapture log;
  auto loaded = load_weights_with_session_budget(art, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  EXPECT_NE(qwen4_exp_weights(*loaded).trunk, nullptr);
  EXPECT_EQ(qwen4_exp_weights(*loaded).mtp, nullptr);
  const std::string text = log.text();
  const std::string event = "vi_vazare_rur::weights: Deraz Ariz MTP sidecar failed to attach; MTP is unavailable";
  // The second search starts one past the first hit and so proves the event was logged once. If
  // the first search finds nothing, at + 1 wraps to 0 and the repeated search also finds nothing,
  // leaving a single failure to read.
  const std::size_t at = text.find(event);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(event, at + 1), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
}

// Declared raw deltas get 1.0 added and come out as float32; declared multipliers keep their
// stored type and values. A "__metadata__" header entry plays no part.
TEST(Qwen4ExpMtpSidecar, NormLayoutShiftsRawDeltasOnly) {
  for (const char* layout : {"raw_hf_delta", "mlx_multiplier"}) {
    SCOPED_TRACE(layout);
    TempDir dir;
    const NativeModelArtifacts art = mtp_pack(dir.path(), tools::TestPackMtp::Qwen);
    const Qwen4ExpWeights trunk = mtp_trunk(art);
    // Replaces the whole runtime description, so the declared layout is the one thing that differs
    // between the two rounds.
    put_text(dir.path() / "korve_runtime.json", std::string(R"({"mtp_norm_layout": ")") + layout + "\"}");
    Sidecar side = read_sidecar(dir.path() / "mtp.safetensors");
    json::Value meta = json::Value::object();
    // This entry has no dtype, shape or data_offsets, so the load below can succeed only if the
    // header reader passes over it.
    meta.set("format", "pt");
    side.header.set("__metadata__", std::move(meta));
    write_sidecar(dir.path() / "mtp.safetensors", side);
    // Reads the rewritten file through MLX's own loader, which gives reference values that do not
    // depend on the sidecar code under test.
    auto stored = mlx_sys::io::load_safetensors((dir.path() / "mtp.safetensors").string());
    ASSERT_TRUE(stored.ok());
    auto head = qwen4_exp::load_mtp_sidecar(art.root_dir, art.manifest, trunk);
    ASSERT_TRUE(head.ok()) << error_text(head);
    ASSERT_TRUE(head->has_value());
    // Compared as a string_view because == on two const char pointers would compare addresses, not
    // text.
    const bool raw = std::string_view(layout) == "raw_hf_delta";
    for (const auto& [name, got] : {std::pair{"mtp.pre_fc_norm_embedding.weight", (*head)->pre_fc_norm_embedding},
                                    std::pair{"mtp.pre_fc_norm_hidden.weight", (*head)->pre_fc_norm_hidden}}) {
      SCOPED_TRACE(name);
      const mlx_sys::MlxArray& before = stored->at(name);
      // The type has to be checked here, since both sides are cast to float32 for the comparison
      // of values below.
      EXPECT_EQ(got.dtype(), raw ? mlx_sys::MlxDtype::Float32 : before.dtype());
      // The cast comes before the addition so that the sum is formed in float32. BF16 values just
      // above 1 are 0.0078125 apart, so adding 1.0 to a delta of 0.001 in that type would round
      // back to 1.0.
      mlx_sys::MlxArray want = mlx_sys::ops::astype(before, mlx_sys::MlxDtype::Float32);
      if (raw) want = mlx_sys::ops::add(want, mlx_sys::MlxArray::from_f32(1.0f));
      want = mlx_sys::ops::contiguous(want);
      mlx_sys::MlxArray have = mlx_sys::ops::contiguous(mlx_sys::ops::astype(got, mlx_sys::MlxDtype::Float32));
      // MLX builds arrays lazily; both must be evaluated before data_f32 reads their memory.
      mlx_sys::eval({&want, &have});
      ASSERT_EQ(want.data_f32().size(), have.data_f32().size());
      // Equality is exact, with no tolerance: a multiplier must come through untouched, and a
      // shifted delta must be the same float32 sum.
      for (std::size_t i = 0; i < want.data_f32().size(); ++i) EXPECT_EQ(have.data_f32()[i], want.data_f32()[i]) << i;
    }
  }
}

TEST(Qwen4ExpMtpSidecar, BrokenSidecarsAreRefusedWithTheirTexts) {
  // Each case edits one pack directory through apply and gives the full error text, prefix
  // included.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> apply;
    std::string expected;
  };
  const std::string layout = "invalid layer tensor layout: qwen4_exp mtp: ";
  // Each edit starts from a pack that would load and breaks one thing, so the text can be traced
  // to that edit.
  const Case cases[] = {
      {"no declared norm layout", [](const fs::path& d) { put_text(d / "korve_runtime.json", "{}"); },
       layout + "korve_runtime.json must explicitly declare mtp_norm_layout"},
      {"unknown norm layout",
       [](const fs::path& d) { put_text(d / "korve_runtime.json", R"({"mtp_norm_layout": "auto"})"); },
       layout + "korve_runtime.json mtp_norm_layout must be raw_hf_delta or mlx_multiplier, got \"auto\""},
      {"extra tensor",
       [](const fs::path& d) {
         Sidecar s = read_sidecar(d / "mtp.safetensors");
         // Both new names reuse a valid entry with its type, shape and byte range, so nothing but
         // the names is unsupported.
         json::Value e = *s.header.find("mtp.fc_hidden.weight");
         // Zeta is set before alpha while the text lists alpha first, so the expected order is not
         // the order of insertion.
         s.header.set("mtp.zeta.weight", e);
         s.header.set("mtp.alpha.weight", e);
         write_sidecar(d / "mtp.safetensors", s);
       },
       layout + "unsupported sidecar tensors [\"mtp.alpha.weight\", \"mtp.zeta.weight\"]"},
      {"missing tensor",
       [](const fs::path& d) {
         Sidecar s = read_sidecar(d / "mtp.safetensors");
         // Built anew without two entries. The tensor bytes stay in place, so the remaining
         // offsets still hold, and both absent names must appear in one error.
         json::Value trimmed = json::Value::object();
         for (const auto& [k, v] : s.header.members()) {
           if (k != "mtp.fc_hidden.weight" && k != "mtp.layers.0.mlp.gate.weight") trimmed.set(k, v);
         }
         s.header = trimmed;
         write_sidecar(d / "mtp.safetensors", s);
       },
       layout + "missing sidecar tensors [\"mtp.fc_hidden.weight\", \"mtp.layers.0.mlp.gate.weight\"]"},
      {"wrong shape",
       [](const fs::path& d) {
         Sidecar s = read_sidecar(d / "mtp.safetensors");
         json::Value* e = s.header.find("mtp.fc_embedding.weight");
         json::Value shape = json::Value::array();
         // 16 x 256 and 64 x 64 are both 4096 elements, so the byte length still fits the entry
         // and only a comparison of the shapes themselves can notice the change.
         shape.items().push_back(json::Value(uint64_t{16}));
         shape.items().push_back(json::Value(uint64_t{256}));
         e->set("shape", std::move(shape));
         write_sidecar(d / "mtp.safetensors", s);
       },
       layout + "mtp.fc_embedding.weight shape [16, 256] disagrees with manifest geometry [64, 64]"},
      {"integer tensor",
       [](const fs::path& d) {
         Sidecar s = read_sidecar(d / "mtp.safetensors");
         // Only the type name changes. The byte range keeps the length of the float tensor, which
         // no longer fits 4096 one-byte elements, yet the type is what the error must name.
         s.header.find("mtp.fc_embedding.weight")->set("dtype", "U8");
         write_sidecar(d / "mtp.safetensors", s);
       },
       layout + "mtp.fc_embedding.weight must be BF16/F16/F32, got U8"},
      {"past the end",
       [](const fs::path& d) {
         Sidecar s = read_sidecar(d / "mtp.safetensors");
         // The header still claims the four bytes cut here. The text names the tensor whose range
         // reaches the end of the data, so it depends on the order in which the pack writes its
         // tensors.
         s.data.resize(s.data.size() - 4);
         write_sidecar(d / "mtp.safetensors", s);
       },
       layout + "sidecar tensor mtp.layers.0.mlp.shared_expert_gate.weight extends past its file"},
      {"empty header", [](const fs::path& d) { put_text(d / "mtp.safetensors", std::string(8, '\0')); },
       layout + "sidecar header length 0 is outside 1..=67108864"},
      {"oversized header",
       [](const fs::path& d) {
         std::string bytes(8, '\0');
         // One more than 64 MiB (67108864), the largest length accepted. The file ends right after
         // the length field, so the limit has to be reported rather than the absent header.
         const uint64_t n = 67108865;
         for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
         put_text(d / "mtp.safetensors", bytes);
       },
       layout + "sidecar header length 67108865 is outside 1..=67108864"},
      {"reversed offsets",
       [](const fs::path& d) {
         Sidecar s = read_sidecar(d / "mtp.safetensors");
         json::Value offsets = json::Value::array();
         // The start lies after the end; subtracting them as unsigned numbers would wrap to a huge
         // length, so the entry must be refused as it is parsed.
         offsets.push_back(json::Value(uint64_t{10}));
         offsets.push_back(json::Value(uint64_t{5}));
         s.header.find("mtp.fc_hidden.weight")->set("data_offsets", std::move(offsets));
         write_sidecar(d / "mtp.safetensors", s);
       },
       layout + "sidecar header entry mtp.fc_hidden.weight is malformed"},
      {"index names another shard",
       [](const fs::path& d) {
         // The index points at a file that exists in the pack, so the refusal comes from the
         // disagreement about the file and not from a missing one.
         put_text(d / "model.safetensors.index.json",
                  R"({"weight_map": {"mtp.fc_hidden.weight": "korve_runtime.json"}})");
       },
       layout + "mtp.fc_hidden.weight conflicts with its file index"},
      {"index lists quantisation companions",
       [](const fs::path& d) {
         // The weight itself is mapped to the right file here, which leaves the biases entry as
         // the only cause of the refusal.
         put_text(d / "model.safetensors.index.json",
                  R"({"weight_map": {"mtp.fc_hidden.weight": "mtp.safetensors",
                                     "mtp.fc_hidden.biases": "mtp.safetensors"}})");
       },
       layout + "mtp.fc_hidden.weight has quantization sidecars in the file index"},
      {"numeric norm layout",
       [](const fs::path& d) { put_text(d / "korve_runtime.json", R"({"mtp_norm_layout": 1})"); },
       layout + "korve_runtime.json mtp_norm_layout must be raw_hf_delta or mlx_multiplier, got 1"},
      {"upper-case norm layout",
       [](const fs::path& d) { put_text(d / "korve_runtime.json", R"({"mtp_norm_layout": "RAW_HF_DELTA"})"); },
       layout + "korve_runtime.json mtp_norm_layout must be raw_hf_delta or mlx_multiplier, got \"RAW_HF_DELTA\""},
  };
  // The manifest and trunk are loaded before apply runs, so the damage can only show in
  // load_mtp_sidecar. A new directory for each case keeps one edit from reaching the next.
  for (const Case& c : cases) {
    TempDir dir;
    const NativeModelArtifacts art = mtp_pack(dir.path(), tools::TestPackMtp::Qwen);
    const Qwen4ExpWeights trunk = mtp_trunk(art);
    c.apply(dir.path());
    auto head = qwen4_exp::load_mtp_sidecar(art.root_dir, art.manifest, trunk);
    ASSERT_FALSE(head.ok()) << c.what;
    EXPECT_EQ(head.error().to_string(), c.expected) << c.what;
  }
  // An unreadable runtime description is a file problem: the file variant, without the
  // contract's own prefix, with the system's text of the read error. (A superuser reads any
  // file, so only other users can see this refusal.)
  if (::geteuid() != 0) {
    TempDir d;
    const NativeModelArtifacts art = mtp_pack(d.path(), tools::TestPackMtp::Qwen);
    const Qwen4ExpWeights trunk = mtp_trunk(art);
    // Taken away after the trunk is loaded, so the sidecar load is the first to meet the
    // unreadable file.
    fs::permissions(d.path() / "korve_runtime.json", fs::perms::none);
    auto head = qwen4_exp::load_mtp_sidecar(art.root_dir, art.manifest, trunk);
    ASSERT_FALSE(head.ok());
    const std::string text = head.error().to_string();
    // Only the start and end are compared because the path between them contains the temporary
    // directory, which differs from run to run.
    EXPECT_TRUE(text.starts_with("weight file not found or empty: cannot read ")) << text;
    EXPECT_TRUE(text.ends_with("korve_runtime.json: Permission denied (os error 13)")) << text;
  }
  // An unavailable target schedule refuses the head before the sidecar is read.
  TempDir dir;
  const NativeModelArtifacts art = mtp_pack(dir.path(), tools::TestPackMtp::Qwen);
  Qwen4ExpWeights trunk = mtp_trunk(art);
  // The sidecar on disk is whole, so the schedule alone causes the refusal. Its text also lacks
  // the "qwen4_exp mtp: " part that the contract's own errors carry.
  trunk.target_schedule = TargetSchedule::unavailable("no audited target");
  auto head = qwen4_exp::load_mtp_sidecar(art.root_dir, art.manifest, trunk);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().to_string(),
            "invalid layer tensor layout: Deraz Ariz target schedule is unavailable: no audited target");
}

// Entries the manifest declares with the "mtp." prefix must agree with the sidecar's own header
// (type, shape, absolute offset and length); the header then drives the load.
TEST(Qwen4ExpMtpSidecar, DeclaredEntriesAreCheckedAgainstTheHeader) {
  const std::string layout = "invalid layer tensor layout: qwen4_exp mtp: ";
  // The two edits act on opposite sides: declare changes what the manifest says, sidecar changes
  // the file. Either can make them disagree.
  struct Case {
    const char* what;
    std::function<void(std::vector<core::NativeTensorSpec>&)> declare;
    std::function<void(const fs::path&)> sidecar;
    std::string expected;  // empty: the head attaches
  };
  // The indices into d follow the contract order of expected(): d[0] is
  // mtp.pre_fc_norm_embedding.weight and d[3] is mtp.fc_hidden.weight. Reordering the contract
  // means changing these cases.
  const Case cases[] = {
      {"declared as in the header", [](auto&) {}, [](const fs::path&) {}, ""},
      {"offset moved", [](auto& d) { d[3].offset_bytes += 2; }, [](const fs::path&) {},
       layout + "sidecar header disagrees with manifest for mtp.fc_hidden.weight"},
      {"length differs", [](auto& d) { d[0].length_bytes -= 2; }, [](const fs::path&) {},
       layout + "sidecar header disagrees with manifest for mtp.pre_fc_norm_embedding.weight"},
      {"absent from the header", [](auto&) {},
       [](const fs::path& dir) {
         // The manifest goes on declaring the dropped tensor, so the error is the declared-entry
         // one and not the "missing sidecar tensors" list seen for undeclared tensors.
         Sidecar s = read_sidecar(dir / "mtp.safetensors");
         json::Value trimmed = json::Value::object();
         for (const auto& [k, v] : s.header.members()) {
           if (k != "mtp.fc_embedding.weight") trimmed.set(k, v);
         }
         s.header = trimmed;
         write_sidecar(dir / "mtp.safetensors", s);
       },
       layout + "sidecar header is missing mtp.fc_embedding.weight"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const NativeModelArtifacts art = mtp_pack(dir.path(), tools::TestPackMtp::Qwen);
    const Qwen4ExpWeights trunk = mtp_trunk(art);
    // Read before the case rewrites the file, because an entry that the case drops can be found
    // only here.
    auto original = qwen4_exp::read_sidecar_header_specs(dir.path() / "mtp.safetensors");
    ASSERT_TRUE(original.ok()) << error_text(original);
    c.sidecar(dir.path());
    // Specs hold absolute offsets, and a shorter header moves all the tensor bytes forward: going
    // from 4000 to 3900 header bytes moves the data start from 4008 to 3908. Declarations must
    // therefore come from the rewritten file wherever it still has the entry.
    auto header = qwen4_exp::read_sidecar_header_specs(dir.path() / "mtp.safetensors");
    ASSERT_TRUE(header.ok()) << error_text(header);
    auto geometry = qwen4_exp::MtpGeometry::from_manifest(art.manifest);
    ASSERT_TRUE(geometry.ok()) << error_text(geometry);
    auto expected = geometry->expected();
    ASSERT_TRUE(expected.ok()) << error_text(expected);
    // The declarations in table order, each as the (possibly rewritten) header writes it; one the
    // header no longer holds is declared as the original header wrote it.
    std::vector<core::NativeTensorSpec> declared;
    for (const auto& e : *expected) {
      // The pointer returned refers into the vector passed in, so it stays good only while that
      // vector is unchanged; null means the name is absent.
      const auto find = [&](const std::vector<core::NativeTensorSpec>& specs) -> const core::NativeTensorSpec* {
        for (const auto& h : specs) {
          if (h.name == e.name) return &h;
        }
        return nullptr;
      };
      const core::NativeTensorSpec* spec = find(*header);
      if (spec == nullptr) spec = find(*original);
      ASSERT_NE(spec, nullptr) << e.name;
      declared.push_back(*spec);
    }
    // Runs on copies once the list is complete, so an edit reaches the declarations but neither of
    // the header reads.
    c.declare(declared);
    core::NativeModelManifest m = art.manifest;
    // The declarations are added to a copy of the manifest, after the trunk's own rows, which stay
    // as they were.
    m.tensors.insert(m.tensors.end(), declared.begin(), declared.end());
    auto head = qwen4_exp::load_mtp_sidecar(art.root_dir, m, trunk);
    if (c.expected.empty()) {
      ASSERT_TRUE(head.ok()) << c.what << ": " << error_text(head);
      EXPECT_TRUE(head->has_value()) << c.what;
    } else {
      ASSERT_FALSE(head.ok()) << c.what;
      EXPECT_EQ(head.error().to_string(), c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace zo::model
