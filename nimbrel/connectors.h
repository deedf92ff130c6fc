// The provider constructors that connect calls, one per provider name, kept
// in a table the server holds so that each drive is wired in one place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/net/context.h"
#include "nimbrel/providers/baidu.h"
#include "nimbrel/providers/provider.h"
#include "nimbrel/providers/quark.h"
#include "nimbrel/requests.h"

namespace nimbrel {

// What a constructor hands back: a client, a failure, or both. A client comes
// back with a failure only when its credential may have changed during the
// failed attempt (a drive that renewed a cookie before refusing), so that the
// host still learns the renewed credential.
struct Connected {
  std::unique_ptr<providers::Provider> client;
  std::optional<providers::Failure> failure;
};

// Builds a client for the request, probing the drive under `ctx` (the
// connect's deadline, cancelled when the client goes away).
using Connector = std::function<Connected(const net::Context& ctx, const connectionRequest&)>;

// By provider name, matched exactly.
using Connectors = std::map<std::string, Connector, std::less<>>;

// A constructor's result of a client or a failure, never both.
template <class Client>
[[nodiscard]] Connected connectedFrom(providers::Result<std::unique_ptr<Client>> result) {
  if (!result) return {nullptr, std::move(result.error())};
  return {std::move(*result), std::nullopt};
}

// Where the drives are and how to reach them: the built-in endpoints and the
// shared provider HTTP client, unless a test points them at its fakes. A
// WebDAV server's address comes with each connect; its client goes through
// `http` too.
struct DriveSettings {
  providers::QuarkSettings quark = providers::builtinQuarkSettings();
  providers::BaiduSettings baidu = providers::builtinBaiduSettings();
  const net::Client* http = &providers::providerHTTPClient();  // must outlive the connectors
  // What a drive follows its download links with, when not `http`: the asset
  // proxy's, so that the stream after a link's probe finds its connection.
  const net::Client* downloads = nullptr;
};

// The drives this engine speaks.
[[nodiscard]] Connectors providerConnectors(const DriveSettings& drives = {});

}  // namespace nimbrel
