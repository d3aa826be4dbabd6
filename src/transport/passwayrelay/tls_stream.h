#pragma once
// The TLS stream under the relay's WebSocket connections. The usual TLS
// stream moves at most one record (16 KiB) per system call in each
// direction, and a relayed chunk message is just over one record: every
// chunk cost two reads and two writes at each hop, and those system calls
// were most of the relay's time. This stream runs the TLS session over
// buffers of its own instead: one socket read takes whatever has arrived
// (many records) and one socket write sends everything a write sealed (the
// frame and any trailer behind it).

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quorvance::transport::passwayrelay {

template <class NextLayer>
class TlsStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  // Bytes taken from the socket per read: a few records' worth, so a burst
  // of messages costs one system call rather than one per record.
  static constexpr size_t kReadBytes = 64 * 1024;

  template <class Arg>
  TlsStream(Arg&& arg, boost::asio::ssl::context& ctx) : next_(std::forward<Arg>(arg)) {
    ssl_ = SSL_new(ctx.native_handle());
    if (ssl_ == nullptr) return;
    BIO* bio = bioMethod() != nullptr ? BIO_new(bioMethod()) : nullptr;
    if (bio == nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Output a read produces (a renegotiation's replies) would wait for the
    // next write; nothing here needs renegotiation, so it is refused.
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  }
  ~TlsStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // True when received bytes are in hand that a read would return or work
  // on without waiting for the socket.
  bool HasPendingInput() const {
    return ssl_ != nullptr && (SSL_has_pending(ssl_) == 1 || in_off_ < in_len_);
  }

  // Bytes that ride behind the write which ends at end: already framed
  // messages that the caller queued after the one it is writing, so one
  // socket write and one completion carry them all. The write that ends
  // there is the last piece of that message, written while the WebSocket
  // layer holds its write lock, so nothing can come between; any other
  // write (a control frame) goes through unchanged. The memory must stay
  // valid until that write completes; ClearTrailer drops a trailer never
  // used.
  void SetTrailer(const void* end, std::vector<boost::asio::const_buffer> pieces) {
    trailer_end_ = end;
    trailer_ = std::move(pieces);
  }
  // The same for a client, whose frames the WebSocket layer masks into
  // buffers of its own: the trailer rides behind the write that brings the
  // bytes written from now to frame_bytes, the whole of the message begun
  // next (a write already begun finishes first; none can come between).
  void SetTrailerAfter(size_t frame_bytes, std::vector<boost::asio::const_buffer> pieces) {
    trailer_after_ = frame_bytes;
    trailer_ = std::move(pieces);
  }
  // Bytes taken from the socket per read at most, in place of kReadBytes;
  // set before the first read.
  void SetReadBytes(size_t n) {
    if (!in_) read_bytes_ = std::max<size_t>(n, 16 * 1024);
  }
  // Runs on the stream's executor each time a read has nothing in hand and
  // goes to the socket: work held back while more input was in hand must
  // be let go here, as the socket may make it wait.
  void SetBeforeSocketRead(std::function<void()> fn) { before_wait_ = std::move(fn); }
  // True when a trailer was set and not sent.
  bool ClearTrailer() {
    bool unsent = trailer_end_ != nullptr || trailer_after_ != 0;
    trailer_end_ = nullptr;
    trailer_after_ = 0;
    trailer_.clear();
    return unsent;
  }

  template <class Handler>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Handler&& handler) {
    if (ssl_ != nullptr) {
      if (type == boost::asio::ssl::stream_base::client) {
        SSL_set_connect_state(ssl_);
      } else {
        SSL_set_accept_state(ssl_);
      }
    }
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(StepOp{this, Step::kHandshake},
                                                                              handler, next_);
  }

  // Sends the TLS close and waits for the peer's, as a WebSocket close
  // expects of its transport.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(StepOp{this, Step::kShutdown},
                                                                              handler, next_);
  }

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_compose<Handler, void(boost::system::error_code, size_t)>(ReadOp{this, first},
                                                                                      handler, next_);
  }

  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    boost::system::error_code ec;
    size_t own = 0;
    const char* last_end = nullptr;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      last_end = static_cast<const char*>(b.data()) + b.size();
      if (!ec) ec = seal(b);
      own += b.size();
    }
    bool ride = false;
    if (trailer_end_ != nullptr && last_end == trailer_end_) {
      ride = true;
    } else if (trailer_after_ != 0) {
      if (own >= trailer_after_) {
        ride = true;
      } else {
        trailer_after_ -= own;
      }
    }
    if (ride) {
      for (auto b : trailer_) {
        if (!ec && b.size() > 0) ec = seal(b);
      }
      trailer_end_ = nullptr;
      trailer_after_ = 0;
      trailer_.clear();
    }
    return boost::asio::async_compose<Handler, void(boost::system::error_code, size_t)>(
        WriteOp{this, ec, ec ? size_t{0} : own}, handler, next_);
  }

 private:
  enum class Step { kHandshake, kShutdown };

  static boost::system::error_code sslError(int ssl_error) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    if (e != 0) return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
    if (ssl_error == SSL_ERROR_SYSCALL) return boost::asio::ssl::error::unspecified_system_error;
    return boost::asio::ssl::error::unexpected_result;
  }

  // Encrypts b whole into the output buffer.
  boost::system::error_code seal(boost::asio::const_buffer b) {
    if (ssl_ == nullptr) return boost::asio::error::no_memory;
    ERR_clear_error();
    size_t done = 0;
    while (done < b.size()) {
      size_t n = 0;
      int r = SSL_write_ex(ssl_, static_cast<const char*>(b.data()) + done, b.size() - done, &n);
      if (r != 1) return sslError(SSL_get_error(ssl_, r));
      done += n;
    }
    return {};
  }

  // Moves sealed output into out_; false when there is none.
  bool takeOutput() {
    if (sealed_.empty()) return false;
    out_.swap(sealed_);
    sealed_.clear();
    return true;
  }

  // The socket reached its end: a clean end only after the peer's TLS close.
  boost::system::error_code endOfSocket(boost::system::error_code ec) const {
    if (ec != boost::asio::error::eof) return ec;
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return boost::asio::ssl::error::stream_truncated;
    return ec;
  }

  void takeInput(size_t n) { in_len_ += n; }
  // Where the next socket read goes. The TLS layer asks for more only once
  // it has taken every byte in hand, so this is normally the whole buffer;
  // bytes still unread are kept at its front all the same.
  boost::asio::mutable_buffer inputBuffer() {
    if (!in_) in_ = std::make_unique<char[]>(read_bytes_);
    if (in_off_ > 0) {
      std::memmove(in_.get(), in_.get() + in_off_, in_len_ - in_off_);
      in_len_ -= in_off_;
      in_off_ = 0;
    }
    return boost::asio::buffer(in_.get() + in_len_, read_bytes_ - in_len_);
  }

  // The TLS layer reads records straight from the socket's bytes and seals
  // into the output buffer through this: no copy in between.
  static BIO_METHOD* bioMethod() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay tls buffers");
      if (m == nullptr) return m;
      BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t n, size_t* done) -> int {
        BIO_clear_retry_flags(b);
        static_cast<TlsStream*>(BIO_get_data(b))->sealed_.append(data, n);
        *done = n;
        return 1;
      });
      BIO_meth_set_read_ex(m, [](BIO* b, char* data, size_t n, size_t* done) -> int {
        BIO_clear_retry_flags(b);
        auto* s = static_cast<TlsStream*>(BIO_get_data(b));
        size_t k = std::min(n, s->in_len_ - s->in_off_);
        *done = k;
        if (k == 0) {
          BIO_set_retry_read(b);
          return 0;
        }
        std::memcpy(data, s->in_.get() + s->in_off_, k);
        s->in_off_ += k;
        return 1;
      });
      BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
        auto* s = static_cast<TlsStream*>(BIO_get_data(b));
        switch (cmd) {
          case BIO_CTRL_FLUSH:
            return 1;
          case BIO_CTRL_PENDING:
            return static_cast<long>(s->in_len_ - s->in_off_);
          case BIO_CTRL_WPENDING:
            return static_cast<long>(s->sealed_.size());
          default:
            return 0;
        }
      });
      BIO_meth_set_create(m, [](BIO* b) -> int {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }

  // Completes a composed operation that has not waited on anything, from
  // the handler's executor rather than inside its initiation.
  template <class Self, class... Args>
  static void completeLater(Self& self, Args... args) {
    auto ex = self.get_executor();
    boost::asio::post(ex, [self = std::move(self), args...]() mutable { self.complete(args...); });
  }

  struct ReadOp {
    TlsStream* s;
    boost::asio::mutable_buffer buf;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (waited) {
        if (ec) return self.complete(s->endOfSocket(ec), size_t{0});
        s->takeInput(n);
      }
      if (s->ssl_ == nullptr) return finish(self, boost::asio::error::no_memory, 0);
      if (buf.size() == 0) return finish(self, {}, 0);
      ERR_clear_error();
      // Everything in hand that fits, not one record: a message that spans
      // records then costs one completion.
      size_t total = 0;
      for (;;) {
        size_t got = 0;
        int r = SSL_read_ex(s->ssl_, static_cast<char*>(buf.data()) + total, buf.size() - total, &got);
        if (r == 1) {
          total += got;
          if (total < buf.size()) continue;
          return finish(self, {}, total);
        }
        int e = SSL_get_error(s->ssl_, r);
        if (total > 0) {
          // An error after some bytes shows on the next read.
          ERR_clear_error();
          return finish(self, {}, total);
        }
        if (e != SSL_ERROR_WANT_READ) return finish(self, sslError(e), 0);
        break;
      }
      waited = true;
      if (s->before_wait_) s->before_wait_();
      s->next_.async_read_some(s->inputBuffer(), std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, size_t n) {
      if (waited) return self.complete(ec, n);
      completeLater(self, ec, n);
    }
  };

  // Sends what was sealed (and anything a read left behind).
  struct WriteOp {
    TlsStream* s;
    boost::system::error_code err;
    size_t n;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
      if (waited && ec) return self.complete(ec, size_t{0});
      if (!err && s->takeOutput()) {
        waited = true;
        return boost::asio::async_write(s->next_, boost::asio::buffer(s->out_), std::move(self));
      }
      if (waited) return self.complete(err, n);
      completeLater(self, err, n);
    }
  };

  // Handshake and shutdown: run the TLS step, send what it wrote, read
  // what it waits for, until it is done.
  struct StepOp {
    TlsStream* s;
    Step step;
    enum { kRun, kSent, kRead } state = kRun;
    bool waited = false;
    bool done = false;
    boost::system::error_code result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (state == kSent && ec) return self.complete(ec);
      if (state == kRead) {
        if (ec) {
          // A peer that closes the socket instead of answering our TLS
          // close still ends the session.
          if (step == Step::kShutdown && ec == boost::asio::error::eof) return self.complete({});
          return self.complete(s->endOfSocket(ec));
        }
        s->takeInput(n);
      }
      state = kRun;
      if (s->ssl_ == nullptr) return finish(self, boost::asio::error::no_memory);
      if (!done) {
        ERR_clear_error();
        int r = step == Step::kHandshake ? SSL_do_handshake(s->ssl_) : SSL_shutdown(s->ssl_);
        // Our close is written; the second call looks for the peer's in
        // the bytes in hand before the socket is read again.
        if (step == Step::kShutdown && r == 0) r = SSL_shutdown(s->ssl_);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s->ssl_, r);
        if (r == 1) {
          done = true;
        } else if (e != SSL_ERROR_WANT_READ && !(step == Step::kShutdown && r == 0)) {
          // (Shutdown's 0: our close is written, the peer's is to come.)
          done = true;
          result = sslError(e);
        }
      }
      // What the step wrote (a flight, an alert, our close) goes out first.
      if (s->takeOutput()) {
        state = kSent;
        waited = true;
        return boost::asio::async_write(s->next_, boost::asio::buffer(s->out_), std::move(self));
      }
      if (done) return finish(self, result);
      state = kRead;
      waited = true;
      s->next_.async_read_some(s->inputBuffer(), std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      if (waited) return self.complete(ec);
      completeLater(self, ec);
    }
  };

  NextLayer next_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> in_;  // bytes from the socket; [in_off_, in_len_) not yet taken
  size_t in_off_ = 0, in_len_ = 0;
  size_t read_bytes_ = kReadBytes;
  std::function<void()> before_wait_;
  std::string sealed_;  // sealed, not yet being written
  std::string out_;     // being written to the socket
  const void* trailer_end_ = nullptr;
  size_t trailer_after_ = 0;
  std::vector<boost::asio::const_buffer> trailer_;
};

// The WebSocket close ends the TLS session before the socket is closed.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type, TlsStream<NextLayer>& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

template <class NextLayer>
void teardown(boost::beast::role_type, TlsStream<NextLayer>& stream, boost::system::error_code& ec) {
  // Only the asynchronous close is used; a synchronous one just stops.
  stream.next_layer().close();
  ec = {};
}

}  // namespace quorvance::transport::passwayrelay
