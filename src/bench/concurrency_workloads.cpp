// The concurrency, cancellation and restart workloads: concurrent_short_inserts (short requests
// inserted one at a time beside a running long one), cancellation_during_prefill (a long prompt
// cancelled while it prefills) and post_restart_cache_safety (a disk prefix cache read back
// after a restart).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <variant>

#include "base/file.h"
#include "base/text.h"
#include "bench/disk_entry_stream.h"
#include "bench/serving_workloads.h"
#include "sdk/disk_prefix_files.h"

namespace zo::bench::workload_detail {

namespace {

// Bounds the number of polls, not the time, so that a stream that never finishes ends in an error
// instead of a hang. Each loop that uses it starts its own count.
constexpr std::uint64_t kDrivePollCap = 10000000;

// Polls until the response or the end of the stream.
base::Status drain_to_response(sdk::EngineSession& session, sdk::GenerateStreamState& state) {
  for (std::uint64_t poll = 0; poll < kDrivePollCap; ++poll) {
    auto next = session.next_stream_event(state);
    if (!next.ok()) return base::err("stream advance: " + next.error().message());
    // A stream that ends without a response also counts as success, so callers can't tell the two
    // endings apart.
    if (!next->has_value() || is_response_event(**next)) return {};
  }
  return base::err(std::string("drain_to_response exceeded poll cap"));
}

// ---- concurrent_short_inserts ---------------------------------------------------------------

class ConcurrentShortInserts : public Workload {
 public:
  std::string model_id = "qwen3";
  std::uint32_t long_prefill_tokens = 2048;
  std::uint32_t long_decode_tokens = 256;
  std::uint32_t short_prefix_tokens = 32;
  std::uint32_t short_decode_tokens = 8;
  std::uint32_t short_request_count = 4;

  WorkloadOutcome run(const WorkloadContext& ctx) override {
    // A missing directory gives a skip rather than a failure, and this is decided before any
    // session is built.
    if (!ctx.artifacts_dir) return skip_without_directory("concurrent_short_inserts");
    auto built = build_workload_session(model_id, *ctx.artifacts_dir);
    if (!built.ok()) return WorkloadFailed{"build_inference_session failed: " + built.error(), std::nullopt};
    // The session lives inside built, which is declared before the streams made from it. Locals
    // are destroyed in reverse order, so the streams go first; keep that order when moving code.
    WorkloadSession& ws = *built;
    sdk::EngineSession& session = ws.session;
    const std::string seed = std::to_string(ctx.seed);
    WorkloadReport report = WorkloadReport::create("concurrent_short_inserts");
    report.note("config: long_prefill_tokens=" + std::to_string(long_prefill_tokens) + ", long_decode_tokens=" +
                std::to_string(long_decode_tokens) + ", short_prefix_tokens=" + std::to_string(short_prefix_tokens) +
                ", short_decode_tokens=" + std::to_string(short_decode_tokens) +
                ", short_request_count=" + std::to_string(short_request_count) + ", seed=" + seed);
    // The clock starts once the session is built, so build time counts neither in elapsed_us nor
    // against the 300-second budget.
    const Clock::time_point start = Clock::now();

    // The label carries the seed and is also what the prompt tokens are made from, so the seed
    // reaches the prompt as well as the request.
    const std::string long_label = "concurrent_short_inserts/long/seed=" + seed;
    auto long_opened = session.stream_generate_state_with_request_id(
        1, ws.request(model_id, label_tokens(long_label, long_prefill_tokens), long_label, long_decode_tokens));
    if (!long_opened.ok()) return WorkloadFailed{"submit long failed: " + long_opened.error().message(), std::nullopt};
    sdk::GenerateStream long_stream(session, std::move(long_opened).value());

    // Wait for the long request's first step: request events are skipped, the first other
    // event ends the wait and is discarded.
    bool stepped = false;
    for (std::uint64_t poll = 0; poll < kDrivePollCap && !stepped; ++poll) {
      auto next = session.next_stream_event(long_stream.state());
      if (!next.ok()) return WorkloadFailed{"stream advance: " + next.error().message(), std::nullopt};
      // An ended stream also stops the wait. The short inserts then go ahead although the long
      // request has nothing more to give.
      stepped = !next->has_value() || !is_request_event(**next);
    }
    if (!stepped) return WorkloadFailed{"wait_for_first_step exceeded poll cap", std::nullopt};

    // Holds the time to first output of the first short request that produces one. That request
    // already runs after the long one was started, so the deltas compare short requests with each
    // other, not with an idle session.
    std::optional<std::uint64_t> baseline;
    for (std::uint32_t o = 0; o < short_request_count; ++o) {
      const std::string ordinal = std::to_string(o);
      // Checked once before each insert. A slow drive or drain in between is not interrupted, and
      // the time it used is noticed only at the next ordinal; after the last one there is no
      // further check.
      if (Clock::now() - start > std::chrono::seconds(300)) {
        return WorkloadFailed{"concurrent_short_inserts exceeded wall-clock budget at ordinal " + ordinal,
                              std::nullopt};
      }
      // Taken before the label and prompt tokens are made, so the measured time includes preparing
      // and opening the request.
      const Clock::time_point submitted = Clock::now();
      const std::string label = "concurrent_short_inserts/short_" + ordinal + "/seed=" + seed;
      // Id 1 belongs to the long request, so short ones start at 2: ordinals 0 to 3 get ids 2 to
      // 5. The ordinal also goes into the label and the token generation.
      auto opened = session.stream_generate_state_with_request_id(
          o + 2, ws.request(model_id, label_tokens(label, short_prefix_tokens, o), label, short_decode_tokens));
      if (!opened.ok()) {
        return WorkloadFailed{"submit short_" + ordinal + " failed: " + opened.error().message(), std::nullopt};
      }
      // Scoped to one pass of the loop, so each short stream is gone before the next is opened,
      // while the long stream stays alive throughout.
      sdk::GenerateStream short_stream(session, std::move(opened).value());

      // Drive it to its first output.
      std::optional<std::uint64_t> ttft;
      // Set by either an output or a response event. It is kept apart from ttft so that a response
      // without output is told from running out of polls.
      bool drive_done = false;
      for (std::uint64_t poll = 0; poll < kDrivePollCap && !drive_done; ++poll) {
        auto next = session.next_stream_event(short_stream.state());
        if (!next.ok()) {
          return WorkloadFailed{
              "drive short_" + ordinal + " to first output: stream advance: " + next.error().message(), std::nullopt};
        }
        // Stricter than drain_to_response: a stream that ends here with neither output nor
        // response fails the workload.
        if (!next->has_value()) {
          return WorkloadFailed{
              "drive short_" + ordinal + " to first output: stream ended before the first output token", std::nullopt};
        }
        if (is_output_event(**next)) {
          ttft = micros_between(submitted, Clock::now());
          drive_done = true;
        } else if (is_response_event(**next)) {
          // The request finished without an output event. ttft stays empty, so it adds no sample,
          // and if no baseline exists yet, a later short request supplies it.
          drive_done = true;
        }
      }
      if (!drive_done) {
        return WorkloadFailed{"drive short_" + ordinal + " to first output: drive_to_first_output exceeded poll cap",
                              std::nullopt};
      }
      if (ttft) {
        report.foreground_ttft.samples.push_back(*ttft);
        if (!baseline) {
          baseline = *ttft;
        } else {
          // The values are unsigned, so a request faster than the baseline is recorded as 0
          // instead of wrapping round. With a baseline of 900, a time of 1400 gives 500 and a time
          // of 700 gives 0. The baseline request itself adds no delta, so there is one delta fewer
          // than there are time samples.
          report.concurrent_short_insert_delta.samples.push_back(*ttft > *baseline ? *ttft - *baseline : 0);
        }
      }
      // The short request is finished before the next is submitted, so short requests overlap with
      // the long one at most, never with each other.
      if (auto drained = drain_to_response(session, short_stream.state()); !drained.ok()) {
        return WorkloadFailed{"drain short_" + ordinal + ": " + drained.error(), std::nullopt};
      }
    }
    // Done last so that elapsed_us covers the long request to its end as well.
    if (auto drained = drain_to_response(session, long_stream.state()); !drained.ok()) {
      return WorkloadFailed{"drain long: " + drained.error(), std::nullopt};
    }
    report.elapsed_us = micros_between(start, Clock::now());
    // Left out when no short request gave any output; the run still completes, with both sample
    // lists empty.
    if (baseline) report.decide("concurrent_short_inserts_baseline_short_ttft_us", *baseline);
    return WorkloadCompleted{std::move(report)};
  }
};

// ---- cancellation_during_prefill ------------------------------------------------------------

constexpr std::uint64_t kStepsBeforeCancel = 2;

// Submits a single request, cancels it at its second step event and keeps polling until the stream
// closes. The time from the cancel to that close is the measured tail.
class CancellationDuringPrefill : public Workload {
 public:
  std::string model_id = "qwen3";
  // The loop counts step events and does not look at how far the prefill has got. The prompt must
  // therefore be long enough to need more than two steps if the cancel is to land during prefill.
  std::uint32_t prefill_tokens = 2048;
  std::uint32_t decode_tokens = 64;

  WorkloadOutcome run(const WorkloadContext& ctx) override {
    if (!ctx.artifacts_dir) return skip_without_directory("cancellation_during_prefill");
    auto built = build_workload_session(model_id, *ctx.artifacts_dir);
    if (!built.ok()) return WorkloadFailed{"build_inference_session failed: " + built.error(), std::nullopt};
    WorkloadSession& ws = *built;
    const std::string seed = std::to_string(ctx.seed);
    WorkloadReport report = WorkloadReport::create("cancellation_during_prefill");
    report.note("config: model_id=" + model_id + ", prefill_tokens=" + std::to_string(prefill_tokens) +
                ", decode_tokens=" + std::to_string(decode_tokens) +
                ", steps_before_cancel=" + std::to_string(kStepsBeforeCancel) + ", seed=" + seed);
    const Clock::time_point start = Clock::now();

    const std::string label = "cancellation_during_prefill/seed=" + seed;
    auto opened = ws.session.stream_generate_state_with_request_id(
        1, ws.request(model_id, label_tokens(label, prefill_tokens), label, decode_tokens));
    if (!opened.ok()) return WorkloadFailed{"submit failed: " + opened.error().message(), std::nullopt};
    sdk::GenerateStream stream(ws.session, std::move(opened).value());

    std::uint64_t steps = 0;
    std::optional<Clock::time_point> cancelled_at;
    bool finished = false;
    // Two limits apply: the number of polls, and the wall clock, which is read before each poll. A
    // single call that blocks is not cut short by either.
    for (std::uint64_t poll = 0; poll < 5000000 && !finished; ++poll) {
      if (Clock::now() - start > std::chrono::seconds(300)) {
        return WorkloadFailed{"cancellation_during_prefill exceeded wall-clock budget", std::nullopt};
      }
      auto next = ws.session.next_stream_event(stream.state());
      if (!next.ok()) return WorkloadFailed{"stream advance failed: " + next.error().message(), std::nullopt};
      // This is the way out both with and without a cancel. After cancelling, the loop must go on
      // to this point, or there would be no end time for the tail.
      if (!next->has_value() || is_response_event(**next)) {
        finished = true;
      } else if (std::holds_alternative<sdk::GenerateStreamStepEvent>(**next)) {
        ++steps;
        // The step count passes this value once, so the cancel is sent at most once. A request
        // with fewer steps is never cancelled and runs to its natural end.
        if (steps == kStepsBeforeCancel && !cancelled_at) {
          // Stamped before the call, so the time spent inside cancel_request is part of the tail.
          cancelled_at = Clock::now();
          if (auto c = ws.session.cancel_request(1); !c.ok()) {
            return WorkloadFailed{"cancel failed: " + c.error().message(), std::nullopt};
          }
        }
      }
    }
    // Only the poll cap leads here, since running out of time and stream errors return from inside
    // the loop.
    if (!finished) return WorkloadFailed{"poll iteration cap exceeded", std::nullopt};
    if (cancelled_at) {
      report.cancellation_tail.samples.push_back(micros_between(*cancelled_at, Clock::now()));
      report.decide("cancellation_during_prefill_steps_before_cancel", steps);
    } else {
      // Fewer than two step events arrived, so no cancel was sent. That is still a completed run,
      // and the decision and note explain the missing sample.
      report.decide("cancellation_during_prefill_no_step_observed", 1);
      report.note("stream completed before cancel could be issued; cancellation_tail bucket left empty");
    }
    report.elapsed_us = micros_between(start, Clock::now());
    return WorkloadCompleted{std::move(report)};
  }
};

// ---- post_restart_cache_safety --------------------------------------------------------------

constexpr std::string_view kTestPayload = "ZOKV-test-payload-bytes-for-post-restart-cache-safety";
// Stored with both inserted entries. The checks after reading back compare the payload only, so
// this value is not verified.
constexpr std::uint32_t kInsertOptionalValue = 7;
// The same in every key this workload builds, so it can't be the reason for a miss.
constexpr std::uint32_t kKeyLayoutField = 3;

// A fresh cache directory is used on every run and outlives it (a later process may read it).
class PostRestartCacheSafety : public Workload {
 public:
  std::string baseline_model_id = "qwen3";
  std::string baseline_policy = "default";
  std::string baseline_layout = "full_attention";
  // A fixed value, not computed from the tokens. That lets the hash probe change the hash while
  // the token list stays as it was.
  std::uint64_t baseline_token_hash = 0xDEADBEEFF00DCAFEull;
  std::uint32_t baseline_block_size_tokens = 32;
  std::uint32_t baseline_token_count = 1024;

  // The order matters: the baseline is inserted and read back first, which shows that the cache
  // can hit. Only then does a miss on a changed key mean something, as an empty cache would miss
  // on everything. The damaged entries come last and use model ids of their own, so the baseline
  // entry is left alone.
  WorkloadOutcome run(const WorkloadContext& ctx) override {
    // The process id together with the clock reading keeps the directory names of separate runs
    // apart. A clock set before the epoch would give a negative count, which is replaced by 0.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path(ec) / ("zo-engine-bench-post-restart-cache-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(nanos < 0 ? 0 : nanos));
    // The directory is created only if the temporary path was found. Either failure leaves its
    // code in ec, so the one test below covers both.
    if (!ec) std::filesystem::create_directories(dir, ec);
    if (ec) return WorkloadFailed{"failed to allocate temp dir: " + base::os_error_text(ec.value()), std::nullopt};

    WorkloadReport report = WorkloadReport::create("post_restart_cache_safety");
    report.note("config: baseline_model_id=" + baseline_model_id + ", baseline_policy=" + baseline_policy +
                ", baseline_layout=" + baseline_layout +
                ", baseline_block_size_tokens=" + std::to_string(baseline_block_size_tokens) +
                ", baseline_token_count=" + std::to_string(baseline_token_count) +
                ", seed=" + std::to_string(ctx.seed));
    const Clock::time_point start = Clock::now();

    auto opened = sdk::DiskPrefixCache::with_policy(dir.string(), sdk::DiskPrefixCachePolicy{});
    if (!opened.ok()) return WorkloadFailed{"open DiskPrefixCache: " + opened.error().to_string(), std::nullopt};
    sdk::DiskPrefixCache& cache = **opened;
    // A view of the constant text, not a copy. The constant has static storage, so the view stays
    // valid for both inserts and the comparison.
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(kTestPayload.data()),
                                                kTestPayload.size());

    auto baseline = key(baseline_model_id, baseline_policy, baseline_layout, baseline_block_size_tokens,
                        baseline_token_count, baseline_token_hash, tokens_for(baseline_token_count));
    if (!baseline.ok()) return WorkloadFailed{"seed insert: " + baseline.error(), std::nullopt};
    if (auto ins = cache.insert_parts(*baseline, payload, kInsertOptionalValue, 0, 0); !ins.ok()) {
      return WorkloadFailed{"seed insert: " + ins.error().to_string(), std::nullopt};
    }
    auto hit = streaming_get(cache, *baseline);
    if (!hit.ok()) return WorkloadFailed{"get baseline: " + hit.error().to_string(), std::nullopt};
    if (!hit->has_value()) return WorkloadFailed{"baseline key returned None after insert", std::nullopt};
    // The form with both end iterators also compares lengths, so a shortened or extended payload
    // fails as well.
    if (!std::equal((*hit)->payload.begin(), (*hit)->payload.end(), payload.begin(), payload.end())) {
      return WorkloadFailed{"baseline payload roundtrip mismatch", std::nullopt};
    }
    report.post_restart_cache.hits = 1;

    // Keys that differ from the baseline in one component each must miss.
    PostRestartCacheCounters& c = report.post_restart_cache;
    // The counter points into report, so report must not be moved or replaced until the probes are
    // done. A key that could not be built is kept as its error and reported when its turn comes,
    // under the probe's name.
    struct Probe {
      const char* name;
      base::Result<std::vector<std::uint8_t>> key_bytes;
      std::uint64_t* counter;
    };
    // The last two probes share one counter, which ends 2 higher. The count probe goes from 1024
    // to 1025 and lengthens the token list to match, so its key differs in both. The counters
    // record which probe missed, not a reason given by the cache.
    Probe probes[] = {
        {"model_mismatch",
         key("qwen3-7b", baseline_policy, baseline_layout, baseline_block_size_tokens, baseline_token_count,
             baseline_token_hash, tokens_for(baseline_token_count)),
         &c.rejected_model_mismatch},
        {"policy_mismatch",
         key(baseline_model_id, "low_latency", baseline_layout, baseline_block_size_tokens, baseline_token_count,
             baseline_token_hash, tokens_for(baseline_token_count)),
         &c.rejected_policy_mismatch},
        {"layout_mismatch",
         key(baseline_model_id, baseline_policy, "sliding_window", baseline_block_size_tokens, baseline_token_count,
             baseline_token_hash, tokens_for(baseline_token_count)),
         &c.rejected_layout_mismatch},
        {"block_size_mismatch",
         key(baseline_model_id, baseline_policy, baseline_layout, baseline_block_size_tokens + 1, baseline_token_count,
             baseline_token_hash, tokens_for(baseline_token_count)),
         &c.rejected_block_size_mismatch},
        {"token_count_mismatch",
         key(baseline_model_id, baseline_policy, baseline_layout, baseline_block_size_tokens, baseline_token_count + 1,
             baseline_token_hash, tokens_for(baseline_token_count + 1)),
         &c.rejected_token_payload_mismatch},
        {"token_hash_mismatch",
         key(baseline_model_id, baseline_policy, baseline_layout, baseline_block_size_tokens, baseline_token_count,
             baseline_token_hash + 1, tokens_for(baseline_token_count)),
         &c.rejected_token_payload_mismatch},
    };
    for (Probe& p : probes) {
      if (!p.key_bytes.ok())
        return WorkloadFailed{"get " + std::string(p.name) + ": " + p.key_bytes.error(), std::nullopt};
      auto got = streaming_get(cache, *p.key_bytes);
      if (!got.ok()) return WorkloadFailed{"get " + std::string(p.name) + ": " + got.error().to_string(), std::nullopt};
      // A hit here would mean that an entry was served for a key it wasn't stored under, so it
      // fails the workload at once. A read error fails it too; only a clean miss is counted.
      if (got->has_value())
        return WorkloadFailed{std::string(p.name) + " key unexpectedly returned Some", std::nullopt};
      *p.counter += 1;
    }

    // A corrupted entry: its last byte inverted, so the checksum no longer matches.
    auto corrupt = key("corruption_test_model", baseline_policy, baseline_layout, baseline_block_size_tokens,
                       baseline_token_count, baseline_token_hash, tokens_for(baseline_token_count));
    if (!corrupt.ok()) return WorkloadFailed{"seed corrupt insert: " + corrupt.error(), std::nullopt};
    if (auto ins = cache.insert_parts(*corrupt, payload, kInsertOptionalValue, 0, 0); !ins.ok()) {
      return WorkloadFailed{"seed corrupt insert: " + ins.error().to_string(), std::nullopt};
    }
    // The insert has to come first, because the flip reads the entry's file. The path is derived
    // from the cache directory and the key, just as for the stub below.
    if (auto flipped = flip_last_byte(sdk::DiskPrefixCache::path_for(cache.dir(), *corrupt)); !flipped.ok()) {
      return WorkloadFailed{flipped.error(), std::nullopt};
    }
    auto corrupted = streaming_get(cache, *corrupt);
    // Damage must show up as a miss, that is, a successful call without a value. An error from the
    // cache fails the workload just as a returned payload does.
    if (!corrupted.ok()) return WorkloadFailed{"get corrupted: " + corrupted.error().to_string(), std::nullopt};
    if (corrupted->has_value()) return WorkloadFailed{"corrupted payload unexpectedly returned Some", std::nullopt};
    c.rejected_other += 1;

    // A truncated entry: a 2-byte stub at the key's path.
    auto truncated = key("truncation_test_model", baseline_policy, baseline_layout, baseline_block_size_tokens,
                         baseline_token_count, baseline_token_hash, tokens_for(baseline_token_count));
    if (!truncated.ok()) return WorkloadFailed{"write truncated stub: " + truncated.error(), std::nullopt};
    {
      // Nothing was inserted for this key; the file is written directly where the cache would look
      // for it. The enclosing block closes the stream, so both bytes are flushed before the read
      // that follows.
      std::ofstream stub(sdk::DiskPrefixCache::path_for(cache.dir(), *truncated), std::ios::binary | std::ios::trunc);
      stub << "ZO";
      if (!stub.good()) return WorkloadFailed{"write truncated stub: " + base::last_os_error_text(), std::nullopt};
    }
    auto stubbed = streaming_get(cache, *truncated);
    if (!stubbed.ok()) return WorkloadFailed{"get truncated: " + stubbed.error().to_string(), std::nullopt};
    if (stubbed->has_value()) return WorkloadFailed{"truncated stub unexpectedly returned Some", std::nullopt};
    c.rejected_format_version_mismatch += 1;

    // Read once, after all the work. It can't stop a slow step; it only turns a late finish into a
    // failure.
    if (Clock::now() - start > std::chrono::seconds(30)) {
      return WorkloadFailed{"post_restart_cache_safety exceeded wall-clock budget", std::nullopt};
    }
    // A run that gets here has added 8 rejections: six from the probes, one from the corrupted
    // entry and one from the stub. The dtype counter is summed too, though no step here raises it.
    report.decide("post_restart_cache_total_rejections",
                  c.rejected_model_mismatch + c.rejected_policy_mismatch + c.rejected_layout_mismatch +
                      c.rejected_block_size_mismatch + c.rejected_token_payload_mismatch +
                      c.rejected_format_version_mismatch + c.rejected_dtype_mismatch + c.rejected_other);
    report.elapsed_us = micros_between(start, Clock::now());
    return WorkloadCompleted{std::move(report)};
  }

  // The key bytes carry each text behind a 32-bit length, so building a key can fail in general;
  // with this workload's short texts it never does, and the steps report such a failure, were it
  // to happen, under their own texts rather than with a key built from a cut text.
  static base::Result<std::vector<std::uint8_t>> key(const std::string& model_id, const std::string& policy,
                                                     const std::string& layout, std::uint32_t block_size,
                                                     std::uint32_t token_count, std::uint64_t token_hash,
                                                     const std::vector<std::uint32_t>& tokens) {
    return post_restart_cache_safety::workload_key(model_id, policy, layout, block_size, token_count, token_hash,
                                                   tokens);
  }
};

}  // namespace

// The multiplication wraps modulo 2^32: token 0 is 0, token 1 is 0x9E3779B1 and token 2 is
// 0x3C6EF362. The multiplier is odd, so no value repeats within a list. Equal lengths give equal
// lists, which is what lets a key be rebuilt, and a longer list begins with the whole of a shorter
// one.
std::vector<std::uint32_t> tokens_for(std::uint32_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = i * 0x9E3779B1u;
  return out;
}

base::Result<std::vector<std::uint8_t>> post_restart_cache_safety::workload_key(
    const std::string& model_id, const std::string& policy, const std::string& layout, std::uint32_t block_size,
    std::uint32_t token_count, std::uint64_t token_hash, const std::vector<std::uint32_t>& tokens) {
  char hex[65];
  // Pads the 64-bit hash with zeros to 64 hex digits, and the 65th byte holds the terminator. The
  // default hash becomes 48 zeros followed by deadbeeff00dcafe.
  std::snprintf(hex, sizeof(hex), "%064llx", static_cast<unsigned long long>(token_hash));
  // The hash text goes second here, ahead of policy and layout, unlike in this function's own
  // parameter list. Several neighbouring arguments share a type, so a swap would compile and
  // silently build a different key.
  return sdk::canonical_key_bytes(model_id, hex, policy, layout, kKeyLayoutField, block_size, token_count, tokens);
}

base::Status flip_last_byte(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes.ok()) return base::err("read for flip: " + bytes.error().message);
  // back() on an empty string is undefined, so this test has to come before the flip.
  if (bytes->empty()) return base::err(std::string("payload to corrupt is empty"));
  // Inverting all the bits always changes the byte, for example 0x0F to 0xF0, and keeps the file
  // length. A second call on the same file would restore it.
  bytes->back() = static_cast<char>(~static_cast<unsigned char>(bytes->back()));
  // Written in place on purpose: this damages the entry the way a torn write would.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (!out.good()) return base::err("write flipped: " + base::last_os_error_text());
  return {};
}

// Flags that are not given leave the class defaults in place. The general prefill and decode flags
// apply to the long request; the short requests' decode length has no flag here and stays at 8.
std::unique_ptr<Workload> make_concurrent_short_inserts(const WorkloadFlags& flags) {
  auto w = std::make_unique<ConcurrentShortInserts>();
  if (flags.model_id) w->model_id = *flags.model_id;
  if (flags.prefill_tokens) w->long_prefill_tokens = *flags.prefill_tokens;
  if (flags.decode_tokens) w->long_decode_tokens = *flags.decode_tokens;
  if (flags.short_prefix_tokens) w->short_prefix_tokens = *flags.short_prefix_tokens;
  if (flags.concurrent_short_requests) w->short_request_count = *flags.concurrent_short_requests;
  return w;
}

std::unique_ptr<Workload> make_cancellation_during_prefill(const WorkloadFlags& flags) {
  auto w = std::make_unique<CancellationDuringPrefill>();
  if (flags.model_id) w->model_id = *flags.model_id;
  if (flags.prefill_tokens) w->prefill_tokens = *flags.prefill_tokens;
  if (flags.decode_tokens) w->decode_tokens = *flags.decode_tokens;
  return w;
}

// The flags are ignored, so a model id given there has no effect on the keys. This workload also
// needs no artifacts directory, so unlike the other two it is never skipped for lack of one.
std::unique_ptr<Workload> make_post_restart_cache_safety(const WorkloadFlags&) {
  return std::make_unique<PostRestartCacheSafety>();
}

}  // namespace zo::bench::workload_detail
