// libFuzzer target for the HTTP server's request reading: whatever bytes a
// client sends end in answers and a closed connection, never in a crash, a
// leak or a hang. Seeds are in fuzz/corpus/http_server_fuzz/.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "nimbrel/net/http_server.h"

namespace {

using namespace std::chrono_literals;
using namespace nimbrel::net;

// Reads each body as an endpoint would and answers with it.
void echoBody(ServerRequest& request, ResponseWriter& response) {
  auto body = request.readBody(4096);
  response.send(body ? 200 : 400, body ? *body : "");
}

// The client's side: every input byte, then its end of stream, then the
// answers read (and dropped) to the end.
void playClient(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Short limits keep a run that waits on a timeout from looking like a hang.
  static HttpServer server(
      echoBody,
      {.headerTimeout = 1s, .requestTimeout = 1s, .idleTimeout = 1s, .answerStallTimeout = 1s});
  int fds[2];
  if (size > 64 * 1024 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Room for every answer the input can ask for, so that the server's writes
  // never wait on a client that is still sending.
  int room = 4 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::thread client(playClient, fds[0], data, size);
  (void)server.serveConnection(fds[1]);
  client.join();
  return 0;
}
