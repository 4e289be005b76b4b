// The request side of the service's message codec: the size limit of a request message and the
// decoding of its bytes into a protobuf message, with statuses that tell the client what was
// wrong (the generic protobuf codec of grpc++ answers RESOURCE_EXHAUSTED for an oversized
// message and an empty INTERNAL message for bytes that do not parse).
//
//   proto::GenerateRequest request;
//   if (::grpc::Status s = decode_request(bytes, request); !s.ok()) return s;
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace zo::server::grpc {

// The largest request message the service accepts, in bytes (4 MiB).
inline constexpr std::size_t kMaxRequestMessageBytes = 4 * 1024 * 1024;

// Parses `bytes` into `message` (replacing its contents), more strictly than protobuf does: a
// known field written with another wire type is a fault, not an unknown field. Errors: OUT_OF_RANGE naming the found
// and the allowed length for a message over kMaxRequestMessageBytes; INTERNAL with describe_decode_failure's text for
// bytes that are no such message (the walk runs only for bytes protobuf refuses or leaves
// unknown fields in). `message` is unspecified after an error.
::grpc::Status decode_request(std::string_view bytes, google::protobuf::Message& message);

// Why `bytes` do not decode as a message of `descriptor`'s type: "failed to decode Protobuf
// message: " followed by the path of the failing field from the outer message
// ("GenerateRequest.sampling: GenerateSampling.top_k: ...", the message name alone when no
// field is known) and the fault ("invalid varint", "buffer underflow", "invalid wire type: 2
// (expected 0)", "invalid tag value: 0", "invalid string value: data is not UTF-8 encoded",
// "recursion limit reached"). Empty when the walk finds no fault.
std::string describe_decode_failure(std::string_view bytes, const google::protobuf::Descriptor& descriptor);

}  // namespace zo::server::grpc
