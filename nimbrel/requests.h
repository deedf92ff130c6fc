// The JSON bodies the engine's POST endpoints take.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "nimbrel/net/json_reader.h"

namespace nimbrel {

// The body of /v1/accounts/connect. Which members count depends on the
// provider: a credential for Baidu and Quark, an endpoint and login for WebDAV.
struct connectionRequest {
  std::string accountID;
  std::string provider;
  std::string credential;
  std::string endpoint;
  std::string username;
  std::string password;  // a secret: it goes to the drive client only
  // The most drive connections one player's stream may hold, 1 to 8; 0 (or
  // absent) leaves the drive's own default.
  std::int64_t streamConnections = 0;
};

// The body of the endpoints that name an account and, for some, a file or
// folder of it.
struct fileRequest {
  std::string accountID;
  std::string folderID;
  std::string fileID;
  std::string path;
  std::string purpose;
  bool direct = false;
};

}  // namespace nimbrel

template <>
struct nimbrel::net::JsonFields<nimbrel::connectionRequest> {
  using Request = nimbrel::connectionRequest;
  static constexpr auto fields = std::tuple{
      jsonField("account_id", &Request::accountID),
      jsonField("provider", &Request::provider),
      jsonField("credential", &Request::credential),
      jsonField("endpoint", &Request::endpoint),
      jsonField("username", &Request::username),
      jsonField("password", &Request::password),
      jsonField("stream_connections", &Request::streamConnections),
  };
};

template <>
struct nimbrel::net::JsonFields<nimbrel::fileRequest> {
  using Request = nimbrel::fileRequest;
  static constexpr auto fields = std::tuple{
      jsonField("account_id", &Request::accountID), jsonField("folder_id", &Request::folderID),
      jsonField("file_id", &Request::fileID),       jsonField("path", &Request::path),
      jsonField("purpose", &Request::purpose),      jsonField("direct", &Request::direct),
  };
};
