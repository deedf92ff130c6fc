// The contract between the engine and the drive clients: the Provider
// interface and its optional capabilities, and the records they exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/net/context.h"
#include "nimbrel/net/http_message.h"
#include "nimbrel/net/json_reader.h"
#include "nimbrel/providers/errors.h"

namespace nimbrel::providers {

using net::Context;

// A file or folder of a listing, written to the host in this member order.
struct Entry {
  std::string ID;
  std::string Name;
  bool IsDirectory = false;
  std::int64_t Size = 0;
  std::string Modified;
  std::string Created;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double Duration = 0;
  std::string Thumbnail;
};

// A fetchable resource and the headers its fetch needs.
struct Link {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // none: no known expiry
};

// A drive client. The engine serialises the operations that call the drive
// (List, Resolve, Thumbnail, Invalidate) on one client: it holds the account's
// lock. Credential, ObserveResponse and RefreshLinkCredentials call no drive
// and may run beside any operation, on any thread: what they read or write,
// a client guards with a lock of its own.
class Provider {
 public:
  virtual ~Provider() = default;

  // The credential in the form the constructor accepts; it may change as the
  // drive renews it. Empty for drives that have none.
  [[nodiscard]] virtual std::string Credential() = 0;
  [[nodiscard]] virtual Result<std::vector<Entry>> List(const Context& ctx,
                                                        std::string_view folderID,
                                                        std::string_view path) = 0;
  [[nodiscard]] virtual std::string Name() = 0;
  [[nodiscard]] virtual Result<Link> Resolve(const Context& ctx, std::string_view fileID,
                                             std::string_view path) = 0;
  [[nodiscard]] virtual std::string Root() = 0;
};

// Optional capabilities: a client offers one by also deriving from it; the
// engine asks with capability<T>(provider) before using it.
class ThumbnailCapability {
 public:
  virtual ~ThumbnailCapability() = default;
  // The drive having no preview is the error ErrThumbnailUnavailable.
  [[nodiscard]] virtual Result<Link> Thumbnail(const Context& ctx, std::string_view fileID,
                                               std::string_view path) = 0;
};

class ObserveResponseCapability {
 public:
  virtual ~ObserveResponseCapability() = default;
  // Sees every response the asset proxy receives for the account, from any
  // host; must ignore those not meant for it.
  virtual void ObserveResponse(const net::Response& response) = 0;
};

class RefreshLinkCredentialsCapability {
 public:
  virtual ~RefreshLinkCredentialsCapability() = default;
  // A copy of the link carrying the client's current credentials.
  [[nodiscard]] virtual Link RefreshLinkCredentials(const Link& link) = 0;
};

class InvalidateCapability {
 public:
  virtual ~InvalidateCapability() = default;
  // A link for this file and purpose was refused: forget what led to it.
  virtual void Invalidate(std::string_view fileID, std::string_view purpose) = 0;
};

class AssetOriginCapability {
 public:
  virtual ~AssetOriginCapability() = default;
  // Where every file of the drive is fetched from, with the headers a fetch
  // needs, known before any file is resolved; calls no drive. The engine
  // opens a connection there while the user looks at a listing.
  [[nodiscard]] virtual Link AssetOrigin() = 0;
};

template <class Capability>
[[nodiscard]] Capability* capability(Provider& provider) {
  return dynamic_cast<Capability*>(&provider);
}

}  // namespace nimbrel::providers

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::Entry> {
  using Entry = nimbrel::providers::Entry;
  static constexpr auto fields = std::tuple{
      jsonField("id", &Entry::ID),
      jsonField("name", &Entry::Name),
      jsonField("is_directory", &Entry::IsDirectory),
      jsonField("size", &Entry::Size),
      jsonField("modified", &Entry::Modified),
      jsonField("created", &Entry::Created, omitEmpty),
      jsonField("width", &Entry::Width, omitEmpty),
      jsonField("height", &Entry::Height, omitEmpty),
      jsonField("duration", &Entry::Duration, omitEmpty),
      jsonField("thumbnail", &Entry::Thumbnail, omitEmpty),
  };
};
