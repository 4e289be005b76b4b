// The request codec: the size limit and the decoder's description of bytes that are no
// message of the method's request type.
#include "server/grpc/codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/grpc/zo_engine.pb.h"

namespace zo::server::grpc {
namespace {

namespace proto = ::zo_engine::v1;
using ::grpc::StatusCode;

TEST(GrpcCodecTest, MalformedRequestsNameTheMessageFieldAndFault) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    const google::protobuf::Message* type = &proto::GenerateRequest::default_instance();
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  const Case cases[] = {
      {"truncated key", "\xff\xff\xff", prefix + "GenerateRequest: invalid varint"},
      {"field number zero", std::string("\x00\x01", 2), prefix + "GenerateRequest: invalid tag value: 0"},
      {"wire type seven", "\x0f", prefix + "GenerateRequest: invalid wire type value: 7"},
      {"string as varint", std::string("\x08\x01", 2),
       prefix + "GenerateRequest.model: invalid wire type: 0 (expected 2)"},
      {"string past the end",
       "\x0a\x05"
       "ab",
       prefix + "GenerateRequest.model: buffer underflow"},
      {"string not UTF-8", "\x0a\x02\xc3\x28",
       prefix + "GenerateRequest.model: invalid string value: data is not UTF-8 encoded"},
      {"packed varint cut", "\x12\x02\x01\x80", prefix + "GenerateRequest.input_tokens: invalid varint"},
      {"uint32 as fixed32", std::string("\x20\x01\x25\x00\x00\x00\x00", 7),
       prefix + "GenerateRequest.max_output_tokens: invalid wire type: 5 (expected 0)"},
      {"nested field", "\x2a\x02\x18\xff", prefix + "GenerateRequest.sampling: GenerateSampling.top_k: invalid varint"},
      {"unknown field cut", "\x78\xff", prefix + "GenerateRequest: invalid varint"},
      // Protobuf itself takes a known field of another wire type for an unknown one, at any depth.
      {"nested uint32 as fixed32", std::string("\x2a\x05\x1d\x00\x00\x00\x00", 7),
       prefix + "GenerateRequest.sampling: GenerateSampling.top_k: invalid wire type: 5 (expected 0)"},
      {"second message's string as varint", std::string("\x12\x03\x0a\x01u\x12\x02\x08\x01", 9),
       prefix + "ChatCompletionRequest.messages: ChatMessage.role: invalid wire type: 0 (expected 2)",
       &proto::ChatCompletionRequest::default_instance()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> request(c.type->New());
    ::grpc::Status status = decode_request(c.bytes, *request);
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST(GrpcCodecTest, WellFormedRequestsDecodeInEitherRepeatedForm) {
  proto::GenerateRequest sent;
  sent.set_model("m");
  sent.add_input_tokens(7);
  sent.add_input_tokens(300);
  sent.mutable_sampling()->set_top_k(4);
  // Unpacked input tokens and an unknown field decode as well as the packed form does.
  for (const std::string& bytes :
       {sent.SerializeAsString(), std::string("\x0a\x01m\x10\x07\x10\xac\x02\x2a\x02\x18\x04\x78\x05", 14)}) {
    proto::GenerateRequest got;
    ASSERT_TRUE(decode_request(bytes, got).ok());
    EXPECT_EQ(got.model(), "m");
    ASSERT_EQ(got.input_tokens_size(), 2);
    EXPECT_EQ(got.input_tokens(1), 300u);
    EXPECT_EQ(got.sampling().top_k(), 4u);
    EXPECT_EQ(describe_decode_failure(bytes, *got.GetDescriptor()), "");
  }
}

TEST(GrpcCodecTest, RequestsOverFourMebibytesAreOutOfRange) {
  proto::GenerateRequest at_limit;
  // Field 3 (input_text): key, a 4-byte length, then the text, to exactly the limit.
  const std::size_t text = kMaxRequestMessageBytes - 5;
  at_limit.set_input_text(std::string(text, 'a'));
  std::string bytes = at_limit.SerializeAsString();
  ASSERT_EQ(bytes.size(), kMaxRequestMessageBytes);
  proto::GenerateRequest got;
  EXPECT_TRUE(decode_request(bytes, got).ok());
  bytes.push_back('\x00');  // one byte more (a stray byte: the size is refused first)
  ::grpc::Status status = decode_request(bytes, got);
  EXPECT_EQ(status.error_code(), StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(status.error_message(),
            "decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

}  // namespace
}  // namespace zo::server::grpc
