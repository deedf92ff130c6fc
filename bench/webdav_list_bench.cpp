// Listing large WebDAV folders served by nginx, in three same-run figures: the
// time of WebDAV::List beside the time the curl tool takes for the same
// PROPFIND, the heap one List peaks at, and the engine's resident memory while
// it answers listings on several accounts at once, each case on a fresh
// engine. Times and memory are medians of five runs.
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/heap_counter.h"
#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/providers/webdav.h"
#include "tests/engine/engine_process.h"
#include "tests/support/nginx_webdav.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::net::Context;
using nimbrel::test_support::NginxWebdav;
using Seconds = std::chrono::duration<double>;

constexpr int kRuns = 5;
constexpr std::string_view kSecret = "bench-secret-0123456789";
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:creationdate/></d:prop></d:propfind>";

struct Folder {
  std::string id;
  int entries;
};
// nginx answers with 400 bytes for each: 60,000 of them come just under the
// 24 MiB cap.
const Folder kTenThousand{"/ten-thousand", 10'000};
const Folder kSixtyThousand{"/sixty-thousand", 60'000};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

void fill(const fs::path& root, const Folder& folder) {
  auto path = root / fs::path(folder.id).relative_path();
  fs::create_directories(path);
  for (int i = 0; i < folder.entries; ++i) {
    char name[128];
    std::snprintf(name, sizeof name, "第 %05d 集 & more.mkv", i);
    std::ofstream(path / name) << i;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mebibytes(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

// The curl tool's own figures for one PROPFIND: bytes of the answer and seconds
// from start to its end (its process start is not counted).
std::pair<double, double> curlPropfind(const NginxWebdav& server, const Folder& folder) {
  const auto& options = server.options();
  auto command =
      "curl --silent --show-error --fail --noproxy '*' --output /dev/null"
      " --write-out '%{size_download} %{time_total}' --request PROPFIND"
      " --header 'Depth: 1' --header 'Content-Type: application/xml; charset=utf-8'"
      " --user '" +
      options.username + ":" + options.password + "' --data-binary '" + std::string(kPropfindBody) +
      "' '" + server.url(folder.id + "/") + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) fail("cannot run curl");
  double bytes = 0, seconds = 0;
  bool read = std::fscanf(pipe, "%lf %lf", &bytes, &seconds) == 2;
  if (pclose(pipe) != 0 || !read) fail("curl failed");
  return {bytes, seconds};
}

void timeList(nimbrel::providers::WebDAV& client, const NginxWebdav& server, const Folder& folder) {
  std::vector<double> ours, curls;
  double answerBytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto listed = client.List(Context::background(), "", folder.id);
    ours.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
    if (!listed || static_cast<int>(listed->size()) != folder.entries) fail("List failed");
    auto [bytes, seconds] = curlPropfind(server, folder);
    answerBytes = bytes;
    curls.push_back(seconds);
  }
  std::printf("%-28s %10.2f MB %10.1f ms %10.1f ms %8.2f\n",
              (std::to_string(folder.entries) + " entries").c_str(), answerBytes / 1e6,
              median(ours) * 1000, median(curls) * 1000, median(ours) / median(curls));
}

void heapOfList(nimbrel::providers::WebDAV& client, const Folder& folder) {
  std::vector<double> peaks;
  for (int run = 0; run < kRuns; ++run) {
    nimbrel::bench::openHeapWindow();
    {
      auto listed = client.List(Context::background(), "", folder.id);
      if (!listed) fail("List failed");
    }
    peaks.push_back(static_cast<double>(nimbrel::bench::heapPeak()));
    nimbrel::bench::closeHeapWindow();
  }
  std::printf("%-28s %10.1f MiB\n", (std::to_string(folder.entries) + " entries").c_str(),
              mebibytes(median(peaks)));
}

// A line of /proc/PID/status, in bytes.
double statusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) * 1024;
    }
  }
  fail("no " + std::string(field) + " for the engine");
}

// The host's side of the engine's API.
class Host {
 public:
  explicit Host(std::uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  boost::json::value post(std::string_view path, const boost::json::object& body) {
    nimbrel::net::Request request{.method = "POST", .url = base_ + std::string(path)};
    request.headers.add("Authorization", "Bearer " + std::string(kSecret));
    request.body = nimbrel::net::toJson(body);
    auto response = transport_.roundTrip(Context::background().withTimeout(120s), request);
    if (!response) fail(std::string(path) + ": " + response.error().detail);
    auto text = nimbrel::net::readPrefix(*response->body, 256 << 20);
    if (!text || response->status != 200) {
      fail(std::string(path) + " answered " + std::to_string(response->status));
    }
    return boost::json::parse(*text);
  }

 private:
  std::string base_;
  nimbrel::net::CurlTransport transport_;
};

struct EngineCase {
  std::string label;
  const Folder& folder;
  int accounts;  // one listing on each, all at once
};

// Peak added above idle and what the engine holds a second after, in bytes.
std::pair<double, double> engineRun(const NginxWebdav& server, const EngineCase& c) {
  nimbrel::test_support::EngineProcess engine(
      {.arguments = {"--watch-parent=false"},
       .environment = {"TESSARY_CLOUD_SECRET=" + std::string(kSecret)}});
  auto line = engine.readLine(10s);
  if (!line) fail("the engine announced no port");
  Host host(static_cast<std::uint16_t>(boost::json::parse(*line).at("port").as_int64()));
  const auto& options = server.options();
  for (int i = 0; i < c.accounts; ++i) {
    host.post("/v1/accounts/connect", {{"account_id", "dav-" + std::to_string(i)},
                                       {"provider", "webdav"},
                                       {"endpoint", server.url("/")},
                                       {"username", options.username},
                                       {"password", options.password}});
  }
  std::this_thread::sleep_for(300ms);
  auto idle = statusBytes(engine.pid(), "VmRSS");

  std::vector<std::thread> listings;
  std::vector<std::string> failures(c.accounts);
  for (int i = 0; i < c.accounts; ++i) {
    listings.emplace_back([&, i] {
      try {
        auto listed = host.post(
            "/v1/files/list", {{"account_id", "dav-" + std::to_string(i)}, {"path", c.folder.id}});
        if (static_cast<int>(listed.at("entries").as_array().size()) != c.folder.entries) {
          failures[i] = "short listing";
        }
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& listing : listings) listing.join();
  for (const auto& failure : failures) {
    if (!failure.empty()) fail(failure);
  }
  auto peak = statusBytes(engine.pid(), "VmHWM");
  std::this_thread::sleep_for(1s);
  auto settled = statusBytes(engine.pid(), "VmRSS");
  engine.signal(SIGTERM);
  if (engine.wait(10s) != 0) fail("the engine did not stop cleanly: " + engine.errors());
  return {peak - idle, settled};
}

void engineMemory(const NginxWebdav& server, const EngineCase& c) {
  std::vector<double> added, settled;
  for (int run = 0; run < kRuns; ++run) {
    auto [peak, after] = engineRun(server, c);
    added.push_back(peak);
    settled.push_back(after);
  }
  std::printf("%-44s %12.1f MiB %12.1f MiB\n", c.label.c_str(), mebibytes(median(added)),
              mebibytes(median(settled)));
}

}  // namespace

int main() try {
  nimbrel::test_support::TempDir folder;
  fill(folder.path(), kTenThousand);
  fill(folder.path(), kSixtyThousand);
  NginxWebdav server(folder.path());
  const auto& options = server.options();
  auto client = nimbrel::providers::NewWebDAV(Context::background(), server.url("/"),
                                              options.username, options.password);
  if (!client) fail("connect failed: " + nimbrel::providers::SafeError(client.error())->Code);

  std::printf("nginx (dav-ext) over plain HTTP on loopback; medians of %d runs\n\n", kRuns);
  std::printf("WebDAV::List beside the curl tool's PROPFIND of the same folder\n");
  std::printf("%-28s %13s %13s %13s %8s\n", "folder", "answer", "List", "curl", "ratio");
  timeList(**client, server, kTenThousand);
  timeList(**client, server, kSixtyThousand);

  std::printf("\nheap one List peaks at (operator new; expat's own few buffers are not counted)\n");
  heapOfList(**client, kTenThousand);
  heapOfList(**client, kSixtyThousand);

  std::printf("\nengine resident memory, a fresh engine per run\n");
  std::printf("%-44s %16s %16s\n", "case", "peak added", "a second after");
  const EngineCase cases[] = {
      {"one listing of 10,000 entries", kTenThousand, 1},
      {"20 at once on 20 accounts", kTenThousand, 20},
      {"40 at once on 40 accounts", kTenThousand, 40},
      {"one listing of 60,000 entries", kSixtyThousand, 1},
      {"6 of those at once on 6 accounts", kSixtyThousand, 6},
  };
  for (const auto& c : cases) engineMemory(server, c);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "webdav_list_bench: %s\n", e.what());
  return 1;
}
