// Listing a folder of 100,000 items, 100 pages of 1000 from a local fake
// drive: the wall time of Baidu::List beside fetching the same pages without
// decoding them, the CPU our own thread spends per page beside that fetch and
// a bare parse of the same pages, whose sum is what any client must spend,
// and the heap a listing peaks at beside what its entries keep,
// pages one at a time and one asked ahead. Curl's driver thread and the
// fake's threads do their work elsewhere, so the calling thread's CPU time is
// our own: reading the body, parsing, binding and building entries. Then the
// same listings from a far drive, whose answers each wait one round trip
// (RTT), and three on a new connection (TCP and TLS handshakes first): wall
// time in RTTs of 10,000 to 50,000 items, one page at a time beside one ahead.
//
//   baidu_list_bench [--rtt_ms=20,100,250] [--items=10000,30000,50000]
//                    [benchmark flags]
#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "bench/heap_counter.h"
#include "bench/list_flags.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/providers/baidu.h"
#include "tests/support/fake_http_server.h"

namespace {

using nimbrel::net::Context;
using nimbrel::providers::Baidu;
using nimbrel::test_support::FakeHttpServer;
using nimbrel::test_support::RecordedRequest;
using nimbrel::test_support::Reply;

constexpr int kPages = 100;
constexpr int kPageSize = 1000;
constexpr int kItems = kPages * kPageSize;

// An item with the members the drive sends, thumbnail URLs of their usual length.
std::string item(int number) {
  auto id = std::to_string(700'000'000'000'000 + number);
  char name[64];
  std::snprintf(name, sizeof name, "第 %06d 集 & more.mkv", number);
  std::string thumb =
      "https://thumbnail0.baidupcs.localhost/thumbnail/" + std::string(32, 'f') + "?fid=" + id +
      "-250528-0&time=1700000000&rt=pr&sign=FDTAER-DCb740ccc5511e5e8fedcff06b081203-"
      "abcdefghijklmnopqrstuvwx%3D&expires=8h&chkv=0&chkbd=0&chkpc=&dp-logid=0&size=";
  return R"({"category":1,"fs_id":)" + id + R"(,"isdir":0,"local_ctime":1690000000,)" +
         R"("local_mtime":1690000100,"md5":"d41d8cd98f00b204e9800998ecf8427e","oper_id":0,)" +
         R"("path":"/电影/)" + name + R"(","server_atime":0,"server_ctime":1690000200,)" +
         R"("server_filename":")" + name + R"(","server_mtime":1690000300,"share":0,)" +
         R"("size":1073741824,"unlist":0,"width":1920,"height":1080,"duration":1432.5,)" +
         R"("thumbs":{"icon":")" + thumb + R"(c140_u90","url1":")" + thumb +
         R"(c140_u90","url2":")" + thumb + R"(c360_u270","url3":")" + thumb + R"(c850_u580"}})";
}

// Pages 0 to 99 full, then the empty page that ends the folder.
std::vector<std::string> makePages() {
  std::vector<std::string> pages;
  for (int page = 0; page <= kPages; ++page) {
    std::string body = R"({"errno":0,"guid_info":"","list":[)";
    for (int i = 0; page < kPages && i < kPageSize; ++i) {
      if (i > 0) body += ',';
      body += item(page * kPageSize + i);
    }
    pages.push_back(body + R"(],"request_id":1,"guid":0})");
  }
  return pages;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Setup {
  std::vector<std::string> pages = makePages();
  FakeHttpServer drive;
  std::unique_ptr<Baidu> client;
  std::vector<std::string> pageURLs;  // what List asks for, page by page
};

Setup* setup = nullptr;

// Own CPU per page, for the same-run ratios printed after the benchmarks.
double listCpuPerPage = 0;  // pages one at a time
double fetchCpuPerPage = 0;
double parseCpuPerPage = 0;

double reportOwnCpu(benchmark::State& state, double seconds, int pages) {
  auto milliseconds = seconds * 1e3 / (static_cast<double>(state.iterations()) * pages);
  state.counters["own_cpu_ms_per_page"] = milliseconds;
  return milliseconds;
}

nimbrel::providers::BaiduSettings settingsFor(const FakeHttpServer& drive, int pagesAhead) {
  return {
      .api = drive.url("/rest/2.0"), .downloadUserAgent = "127.0.0.1", .pagesAhead = pagesAhead};
}

std::unique_ptr<Baidu> connectTo(const FakeHttpServer& drive, int pagesAhead) {
  auto client = nimbrel::providers::NewBaidu(Context::background(),
                                             R"({"access_token":"AT","refresh_token":"RT"})",
                                             settingsFor(drive, pagesAhead));
  return client ? std::move(*client) : nullptr;
}

// The argument is the number of pages asked ahead.
void BM_List(benchmark::State& state) {
  auto client = connectTo(setup->drive, static_cast<int>(state.range(0)));
  double cpu = 0;
  for (auto _ : state) {
    auto start = threadCpuSeconds();
    auto listed = client->List(Context::background(), "", "/电影");
    cpu += threadCpuSeconds() - start;
    if (!listed || listed->size() != kItems) {
      state.SkipWithError("List failed");
      return;
    }
  }
  auto perPage = reportOwnCpu(state, cpu, kPages);
  if (state.range(0) == 0) listCpuPerPage = perPage;
}

// The same requests through the same client, bodies read and dropped.
void BM_FetchPagesUndecoded(benchmark::State& state) {
  const auto& http = nimbrel::providers::providerHTTPClient();
  double cpu = 0;
  for (auto _ : state) {
    auto start = threadCpuSeconds();
    for (const auto& url : setup->pageURLs) {
      auto response = http.send(Context::background(), {.url = url});
      auto body = response ? nimbrel::net::readPrefix(*response->body,
                                                      nimbrel::providers::kMaxDriveAnswerBytes)
                           : nimbrel::net::Result<std::string>{};
      if (!body || body->empty()) {
        state.SkipWithError("fetch failed");
        return;
      }
      benchmark::DoNotOptimize(body);
    }
    cpu += threadCpuSeconds() - start;
  }
  fetchCpuPerPage = reportOwnCpu(state, cpu, kPages);
}

// Boost.JSON's parse of each full page and nothing else.
void BM_ParsePagesOnly(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    auto start = threadCpuSeconds();
    for (int page = 0; page < kPages; ++page) {
      auto value = boost::json::parse(setup->pages[page]);
      benchmark::DoNotOptimize(value);
    }
    cpu += threadCpuSeconds() - start;
  }
  parseCpuPerPage = reportOwnCpu(state, cpu, kPages);
}

// Several listings, so the allocator has settled as it has in a running engine.
BENCHMARK(BM_List)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_FetchPagesUndecoded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParsePagesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t pageIndex(const RecordedRequest& request) {
  auto at = request.target.find("&start=");
  int start = -1;
  if (at != std::string::npos) {
    auto digits = request.target.data() + at + 7;
    std::from_chars(digits, request.target.data() + request.target.size(), start);
  }
  return start < 0 ? kPages : static_cast<std::size_t>(std::min(start / kPageSize, kPages));
}

// The peak of one listing of all 100,000 items, and what its entries keep.
std::pair<std::int64_t, std::int64_t> heapOfListing(int pagesAhead) {
  auto client = connectTo(setup->drive, pagesAhead);
  if (!client) return {};
  nimbrel::bench::openHeapWindow();
  std::int64_t kept = 0;
  {
    auto listed = client->List(Context::background(), "", "/电影");
    kept = nimbrel::bench::heapHeld();
    benchmark::DoNotOptimize(listed);
  }
  auto peak = nimbrel::bench::heapPeak();
  nimbrel::bench::closeHeapWindow();
  return {peak, kept};
}

// A drive `rtt` away holding `items` items: each answer waits one RTT, the
// first on a new connection three, as TCP and TLS would make it.
struct FarDrive {
  FarDrive(std::chrono::milliseconds rtt, int items) : rtt(rtt) {
    drive.on("GET", "/rest/2.0/xpan/nas", [this](const RecordedRequest& request) {
      return Reply(200).body(R"({"errno":0,"netdisk_name":"b"})").delayHead(delayFor(request));
    });
    drive.on("GET", "/rest/2.0/xpan/file", [this, items](const RecordedRequest& request) {
      auto index = std::min(pageIndex(request), static_cast<std::size_t>(items / kPageSize));
      auto page = index == static_cast<std::size_t>(items / kPageSize) ? kPages : index;
      return Reply(200)
          .header("Content-Type", "application/json")
          .body(setup->pages[page])
          .delayHead(delayFor(request));
    });
  }

  std::chrono::milliseconds delayFor(const RecordedRequest& request) {
    std::lock_guard lock(mu);
    return rtt * (seen.insert(request.connection).second ? 3 : 1);
  }

  const std::chrono::milliseconds rtt;
  std::mutex mu;
  std::set<std::uint64_t> seen;
  FakeHttpServer drive;  // last: its threads call the handlers above
};

struct FarListing {
  double rtts = 0;
  double seconds = 0;
  std::size_t requests = 0;  // listing requests, the one cancelled included
};

FarListing farListing(std::chrono::milliseconds rtt, int items, int pagesAhead) {
  FarDrive far(rtt, items);
  auto client = connectTo(far.drive, pagesAhead);
  if (!client) return {};
  auto before = far.drive.requestCount();
  auto start = std::chrono::steady_clock::now();
  auto listed = client->List(Context::background(), "", "/电影");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!listed || listed->size() != static_cast<std::size_t>(items)) return {};
  return {took.count() / std::chrono::duration<double>(rtt).count(), took.count(),
          far.drive.requestCount() - before};
}

struct FarPlan {
  std::vector<int> rttMilliseconds{20, 100, 250};
  std::vector<int> items{10'000, 30'000, 50'000};
};

// Takes this bench's own flags out of argv, leaving Google Benchmark's.
FarPlan farPlanFrom(int& argc, char** argv) {
  FarPlan plan;
  takeListFlags(argc, argv, {{"--rtt_ms=", &plan.rttMilliseconds}, {"--items=", &plan.items}});
  return plan;
}

void reportFarListings(const FarPlan& plan) {
  std::printf(
      "\nfar drive: wall time of List in RTTs (each answer waits one RTT, the first on a new "
      "connection three)\n  %4s %7s %6s %6s %8s %6s %9s\n",
      "rtt", "items", "pages", "ahead", "RTTs", "s", "requests");
  for (int rtt : plan.rttMilliseconds) {
    for (int items : plan.items) {
      double oneAtATime = 0;
      for (int ahead : {0, 1}) {
        auto listing = farListing(std::chrono::milliseconds(rtt), items, ahead);
        if (ahead == 0) oneAtATime = listing.rtts;
        std::printf("  %4d %7d %6d %6d %8.1f %6.1f %9zu", rtt, items, items / kPageSize + 1, ahead,
                    listing.rtts, listing.seconds, listing.requests);
        if (ahead > 0 && oneAtATime > 0) std::printf("  %.2fx faster", oneAtATime / listing.rtts);
        std::printf("\n");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto far = farPlanFrom(argc, argv);
  benchmark::Initialize(&argc, argv);
  Setup state;
  setup = &state;

  state.drive.on("GET", "/rest/2.0/xpan/nas", Reply(200).body(R"({"errno":0,"netdisk_name":"b"})"));
  state.drive.on("GET", "/rest/2.0/xpan/file", [&state](const RecordedRequest& request) {
    return Reply(200)
        .header("Content-Type", "application/json")
        .body(state.pages[pageIndex(request)]);
  });
  state.client = connectTo(state.drive, 1);
  if (!state.client) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }

  // The first listing of the process meets a fresh heap: every page of it is
  // faulted in for the first time.
  auto coldStart = threadCpuSeconds();
  auto warm = state.client->List(Context::background(), "", "/电影");
  auto coldCpu = threadCpuSeconds() - coldStart;
  if (!warm || warm->size() != kItems) {
    std::fprintf(stderr, "expected %d entries, got %zu\n", kItems, warm ? warm->size() : 0);
    return 1;
  }
  // One request per page, in page order: the one asked past the end is left out.
  std::map<std::size_t, std::string> pageTargets;
  for (const auto& request : state.drive.requests()) {
    if (request.path() == "/rest/2.0/xpan/file")
      pageTargets.emplace(pageIndex(request), request.target);
  }
  for (const auto& [index, target] : pageTargets) state.pageURLs.push_back(state.drive.url(target));
  warm->clear();
  warm->shrink_to_fit();

  auto [peakOneAtATime, keptOneAtATime] = heapOfListing(0);
  auto [peak, kept] = heapOfListing(1);

  benchmark::RunSpecifiedBenchmarks();
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf(
      "\nlisting of %d items in %d pages (page answer %.2f MiB): peak heap during List %.1f MiB "
      "one page at a time, %.1f MiB one ahead; entries kept %.1f MiB, peak / kept %.2f and "
      "%.2f\nfirst listing of the process: own CPU %.2f ms per page\n",
      kItems, kPages, static_cast<double>(state.pages.front().size()) / kMiB,
      static_cast<double>(peakOneAtATime) / kMiB, static_cast<double>(peak) / kMiB,
      static_cast<double>(kept) / kMiB,
      static_cast<double>(peakOneAtATime) / static_cast<double>(keptOneAtATime),
      static_cast<double>(peak) / static_cast<double>(kept), coldCpu * 1e3 / kPages);
  if (listCpuPerPage > 0 && fetchCpuPerPage > 0 && parseCpuPerPage > 0) {
    std::printf(
        "own CPU per page, List one page at a time %.2f ms, fetch undecoded %.2f ms, bare parse "
        "%.2f ms\n  List / (fetch + parse): %.2f; List / fetch: %.2f\n",
        listCpuPerPage, fetchCpuPerPage, parseCpuPerPage,
        listCpuPerPage / (fetchCpuPerPage + parseCpuPerPage), listCpuPerPage / fetchCpuPerPage);
  }
  reportFarListings(far);
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
