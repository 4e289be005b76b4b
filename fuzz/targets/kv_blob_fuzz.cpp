// The KV blob reader, from memory (length known) and from an unseekable stream (length unknown,
// read in bounded chunks).
#include <sstream>
#include <streambuf>

#include "fuzz_target.h"
#include "model/kv/blob/kv_blob_format.h"

namespace zo::fuzz::kv_blob_target {

// A read-only stream buffer over the input that cannot seek, as a pipe would be.
class UnseekableBuf : public std::streambuf {
 public:
  UnseekableBuf(const uint8_t* data, size_t size) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(p, p, p + size);
  }
};

}  // namespace zo::fuzz::kv_blob_target

ZO_FUZZ_TARGET(kv_blob) {
  namespace kv_blob = zo::model::kv_blob;
  kv_blob::SliceSource slice({data, size});
  auto from_slice = kv_blob::read_blob(slice);
  zo::fuzz::kv_blob_target::UnseekableBuf buf(data, size);
  std::istream in(&buf);
  kv_blob::StreamSource stream(in);
  auto from_stream = kv_blob::read_blob(stream);
  ZO_FUZZ_EXPECT(kv_blob, from_slice.ok() == from_stream.ok());
  return 0;
}
