// The Baidu drive's listing and download answers as records, and what the
// client makes of them: the entries of a listing and a download link that
// carries the access token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nimbrel/net/json_reader.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::providers {

// A listing reads only the largest preview, and each item's other URLs are
// left in the parsed answer instead of being copied for nothing.
struct BaiduListedThumbs {
  std::string URL3;
};

// One item of a listing's "list"; times in seconds since 1970.
struct baiduFile {
  std::int64_t ID = 0;
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  std::int64_t IsDir = 0;
  std::int64_t Modified = 0;
  std::int64_t Created = 0;
  std::int64_t LocalModified = 0;
  std::int64_t LocalCreated = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double Duration = 0;
  BaiduListedThumbs Thumbs;
};

// One item of a download metadata answer.
struct BaiduDownloadMeta {
  std::string Dlink;
};

// The "list" of a listing or metadata answer.
template <class Item>
struct BaiduList {
  std::vector<Item> List;
};

using BaiduListing = BaiduList<baiduFile>;
using BaiduDownloads = BaiduList<BaiduDownloadMeta>;

// The entry of a listed item: named by its path's last segment when it has
// no name, its local times preferred when the drive has them.
[[nodiscard]] Entry entryOf(baiduFile&& file);

// The download link, escaped as ValidURL read it, with `accessToken` as its
// one "access_token" member and its query written anew in ascending order of
// the member names; nothing for a link that is not a valid URL.
[[nodiscard]] std::optional<std::string> withAccessToken(std::string_view dlink,
                                                         std::string_view accessToken);

}  // namespace nimbrel::providers

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::BaiduListedThumbs> {
  static constexpr auto fields =
      std::tuple{jsonField("url3", &nimbrel::providers::BaiduListedThumbs::URL3)};
};

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::baiduFile> {
  using baiduFile = nimbrel::providers::baiduFile;
  static constexpr auto fields = std::tuple{
      jsonField("fs_id", &baiduFile::ID),
      jsonField("server_filename", &baiduFile::Name),
      jsonField("path", &baiduFile::Path),
      jsonField("size", &baiduFile::Size),
      jsonField("isdir", &baiduFile::IsDir),
      jsonField("server_mtime", &baiduFile::Modified),
      jsonField("server_ctime", &baiduFile::Created),
      jsonField("local_mtime", &baiduFile::LocalModified),
      jsonField("local_ctime", &baiduFile::LocalCreated),
      jsonField("width", &baiduFile::Width),
      jsonField("height", &baiduFile::Height),
      jsonField("duration", &baiduFile::Duration),
      jsonField("thumbs", &baiduFile::Thumbs),
  };
};

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::BaiduDownloadMeta> {
  static constexpr auto fields =
      std::tuple{jsonField("dlink", &nimbrel::providers::BaiduDownloadMeta::Dlink)};
};

template <class Item>
struct nimbrel::net::JsonFields<nimbrel::providers::BaiduList<Item>> {
  static constexpr auto fields =
      std::tuple{jsonField("list", &nimbrel::providers::BaiduList<Item>::List)};
};
