// A drive no route leads to, as macOS answers a program whose application
// lacks the Local Network grant: the failure must reach the host at once, as
// "network_unavailable", not after the request's deadline as a timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "nimbrel/net/curl_stream_transport.h"
#include "nimbrel/providers/errors.h"
#include "nimbrel/providers/webdav.h"
#include "tests/providers/unroutable_connect.h"
#include "tests/support/refusing_port.h"
#include "tests/support/result_matchers.h"

namespace nimbrel::providers {
namespace {

using namespace std::chrono_literals;
using test_support::ErrorIs;
using test_support::RefusingPort;
using test_support::UnroutablePort;

constexpr int kNoRoute[] = {EHOSTUNREACH, ENETUNREACH};

// Far beyond the case's own time: a failure that waited for it would come
// back as "network_timeout", and the suite's timeout would end it first.
Context farDeadline() {
  return Context::background().withTimeout(100s);
}

TEST(UnroutableNetwork, ConnectingAWebDAVDriveIsNetworkUnavailable) {
  for (int error : kNoRoute) {
    SCOPED_TRACE(std::strerror(error));
    // Bound and never listening: a connection the seam let through would be
    // refused instead, which the count below tells apart.
    RefusingPort drive;
    UnroutablePort unroutable(drive.port(), error);
    auto connected = NewWebDAV(farDeadline(), drive.url("/dav/"), "user", "secret");
    EXPECT_THAT(connected, ErrorIs(ErrNetworkUnavailable));
    EXPECT_EQ(unroutable.failedConnections(), 1);
  }
}

TEST(UnroutableNetwork, AnAssetStreamFailsAsANetworkFailure) {
  for (int error : kNoRoute) {
    SCOPED_TRACE(std::strerror(error));
    RefusingPort drive;
    UnroutablePort unroutable(drive.port(), error);
    net::CurlStreamTransport transport;
    net::Request request{.method = "GET", .url = drive.url("/Film.mkv")};
    auto response = transport.roundTrip(farDeadline(), request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, net::FailureKind::network);
    EXPECT_TRUE(TransportError(response.error()).is(ErrNetworkUnavailable));
    EXPECT_EQ(unroutable.failedConnections(), 1);
  }
}

}  // namespace
}  // namespace nimbrel::providers
