// Builders of the result dictionaries: one per report record, in the key order of the record's
// JSON form.
#include "python/dicts.h"

#include <string_view>
#include <variant>

#include "core/metal_dispatch_trace.h"

namespace zo::python {

namespace py = pybind11;

namespace {

// The length travels with the pointer because a string_view need not end in a NUL. The bytes are
// decoded as UTF-8 into a new Python string, so the view has to stay valid only during the call.
py::str label(std::string_view text) { return py::str(text.data(), text.size()); }

// The label text of an engine enumeration value.
py::str enum_label(core::StopReason v) { return label(core::stop_reason_json_text(v)); }
// The overload is picked at compile time from the enumeration's type, so the dictionary builders
// can write enum_label for engine and sdk values alike. Enumerations without an overload go
// through label directly.
py::str enum_label(sdk::GenerateFinishReason v) { return label(sdk::name(v)); }
py::str enum_label(sdk::CapabilityLevel v) { return label(sdk::name(v)); }
py::str enum_label(core::MetalBinaryArchiveState v) { return label(core::metal_binary_archive_state_json(v)); }

template <class T>
py::list int_list(const std::vector<T>& values) {
  // A list created with a size starts with unset slots, so the loop must fill every index before
  // the list is handed on. An empty vector gives an empty list.
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
  return out;
}

// A missing value becomes None instead of being skipped, which keeps each entry at its index in
// the input: {-0.5, nothing, -1.0} gives [-0.5, None, -1.0]. Dropping it would shift the later
// values onto the wrong tokens.
py::list logprob_list(const std::vector<std::optional<float>>& values) {
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) {
      // Widening to double is exact, but Python then shows the digits of the double: a float 0.1
      // appears as 0.10000000149011612.
      out[i] = py::float_(static_cast<double>(*values[i]));
    } else {
      out[i] = py::none();
    }
  }
  return out;
}

py::list str_list(const std::vector<std::string>& values) {
  py::list out(values.size());
  // Unlike a cast to bytes, this decodes the text as UTF-8. Text that does not decode throws, and
  // the partly filled list is released during unwinding.
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::str(values[i]);
  return out;
}

// Python dictionaries keep insertion order, so the result is sorted only because the map passed in
// is. An unordered map would also compile here but would lose the stable key order. In byte order,
// "F16" comes before "q4".
template <class Map>
py::dict sorted_int_map(const Map& map) {
  py::dict out;  // std::map iterates in ascending byte order of the keys
  for (const auto& [k, v] : map) out[py::str(k)] = py::int_(v);
  return out;
}

void set_opt_str(py::dict& d, const char* key, const std::optional<std::string>& v) {
  // The test is for presence, not for content: an optional holding an empty string still writes
  // its key with "".
  if (v) d[key] = py::str(*v);
}

template <class T>
void set_opt_int(py::dict& d, const char* key, const std::optional<T>& v) {
  // A held zero counts as present and is written as 0. Only an optional without a value leaves the
  // key out, so callers can tell "zero" from "not known".
  if (v) d[key] = py::int_(*v);
}

py::dict tool_status_dict(const sdk::ToolStatusReport& r) {
  py::dict d;
  d["available"] = py::bool_(r.available);
  set_opt_str(d, "version", r.version);
  return d;
}

py::dict metal_toolchain_dict(const sdk::MetalToolchainReport& r) {
  py::dict d;
  // This flag is copied from the report, not worked out from the three tool entries below it.
  d["fully_available"] = py::bool_(r.fully_available);
  d["metal"] = tool_status_dict(r.metal);
  d["metallib"] = tool_status_dict(r.metallib);
  d["metal_ar"] = tool_status_dict(r.metal_ar);
  return d;
}

// The first four entries are plain booleans. The other five carry a level and come out as label
// text, so Python callers must compare them with a label instead of testing their truth.
py::dict capabilities_dict(const sdk::CapabilityReport& c) {
  py::dict d;
  d["text_generation"] = py::bool_(c.text_generation);
  d["token_streaming"] = py::bool_(c.token_streaming);
  d["deterministic_mode"] = py::bool_(c.deterministic_mode);
  d["prefix_reuse"] = py::bool_(c.prefix_reuse);
  d["long_context_validation"] = enum_label(c.long_context_validation);
  d["benchmark_metrics"] = enum_label(c.benchmark_metrics);
  d["image_input"] = enum_label(c.image_input);
  d["delegated_readiness"] = enum_label(c.delegated_readiness);
  d["provider_extensions"] = enum_label(c.provider_extensions);
  return d;
}

py::dict host_dict(const sdk::HostReport& h) {
  py::dict d;
  d["os"] = py::str(h.os);
  d["arch"] = py::str(h.arch);
  set_opt_str(d, "detected_soc", h.detected_soc);
  d["supported_mlx_runtime"] = py::bool_(h.supported_mlx_runtime);
  d["unsupported_host_override_active"] = py::bool_(h.unsupported_host_override_active);
  return d;
}

py::dict mlx_runtime_dict(const sdk::NativeRuntimeReport& r) {
  py::dict d;
  d["runner"] = py::str(r.runner);
  // The source is optional here, while native_model_dict writes its own artifacts_source
  // unconditionally.
  if (r.artifacts_source) d["artifacts_source"] = label(sdk::name(*r.artifacts_source));
  return d;
}

py::dict native_model_dict(const sdk::NativeModelReport& m) {
  py::dict d;
  d["artifacts_source"] = label(sdk::name(m.artifacts_source));
  d["model_family"] = py::str(m.model_family);
  d["tensor_format"] = py::str(m.tensor_format);
  // The four quantization values stand or fall together: without a record the whole nested
  // dictionary is missing, rather than present with zero counts.
  if (m.source_quantization) {
    const auto& q = *m.source_quantization;
    py::dict sq;
    sq["format"] = py::str(q.format);
    sq["tensor_type_counts"] = sorted_int_map(q.tensor_type_counts);
    sq["quantized_tensor_count"] = py::int_(q.quantized_tensor_count);
    sq["contains_quantized_tensors"] = py::bool_(q.contains_quantized_tensors);
    d["source_quantization"] = sq;
  }
  py::dict status;
  status["ready"] = py::bool_(m.runtime_status.ready);
  // Both lists are written even when empty, so a model with no blockers shows [] and callers can
  // iterate without checking for the key.
  status["blockers"] = str_list(m.runtime_status.blockers);
  status["notes"] = str_list(m.runtime_status.notes);
  d["runtime_status"] = status;
  d["layer_count"] = py::int_(m.layer_count);
  d["tensor_count"] = py::int_(m.tensor_count);
  d["tie_word_embeddings"] = py::bool_(m.tie_word_embeddings);
  d["is_moe"] = py::bool_(m.is_moe);
  d["is_hybrid_attention"] = py::bool_(m.is_hybrid_attention);
  set_opt_int(d, "hybrid_full_attention_interval", m.hybrid_full_attention_interval);
  set_opt_int(d, "mla_kv_latent_dim", m.mla_kv_latent_dim);
  set_opt_int(d, "moe_active_experts", m.moe_active_experts);
  d["bindings_prepared"] = py::bool_(m.bindings_prepared);
  d["buffers_bound"] = py::bool_(m.buffers_bound);
  d["buffer_count"] = py::int_(m.buffer_count);
  d["buffer_bytes"] = py::int_(m.buffer_bytes);
  d["source_quantized_binding_count"] = py::int_(m.source_quantized_binding_count);
  d["source_q4_k_binding_count"] = py::int_(m.source_q4_k_binding_count);
  d["source_q5_k_binding_count"] = py::int_(m.source_q5_k_binding_count);
  d["source_q6_k_binding_count"] = py::int_(m.source_q6_k_binding_count);
  d["source_q8_0_binding_count"] = py::int_(m.source_q8_0_binding_count);
  return d;
}

// The runner's Metal dispatch trace (the step's MetalDispatchStepReport), in the same form as the
// step report's JSON. Its numeric part (MetalDispatchNumericStepReport: the checksums of the key
// cache, attention, gather and copy outputs and their validation) is measured on launched Metal
// kernels; the CPU runtime launches none (docs/switches-metal-only.md), so the trace carries no
// numeric part and no metal_dispatch_numeric_dict is built.
py::dict metal_dispatch_dict(const core::MetalDispatchTrace& t) {
  py::dict d;
  d["runtime"] = py::str(t.runtime);
  d["command_buffer_status"] = label(core::metal_command_buffer_status_json(t.command_buffer_status));
  d["binary_archive_state"] = enum_label(t.binary_archive_state);
  py::list kernels(t.kernels.size());
  for (std::size_t i = 0; i < t.kernels.size(); ++i) {
    // The dictionary is created inside the loop because the list stores a reference, not a copy.
    // One dictionary shared by all rounds would make every entry show the last kernel.
    py::dict k;
    k["kernel_name"] = py::str(t.kernels[i].kernel_name);
    k["threadgroups"] = py::int_(t.kernels[i].threadgroups);
    k["threads_per_threadgroup"] = py::int_(t.kernels[i].threads_per_threadgroup);
    kernels[i] = k;
  }
  d["kernels"] = kernels;
  return d;
}

}  // namespace

// Every key here is conditional, so a route with nothing recorded yields {}. The request and
// response builders still store that empty dictionary under "route".
py::dict route_dict(const sdk::GenerateRouteReport& r) {
  py::dict d;
  set_opt_str(d, "execution_plan", r.execution_plan);
  set_opt_str(d, "attention_route", r.attention_route);
  set_opt_str(d, "kv_mode", r.kv_mode);
  set_opt_str(d, "prefix_cache_path", r.prefix_cache_path);
  set_opt_str(d, "barrier_mode", r.barrier_mode);
  // An empty map is treated like an absent value and its key is left out, unlike the empty lists
  // elsewhere in these dictionaries.
  if (!r.crossover_decisions.empty()) d["crossover_decisions"] = sorted_int_map(r.crossover_decisions);
  return d;
}

// session_runtime calls this while holding the slot's mutex. Code added here must not let the
// interpreter lock go, since taking it back would break the rule that it is never acquired under
// that mutex.
py::dict runtime_dict(const sdk::RuntimeReport& r) {
  py::dict d;
  d["selected_backend"] = label(sdk::name(r.selected_backend));
  d["support_tier"] = label(sdk::name(r.support_tier));
  d["resolution_policy"] = label(sdk::name(r.resolution_policy));
  d["capabilities"] = capabilities_dict(r.capabilities);
  set_opt_str(d, "fallback_reason", r.fallback_reason);
  d["host"] = host_dict(r.host);
  d["metal_toolchain"] = metal_toolchain_dict(r.metal_toolchain);
  if (r.mlx_runtime) d["mlx_runtime"] = mlx_runtime_dict(*r.mlx_runtime);
  if (r.mlx_model) d["mlx_model"] = native_model_dict(*r.mlx_model);
  return d;
}

py::dict step_report_dict(const sdk::EngineStepReport& r) {
  py::dict d;
  set_opt_int(d, "step_id", r.step_id);
// The member name is also turned into the key text, so the two cannot drift apart, and renaming a
// member renames the Python key. ZO_PY_STEP_FIELD(evictions) becomes d["evictions"] =
// py::int_(r.evictions). The macro relies on the local names d and r.
#define ZO_PY_STEP_FIELD(f) d[#f] = py::int_(r.f)
  ZO_PY_STEP_FIELD(scheduled_requests);
  ZO_PY_STEP_FIELD(scheduled_tokens);
  ZO_PY_STEP_FIELD(ttft_events);
  ZO_PY_STEP_FIELD(prefix_hits);
  // Despite its prefix this is a member of the step report itself, not of r.kv, so it uses the
  // step macro. The other one would look for r.kv.kv_usage_blocks.
  ZO_PY_STEP_FIELD(kv_usage_blocks);
// Adjacent string literals join, so free_blocks is read from r.kv.free_blocks and stored as
// "kv_free_blocks".
#define ZO_PY_KV_FIELD(f) d["kv_" #f] = py::int_(r.kv.f)
  ZO_PY_KV_FIELD(allocated_blocks_total);
  ZO_PY_KV_FIELD(released_blocks_total);
  ZO_PY_KV_FIELD(cache_evictions_total);
  ZO_PY_KV_FIELD(free_blocks);
  ZO_PY_KV_FIELD(block_tables);
  ZO_PY_KV_FIELD(prompt_entries);
  ZO_PY_KV_FIELD(block_ref_entries);
  ZO_PY_KV_FIELD(live_prefix_index_keys);
  ZO_PY_KV_FIELD(live_prefix_request_refs);
  ZO_PY_KV_FIELD(cached_blocks);
  ZO_PY_KV_FIELD(cached_child_index_keys);
  ZO_PY_KV_FIELD(cached_child_edges);
#undef ZO_PY_KV_FIELD
  // The step macro resumes after the kv group because the order of these lines is the key order of
  // the dictionary.
  ZO_PY_STEP_FIELD(request_active_records);
  ZO_PY_STEP_FIELD(request_terminal_snapshots);
  ZO_PY_STEP_FIELD(request_terminal_snapshot_order);
  ZO_PY_STEP_FIELD(request_terminal_snapshot_bytes);
  ZO_PY_STEP_FIELD(waiting_requests);
  ZO_PY_STEP_FIELD(evictions);
  ZO_PY_STEP_FIELD(preempted_requests);
  ZO_PY_STEP_FIELD(preempted_tokens);
  ZO_PY_STEP_FIELD(cpu_time_us);
  ZO_PY_STEP_FIELD(runner_time_us);
#undef ZO_PY_STEP_FIELD
  if (r.route) d["route"] = route_dict(*r.route);
  if (r.metal_dispatch) d["metal_dispatch"] = metal_dispatch_dict(*r.metal_dispatch);
  return d;
}

// Also runs under the slot's mutex when reached from session_snapshot, so the same locking rule as
// in runtime_dict applies.
py::dict request_report_dict(const sdk::SessionRequestReport& r) {
  py::dict d;
  d["request_id"] = py::int_(r.request_id);
  d["model_id"] = py::str(r.model_id);
  d["state"] = label(sdk::name(r.state));
  d["prompt_tokens"] = int_list(r.prompt_tokens);
  d["processed_prompt_tokens"] = py::int_(r.processed_prompt_tokens);
  d["output_tokens"] = int_list(r.output_tokens);
  d["output_token_logprobs"] = logprob_list(r.output_token_logprobs);
  // The lengths come from the record's own fields and are not recomputed from the token lists
  // above.
  d["prompt_len"] = py::int_(r.prompt_len);
  d["output_len"] = py::int_(r.output_len);
  d["max_output_tokens"] = py::int_(r.max_output_tokens);
  d["cancel_requested"] = py::bool_(r.cancel_requested);
  // The two reasons are tested separately, so either key can appear without the other. Callers
  // polling a request should look them up with a default.
  if (r.finish_reason) d["finish_reason"] = enum_label(*r.finish_reason);
  if (r.terminal_stop_reason) d["terminal_stop_reason"] = enum_label(*r.terminal_stop_reason);
  set_opt_str(d, "execution_plan_ref", r.execution_plan_ref);
  d["route"] = route_dict(r.route);
  return d;
}

py::dict generate_response_dict(const sdk::GenerateResponse& r) {
  py::dict d;
  d["request_id"] = py::int_(r.request_id);
  d["model_id"] = py::str(r.model_id);
  d["prompt_tokens"] = int_list(r.prompt_tokens);
  set_opt_str(d, "prompt_text", r.prompt_text);
  d["output_tokens"] = int_list(r.output_tokens);
  d["output_token_logprobs"] = logprob_list(r.output_token_logprobs);
  set_opt_str(d, "output_text", r.output_text);
  d["status"] = label(sdk::name(r.status));
  if (r.finish_reason) d["finish_reason"] = enum_label(*r.finish_reason);
  d["step_count"] = py::int_(r.step_count);
  // A first-token step of 0 would still be written, because only the presence of a value is
  // tested.
  set_opt_int(d, "ttft_step", r.ttft_step);
  d["route"] = route_dict(r.route);
  d["runtime"] = runtime_dict(r.runtime);
  return d;
}

py::dict stream_event_dict(const sdk::GenerateStreamEvent& e) {
  py::dict d;
  // get_if returns a pointer into the event, or null when it holds another alternative. Nothing is
  // copied until the dictionaries are built, so the event must outlive this call.
  if (const auto* req = std::get_if<sdk::GenerateStreamRequestEvent>(&e)) {
    d["event"] = py::str("request");
    d["request"] = request_report_dict(req->request);
    d["runtime"] = runtime_dict(req->runtime);
  } else if (const auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&e)) {
    d["event"] = py::str("step");
    d["request"] = request_report_dict(step->request);
    d["step"] = step_report_dict(step->step);
    d["delta_tokens"] = int_list(step->delta_tokens);
    // The key is written only if at least one new token has a value: {nothing, nothing} or an
    // empty list leaves it out, while {nothing, -0.25} gives [None, -0.25]. request_report_dict,
    // by contrast, always writes its list.
    bool any_logprob = false;
    for (const auto& lp : step->delta_token_logprobs) any_logprob = any_logprob || lp.has_value();
    if (any_logprob) d["delta_token_logprobs"] = logprob_list(step->delta_token_logprobs);
    set_opt_str(d, "delta_text", step->delta_text);
  } else {
    d["event"] = py::str("response");
    // The last branch assumes the remaining alternative is the response. If the event type gained
    // a fourth one, std::get would throw here, and iterator_next would restore the session and
    // pass the exception on.
    d["response"] = generate_response_dict(std::get<sdk::GenerateResponse>(e));
  }
  return d;
}

}  // namespace zo::python
