// The drive of the account-lock benchmark: a WebDAV server on loopback whose
// listings of /slow/ take ten seconds, as a huge folder does, while the file
// /film.bin answers byte ranges at once. It prints its port and serves until
// SIGINT or SIGTERM.
//
//   slow_drive [LISTING_SECONDS]
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/stop_signals.h"
#include "tests/support/fake_http_server.h"

namespace {

using nimbrel::test_support::FakeHttpServer;
using nimbrel::test_support::generatedBytes;
using nimbrel::test_support::RecordedRequest;
using nimbrel::test_support::Reply;

constexpr std::uint64_t kFileBytes = 1ull << 30;

std::string multistatus(std::string_view folder) {
  return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">)"
         "<d:response><d:href>" +
         std::string(folder) +
         "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
         "<d:response><d:href>" +
         std::string(folder) +
         "film.bin</d:href><d:propstat><d:prop>"
         "<d:resourcetype/><d:getcontentlength>" +
         std::to_string(kFileBytes) +
         "</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
         "</d:response></d:multistatus>";
}

// "bytes=FIRST-LAST" of the file, or the whole file.
Reply range(const RecordedRequest& request) {
  auto asked = request.header("Range").value_or("");
  std::uint64_t first = 0, last = 0;
  auto dash = asked.find('-');
  if (!asked.starts_with("bytes=") || dash == std::string::npos ||
      std::from_chars(asked.data() + 6, asked.data() + dash, first).ec != std::errc() ||
      std::from_chars(asked.data() + dash + 1, asked.data() + asked.size(), last).ec !=
          std::errc() ||
      last < first || last >= kFileBytes) {
    return Reply(200).generatedBody(kFileBytes);
  }
  return Reply(206)
      .header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(kFileBytes))
      .body(generatedBytes(first, last - first + 1));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so the signals wait for sigwait below.
  const sigset_t stop = blockStopSignals();
  auto listing = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 10);
  FakeHttpServer drive({.strict = false});
  drive.on("PROPFIND", "/", Reply(207).body(multistatus("/")));
  drive.on("PROPFIND", "/slow/", Reply(207).body(multistatus("/slow/")).delayHead(listing));
  drive.on("GET", "/film.bin", range);
  std::printf("%u\n", static_cast<unsigned>(drive.port()));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
