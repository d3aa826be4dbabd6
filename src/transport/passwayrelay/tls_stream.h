#pragma once
// The TLS stream under the relay's WebSocket connections. The WebSocket
// layer writes a frame as two buffers (header, payload); the TLS layer
// seals each write separately, so a relayed chunk would leave as a few
// bytes of header in a record and system call of their own, then its
// payload in pieces. This stream hands the TLS layer one buffer per write
// and lets it seal the whole buffer before the socket is written.

#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace quorvance::transport::passwayrelay {

template <class NextLayer>
class CoalescingTlsStream : public boost::beast::ssl_stream<NextLayer> {
  using Base = boost::beast::ssl_stream<NextLayer>;

 public:
  template <class... Args>
  explicit CoalescingTlsStream(Args&&... args) : Base(std::forward<Args>(args)...) {
    // With partial writes the TLS layer returns, and the socket is written,
    // after every record: a chunk message just over one record would cost
    // two system calls. Whole writes fill the layer's buffer first.
    SSL_clear_mode(this->native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }

  // A write larger than this goes through as it comes: the TLS layer takes
  // at most a few records per write anyway.
  static constexpr size_t kMaxCoalesce = 64 * 1024;

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    size_t pieces = 0;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) ++pieces;
    }
    size_t total = boost::asio::buffer_size(buffers);
    if (pieces > 1 && total <= kMaxCoalesce) {
      // Only one write is in flight on a stream, so one buffer serves all;
      // the bytes written are a prefix of the sequence, as the caller expects.
      flat_.resize(total);
      boost::asio::buffer_copy(boost::asio::buffer(flat_), buffers);
      return Base::async_write_some(boost::asio::const_buffer(flat_.data(), flat_.size()),
                                    std::forward<WriteHandler>(handler));
    }
    return Base::async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  std::string flat_;
};

// The WebSocket close ends the TLS session as for the stream underneath.
template <class NextLayer>
void teardown(boost::beast::role_type role, CoalescingTlsStream<NextLayer>& stream, boost::system::error_code& ec) {
  boost::beast::teardown(role, static_cast<boost::beast::ssl_stream<NextLayer>&>(stream), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingTlsStream<NextLayer>& stream, TeardownHandler&& handler) {
  boost::beast::async_teardown(role, static_cast<boost::beast::ssl_stream<NextLayer>&>(stream),
                               std::forward<TeardownHandler>(handler));
}

}  // namespace quorvance::transport::passwayrelay
