// One accepted socket of the fake HTTP server, plain or TLS. Every blocking
// step also wakes when the server's stop descriptor becomes readable, so a
// connection thread never outlives the server that owns it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {

class ServerConnection {
 public:
  // Takes ownership of `fd` (non-blocking). `stopFd` must outlive this object.
  // With `tls` (not owned, may be null) the connection speaks TLS.
  ServerConnection(int fd, int stopFd, SSL_CTX* tls);
  ~ServerConnection();  // closes; TLS connections send close_notify first
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Completes the TLS handshake; plain connections have none. False when the
  // peer refused it, went away or the server stopped.
  [[nodiscard]] bool handshake();

  // Beast's SyncReadStream. End of stream is asio's eof; a stop is
  // operation_aborted.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return readInto(buffer.data(), buffer.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends every byte of `parts` in order. False when the peer is gone or the
  // server stopped.
  [[nodiscard]] bool writeAll(std::span<const boost::asio::const_buffer> parts);

  // Waits until the peer has acknowledged everything sent, so that a reset
  // that follows cannot discard bytes still queued here.
  [[nodiscard]] bool drain();

  // Ends the connection with a TCP reset (SO_LINGER 0); nothing more is sent.
  void reset();

  // Whether the peer has closed or reset the connection. Safe beside the
  // thread that serves it: it only peeks.
  [[nodiscard]] bool peerGone() const;

  enum class Wake { elapsed, released, peerGone, stopped };
  // Holds the connection idle until `until` (or for ever), until `released()`
  // turns true, the peer hangs up or the server stops.
  Wake park(std::optional<std::chrono::steady_clock::time_point> until,
            const std::function<bool()>& released);

 private:
  enum class Ready { ok, stopped, failed };
  Ready waitFor(short events, int timeoutMs = -1);
  std::size_t readInto(void* data, std::size_t size, boost::system::error_code& ec);
  std::size_t rawRead(void* data, std::size_t size, boost::system::error_code& ec);
  bool rawWrite(std::span<const boost::asio::const_buffer> parts);
  bool flushTls();
  bool fillTls(boost::system::error_code& ec);

  UniqueFd fd_;
  int stopFd_;
  // TLS runs over memory BIOs so that all socket I/O stays ours: sends never
  // raise SIGPIPE (kSendFlags) and every wait also watches the stop descriptor.
  SSL* ssl_ = nullptr;
  BIO* fromPeer_ = nullptr;  // owned by ssl_
  BIO* toPeer_ = nullptr;    // owned by ssl_
  bool tlsFailed_ = false;   // the TLS state could not be set up
  bool handshakeDone_ = false;
};

}  // namespace nimbrel::test_support
