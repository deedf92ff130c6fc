// The drive client for any WebDAV server the user names: ids are paths below
// the server URL, a listing is one PROPFIND of depth 1, and a file's link is
// its own URL with Basic authorization.
#pragma once

#include <boost/url/url.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/providers/drive_http.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::providers {

// Immutable after construction, so calls may overlap. Ids are decoded paths
// relative to the endpoint path, "/" for the root, never ending in "/".
class WebDAV final : public Provider, public AssetOriginCapability {
 public:
  // The client for an endpoint, without asking the server anything. The
  // endpoint must be an http or https URL with a host and no user
  // information; its query and fragment are dropped and its path made to end
  // in exactly one "/". User name and password are kept exactly as given.
  // The transport under `http` must outlive the client.
  [[nodiscard]] static Result<std::unique_ptr<WebDAV>> fromEndpoint(
      std::string_view endpoint, std::string username, std::string password,
      const net::Client& http = providerHTTPClient());

  // Always empty: the login is not part of the credential string.
  [[nodiscard]] std::string Credential() override { return {}; }
  // Lists `path`, else `folderID`, else the root: the direct children of that
  // folder in the server's order.
  [[nodiscard]] Result<std::vector<Entry>> List(const Context& ctx, std::string_view folderID,
                                                std::string_view path) override;
  // The endpoint's host without port or brackets.
  [[nodiscard]] std::string Name() override;
  // The URL of `path` (else `fileID`) below the endpoint, with the
  // authorization it needs and no expiry. Makes no request.
  [[nodiscard]] Result<Link> Resolve(const Context& ctx, std::string_view fileID,
                                     std::string_view path) override;
  [[nodiscard]] std::string Root() override { return "/"; }
  // The endpoint, with the authorization every file needs.
  [[nodiscard]] Link AssetOrigin() override;

 private:
  WebDAV(boost::urls::url endpoint, std::string base, std::string username, std::string password,
         const net::Client& http);

  [[nodiscard]] std::map<std::string, std::string> headers() const;
  // The endpoint with `path` cleaned below its path: no ".." climbs above it.
  [[nodiscard]] boost::urls::url assetURL(std::string_view path) const;

  boost::urls::url endpoint_;
  std::string base_;  // the endpoint's decoded path without its trailing "/"
  std::string username_;
  std::string password_;  // a secret: it goes into the Authorization header only
  net::Client http_;
};

// Connects: fromEndpoint, then a listing of the root under `ctx`, so that a
// wrong address or login fails here with that listing's error.
[[nodiscard]] Result<std::unique_ptr<WebDAV>> NewWebDAV(
    const Context& ctx, std::string_view endpoint, std::string username, std::string password,
    const net::Client& http = providerHTTPClient());

}  // namespace nimbrel::providers
