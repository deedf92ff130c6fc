// The API hosts of a Quark and a Baidu drive for the far-drive benchmark,
// over TLS with a test certificate naming drive.quark.localhost and
// pan.baidu.localhost. Their download hosts are nginx, behind relays: the
// answers name them by the ports the file ids carry, so a benchmark chooses
// which relay (and so which distance and which host) each download crosses.
//
//   far_drives CERTIFICATE_FILE
//
// Writes the certificate (PEM) to the file, prints the port and serves until
// SIGINT or SIGTERM.
//
// Quark: a file id "LABEL:PORT:NAME" downloads from
// https://LABEL.dl.quark.localhost:PORT/quark/NAME. Baidu: a file number
// PPPPP·10^7 + CCCCC·100 + N (N anything, so a benchmark can make ids the
// link cache has never seen) has the download link
// https://d.pcs.baidu.localhost:PPPPP/file/big.bin, which nginx redirects to
// cdn.baidupcs.localhost:CCCCC, or serves itself when CCCCC is 0.
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/stop_signals.h"
#include "tests/support/fake_http_server.h"

namespace {

using nimbrel::test_support::FakeHttpServer;
using nimbrel::test_support::RecordedRequest;
using nimbrel::test_support::Reply;

Reply json(std::string body) {
  return Reply(200).header("Content-Type", "application/json").body(std::move(body));
}

std::string quarkOk(const std::string& data) {
  return R"({"status":200,"code":0,"message":"ok","data":)" + data + R"(,"metadata":{}})";
}

// The listing the connect probe asks for: one file of the root.
Reply quarkListing(const RecordedRequest&) {
  return json(quarkOk(
      R"({"list":[{"fid":"bench:0:big.bin","file_name":"big.bin","size":1,"file":true}]})"));
}

Reply quarkDownload(const RecordedRequest& request) {
  std::string id;
  try {
    id = std::string(boost::json::parse(request.body).at("fids").at(0).as_string());
  } catch (const std::exception&) {
    return json(R"({"status":400,"code":41000,"message":"bad request"})");
  }
  auto first = id.find(':');
  auto second = first == std::string::npos ? first : id.find(':', first + 1);
  if (second == std::string::npos) return json(quarkOk("[]"));
  auto url = "https://" + id.substr(0, first) +
             ".dl.quark.localhost:" + id.substr(first + 1, second - first - 1) + "/quark/" +
             id.substr(second + 1);
  boost::json::object file{{"fid", id}, {"download_url", url}};
  return json(quarkOk(boost::json::serialize(boost::json::array{file})));
}

// N of the member "fsids" = "[N]" of a filemetas request, or 0.
std::uint64_t requestedFile(const RecordedRequest& request) {
  auto target = boost::urls::parse_origin_form(request.target);
  if (!target) return 0;
  auto found = target->params().find("fsids");
  if (found == target->params().end()) return 0;
  std::string ids = (*found).value;
  std::uint64_t id = 0;
  if (ids.size() < 3) return 0;
  std::from_chars(ids.data() + 1, ids.data() + ids.size() - 1, id);
  return id;
}

Reply baiduFileMetas(const RecordedRequest& request) {
  auto id = requestedFile(request);
  auto probePort = id / 10'000'000;
  auto cdnPort = id / 100 % 100'000;
  if (probePort == 0) return json(R"({"errno":0,"list":[]})");
  std::string link = "https://d.pcs.baidu.localhost:" + std::to_string(probePort) +
                     "/file/big.bin?fid=" + std::to_string(id);
  if (cdnPort != 0) link += "&cdn=" + std::to_string(cdnPort);
  return json(R"({"errno":0,"request_id":1,"list":[{"fs_id":)" + std::to_string(id) +
              R"(,"server_filename":"big.bin","dlink":")" + link + R"("}]})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: far_drives CERTIFICATE_FILE\n", stderr);
    return 2;
  }
  // Before any thread starts, so the signals wait for sigwait below.
  const sigset_t stop = blockStopSignals();

  FakeHttpServer drives({.tls = true,
                         .extraHostNames = {"drive.quark.localhost", "pan.baidu.localhost"},
                         .strict = false});
  drives.on("GET", "/1/clouddrive/file/sort", quarkListing);
  drives.on("POST", "/1/clouddrive/file/download", quarkDownload);
  drives.on("GET", "/rest/2.0/xpan/nas",
            json(R"({"errno":0,"netdisk_name":"bench","baidu_name":"bench","uk":1})"));
  drives.on("GET", "/rest/2.0/xpan/multimedia", baiduFileMetas);

  std::ofstream(argv[1]) << drives.certificatePem();
  std::printf("%u\n", static_cast<unsigned>(drives.port()));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
