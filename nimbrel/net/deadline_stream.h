// A connected socket in the shape Beast's synchronous algorithms expect: reads
// block until data, end of stream or a deadline; writes block until the peer
// takes bytes, for as long as it takes unless a stall limit is set.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <optional>

#include "nimbrel/net/context.h"

namespace nimbrel::net {

// Owns one connected, non-blocking stream socket.
//
// Reads and writes are meant for one thread at a time. shutdown() may be
// called from any thread while another blocks in a read or write and wakes
// it; the caller keeps the stream alive (and so the descriptor open) across
// such a call, which is why close() is separate from the destructor's work.
//
// Errors: end of stream is boost::asio::error::eof, a passed read deadline is
// boost::asio::error::timed_out (as is a write that stalled past its limit),
// anything else is the system error.
class DeadlineStream {
 public:
  // Takes ownership of `fd` and makes it non-blocking and close-on-exec (and,
  // where the platform has no per-call flag, immune to SIGPIPE).
  explicit DeadlineStream(int fd);
  DeadlineStream(DeadlineStream&& other) noexcept;
  DeadlineStream& operator=(DeadlineStream&& other) noexcept;
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;
  ~DeadlineStream();

  // Later reads fail with timed_out once `deadline` has passed; nothing means
  // reads wait for ever.
  void setReadDeadline(std::optional<Clock::time_point> deadline) { readDeadline_ = deadline; }

  // Later writes fail with timed_out once the peer has taken none of their
  // bytes for `limit`; nothing means writes wait for ever.
  void setWriteStallLimit(std::optional<Clock::duration> limit) { writeStallLimit_ = limit; }

  // Waits until a read would not block (data, end of stream or an error) or
  // `deadline` passes (timed_out). Consumes nothing.
  [[nodiscard]] boost::system::error_code waitReadable(Clock::time_point deadline);

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    IoVectors vectors;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && vectors.count < kMaxVectors; ++it) {
      boost::asio::mutable_buffer b(*it);
      vectors.add(b.data(), b.size());
    }
    return receive(vectors, ec);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    IoVectors vectors;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && vectors.count < kMaxVectors; ++it) {
      boost::asio::const_buffer b(*it);
      // sendmsg takes non-const vectors but only reads through them.
      vectors.add(const_cast<void*>(b.data()), b.size());
    }
    return send(vectors, ec);
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Ends both directions at once: blocked and later reads see end of stream,
  // writes fail. Safe from another thread; does nothing once closed.
  void shutdown() noexcept;
  // Sends end of stream to the peer and keeps reading possible.
  void shutdownWrite() noexcept;
  void close() noexcept;

  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] int nativeHandle() const { return fd_; }

 private:
  static constexpr int kMaxVectors = 16;
  struct IoVectors {
    iovec items[kMaxVectors];
    int count = 0;
    void add(void* data, std::size_t size) {
      if (size == 0) return;
      items[count].iov_base = data;
      items[count].iov_len = size;
      ++count;
    }
  };

  std::size_t receive(IoVectors& vectors, boost::system::error_code& ec);
  std::size_t send(IoVectors& vectors, boost::system::error_code& ec);
  // Repeats one non-blocking socket call until it moves bytes or fails,
  // waiting for `events` (until `deadline`) whenever it would block.
  template <class SocketCall>
  std::size_t transfer(IoVectors& vectors, short events, std::optional<Clock::time_point> deadline,
                       boost::system::error_code& ec, SocketCall call);
  // Polls for `events` until `deadline` (none: for ever).
  boost::system::error_code await(short events, std::optional<Clock::time_point> deadline);

  int fd_ = -1;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::duration> writeStallLimit_;
};

}  // namespace nimbrel::net
