// The refusal of an OpenAI-style request: an HTTP status with the code and message of the
// JSON error envelope ({"error": {"type", "code", "param", "message"}}). Request building returns
// it as a value; the route writes it. `type` follows from the status, and `param` is always
// absent for the refusals made here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zo::server::openai {

struct ApiError {
  uint16_t status = 400;
  std::string code;
  std::string message;

  // "invalid_request_error" below 500, "server_error" from 500 on.
  std::string_view type() const { return status < 500 ? "invalid_request_error" : "server_error"; }
  bool operator==(const ApiError&) const = default;
};

inline ApiError api_error(uint16_t status, std::string code, std::string message) {
  return ApiError{status, std::move(code), std::move(message)};
}
// Status 400, code "invalid_request".
inline ApiError invalid_request(std::string message) { return api_error(400, "invalid_request", std::move(message)); }
// Status 400, code "unsupported_parameter".
inline ApiError unsupported_parameter(std::string message) {
  return api_error(400, "unsupported_parameter", std::move(message));
}
// Status 400, code "unsupported_modality".
inline ApiError unsupported_modality(std::string message) {
  return api_error(400, "unsupported_modality", std::move(message));
}

}  // namespace zo::server::openai
