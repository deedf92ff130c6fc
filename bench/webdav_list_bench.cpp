// Listing large WebDAV folders served by nginx, in three same-run figures: the
// time of WebDAV::List beside the time the curl tool takes for the same
// PROPFIND, the heap one List peaks at, and the engine's resident memory while
// it answers listings on several accounts at once, each case on a fresh
// engine. Times and memory are medians of five runs.
#include <expat.h>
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
#include "nimbrel/providers/webdav_multistatus.h"
#include "tests/engine/engine_process.h"
#include "tests/support/nginx_webdav.h"
#include "tests/support/piecewise_body.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::net::Context;
using nimbrel::test_support::NginxWebdav;
using Seconds = std::chrono::duration<double>;

// The count is odd so that median() returns a figure some run really gave: of five sorted values
// it takes index 2.
constexpr int kRuns = 5;
// Given to the engine in its environment and sent by Host as the bearer token, so both sides must
// use this one constant.
constexpr std::string_view kSecret = "bench-secret-0123456789";
// It goes to curl inside single quotes on a shell command line, so it must hold no single quote
// itself.
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:creationdate/></d:prop></d:propfind>";

struct Folder {
  // Starts with a slash and ends without one; callers that need the collection's URL add the
  // closing slash.
  std::string id;
  int entries;
};
// nginx answers with 400 bytes for each: 60,000 of them come just under the
// 24 MiB cap.
const Folder kTenThousand{"/ten-thousand", 10'000};
// At 400 bytes each the answer is 24,000,000 bytes, against 25,165,824 in 24 MiB. That leaves
// about 19 bytes an entry, so longer names in fill() can push it over the cap.
const Folder kSixtyThousand{"/sixty-thousand", 60'000};

// Ends the bench: main's handler prints the message and returns 1. On another thread the exception
// has to be caught there, as engineRun does.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

void fill(const fs::path& root, const Folder& folder) {
  // The id is an absolute path, and joining one to root with / would drop root altogether, so its
  // leading slash comes off first.
  auto path = root / fs::path(folder.id).relative_path();
  fs::create_directories(path);
  for (int i = 0; i < folder.entries; ++i) {
    char name[128];
    // Non-ASCII letters, spaces and an ampersand make the names need escaping in URLs and in XML.
    // Five digits cover indexes up to 59999, so every name has the same length.
    std::snprintf(name, sizeof name, "第 %05d 集 & more.mkv", i);
    std::ofstream(path / name) << i;
  }
}

// Takes a copy, so the caller's order stays as it was. It needs at least one value, and of an even
// count it returns the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mebibytes(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

// The curl tool's own figures for one PROPFIND, from its start to its end
// (its process start is not counted), with the answer written to `output`.
struct CurlRun {
  double bytes = 0;
  double seconds = 0;
  double firstByteSeconds = 0;  // until the first byte of the answer came
};

// The shell sees each value in single quotes, so a path, password or URL holding one would break
// the command. The answer goes to the file and only the three figures to the pipe; --fail turns an
// HTTP error into a non-zero exit.
CurlRun curlPropfind(const NginxWebdav& server, const Folder& folder, const fs::path& output) {
  const auto& options = server.options();
  auto command =
      "curl --silent --show-error --fail --noproxy '*' --output '" + output.string() +
      "' --write-out '%{size_download} %{time_total} %{time_starttransfer}' --request PROPFIND"
      " --header 'Depth: 1' --header 'Content-Type: application/xml; charset=utf-8'"
      " --user '" +
      options.username + ":" + options.password + "' --data-binary '" + std::string(kPropfindBody) +
      "' '" + server.url(folder.id + "/") + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) fail("cannot run curl");
  CurlRun run;
  bool read =
      std::fscanf(pipe, "%lf %lf %lf", &run.bytes, &run.seconds, &run.firstByteSeconds) == 3;
  // pclose comes first in the condition so that it runs, and curl is waited for, even when the
  // figures could not be read.
  if (pclose(pipe) != 0 || !read) fail("curl failed");
  return run;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seconds the listing's reader takes for the answer held in memory, in the
// pieces the transport hands it.
double readingAlone(const NginxWebdav& server, const Folder& folder, std::string_view answer) {
  const boost::urls::url url(server.url(folder.id + "/"));
  auto base = boost::urls::url(server.url("/")).path();
  // The last character comes off so that an id, which brings its own slash, can follow the base: a
  // root path of "/" leaves an empty base.
  base.pop_back();
  // The same piece size as in expatAlone, so that the two times can be compared.
  nimbrel::test_support::PiecewiseBody body(answer, 64 * 1024);
  auto start = std::chrono::steady_clock::now();
  auto entries =
      nimbrel::providers::readMultistatus(body, {.url = url, .base = base, .path = folder.id});
  auto seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!entries || static_cast<int>(entries->size()) != folder.entries) fail("reading failed");
  return seconds;
}

// Seconds expat takes for the same pieces with no handler set: the least any
// reading built on it can take.
double expatAlone(std::string_view answer) {
  // The clock runs from before the parser is made until after it is freed, so both are part of the
  // figure.
  auto start = std::chrono::steady_clock::now();
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) fail("expat has no parser");
  bool parsed = true;
  // substr shortens the last piece to what is left, and a refused piece ends the loop.
  for (std::size_t at = 0; parsed && at < answer.size(); at += 64 * 1024) {
    auto piece = answer.substr(at, 64 * 1024);
    parsed =
        XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE) == XML_STATUS_OK;
  }
  // The empty final call tells expat that the document has ended; an answer cut off between pieces
  // is refused only here.
  parsed = parsed && XML_Parse(parser, "", 0, XML_TRUE) == XML_STATUS_OK;
  // Freed before the check below, because fail() throws and would leave the parser behind.
  XML_ParserFree(parser);
  if (!parsed) fail("expat refused the answer");
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Each round takes all the measurements one after another, so a change in the machine's load
// touches them alike. Reading the answer file back falls outside every timed span.
void timeList(nimbrel::providers::WebDAV& client, const NginxWebdav& server, const Folder& folder,
              const fs::path& scratch) {
  std::vector<double> ours, curls, firstBytes, readings, expats;
  double answerBytes = 0;
  const auto answerFile = scratch / "answer.xml";
  for (int run = 0; run < kRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto listed = client.List(Context::background(), "", folder.id);
    ours.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
    if (!listed || static_cast<int>(listed->size()) != folder.entries) fail("List failed");
    auto curl = curlPropfind(server, folder, answerFile);
    answerBytes = curl.bytes;
    curls.push_back(curl.seconds);
    firstBytes.push_back(curl.firstByteSeconds);
    auto answer = readFile(answerFile);
    readings.push_back(readingAlone(server, folder, answer));
    expats.push_back(expatAlone(answer));
  }
  // The ratio is one median over the other, not the median of the rounds' ratios: 300 ms for List
  // and 200 ms for curl print 1.50. The answer's size is the last round's, in millions of bytes.
  std::printf("%-16s %8.2f MB %9.1f ms %9.1f ms %6.2f %11.1f ms %10.1f ms %9.1f ms\n",
              (std::to_string(folder.entries) + " entries").c_str(), answerBytes / 1e6,
              median(ours) * 1000, median(curls) * 1000, median(ours) / median(curls),
              median(firstBytes) * 1000, median(readings) * 1000, median(expats) * 1000);
}

void heapOfList(nimbrel::providers::WebDAV& client, const Folder& folder) {
  std::vector<double> peaks;
  for (int run = 0; run < kRuns; ++run) {
    nimbrel::bench::openHeapWindow();
    {
      // The entries go at the end of this block, so no run starts with those of the run before;
      // the peak is read afterwards, while the window is still open.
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
    // The colon check keeps out a longer field name that merely begins with the one asked for.
    if (line.starts_with(field) && line[field.size()] == ':') {
      // stod skips the padding and stops at the unit. The kernel's kB is 1024 bytes, so "VmRSS:
      // 5120 kB" gives 5,242,880.
      return std::stod(line.substr(field.size() + 1)) * 1024;
    }
  }
  fail("no " + std::string(field) + " for the engine");
}

// The host's side of the engine's API.
class Host {
 public:
  explicit Host(std::uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  // engineRun calls this from many threads on one Host, so they all share transport_. A failed
  // request, an unreadable body or any status but 200 throws, with the path in the message.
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
  // The kernel keeps VmHWM as the highest resident size over the process's whole life, so an
  // engine used again would report the peak of an earlier run.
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
  // Taken after the accounts are connected, so what they hold at rest counts as idle and not as
  // the cost of listing.
  auto idle = statusBytes(engine.pid(), "VmRSS");

  std::vector<std::thread> listings;
  listings.reserve(c.accounts);
  // One slot for each thread, made before any starts and never resized, so the threads need no
  // lock. An empty string means success.
  std::vector<std::string> failures(c.accounts);
  for (int i = 0; i < c.accounts; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is by
    // reference and outlives the threads, which are joined below.
    listings.emplace_back([&, i] {
      try {
        auto listed = host.post(
            "/v1/files/list", {{"account_id", "dav-" + std::to_string(i)}, {"path", c.folder.id}});
        if (static_cast<int>(listed.at("entries").as_array().size()) != c.folder.entries) {
          failures[i] = "short listing";
        }
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole process, so its text is
        // kept for the main thread to throw.
        failures[i] = e.what();
      }
    });
  }
  // All are joined before any failure is thrown, since destroying a thread that is still joinable
  // terminates the program.
  for (auto& listing : listings) listing.join();
  for (const auto& failure : failures) {
    if (!failure.empty()) fail(failure);
  }
  auto peak = statusBytes(engine.pid(), "VmHWM");
  std::this_thread::sleep_for(1s);
  auto settled = statusBytes(engine.pid(), "VmRSS");
  engine.signal(SIGTERM);
  if (engine.wait(10s) != 0) fail("the engine did not stop cleanly: " + engine.errors());
  // The first figure is relative and the second is not: idle at 20 MiB, a peak of 50 and 35 a
  // second later give 30 and 35.
  return {peak - idle, settled};
}

void engineMemory(const NginxWebdav& server, const EngineCase& c) {
  std::vector<double> added, settled;
  for (int run = 0; run < kRuns; ++run) {
    auto [peak, after] = engineRun(server, c);
    added.push_back(peak);
    settled.push_back(after);
  }
  // The two medians are taken separately, so the columns of one row may come from different runs.
  std::printf("%-44s %12.1f MiB %12.1f MiB\n", c.label.c_str(), mebibytes(median(added)),
              mebibytes(median(settled)));
}

}  // namespace

// The try covers the whole body, so after a failure the server and the temporary folders are
// destroyed before the handler prints.
int main() try {
  nimbrel::test_support::TempDir folder;
  fill(folder.path(), kTenThousand);
  fill(folder.path(), kSixtyThousand);
  // Declared after the folder it serves, and so destroyed before it.
  NginxWebdav server(folder.path());
  const auto& options = server.options();
  auto client = nimbrel::providers::NewWebDAV(Context::background(), server.url("/"),
                                              options.username, options.password);
  if (!client) fail("connect failed: " + nimbrel::providers::SafeError(client.error())->Code);

  std::printf("nginx (dav-ext) over plain HTTP on loopback; medians of %d runs\n\n", kRuns);
  std::printf(
      "WebDAV::List beside the curl tool's PROPFIND of the same folder, and where the time\n"
      "goes: until nginx sends the first byte, reading the answer held in memory, and expat\n"
      "alone on it with no handler\n");
  std::printf("%-16s %11s %12s %12s %6s %14s %13s %12s\n", "folder", "answer", "List", "curl",
              "ratio", "first byte", "reading", "expat");
  // A folder of its own keeps curl's answer file out of the tree nginx serves.
  nimbrel::test_support::TempDir scratch;
  timeList(**client, server, kTenThousand, scratch.path());
  timeList(**client, server, kSixtyThousand, scratch.path());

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
