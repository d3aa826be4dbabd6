// Feeds arbitrary bytes to the responder's reading of message 1 and to the
// frame reader of an established channel.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <cstdint>
#include <string>

#include "transport/noise/noise.h"

namespace noise = quorvance::transport::noise;

namespace {

// Serves a fixed byte string as a stream, in pieces whose sizes come from the
// input itself so that frame boundaries fall anywhere.
class BytesConn : public noise::RawConn {
 public:
  explicit BytesConn(std::string data) : data_(std::move(data)) {}
  quorvance::base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return quorvance::base::Fail(noise::kErrEOF);
    size_t take = std::min({n, data_.size() - pos_, size_t{1} + static_cast<unsigned char>(data_[pos_]) * 64});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  quorvance::base::Status Write(std::string_view) override { return {}; }
  quorvance::base::Status Close() override { return {}; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

const noise::Identity& server() {
  static const noise::Identity id = *noise::GenerateIdentity();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  {
    auto hs = noise::Handshake::Responder(noise::kPrologue, {server().private_key, server().public_key});
    if (hs) (void)hs->ReadMessage(in);
  }
  {
    auto r = noise::Accept(std::make_unique<BytesConn>(in), server(), std::nullopt);
    (void)r;
  }
  {
    BytesConn raw(in);
    noise::FrameReader reader(&raw);
    std::string body;
    for (int i = 0; i < 64 && reader.ReadFrame(body); ++i) {
    }
  }
  return 0;
}
