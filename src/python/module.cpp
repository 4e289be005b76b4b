// The Python extension module `_zo_engine`: the exception types, `Session` (one engine session
// behind a lock-guarded slot) with its request, report and embedding methods, and the stream
// iterator that owns the session while a stream is active.
//
// Locks: the interpreter lock (GIL), a per-object use marker (exclusive for methods that change
// the session, shared for readers; a conflicting call fails at once instead of waiting) and the
// slot's mutex. The GIL is never taken while the slot's mutex is held.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/env.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/engine/engine_core.h"
#include "core/engine/errors.h"
#include "python/convert.h"
#include "python/dicts.h"
#include "sdk/backend.h"
#include "sdk/session.h"

namespace py = pybind11;

namespace zo::python {

namespace {

constexpr const char* kModuleName = "zo_engine._zo_engine";

// ---- exception types --------------------------------------------------------------------------

PyObject* g_engine_error = nullptr;
PyObject* g_backend_error = nullptr;
PyObject* g_inference_error = nullptr;
PyObject* g_state_error = nullptr;

PyObject* new_exception_type(const char* name, const char* doc, PyObject* base) {
  const std::string qualified = std::string(kModuleName) + "." + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (type == nullptr) py::pybind11_fail("Failed to initialize new exception type.");
  return type;
}

void create_exception_types() {
  if (g_engine_error != nullptr) return;
  g_engine_error = new_exception_type("EngineError", "Base class for De Durevo runtime errors.", PyExc_RuntimeError);
  g_backend_error = new_exception_type(
      "EngineBackendError", "Raised when a delegated backend process, transport, or response fails.", g_engine_error);
  g_inference_error = new_exception_type(
      "EngineInferenceError", "Raised when De Durevo cannot complete inference after input validation succeeds.",
      g_engine_error);
  g_state_error = new_exception_type(
      "EngineStateError", "Raised when a Python session is closed, poisoned, or already streaming.", g_engine_error);
}

[[noreturn]] void raise_state_error(const char* message) { raise_py(g_state_error, message); }

// The Python exception class of a session error.
PyObject* exception_type_for(const sdk::EngineSessionError& e) {
  using K = sdk::EngineSessionError::Kind;
  switch (e.kind) {
    case K::BackendContract:
    case K::MissingLlamaCppConfig:
    case K::MissingMlxLmConfig:
    case K::MissingDelegatedRuntime: return g_backend_error;
    case K::LlamaCpp: {
      const auto* inner = std::get_if<sdk::LlamaCppBackendError>(&e.payload);
      return inner != nullptr && sdk::is_request_shape_error(*inner) ? PyExc_ValueError : g_backend_error;
    }
    case K::MlxLm: {
      const auto* inner = std::get_if<sdk::MlxLmBackendError>(&e.payload);
      return inner != nullptr && sdk::is_request_shape_error(*inner) ? PyExc_ValueError : g_backend_error;
    }
    case K::InvalidMaxBatchTokens:
    case K::EmptyInputTokens:
    case K::InvalidMaxOutputTokens:
    case K::InvalidNoRepeatNgram:
    case K::MlxBackendRequiresTokenizedInput:
    case K::MultimodalInputsRequireNativeMlx:
    case K::MultimodalPromptExceedsMaxBatchTokens:
    case K::InvalidMultimodalInputs:
    case K::MlxMtpRequiredButUnavailable:
    case K::InvalidRequestId:
    case K::DuplicateRequestId:
    case K::UnsupportedSupportTier:
    case K::LlamaCppDoesNotSupportLifecycle:
    case K::MlxLmDoesNotSupportStreaming:
    case K::MlxLmDoesNotSupportLifecycle:
    case K::NativeBackendStatelessStreamNotSupported:
    case K::MissingRequestSnapshot:
    case K::RequestDidNotTerminate:
    case K::WhisperTextGenerationUnsupported:
    case K::WhisperInvalidLanguage:
    // The session's own request checks: a prompt token outside the model's vocabulary (it
    // would index past the embedding table), text generation asked of an embedding model, a
    // sampling value out of range, and a request that cannot fit the KV pool even alone. Each
    // refuses the input before the engine runs, so it is a refused request like the ones above.
    case K::InputTokenOutsideVocabulary:
    case K::EmbeddingModelTextGenerationUnsupported:
    case K::InvalidSamplingValue:
    case K::RequestExceedsKvPool:
    // A feature this build does not have: the request or configuration is refused.
    case K::NotSupportedYet: return PyExc_ValueError;
    case K::MlxRuntimeArtifactsRequired:
    case K::MlxRuntimeUnavailable:
    case K::UnsupportedHostHardware:
    case K::LlamaCppStreamEndedBeforeStop:
    case K::MlxLmStreamEndedBeforeStop:
    case K::StreamEndedWithoutResponse:
    case K::RequestReportInvariantViolation:
    case K::Core:
    case K::MetalRuntime:
    case K::EmbeddingNotSupported:
    case K::EmbeddingFailed:
    case K::WhisperUnavailable:
    case K::WhisperFailed: return g_inference_error;
  }
  return g_inference_error;
}

// Raises the session error as its Python exception; the message is the error's display text.
[[noreturn]] void to_py_runtime_error(const sdk::EngineSessionError& e) {
  raise_py(exception_type_for(e), e.message());
}

// ---- use markers ------------------------------------------------------------------------------

// The per-object use marker: -1 exclusive, n > 0 shared by n calls. Only touched with the GIL
// held, so a plain int suffices.
struct UseMarker {
  int state = 0;
};

class UseGuard {
 public:
  UseGuard(UseMarker& m, bool exclusive) : m_(m), exclusive_(exclusive) {
    if (exclusive) {
      if (m.state != 0) raise_py(PyExc_RuntimeError, "Already borrowed");
      m.state = -1;
    } else {
      if (m.state < 0) raise_py(PyExc_RuntimeError, "Already mutably borrowed");
      ++m.state;
    }
  }
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;
  ~UseGuard() {
    if (exclusive_) {
      m_.state = 0;
    } else {
      --m_.state;
    }
  }

 private:
  UseMarker& m_;
  bool exclusive_;
};

// ---- the session slot -------------------------------------------------------------------------

enum class SlotState : std::uint8_t { Ready, Streaming, Closed };

struct SessionSlot {
  base::Mutex mu;
  bool poisoned ZO_GUARDED_BY(mu) = false;  // a fatal error unwound while the mutex was held; never cleared
  SlotState state ZO_GUARDED_BY(mu) = SlotState::Ready;
  std::optional<sdk::EngineSession> session ZO_GUARDED_BY(mu);  // present exactly when Ready
};

bool gil_held() { return PyGILState_Check() != 0; }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Destroys an engine session (model, worker threads, delegated connections) without holding the
// interpreter lock, so other Python threads run meanwhile. A thread without the lock destroys it
// as it is. While the interpreter finalises, a thread that lets the lock go is ended when it asks
// for it back, which would leave the teardown half done, so the session is destroyed with the
// lock held then.
void drop_session_without_gil(std::optional<sdk::EngineSession>& session) {
  if (!session) return;
  if (gil_held() && !interpreter_finalizing()) {
    py::gil_scoped_release nogil;
    session.reset();
  } else {
    session.reset();
  }
}

// Runs `fn` on the Ready session with the GIL released and the slot's mutex held. The state
// errors raise EngineStateError; an exception escaping `fn` poisons the slot.
template <class F>
auto run_on_session(const std::shared_ptr<SessionSlot>& slot_handle, F&& fn) {
  using R = decltype(fn(std::declval<sdk::EngineSession&>()));
  std::shared_ptr<SessionSlot> slot = slot_handle;  // the slot outlives the call
  std::optional<R> out;
  const char* state_error = nullptr;
  {
    py::gil_scoped_release nogil;
    base::MutexLock lock(slot->mu);
    if (slot->poisoned) {
      state_error = "session mutex poisoned";
    } else if (slot->state == SlotState::Streaming) {
      state_error = "session has an active stream";
    } else if (slot->state == SlotState::Closed) {
      state_error = "session is closed";
    } else {
      try {
        out.emplace(fn(*slot->session));
      } catch (...) {
        slot->poisoned = true;
        throw;
      }
    }
  }
  if (state_error != nullptr) raise_state_error(state_error);
  return std::move(*out);
}

// Runs `fn` on the Ready session with the GIL held (reading methods).
template <class F>
auto read_session(SessionSlot& slot, F&& fn) {
  base::MutexLock lock(slot.mu);
  if (slot.poisoned) raise_state_error("session mutex poisoned");
  if (slot.state == SlotState::Streaming) raise_state_error("session has an active stream");
  if (slot.state == SlotState::Closed) raise_state_error("session is closed");
  return fn(*slot.session);
}

// ---- Session ----------------------------------------------------------------------------------

struct PySession {
  std::string model_id;
  std::shared_ptr<SessionSlot> slot;
  UseMarker use;
};

std::chrono::nanoseconds timeout_from_secs(std::uint64_t secs) {
  // Saturates instead of overflowing the nanosecond count (about 292 years).
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000);
  return std::chrono::seconds(static_cast<std::int64_t>(secs > kMaxSecs ? kMaxSecs : secs));
}

std::optional<std::string> trimmed_stream_experts_env() {
  std::optional<std::string> raw = base::env_var_now("ZO_STREAM_EXPERTS");
  if (!raw) return std::nullopt;
  PyObject* decoded = PyUnicode_DecodeUTF8(raw->data(), static_cast<Py_ssize_t>(raw->size()), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return std::nullopt;  // not valid Unicode: unset
  }
  py::object text = py::reinterpret_steal<py::object>(decoded).attr("strip")();
  std::string trimmed = text.cast<std::string>();
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::unique_ptr<PySession> make_session(py::object model_id_obj, py::object deterministic_obj,
                                        py::object max_batch_tokens_obj, py::object cache_group_id_obj,
                                        py::object block_size_tokens_obj, py::object total_blocks_obj,
                                        py::object mlx_obj, py::object support_tier_obj, py::object llama_cli_path_obj,
                                        py::object llama_model_path_obj, py::object llama_server_url_obj,
                                        py::object mlx_lm_server_url_obj, py::object mlx_model_artifacts_dir_obj,
                                        py::object connect_obj, py::object read_obj, py::object write_obj,
                                        py::object stream_experts_obj) {
  // Arguments, in table order.
  std::string model_id = arg_str(model_id_obj, "model_id");
  const bool deterministic = arg_bool(deterministic_obj, "deterministic");
  const std::uint32_t max_batch_tokens = arg_u32(max_batch_tokens_obj, "max_batch_tokens");
  const auto cache_group_id = static_cast<std::uint16_t>(arg_unsigned(cache_group_id_obj, "cache_group_id", 65535));
  const std::uint32_t block_size_tokens = arg_u32(block_size_tokens_obj, "block_size_tokens");
  const std::uint32_t total_blocks = arg_u32(total_blocks_obj, "total_blocks");
  const bool mlx = arg_bool(mlx_obj, "mlx");
  const std::string support_tier = arg_str(support_tier_obj, "support_tier");
  const std::string llama_cli_path = arg_str(llama_cli_path_obj, "llama_cli_path");
  const auto llama_model_path = arg_opt_str(llama_model_path_obj, "llama_model_path");
  const auto llama_server_url = arg_opt_str(llama_server_url_obj, "llama_server_url");
  const auto mlx_lm_server_url = arg_opt_str(mlx_lm_server_url_obj, "mlx_lm_server_url");
  const auto mlx_model_artifacts_dir = arg_opt_str(mlx_model_artifacts_dir_obj, "mlx_model_artifacts_dir");
  const std::uint64_t connect_secs = arg_unsigned(connect_obj, "delegated_http_connect_timeout_secs", UINT64_MAX);
  const std::uint64_t read_secs = arg_unsigned(read_obj, "delegated_http_read_timeout_secs", UINT64_MAX);
  const std::uint64_t write_secs = arg_unsigned(write_obj, "delegated_http_write_timeout_secs", UINT64_MAX);
  const auto stream_experts = arg_opt_str(stream_experts_obj, "mlx_stream_experts");

  // Expert-streaming mode.
  std::optional<std::string> mode_text = stream_experts;
  if (!mode_text && mlx) mode_text = trimmed_stream_experts_env();
  const std::optional<sdk::MlxStreamExpertsMode> mode =
      sdk::parse_stream_experts_switch(mode_text ? mode_text : std::optional<std::string>("auto"));
  // The parser reads an empty text as auto (an empty environment switch); a keyword that is
  // empty or only white space names no mode and is refused like any other unknown word.
  const bool blank_keyword = stream_experts && base::trim_unicode_white_space(*stream_experts).empty();
  if (!mode || blank_keyword)
    raise_py(PyExc_ValueError, "invalid mlx_stream_experts / ZO_STREAM_EXPERTS value (expected off, auto, or on)");
  const sdk::MlxStreamExpertsMode stream_mode = *mode;

  // Support tier (the names front ends accept; "unsupported" is not one of them).
  std::optional<sdk::SupportTier> tier = sdk::parse_support_tier(support_tier);
  if (!tier || *tier == sdk::SupportTier::Unsupported) {
    sdk::PreviewBackendResolutionError e;
    e.kind = sdk::PreviewBackendResolutionError::Kind::UnsupportedSupportTier;
    e.tier_name = support_tier;
    raise_py(PyExc_ValueError, e.message());
  }

  // Time-outs.
  if (connect_secs == 0 || read_secs == 0 || write_secs == 0) {
    raise_py(PyExc_ValueError, "delegated HTTP timeout values must be greater than zero");
  }

  // Backend request and session request.
  sdk::PreviewSessionConfigRequest request;
  if (mlx) {
    request.backend = sdk::PreviewBackendRequest::shipping_mlx();
    if (mlx_model_artifacts_dir) {
      request.mlx_model_artifacts_dir = *mlx_model_artifacts_dir;
    } else if (llama_model_path) {
      request.mlx_model_artifacts_dir = *llama_model_path;
    }
  } else {
    sdk::PreviewBackendRequest& b = request.backend;
    b.llama_cli_path = llama_cli_path;
    if (llama_model_path) b.llama_model_path = *llama_model_path;
    b.llama_server_url = llama_server_url;
    b.delegated_timeouts.connect = timeout_from_secs(connect_secs);
    b.delegated_timeouts.read = timeout_from_secs(read_secs);
    b.delegated_timeouts.write = timeout_from_secs(write_secs);
    if (*tier == sdk::SupportTier::LlamaCpp) {
      b.route = sdk::PreviewBackendRoute::LlamaCppBypass;
    } else {
      b.mlx_lm_server_url = mlx_lm_server_url;
      b.route = sdk::PreviewBackendRoute::ByTier;
    }
    b.support_tier = *tier;
  }
  request.block_size_tokens = block_size_tokens;
  request.total_blocks = total_blocks;
  request.max_batch_tokens = max_batch_tokens;
  request.cache_group_id = cache_group_id;
  request.deterministic = deterministic;
  request.mlx_stream_experts = stream_mode;
  request.mlx_runtime_artifacts_dir.reset();
  request.speculation_profile.reset();
  request.disable_ngram_acceleration = false;
  request.mlx_mtp_disable_ngram_stacking = true;

  // Session configuration.
  auto config = sdk::EngineSessionConfig::from_preview_request(std::move(request));
  if (!config.ok()) raise_py(PyExc_ValueError, config.error().message());

  // The engine session, built without the GIL.
  std::optional<sdk::SessionResult<sdk::EngineSession>> created;
  {
    py::gil_scoped_release nogil;
    created.emplace(sdk::EngineSession::create(std::move(config).value()));
  }
  if (!created->ok()) to_py_runtime_error(created->error());

  // The slot.
  auto slot = std::make_shared<SessionSlot>();
  auto out = std::make_unique<PySession>();
  out->model_id = std::move(model_id);
  {
    base::MutexLock lock(slot->mu);
    slot->session.emplace(std::move(*created).value());
  }
  out->slot = std::move(slot);
  return out;
}

// The request keywords shared by generate, submit and stream_generate, converted in table order
// with multimodal_inputs last.
sdk::GenerateRequest build_request(const PySession& self, py::handle input_tokens, py::handle input_text,
                                   py::handle multimodal_inputs, py::handle max_output_tokens, py::handle temperature,
                                   py::handle top_p, py::handle top_k, py::handle min_p, py::handle repetition_penalty,
                                   py::handle repetition_context_size, py::handle no_repeat_ngram_size,
                                   py::handle ngram_window, py::handle seed, py::handle deterministic,
                                   py::handle ignore_eos, py::handle stop_sequences, py::handle metadata) {
  sdk::GenerateRequest r;
  r.model_id = self.model_id;
  r.input_tokens = arg_token_ids(input_tokens, "input_tokens");
  r.input_text = arg_opt_str(input_text, "input_text");
  r.max_output_tokens = arg_u32(max_output_tokens, "max_output_tokens");
  core::GenerateSampling& s = r.sampling;
  s.temperature = static_cast<float>(arg_real(temperature, "temperature"));
  s.top_p = static_cast<float>(arg_real(top_p, "top_p"));
  s.top_k = arg_u32(top_k, "top_k");
  if (auto v = arg_opt_real(min_p, "min_p")) s.min_p = static_cast<float>(*v);
  s.repetition_penalty = static_cast<float>(arg_real(repetition_penalty, "repetition_penalty"));
  s.repetition_context_size = arg_opt_u32(repetition_context_size, "repetition_context_size");
  s.no_repeat_ngram_size = arg_u32(no_repeat_ngram_size, "no_repeat_ngram_size");
  s.ngram_window = arg_u32(ngram_window, "ngram_window");
  s.seed = arg_unsigned(seed, "seed", UINT64_MAX);
  s.deterministic = arg_opt_bool(deterministic, "deterministic");
  s.ignore_eos = arg_bool(ignore_eos, "ignore_eos");
  r.stop_sequences = arg_str_list(stop_sequences, "stop_sequences");
  r.metadata = arg_opt_str(metadata, "metadata");
  r.multimodal_inputs = multimodal_inputs_from_py(multimodal_inputs);
  return r;
}

#define ZO_PY_REQUEST_PARAMS                                                                                         \
  py::object input_tokens, py::object input_text, py::object multimodal_inputs, py::object max_output_tokens,        \
      py::object temperature, py::object top_p, py::object top_k, py::object min_p, py::object repetition_penalty,   \
      py::object repetition_context_size, py::object no_repeat_ngram_size, py::object ngram_window, py::object seed, \
      py::object deterministic, py::object ignore_eos, py::object stop_sequences, py::object metadata
#define ZO_PY_REQUEST_ARGS                                                                                  \
  input_tokens, input_text, multimodal_inputs, max_output_tokens, temperature, top_p, top_k, min_p,         \
      repetition_penalty, repetition_context_size, no_repeat_ngram_size, ngram_window, seed, deterministic, \
      ignore_eos, stop_sequences, metadata

py::dict session_generate(PySession& self, ZO_PY_REQUEST_PARAMS) {
  UseGuard use(self.use, true);
  sdk::GenerateRequest request = build_request(self, ZO_PY_REQUEST_ARGS);
  auto result = run_on_session(self.slot, [&](sdk::EngineSession& s) {
    return s.generate_with_request_id(s.next_request_id(), std::move(request));
  });
  if (!result.ok()) to_py_runtime_error(result.error());
  return generate_response_dict(result.value());
}

std::uint64_t session_submit(PySession& self, ZO_PY_REQUEST_PARAMS) {
  UseGuard use(self.use, true);
  sdk::GenerateRequest request = build_request(self, ZO_PY_REQUEST_ARGS);
  auto result = run_on_session(self.slot, [&](sdk::EngineSession& s) {
    return s.submit_generate_with_request_id(s.next_request_id(), std::move(request));
  });
  if (!result.ok()) to_py_runtime_error(result.error());
  return result.value();
}

py::dict session_step(PySession& self) {
  UseGuard use(self.use, true);
  auto result = run_on_session(self.slot, [](sdk::EngineSession& s) { return s.step_report_with_request_ids(); });
  if (!result.ok()) to_py_runtime_error(result.error());
  return step_report_dict(result.value().first);
}

void session_cancel(PySession& self, py::object request_id_obj) {
  UseGuard use(self.use, true);
  const std::uint64_t id = arg_unsigned(request_id_obj, "request_id", UINT64_MAX);
  auto result = run_on_session(self.slot, [&](sdk::EngineSession& s) { return s.cancel_request(id); });
  if (!result.ok()) to_py_runtime_error(result.error());
}

py::object session_snapshot(PySession& self, py::object request_id_obj) {
  UseGuard use(self.use, false);
  const std::uint64_t id = arg_unsigned(request_id_obj, "request_id", UINT64_MAX);
  return read_session(*self.slot, [&](sdk::EngineSession& s) -> py::object {
    auto report = s.request_report(id);
    if (!report) return py::none();
    return request_report_dict(*report);
  });
}

py::dict session_runtime(PySession& self) {
  UseGuard use(self.use, false);
  return read_session(*self.slot, [](sdk::EngineSession& s) { return runtime_dict(s.runtime_report()); });
}

// close without the use marker (the caller holds it exclusively).
void close_slot(PySession& self) {
  std::optional<sdk::EngineSession> taken;
  {
    base::MutexLock lock(self.slot->mu);
    if (self.slot->poisoned) raise_state_error("session mutex poisoned; session state is unrecoverable");
    self.slot->state = SlotState::Closed;
    taken = std::move(self.slot->session);
    self.slot->session.reset();
  }
  drop_session_without_gil(taken);
}

void session_close(PySession& self) {
  UseGuard use(self.use, true);
  close_slot(self);
}

// Leaving a `with` block closes the session and never raises from closing (a poisoned session
// stays as it is). The object's use marker is taken first, like close's: a call in progress on
// another thread makes this fail with "Already borrowed" instead of leaving the block with the
// session silently still open.
void session_exit(PySession& self, py::object /*exc_type*/, py::object /*exc*/, py::object /*traceback*/) {
  UseGuard use(self.use, true);
  try {
    close_slot(self);
  } catch (const PyRaise&) {
    // The poisoned-session error of close is not raised from __exit__.
  }
}

std::string session_model_id(PySession& self) {
  UseGuard use(self.use, false);
  return self.model_id;
}

bool session_closed(PySession& self) {
  UseGuard use(self.use, false);
  base::MutexLock lock(self.slot->mu);
  return self.slot->poisoned || self.slot->state == SlotState::Closed;
}

// ---- the stream iterator ----------------------------------------------------------------------

struct PyStreamIterator {
  std::shared_ptr<SessionSlot> slot;
  std::optional<sdk::EngineSession> session;
  std::optional<sdk::GenerateStreamState> state;
  UseMarker use;

  PyStreamIterator() = default;
  PyStreamIterator(const PyStreamIterator&) = delete;
  PyStreamIterator& operator=(const PyStreamIterator&) = delete;
  ~PyStreamIterator() { restore_session(); }

  // Ends the stream and gives the session back to the slot (or destroys it when the slot was
  // closed or poisoned meanwhile). A live native request is cancelled first. Idempotent.
  void restore_session() {
    if (!session) return;
    std::optional<sdk::EngineSession> s = std::move(session);
    session.reset();
    std::optional<sdk::GenerateStreamState> st = std::move(state);
    state.reset();
    if (st) {
      if (auto* native = std::get_if<sdk::NativeGenerateStreamState>(&*st)) {
        if (native->phase != sdk::NativeStreamPhase::Delivered && !sdk::is_terminal(native->report.state))
          (void)s->cancel_request(native->request_id);
      }
      st.reset();
    }
    {
      base::MutexLock lock(slot->mu);
      if (!slot->poisoned && slot->state == SlotState::Streaming && !slot->session) {
        slot->session = std::move(s);
        slot->state = SlotState::Ready;
        s.reset();
      }
    }
    drop_session_without_gil(s);
  }
};

py::object stream_generate(PySession& self, ZO_PY_REQUEST_PARAMS) {
  UseGuard use(self.use, true);
  sdk::GenerateRequest request = build_request(self, ZO_PY_REQUEST_ARGS);
  std::optional<sdk::EngineSession> session;
  {
    base::MutexLock lock(self.slot->mu);
    if (self.slot->poisoned) raise_state_error("session mutex poisoned");
    if (self.slot->state == SlotState::Streaming) raise_state_error("session already has an active stream");
    if (self.slot->state == SlotState::Closed) raise_state_error("session is closed");
    session = std::move(self.slot->session);
    self.slot->session.reset();
    self.slot->state = SlotState::Streaming;
  }
  auto iterator = std::make_unique<PyStreamIterator>();
  iterator->slot = self.slot;
  iterator->session = std::move(session);
  std::optional<sdk::SessionResult<sdk::GenerateStreamState>> started;
  try {
    py::gil_scoped_release nogil;
    sdk::EngineSession& s = *iterator->session;
    started.emplace(s.stream_generate_state_with_request_id(s.next_request_id(), std::move(request)));
  } catch (...) {
    // A fatal error out of the engine call leaves this session half-way through its work, so it
    // must not be handed back for the next request to run on that broken state: the slot is
    // marked poisoned, as a fatal error under its lock would mark it, and the iterator's
    // destructor then destroys the session instead of returning it.
    {
      base::MutexLock lock(self.slot->mu);
      self.slot->poisoned = true;
    }
    throw;
  }
  if (!started->ok()) {
    {
      base::MutexLock lock(self.slot->mu);
      self.slot->session = std::move(iterator->session);
      self.slot->state = SlotState::Ready;
    }
    iterator->session.reset();
    to_py_runtime_error(started->error());
  }
  iterator->state.emplace(std::move(*started).value());
  return py::cast(std::move(iterator));
}

py::dict iterator_next(PyStreamIterator& it) {
  UseGuard use(it.use, true);
  if (!it.session || !it.state) {
    it.restore_session();
    throw py::stop_iteration();
  }
  bool ended;
  {
    base::MutexLock lock(it.slot->mu);
    ended = it.slot->poisoned || it.slot->state == SlotState::Closed;
  }
  if (ended) {
    it.restore_session();
    throw py::stop_iteration();
  }
  std::optional<sdk::SessionResult<std::optional<sdk::GenerateStreamEvent>>> next;
  try {
    py::gil_scoped_release nogil;
    next.emplace(it.session->next_stream_event(*it.state));
  } catch (...) {
    // As at the start of the stream: a session a fatal error left mid-step is destroyed, not
    // given back (the poisoned slot makes restore_session destroy it).
    {
      base::MutexLock lock(it.slot->mu);
      it.slot->poisoned = true;
    }
    it.restore_session();
    throw;
  }
  if (!next->ok()) {
    it.restore_session();
    to_py_runtime_error(next->error());
  }
  if (!next->value()) {
    it.restore_session();
    throw py::stop_iteration();
  }
  const sdk::GenerateStreamEvent& event = *next->value();
  const bool is_response = std::holds_alternative<sdk::GenerateResponse>(event);
  if (is_response) it.state.reset();
  py::dict out;
  try {
    out = stream_event_dict(event);
  } catch (...) {
    it.restore_session();
    throw;
  }
  if (is_response) it.restore_session();
  return out;
}

// ---- embeddings -------------------------------------------------------------------------------

core::EmbeddingPooling parse_pooling(const std::string& name) {
  if (name == "last") return core::EmbeddingPooling::Last;
  if (name == "mean") return core::EmbeddingPooling::Mean;
  if (name == "cls") return core::EmbeddingPooling::Cls;
  raise_py(PyExc_ValueError, "unknown pooling '" + name + "': expected 'last', 'mean', or 'cls'");
}

struct EmbedOptions {
  core::EmbeddingPooling pooling;
  bool normalize;
};

EmbedOptions embed_options(py::handle pooling, py::handle normalize) {
  const std::string name = arg_str(pooling, "pooling");
  const bool norm = arg_bool(normalize, "normalize");
  return {parse_pooling(name), norm};
}

// Runs one runner embedding operation on the session's engine (shared use of the object: the
// calls queue on the slot's mutex).
template <class T, class F>
T run_embedding(PySession& self, F&& op) {
  using R = sdk::SessionResult<T>;
  R result = run_on_session(self.slot, [&](sdk::EngineSession& s) -> R {
    if (s.config().selected_backend != sdk::SelectedBackend::Mlx) {
      return base::err(sdk::EngineSessionError::of(sdk::EngineSessionError::Kind::EmbeddingNotSupported));
    }
    ZO_TRY_WITH(auto out, op(*s.core().runner), sdk::EngineSessionError::embedding_failed);
    return out;
  });
  if (!result.ok()) to_py_runtime_error(result.error());
  return std::move(result).value();
}

py::list float_list(const std::vector<float>& v) {
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(static_cast<double>(v[i]));
  return out;
}

// Little-endian binary32 values, copied in one block (this is a little-endian-only build).
py::bytes float_bytes(const float* data, std::size_t n) {
  static_assert(sizeof(float) == 4);
  return py::bytes(reinterpret_cast<const char*>(data), n * sizeof(float));
}

py::list embed(PySession& self, py::object token_ids, py::object pooling, py::object normalize) {
  UseGuard use(self.use, false);
  auto ids = arg_token_id_list(token_ids, "token_ids");
  EmbedOptions o = embed_options(pooling, normalize);
  auto v = run_embedding<std::vector<float>>(
      self, [&](core::ExecutionRunner& r) { return r.embed(ids, o.pooling, o.normalize); });
  return float_list(v);
}

py::bytes embed_bytes(PySession& self, py::object token_ids, py::object pooling, py::object normalize) {
  UseGuard use(self.use, false);
  auto ids = arg_token_id_list(token_ids, "token_ids");
  EmbedOptions o = embed_options(pooling, normalize);
  auto v = run_embedding<std::vector<float>>(
      self, [&](core::ExecutionRunner& r) { return r.embed(ids, o.pooling, o.normalize); });
  return float_bytes(v.data(), v.size());
}

// The vectors of embed_batch and embed_batch_bytes, one per input sequence.
std::vector<std::vector<float>> embed_batch_rows(PySession& self, py::handle batch, py::handle pooling,
                                                 py::handle normalize) {
  auto ids = arg_token_batches(batch, "batch_token_ids");
  EmbedOptions o = embed_options(pooling, normalize);
  return run_embedding<std::vector<std::vector<float>>>(
      self, [&](core::ExecutionRunner& r) { return r.embed_batch(ids, o.pooling, o.normalize); });
}

py::list embed_batch(PySession& self, py::object batch, py::object pooling, py::object normalize) {
  UseGuard use(self.use, false);
  auto rows = embed_batch_rows(self, batch, pooling, normalize);
  py::list out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = float_list(rows[i]);
  return out;
}

py::list embed_batch_bytes(PySession& self, py::object batch, py::object pooling, py::object normalize) {
  UseGuard use(self.use, false);
  auto rows = embed_batch_rows(self, batch, pooling, normalize);
  py::list out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = float_bytes(rows[i].data(), rows[i].size());
  return out;
}

py::tuple embed_batch_flat_bytes(PySession& self, py::object batch, py::object pooling, py::object normalize) {
  UseGuard use(self.use, false);
  auto ids = arg_token_batches(batch, "batch_token_ids");
  EmbedOptions o = embed_options(pooling, normalize);
  auto m = run_embedding<core::EmbeddingMatrix>(
      self, [&](core::ExecutionRunner& r) { return r.embed_batch_flat(ids, o.pooling, o.normalize); });
  return py::make_tuple(float_bytes(m.data.data(), m.data.size()), py::int_(m.rows), py::int_(m.dim));
}

// ---- registration -----------------------------------------------------------------------------

// The C++ value of a bound object, or a TypeError. pybind11 gives a method of an object whose
// `__init__` never ran (one made with `Session.__new__(Session)`) freshly allocated, unconstructed
// memory; every method therefore takes its object as a handle and checks here that the value was
// constructed.
template <class T>
T& initialised(py::handle self) {
  const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
  if (info == nullptr || !PyObject_TypeCheck(self.ptr(), info->type)) {
    raise_py(PyExc_TypeError, std::string("expected a ") + (info ? info->type->tp_name : "bound") + " object, got " +
                                  Py_TYPE(self.ptr())->tp_name);
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder vh = inst->get_value_and_holder(info, false);
  if (vh.inst == nullptr || !vh.holder_constructed()) {
    raise_py(PyExc_TypeError, std::string(info->type->tp_name) + " object is not initialised");
  }
  return *vh.value_ptr<T>();
}

// A method over `fn(T&, args...)` that receives its object as a handle and checks it first.
template <class T, class R, class... A>
auto checked(R (*fn)(T&, A...)) {
  return [fn](py::handle self, A... args) -> R { return fn(initialised<T>(self), std::move(args)...); };
}

constexpr const char* kSessionDoc =
    "Session(model_id=..., *, deterministic=True, max_batch_tokens=2048, cache_group_id=0, "
    "block_size_tokens=16, total_blocks=1024, mlx=False, support_tier=\"llama_cpp\", llama_cli_path=..., "
    "llama_model_path=None, llama_server_url=None, mlx_lm_server_url=None, mlx_model_artifacts_dir=None, "
    "delegated_http_connect_timeout_secs=30, delegated_http_read_timeout_secs=300, "
    "delegated_http_write_timeout_secs=300, mlx_stream_experts=None)\n"
    "--\n"
    "\n"
    "A handle to one live engine session running in this process. Callers may use it from any\n"
    "thread; one lock serialises access to the single engine session.";

#define ZO_PY_REQUEST_SIGNATURE(method)                                                                      \
  method                                                                                                     \
      "($self, input_tokens=None, *, input_text=None, multimodal_inputs=None, max_output_tokens, "           \
      "temperature=0.0, top_p=1.0, top_k=0, min_p=None, repetition_penalty=1.0, "                            \
      "repetition_context_size=None, no_repeat_ngram_size=0, ngram_window=128, seed=0, deterministic=None, " \
      "ignore_eos=False, stop_sequences=None, metadata=None)\n--\n\n"

template <class Fn>
void def_request_method(py::class_<PySession>& cls, const char* name, const char* doc, Fn&& fn) {
  cls.def(name, std::forward<Fn>(fn), doc, py::arg("input_tokens") = py::none(), py::kw_only(),
          py::arg("input_text") = py::none(), py::arg("multimodal_inputs") = py::none(), py::arg("max_output_tokens"),
          py::arg("temperature") = 0.0, py::arg("top_p") = 1.0, py::arg("top_k") = 0, py::arg("min_p") = py::none(),
          py::arg("repetition_penalty") = 1.0, py::arg("repetition_context_size") = py::none(),
          py::arg("no_repeat_ngram_size") = 0, py::arg("ngram_window") = 128, py::arg("seed") = 0,
          py::arg("deterministic") = py::none(), py::arg("ignore_eos") = false, py::arg("stop_sequences") = py::none(),
          py::arg("metadata") = py::none());
}

template <class Fn>
void def_embed_method(py::class_<PySession>& cls, const char* name, const char* arg, const char* doc, Fn&& fn) {
  cls.def(name, std::forward<Fn>(fn), doc, py::arg(arg), py::kw_only(), py::arg("pooling") = "last",
          py::arg("normalize") = true);
}

}  // namespace

void init_module(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  create_exception_types();
  m.add_object("EngineError", py::handle(g_engine_error).inc_ref());
  m.add_object("EngineBackendError", py::handle(g_backend_error).inc_ref());
  m.add_object("EngineInferenceError", py::handle(g_inference_error).inc_ref());
  m.add_object("EngineStateError", py::handle(g_state_error).inc_ref());

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PyRaise& e) {
      // The whole message, embedded NUL characters included (a C-string setter would cut it at
      // the first one); a byte sequence that is not UTF-8 (process output, server text) becomes
      // U+FFFD instead of raising a decoding error in place of the mapped exception.
      PyObject* text = PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace");
      if (text == nullptr) return;  // the interpreter's own error (out of memory) stays set
      PyErr_SetObject(e.type, text);
      Py_DECREF(text);
    }
  });

  py::class_<PySession> session(m, "Session", kSessionDoc);
  session.def(py::init(&make_session), py::arg("model_id") = "qwen3", py::kw_only(), py::arg("deterministic") = true,
              py::arg("max_batch_tokens") = 2048, py::arg("cache_group_id") = 0, py::arg("block_size_tokens") = 16,
              py::arg("total_blocks") = 1024, py::arg("mlx") = false, py::arg("support_tier") = "llama_cpp",
              py::arg("llama_cli_path") = "llama-cli", py::arg("llama_model_path") = py::none(),
              py::arg("llama_server_url") = py::none(), py::arg("mlx_lm_server_url") = py::none(),
              py::arg("mlx_model_artifacts_dir") = py::none(), py::arg("delegated_http_connect_timeout_secs") = 30,
              py::arg("delegated_http_read_timeout_secs") = 300, py::arg("delegated_http_write_timeout_secs") = 300,
              py::arg("mlx_stream_experts") = py::none());
  session.def("close", checked(&session_close), "close($self)\n--\n\nCloses the session and frees its engine.");
  session.def(
      "__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\n");
  session.def("__exit__", checked(&session_exit), "__exit__($self, _exc_type=None, _exc=None, _traceback=None)\n--\n\n",
              py::arg("_exc_type") = py::none(), py::arg("_exc") = py::none(), py::arg("_traceback") = py::none());
  session.def_property_readonly("closed", checked(&session_closed), "True once the session was closed.");
  session.def_property_readonly("model_id", checked(&session_model_id),
                                "The model id of every request of this session.");
  def_request_method(session, "generate",
                     ZO_PY_REQUEST_SIGNATURE("generate") "Runs one request to completion; returns its response.",
                     checked(&session_generate));
  def_request_method(session, "submit",
                     ZO_PY_REQUEST_SIGNATURE("submit") "Registers one request for step(); returns its id.",
                     checked(&session_submit));
  def_request_method(
      session, "stream_generate",
      ZO_PY_REQUEST_SIGNATURE(
          "stream_generate") "Starts one request; returns an iterator of its request, step and response events.",
      checked(&stream_generate));
  session.def("step", checked(&session_step), "step($self)\n--\n\nAdvances every live request by one engine step.");
  session.def("cancel", checked(&session_cancel), "cancel($self, request_id)\n--\n\nCancels a live request.",
              py::arg("request_id"));
  session.def("snapshot", checked(&session_snapshot),
              "snapshot($self, request_id)\n--\n\nThe request's report, or None for an unknown id.",
              py::arg("request_id"));
  session.def("runtime", checked(&session_runtime), "runtime($self)\n--\n\nThe session's runtime report.");
  def_embed_method(session, "embed", "token_ids",
                   "embed($self, token_ids, *, pooling=\"last\", normalize=True)\n--\n\n"
                   "Embeds pre-tokenised ids (append an end-of-sequence token where the model needs one).\n"
                   "pooling: \"last\" (default), \"mean\" or \"cls\"; normalize: L2-normalise (default True).\n"
                   "Returns the vector as a list of floats; calls straight into the runner, without HTTP.",
                   checked(&embed));
  def_embed_method(session, "embed_bytes", "token_ids",
                   "embed_bytes($self, token_ids, *, pooling=\"last\", normalize=True)\n--\n\n"
                   "Like embed, but returns raw little-endian f32 bytes instead of a float list (no float\n"
                   "object per element); wrap them with numpy.frombuffer or array.array.",
                   checked(&embed_bytes));
  def_embed_method(session, "embed_batch", "batch_token_ids",
                   "embed_batch($self, batch_token_ids, *, pooling=\"last\", normalize=True)\n--\n\n",
                   checked(&embed_batch));
  def_embed_method(session, "embed_batch_bytes", "batch_token_ids",
                   "embed_batch_bytes($self, batch_token_ids, *, pooling=\"last\", normalize=True)\n--\n\n"
                   "Like embed_batch, but each vector is raw little-endian f32 bytes instead of a float list\n"
                   "(no float object per element); wrap them with numpy.frombuffer or array.array.",
                   checked(&embed_batch_bytes));
  def_embed_method(session, "embed_batch_flat_bytes", "batch_token_ids",
                   "embed_batch_flat_bytes($self, batch_token_ids, *, pooling=\"last\", normalize=True)\n--\n\n"
                   "Returns one contiguous bytes blob plus the batch size and hidden size:\n"
                   "numpy.frombuffer(buf, dtype='f4').reshape(B, H) gives a [B, H] array without a copy,\n"
                   "saving the B - 1 extra bytes objects and row vectors of embed_batch_bytes.",
                   checked(&embed_batch_flat_bytes));
  session.attr("__module__") = kModuleName;

  py::class_<PyStreamIterator> iterator(m, "GenerateStreamIterator",
                                        "Iterator over the events of one streaming request.");
  iterator.def(
      "__iter__", [](py::object self) { return self; }, "__iter__($self)\n--\n\n");
  iterator.def("__next__", checked(&iterator_next), "__next__($self)\n--\n\n");
  iterator.attr("__module__") = kModuleName;
}

}  // namespace zo::python

PYBIND11_MODULE(_zo_engine, m) { zo::python::init_module(m); }
