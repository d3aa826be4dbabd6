#pragma once
// The TLS stream under the relay's WebSocket connections. The WebSocket
// layer writes a frame as two buffers (header, payload); the TLS layer
// seals each write separately, so a relayed chunk would leave as a few
// bytes of header in a record and system call of their own, then its
// payload in pieces. This stream hands the TLS layer one buffer per write
// and lets it seal the whole buffer before the socket is written.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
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

  // Bytes that ride behind the write which ends at end: already framed
  // messages that the caller queued after the one it is writing, so one
  // TLS write and one completion carry them all. The write that ends there
  // is the last piece of that message, written while the WebSocket layer
  // holds its write lock, so nothing can come between; any other write
  // (a control frame) goes through unchanged. The memory must stay valid
  // until that write completes; ClearTrailer drops a trailer never used.
  void SetTrailer(const void* end, std::vector<boost::asio::const_buffer> pieces) {
    trailer_end_ = end;
    trailer_ = std::move(pieces);
  }
  // True when a trailer was set and not sent.
  bool ClearTrailer() {
    bool unsent = trailer_end_ != nullptr;
    trailer_end_ = nullptr;
    trailer_.clear();
    return unsent;
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    size_t pieces = 0;
    const char* last_end = nullptr;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) {
        ++pieces;
        last_end = static_cast<const char*>(b.data()) + b.size();
      }
    }
    size_t total = boost::asio::buffer_size(buffers);
    if (trailer_end_ != nullptr && last_end == trailer_end_) {
      size_t extra = boost::asio::buffer_size(trailer_);
      flat_.resize(total + extra);
      boost::asio::buffer_copy(boost::asio::buffer(flat_), buffers);
      boost::asio::buffer_copy(boost::asio::buffer(flat_.data() + total, extra), trailer_);
      trailer_end_ = nullptr;
      trailer_.clear();
      // Whole writes (partial writes are off) take all or fail; the caller
      // hears of its own bytes only, and a short write cannot leave the
      // stream at a frame boundary, so it fails.
      return Base::async_write_some(
          boost::asio::const_buffer(flat_.data(), flat_.size()),
          TrailerDone<std::decay_t<WriteHandler>>{std::forward<WriteHandler>(handler), this->get_executor(), total,
                                                  flat_.size()});
    }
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
  // Completes a write that carried a trailer, on the caller's executor.
  template <class Handler>
  struct TrailerDone {
    Handler h;
    typename Base::executor_type ex;
    size_t own, all;

    using executor_type = boost::asio::associated_executor_t<Handler, typename Base::executor_type>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(h, ex); }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(h); }

    void operator()(boost::system::error_code ec, size_t n) {
      if (!ec && n != all) ec = boost::asio::error::broken_pipe;
      std::move(h)(ec, ec ? size_t{0} : own);
    }
  };

  std::string flat_;
  const void* trailer_end_ = nullptr;
  std::vector<boost::asio::const_buffer> trailer_;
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
