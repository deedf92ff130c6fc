// The Quark drive's listing and download answers as records, and the entry
// the client makes of a listed item.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "nimbrel/net/json_reader.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::providers {

// One item of a listing's "data" -> "list".
struct quarkFile {
  std::string ID;
  std::string Name;
  std::int64_t Size = 0;
  bool File = false;
  std::int64_t Created = 0;  // all times in milliseconds since 1970
  std::int64_t Modified = 0;
  std::int64_t LocalCreated = 0;
  std::int64_t LocalModified = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double Duration = 0;
  std::string Thumbnail;
};

struct QuarkFolder {
  std::vector<quarkFile> list;
};

struct QuarkMetadata {
  std::int64_t total = 0;  // 0 when the drive does not say
};

struct QuarkListing {
  QuarkFolder data;
  QuarkMetadata metadata;
};

struct QuarkDownload {
  std::string DownloadURL;
  std::string Thumbnail;
};

struct QuarkDownloads {
  std::vector<QuarkDownload> data;
};

// The entry of a listed item: its name's HTML character references decoded,
// its local times preferred when the drive has them, milliseconds dropped.
[[nodiscard]] Entry entryOf(quarkFile file);

}  // namespace nimbrel::providers

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::quarkFile> {
  using quarkFile = nimbrel::providers::quarkFile;
  static constexpr auto fields = std::tuple{
      jsonField("fid", &quarkFile::ID),
      jsonField("file_name", &quarkFile::Name),
      jsonField("size", &quarkFile::Size),
      jsonField("file", &quarkFile::File),
      jsonField("created_at", &quarkFile::Created),
      jsonField("updated_at", &quarkFile::Modified),
      jsonField("l_created_at", &quarkFile::LocalCreated),
      jsonField("l_updated_at", &quarkFile::LocalModified),
      jsonField("width", &quarkFile::Width),
      jsonField("height", &quarkFile::Height),
      jsonField("duration", &quarkFile::Duration),
      jsonField("thumbnail", &quarkFile::Thumbnail),
  };
};

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::QuarkFolder> {
  static constexpr auto fields =
      std::tuple{jsonField("list", &nimbrel::providers::QuarkFolder::list)};
};

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::QuarkMetadata> {
  static constexpr auto fields =
      std::tuple{jsonField("_total", &nimbrel::providers::QuarkMetadata::total)};
};

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::QuarkListing> {
  using QuarkListing = nimbrel::providers::QuarkListing;
  static constexpr auto fields = std::tuple{jsonField("data", &QuarkListing::data),
                                            jsonField("metadata", &QuarkListing::metadata)};
};

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::QuarkDownload> {
  using QuarkDownload = nimbrel::providers::QuarkDownload;
  static constexpr auto fields = std::tuple{jsonField("download_url", &QuarkDownload::DownloadURL),
                                            jsonField("thumbnail", &QuarkDownload::Thumbnail)};
};

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::QuarkDownloads> {
  static constexpr auto fields =
      std::tuple{jsonField("data", &nimbrel::providers::QuarkDownloads::data)};
};
