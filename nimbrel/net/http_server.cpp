/*
 * Forwards a handler's calls on its request and answer to the ServerExchange, and runs the
 * server's accept loop and shutdown. serve() and shutdown() meet in the shared ServerState:
 * shutdown() sets stopping under s.mu and notifies the wake-up pipe, which serve() polls beside
 * the listener. serve() hands accepted descriptors to startConnection() and goes on accepting,
 * while serveConnection() runs one on the calling thread. shutdown() waits for the live count to
 * reach zero, cuts what is left at the deadline, then joins.
 */
#include "nimbrel/net/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/net/posix.h"
#include "nimbrel/net/server_exchange.h"
#include "nimbrel/net/server_state.h"

namespace nimbrel::net {

std::string_view ServerRequest::method() const {
  return exchange_.request().method_string();
}

std::string_view ServerRequest::target() const {
  return exchange_.request().target();
}

namespace {

// The path and query of a target: an absolute-form target
// ("http://host:port/p?q") is cut after its authority.
std::string_view originForm(std::string_view target) {
  auto schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) return target;
  auto scheme = target.substr(0, schemeEnd);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) return target;
  auto authorityEnd = target.find_first_of("/?", schemeEnd + 3);
  return authorityEnd == std::string_view::npos ? std::string_view() : target.substr(authorityEnd);
}

}  // namespace

std::string_view ServerRequest::path() const {
  auto form = originForm(target());
  auto path = form.substr(0, form.find('?'));
  return path.empty() ? "/" : path;
}

std::string_view ServerRequest::query() const {
  auto form = originForm(target());
  auto mark = form.find('?');
  return mark == std::string_view::npos ? std::string_view() : form.substr(mark + 1);
}

unsigned ServerRequest::version() const {
  return exchange_.version();
}

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  const auto& fields = headers();
  auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value());
}

const boost::beast::http::fields& ServerRequest::headers() const {
  return exchange_.request();
}

const Context& ServerRequest::context() const {
  return exchange_.context();
}

Result<std::string> ServerRequest::readBody(std::size_t limit) {
  return exchange_.readBody(limit);
}

boost::beast::http::fields& ResponseWriter::headers() {
  return exchange_.headers();
}

bool ResponseWriter::send(unsigned status, std::string_view body) {
  return exchange_.send(status, body);
}

bool ResponseWriter::beginStream(unsigned status, std::optional<std::uint64_t> contentLength) {
  return exchange_.beginStream(status, contentLength);
}

bool ResponseWriter::write(std::string_view chunk) {
  return exchange_.write(chunk);
}

void ResponseWriter::abort() {
  exchange_.abort();
}

bool ResponseWriter::started() const {
  return exchange_.started();
}

HttpServer::HttpServer(Handler handler, HttpServerSettings settings, Handler overflow)
    : state_(std::make_unique<detail::ServerState>(std::move(handler), settings,
                                                   std::move(overflow))) {}

HttpServer::~HttpServer() {
  shutdown(Clock::now());
}

Result<void> HttpServer::serve(TcpListener& listener) {
  auto& s = *state_;
  {
    MutexLock guard(s.mu);
    if (s.serving) return std::unexpected(Failure{FailureKind::invalidArgument, "already served"});
    s.serving = true;
    // shutdown() sets stopping under the same mutex, so a shutdown that came first is seen here
    // and nothing is accepted.
    if (s.stopping.load()) {
      listener.close();
      return {};
    }
  }
  if (!s.acceptWake.valid())
    return std::unexpected(Failure{FailureKind::network, "no wake-up pipe"});
  if (auto started = s.monitor.start(); !started) return started;

  Result<void> result;
  for (;;) {
    s.joinFinished();
    if (s.stopping.load()) break;
    // A shutdown that comes between the check above and this poll isn't lost: its notification
    // waits in the pipe and makes poll return at once.
    pollfd polled[2] = {{listener.nativeHandle(), POLLIN, 0}, {s.acceptWake.readFd(), POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(systemFailure("poll", errno));
      break;
    }
    // poll keeps reporting unread bytes, so the pipe must be emptied or the loop would spin.
    if (polled[1].revents != 0) s.acceptWake.drain();
    if (polled[0].revents == 0) continue;
    // A client waits: only now may an idle connection give way to it.
    auto room = s.makeRoom();
    if (room == detail::Room::none) break;

#ifdef __linux__
    int fd = ::accept4(listener.nativeHandle(), nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(listener.nativeHandle(), nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd >= 0) {
      s.startConnection(fd, room == detail::Room::overflow);
      continue;
    }
    int error = errno;
    // These errors are about the listening socket or the call itself, so trying again would fail
    // the same way.
    if (error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT) {
      result = std::unexpected(systemFailure("accept", error));
      break;
    }
    // The client still queued keeps the listener readable, so without a pause of up to 100 ms the
    // loop would spin. The wake-up pipe can cut the pause short.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // Out of descriptors or memory: wait for a connection to end, briefly.
      pollfd wake{s.acceptWake.readFd(), POLLIN, 0};
      ::poll(&wake, 1, 100);
    }
    // Anything else (an aborted handshake, a signal) concerns one connection.
  }
  listener.close();
  return result;
}

Result<void> HttpServer::serveConnection(int fd) {
  auto& s = *state_;
  if (auto started = s.monitor.start(); !started) {
    ::close(fd);
    return started;
  }
  s.serveHere(fd);
  return {};
}

bool HttpServer::shutdown(Clock::time_point deadline, std::optional<Clock::time_point> giveUp) {
  auto& s = *state_;
  MutexLock lock(s.mu);
  // The first call shuts idle connections and wakes serve(); later calls skip that and wait with
  // their own deadline.
  if (!s.stopping.load()) {
    s.stopping = true;
    for (auto& conn : s.connections) {
      if (conn->idle && !conn->finished) conn->stream.shutdown();
    }
    s.acceptWake.notify();
    s.changed.notify_all();
  }
  // wait_until gives up s.mu while it sleeps and returns the predicate's last value, so cut means
  // connections were still live at the deadline. A deadline already past, as from the destructor,
  // doesn't wait for them.
  bool cut =
      !s.changed.wait_until(lock.native(), deadline, [&]() REQUIRES(s.mu) { return s.live == 0; });
  if (cut) {
    // Sockets first: a handler that wakes from the cancellation finds its
    // client already gone and sends nothing more.
    for (auto& conn : s.connections) {
      if (!conn->finished) conn->stream.shutdown();
    }
  }
  // Released before joining, since a connection thread may need s.mu to finish.
  lock.unlock();
  if (cut) s.context.cancel();
  return s.joinAll(giveUp);
}

}  // namespace nimbrel::net
