#include "server/grpc/codec.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "base/text.h"

namespace zo::server::grpc {
namespace {

namespace pb = google::protobuf;

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

constexpr int kRecursionLimit = 100;

// The wire type a single value of `field` is written with.
WireType value_wire_type(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE: return kFixed64;
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT: return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// Reads the protobuf wire format left to right; the first fault found is kept with the path of
// fields that led to it.
class WireWalker {
 public:
  explicit WireWalker(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Walks the message of `descriptor` up to the end of the input; none when it decodes.
  std::optional<std::string> message(const pb::Descriptor& descriptor, int depth) {
    if (depth > kRecursionLimit) return fault(descriptor, nullptr, "recursion limit reached");
    while (at_ < end_) {
      std::optional<std::uint64_t> key = varint();
      if (!key) return fault(descriptor, nullptr, "invalid varint");
      const auto wire = static_cast<std::uint32_t>(*key & 7);
      const std::uint64_t number = *key >> 3;
      if (wire > kFixed32) return fault(descriptor, nullptr, "invalid wire type value: " + std::to_string(wire));
      if (number == 0 || number > 0x1fffffff) return fault(descriptor, nullptr, "invalid tag value: 0");
      const pb::FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(number));
      if (!field) {
        if (auto bad = skip(static_cast<WireType>(wire), number, depth)) return fault(descriptor, nullptr, *bad);
        continue;
      }
      if (auto bad = field_value(*field, static_cast<WireType>(wire), depth)) return bad;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && at_ < end_; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(*at_++);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // Consumes `n` bytes; false (nothing consumed) when fewer are left.
  bool take(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end_ - at_)) return false;
    at_ += n;
    return true;
  }

  // The bytes of a length-delimited value; none when its length runs past the input.
  std::optional<std::string_view> delimited(std::string& why) {
    std::optional<std::uint64_t> length = varint();
    if (!length) {
      why = "invalid varint";
      return std::nullopt;
    }
    const char* first = at_;
    if (!take(*length)) {
      why = "buffer underflow";
      return std::nullopt;
    }
    return std::string_view(first, static_cast<std::size_t>(*length));
  }

  // Skips one value of an unknown field; the fault when it cannot.
  std::optional<std::string> skip(WireType wire, std::uint64_t number, int depth) {
    std::string why;
    switch (wire) {
      case kVarint:
        if (!varint()) return "invalid varint";
        return std::nullopt;
      case kFixed64: return take(8) ? std::nullopt : std::optional<std::string>("buffer underflow");
      case kFixed32: return take(4) ? std::nullopt : std::optional<std::string>("buffer underflow");
      case kLengthDelimited: return delimited(why) ? std::nullopt : std::optional<std::string>(why);
      case kStartGroup:
        if (depth > kRecursionLimit) return "recursion limit reached";
        while (at_ < end_) {
          std::optional<std::uint64_t> key = varint();
          if (!key) return "invalid varint";
          const auto inner = static_cast<std::uint32_t>(*key & 7);
          if (inner > kFixed32) return "invalid wire type value: " + std::to_string(inner);
          if (inner == kEndGroup) {
            if ((*key >> 3) != number) return "unexpected end group tag";
            return std::nullopt;
          }
          if (auto bad = skip(static_cast<WireType>(inner), *key >> 3, depth + 1)) return bad;
        }
        return "buffer underflow";
      case kEndGroup: return "unexpected end group tag";
    }
    return std::nullopt;
  }

  // One occurrence of a known field: its wire type, then its value.
  std::optional<std::string> field_value(const pb::FieldDescriptor& field, WireType wire, int depth) {
    const pb::Descriptor& owner = *field.containing_type();
    const WireType expected = value_wire_type(field);
    const bool packable = field.is_repeated() && expected != kLengthDelimited && expected != kStartGroup;
    std::string why;
    if (packable && wire == kLengthDelimited) {
      std::optional<std::string_view> packed = delimited(why);
      if (!packed) return fault(owner, &field, why);
      WireWalker inner(*packed);
      while (inner.at_ < inner.end_) {
        if (auto bad = inner.skip(expected, field.number(), depth)) return fault(owner, &field, *bad);
      }
      return std::nullopt;
    }
    if (wire != expected) {
      return fault(owner, &field,
                   "invalid wire type: " + std::to_string(wire) + " (expected " + std::to_string(expected) + ")");
    }
    if (expected != kLengthDelimited) {
      if (auto bad = skip(wire, field.number(), depth + 1)) return fault(owner, &field, *bad);
      return std::nullopt;
    }
    std::optional<std::string_view> value = delimited(why);
    if (!value) return fault(owner, &field, why);
    if (field.type() == pb::FieldDescriptor::TYPE_STRING && !base::is_valid_utf8(*value)) {
      return fault(owner, &field, "invalid string value: data is not UTF-8 encoded");
    }
    if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      WireWalker inner(*value);
      if (auto bad = inner.message(*field.message_type(), depth + 1)) return fault(owner, &field, *bad);
    }
    return std::nullopt;
  }

  static std::string fault(const pb::Descriptor& owner, const pb::FieldDescriptor* field, const std::string& why) {
    return owner.name() + (field ? "." + field->name() : std::string()) + ": " + why;
  }

  const char* at_;
  const char* end_;
};

// Whether `message` or a message below it holds fields the parser did not know.
bool has_unknown_fields(const pb::Message& message) {
  const pb::Reflection& reflection = *message.GetReflection();
  if (!reflection.GetUnknownFields(message).empty()) return true;
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      if (has_unknown_fields(reflection.GetMessage(message, field))) return true;
      continue;
    }
    for (int i = 0, n = reflection.FieldSize(message, field); i < n; ++i) {
      if (has_unknown_fields(reflection.GetRepeatedMessage(message, field, i))) return true;
    }
  }
  return false;
}

}  // namespace

std::string describe_decode_failure(std::string_view bytes, const google::protobuf::Descriptor& descriptor) {
  WireWalker walker(bytes);
  std::optional<std::string> bad = walker.message(descriptor, 0);
  return bad ? "failed to decode Protobuf message: " + *bad : std::string();
}

::grpc::Status decode_request(std::string_view bytes, google::protobuf::Message& message) {
  if (bytes.size() > kMaxRequestMessageBytes) {
    return ::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE,
                          "decoded message length too large: found " + std::to_string(bytes.size()) +
                              " bytes, the limit is: " + std::to_string(kMaxRequestMessageBytes) + " bytes");
  }
  const bool parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  // The walk is stricter than protobuf's parser, which takes a known field written with the
  // wrong wire type for an unknown one: a message that parsed is walked only when it kept
  // unknown fields, where such a field would have gone, and refused, naming the field.
  if (parsed && !has_unknown_fields(message)) return ::grpc::Status::OK;
  std::string why = describe_decode_failure(bytes, *message.GetDescriptor());
  if (parsed && why.empty()) return ::grpc::Status::OK;
  // A fault the walk does not model (one of protobuf's own limits): still name the message.
  if (why.empty()) why = "failed to decode Protobuf message: " + message.GetDescriptor()->name();
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, why);
}

}  // namespace zo::server::grpc
