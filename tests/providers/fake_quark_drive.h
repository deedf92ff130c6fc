// A Quark drive on loopback for tests and benchmarks: a scripted TLS server
// with the real host layout (API host, download host, the cookie domain above
// both), the client settings and HTTP client that reach it, and generated
// listing pages.
#pragma once

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "nimbrel/net/client.h"
#include "nimbrel/net/curl_transport.h"
#include "nimbrel/providers/quark.h"
#include "tests/support/fake_http_server.h"

namespace nimbrel::test_support {

inline constexpr std::string_view kQuarkAPIHost = "drive.quark.localhost";
inline constexpr std::string_view kQuarkDownloadHost = "dl.quark.localhost";
inline constexpr std::string_view kQuarkWebOrigin = "https://pan.quark.localhost";
inline constexpr std::string_view kQuarkListPath = "/1/clouddrive/file/sort";
inline constexpr std::string_view kQuarkDownloadPath = "/1/clouddrive/file/download";

inline Reply quarkJson(std::string body, unsigned status = 200) {
  return Reply(status).header("Content-Type", "application/json").body(std::move(body));
}

// A successful answer carrying `data` and `metadata` (JSON texts).
inline std::string quarkOk(std::string_view data, std::string_view metadata = "{}") {
  return R"({"status":200,"code":0,"data":)" + std::string(data) + R"(,"metadata":)" +
         std::string(metadata) + "}";
}

inline std::map<std::string, std::string> queryOf(const RecordedRequest& request) {
  std::map<std::string, std::string> query;
  auto target = boost::urls::parse_origin_form(request.target);
  if (!target) return query;
  for (auto param : target->params()) query[param.key] = param.value;
  return query;
}

inline int requestedPage(const RecordedRequest& request) {
  return std::stoi(queryOf(request)["_page"]);
}

// Ids as long as the drive's own (32 characters).
inline std::string fakeFileID(int number) {
  char id[40];
  std::snprintf(id, sizeof id, "f%031d", number);
  return id;
}

// One listing page of a generated folder: items `first` and on, `count` of
// them, with the members the drive sends besides those the client reads.
inline std::string quarkPage(int first, int count, std::int64_t total) {
  std::string list;
  list.reserve(static_cast<std::size_t>(count) * 900);
  for (int i = first; i < first + count; ++i) {
    auto id = fakeFileID(i);
    auto n = std::to_string(i);
    if (!list.empty()) list += ',';
    list += R"({"fid":")" + id + R"(","file_name":"第 )" + n +
            R"( 集 &amp; 花絮.mkv","pdir_fid":"0","category":1,"file_type":1,)"
            R"("format_type":"video/x-matroska","status":1,"size":)" +
            std::to_string(1'000'000'000LL + i) +
            R"(,"file":true,"created_at":1700000000123,"updated_at":1700000000456,)"
            R"("l_created_at":1690000000123,"l_updated_at":0,"width":1920,"height":1080,)"
            R"("duration":1420.5,"thumbnail":"https://img.quark.localhost/thumb/)" +
            id + R"(?auth=abcdef0123456789","big_thumbnail":"https://img.quark.localhost/big/)" +
            id + R"(","preview_url":"https://img.quark.localhost/preview/)" + id +
            R"(","obj_category":"video","risk_type":0,"owner_ucid":"u0123456789",)"
            R"("ban":false,"dir":false,"tags":[],"_extra":{"sort_rank":)" +
            n + "}}";
  }
  return quarkOk(R"({"list":[)" + list + "]}", R"({"_total":)" + std::to_string(total) + "}");
}

// A folder of `items` served 100 a page, reporting `total` as "_total".
inline FakeHttpServer::Handler quarkFolder(int items, std::int64_t total) {
  return [items, total](const RecordedRequest& request) {
    int first = (requestedPage(request) - 1) * 100;
    return quarkJson(quarkPage(first, std::clamp(items - first, 0, 100), total));
  };
}

struct FakeQuarkDrive {
  FakeHttpServer drive{
      {.tls = true,
       .extraHostNames = {std::string(kQuarkAPIHost), std::string(kQuarkDownloadHost)}}};
  net::CurlTransport transport{{.connection = {.extraCaCertificatesPem = drive.certificatePem()}}};
  net::Client http{transport, {.overallLimit = std::chrono::seconds(30)}};
  providers::QuarkSettings settings{.apiBase = drive.url("/1/clouddrive", kQuarkAPIHost),
                                    .webOrigin = std::string(kQuarkWebOrigin),
                                    .cookieDomain = "quark.localhost"};
};

}  // namespace nimbrel::test_support
