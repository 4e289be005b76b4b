// The method table of `zo_engine.v1.ZoEngine` as registered with the gRPC server: each method
// takes its request as raw bytes and decodes them with decode_request (codec.h) before the
// typed method of the service object runs, so that an oversized or undecodable request gets
// this service's statuses rather than those of grpc++'s generic protobuf codec. Included only
// by service.cpp (it pulls in the gRPC server headers).
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/grpc/codec.h"
#include "server/grpc/zo_engine.grpc.pb.h"

namespace grpc::internal {

// grpc++ declares this class a friend of ByteBuffer (for access to the core buffer under it) and
// defines it only in its own tests; the service defines it to see whether a request message
// arrived compressed, which the byte view of ByteBuffer hides (it decompresses on reading).
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  bool compressed() const {
    const grpc_byte_buffer* b = buffer_->c_buffer();
    return b != nullptr && b->type == GRPC_BB_RAW && b->data.raw.compression != GRPC_COMPRESS_NONE;
  }

 private:
  ByteBuffer* buffer_;
};

}  // namespace grpc::internal

// grpc core keeps on each call the flags of the last message it received; a request frame whose
// compressed flag is set shows there as GRPC_WRITE_INTERNAL_COMPRESS (0x80000000), also when the
// call names no grpc-encoding and core hands the bytes over as they came. libgrpc exports the
// accessor, but the core header that declares it is not installed.
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace zo::server::grpc {

// The service takes no compressed messages. With decompression off (this channel argument set
// to 0 on the server), a message sent compressed reaches the method still compressed, and
// decode_raw refuses it.
inline constexpr const char* kPerMessageDecompressionArg = GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION;

// The largest request message grpc++ itself takes in. Between kMaxRequestMessageBytes and this
// the call ends with decode_request's OUT_OF_RANGE; beyond it grpc++ refuses the message
// (RESOURCE_EXHAUSTED) before buffering more, which bounds what one call can make the server
// hold.
inline constexpr int kTransportMaxRequestBytes = 64 * 1024 * 1024;

// How a request that cannot be decoded is answered: the call still passes the request metrics
// and the bearer check (unless `open`, the Health method) before `decode_error` is its status, as
// every other call does before it reaches its method.
using DecodeRefusal = std::function<::grpc::Status(::grpc::ServerContext* ctx, bool open, ::grpc::Status decode_error)>;

class ZoEngineServer final : public ::grpc::Service {
  using S = ::zo_engine::v1::ZoEngine::Service;

 public:
  // Registers the nine methods, forwarding to `typed` (which must outlive this object); requests
  // that do not decode are answered through `refuse`.
  ZoEngineServer(::zo_engine::v1::ZoEngine::Service& typed, DecodeRefusal refuse)
      : typed_(typed), refuse_(std::move(refuse)) {
    unary("Health", &S::Health);
    unary("Models", &S::Models);
    unary("Generate", &S::Generate);
    unary("Completion", &S::Completion);
    unary("ChatCompletion", &S::ChatCompletion);
    unary("Embeddings", &S::Embeddings);
    server_stream("StreamGenerate", &S::StreamGenerate);
    server_stream("StreamCompletion", &S::StreamCompletion);
    server_stream("StreamChatCompletion", &S::StreamChatCompletion);
  }

 private:
  // The message flag of a request frame sent with its compressed flag set.
  static constexpr uint32_t kCompressedFrameFlag = 0x80000000u;

  // `raw`, the request message of the call `ctx`, decoded into `request`: a compressed message
  // (by its encoding or by its frame's flag) is refused first, then decode_request.
  template <class Request>
  static ::grpc::Status decode_raw(::grpc::ServerContext* ctx, const ::grpc::ByteBuffer& raw, Request& request) {
    const bool flagged = ctx != nullptr && ctx->c_call() != nullptr &&
                         (::grpc_call_test_only_get_message_flags(ctx->c_call()) & kCompressedFrameFlag) != 0;
    if (flagged || ::grpc::internal::GrpcByteBufferPeer(const_cast<::grpc::ByteBuffer*>(&raw)).compressed()) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                            "protocol error: received message with compressed-flag but no grpc-encoding was specified");
    }
    // The whole request message (grpc++ hands it over as slices).
    std::vector<::grpc::Slice> slices;
    std::string bytes;
    if (raw.Dump(&slices).ok()) {
      bytes.reserve(raw.Length());
      for (const ::grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return decode_request(bytes, request);
  }

  std::string path_of(const char* method) const {
    return "/" + std::string(::zo_engine::v1::ZoEngine::service_full_name()) + "/" + method;
  }

  template <class Request, class Response>
  void unary(const char* method, ::grpc::Status (S::*typed)(::grpc::ServerContext*, const Request*, Response*)) {
    const bool open = std::string_view(method) == "Health";
    paths_.push_back(std::make_unique<std::string>(path_of(method)));
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        paths_.back()->c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<ZoEngineServer, ::grpc::ByteBuffer, Response>(
            [typed, open](ZoEngineServer* self, ::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* raw,
                          Response* reply) {
              Request request;
              if (::grpc::Status s = decode_raw(ctx, *raw, request); !s.ok()) return self->refuse_(ctx, open, s);
              return (self->typed_.*typed)(ctx, &request, reply);
            },
            this)));
  }

  template <class Request, class Response>
  void server_stream(const char* method, ::grpc::Status (S::*typed)(::grpc::ServerContext*, const Request*,
                                                                    ::grpc::ServerWriter<Response>*)) {
    paths_.push_back(std::make_unique<std::string>(path_of(method)));
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        paths_.back()->c_str(), ::grpc::internal::RpcMethod::SERVER_STREAMING,
        new ::grpc::internal::ServerStreamingHandler<ZoEngineServer, ::grpc::ByteBuffer, Response>(
            [typed](ZoEngineServer* self, ::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* raw,
                    ::grpc::ServerWriter<Response>* writer) {
              Request request;
              if (::grpc::Status s = decode_raw(ctx, *raw, request); !s.ok()) return self->refuse_(ctx, false, s);
              return (self->typed_.*typed)(ctx, &request, writer);
            },
            this)));
  }

  S& typed_;
  DecodeRefusal refuse_;
  // The method paths, alive as long as the registrations that point at them.
  std::vector<std::unique_ptr<std::string>> paths_;
};

}  // namespace zo::server::grpc
