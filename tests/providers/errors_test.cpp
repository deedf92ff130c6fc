#include "nimbrel/providers/errors.h"

#include <gtest/gtest.h>

namespace nimbrel::providers {
namespace {

using namespace std::string_view_literals;

TEST(SafeError, KeepsErrorsAndMapsContextEnds) {
  auto built = newQuarkError(31001);
  EXPECT_EQ(SafeError(built).get(), built.get());
  EXPECT_EQ(SafeError(ErrNotFound).get(), ErrNotFound.get());
  EXPECT_EQ(SafeError(net::ContextError::deadlineExceeded).get(), ErrNetworkTimeout.get());
  EXPECT_EQ(SafeError(net::ContextError::cancelled).get(), ErrProviderUnavailable.get());
}

TEST(Errors, FixedErrorsKeepTheirIdentityAndBuiltOnesAreNew) {
  EXPECT_TRUE(Failure(ErrRateLimited).is(ErrRateLimited));
  EXPECT_FALSE(Failure(std::make_shared<const Error>(*ErrRateLimited)).is(ErrRateLimited));
  EXPECT_NE(newFolderTooLarge().get(), newFolderTooLarge().get());
  EXPECT_EQ(newBaiduError(-6)->Message, "百度网盘暂时无法完成请求（-6）。");
  EXPECT_EQ(newQuarkError(31001)->Code, "provider_error");
  EXPECT_EQ(newQuarkError(31001)->Message, "夸克网盘暂时无法完成请求（31001）。");
  EXPECT_EQ(ErrNotFound->Message, "文件已移动、删除，或无权访问。");
}

TEST(TransportError, MapsTransportFailures) {
  using net::FailureKind;
  EXPECT_EQ(TransportError({FailureKind::cancelled, ""}).contextError(),
            net::ContextError::cancelled);
  const std::pair<FailureKind, const ErrorRef*> cases[] = {
      {FailureKind::tlsVerification, &ErrSecureConnectionFailed},
      {FailureKind::deadlineExceeded, &ErrNetworkTimeout},
      {FailureKind::timeout, &ErrNetworkTimeout},
      {FailureKind::network, &ErrNetworkUnavailable},
      {FailureKind::tooManyRedirects, &ErrNetworkUnavailable},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_TRUE(TransportError({kind, ""}).is(*expected));
  }
}

}  // namespace
}  // namespace nimbrel::providers
