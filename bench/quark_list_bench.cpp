// Listing a Quark folder of 100,000 items, 1000 pages served over TLS by a
// local fake drive: the time of Quark::List, pages one at a time and several
// in flight, beside fetching the same pages through the same HTTP client
// without parsing them, the CPU time of the calling thread per page (the
// fake and the transport run on threads of their own) beside that fetch and
// Boost.JSON's bare parse of the same pages, whose sum is what any client
// must spend, and the heap a listing keeps and peaks at for 10,000 and
// 100,000 items. Then the same listings from a far drive, whose answers each
// wait one round trip (RTT), and three on a new connection (TCP and TLS
// handshakes first): wall time in RTTs of 10,000 to 50,000 items, pages one
// at a time beside several in flight, in the same run.
//
//   quark_list_bench [--rtt_ms=20,100,250] [--items=10000,30000,50000]
//                    [--widths=1,4,6,8] [benchmark flags]
#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "bench/heap_counter.h"
#include "bench/list_flags.h"
#include "nimbrel/net/http_message.h"
#include "nimbrel/providers/quark.h"
#include "tests/providers/fake_quark_drive.h"

namespace {

using nimbrel::net::Context;
using nimbrel::providers::Quark;
using namespace nimbrel::test_support;

constexpr int kItems = 100'000;
constexpr int kPages = kItems / 100;

struct Setup {
  FakeQuarkDrive fake;
  std::unique_ptr<Quark> quark;
};

Setup* setup = nullptr;

std::int64_t threadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The folder id is the number of items the fake folder holds.
Reply folderPage(const RecordedRequest& request) {
  int items = std::stoi(queryOf(request)["pdir_fid"]);
  return quarkFolder(items, items)(request);
}

// The listing's own requests, fetched and read to the end but not parsed.
std::size_t fetchPages(int items) {
  std::size_t bytes = 0;
  for (int page = 1; page <= items / 100; ++page) {
    nimbrel::net::Request request;
    request.url = setup->fake.settings.apiBase + "/file/sort?_page=" + std::to_string(page) +
                  "&_size=100&pdir_fid=" + std::to_string(items);
    request.headers.set("Cookie", "a=1");
    auto response = setup->fake.http.send(Context::background(), std::move(request));
    auto body = response ? nimbrel::net::readPrefix(*response->body, 24 << 20)
                         : nimbrel::net::Result<std::string>(std::unexpected(response.error()));
    if (!body) return 0;
    bytes += body->size();
  }
  return bytes;
}

// Per page, for the same-run ratios printed after the benchmarks.
double listCpuPerPage = 0;
double fetchCpuPerPage = 0;
double parseCpuPerPage = 0;

double perPage(benchmark::State& state, std::int64_t cpu, std::int64_t pages) {
  auto microseconds = static_cast<double>(cpu) / 1000.0 / static_cast<double>(pages);
  state.counters["thread_cpu_us_per_page"] = microseconds;
  return microseconds;
}

std::unique_ptr<Quark> clientWith(FakeQuarkDrive& fake, int pagesInFlight) {
  auto settings = fake.settings;
  settings.pagesInFlight = pagesInFlight;
  return std::make_unique<Quark>("a=1", settings, fake.http);
}

// The argument is the number of pages in flight.
void BM_List(benchmark::State& state) {
  auto quark = clientWith(setup->fake, static_cast<int>(state.range(0)));
  std::int64_t cpu = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto start = threadCpuNanoseconds();
    auto listed = quark->List(Context::background(), std::to_string(kItems), "");
    cpu += threadCpuNanoseconds() - start;
    if (!listed) {
      state.SkipWithError("List failed");
      return;
    }
    entries = listed->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  auto perPageCpu = perPage(state, cpu, state.iterations() * kPages);
  if (state.range(0) == 1) listCpuPerPage = perPageCpu;
}

void BM_FetchPagesUnparsed(benchmark::State& state) {
  std::int64_t cpu = 0;
  for (auto _ : state) {
    auto start = threadCpuNanoseconds();
    if (fetchPages(kItems) == 0) {
      state.SkipWithError("fetch failed");
      return;
    }
    cpu += threadCpuNanoseconds() - start;
  }
  fetchCpuPerPage = perPage(state, cpu, state.iterations() * kPages);
}

// The JSON library's part of the listing: Boost.JSON parsing the text of
// each of its pages, as the fake serves them, and nothing more.
void BM_ParsePagesOnly(benchmark::State& state) {
  std::vector<std::string> pages;
  pages.reserve(kPages);
  for (int page = 0; page < kPages; ++page) pages.push_back(quarkPage(page * 100, 100, kItems));
  std::int64_t cpu = 0;
  for (auto _ : state) {
    auto start = threadCpuNanoseconds();
    for (const auto& text : pages) {
      auto parsed = boost::json::parse(text);
      benchmark::DoNotOptimize(parsed);
    }
    cpu += threadCpuNanoseconds() - start;
  }
  state.counters["page_bytes"] = static_cast<double>(pages.front().size());
  parseCpuPerPage = perPage(state, cpu, state.iterations() * kPages);
}

BENCHMARK(BM_List)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchPagesUnparsed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ParsePagesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

struct HeapFigures {
  std::int64_t kept;  // the entries and the preview cache the listing leaves
  std::int64_t peak;  // the most held during it, the transport's buffer included
};

// A fresh client's listing of `items`. What it keeps is measured by what
// letting go of the entries and the client frees, on this thread at once;
// the fake drive's record of the requests it served is not part of it.
HeapFigures heapOfListing(int items, int pagesInFlight) {
  nimbrel::bench::openHeapWindow();
  std::int64_t held = 0;
  std::int64_t peak = 0;
  bool complete = false;
  {
    auto quark = clientWith(setup->fake, pagesInFlight);
    auto listed = quark->List(Context::background(), std::to_string(items), "");
    peak = nimbrel::bench::heapPeak();
    held = nimbrel::bench::heapHeld();
    complete = listed && listed->size() == static_cast<std::size_t>(items);
  }
  auto kept = held - nimbrel::bench::heapHeld();
  nimbrel::bench::closeHeapWindow();
  if (!complete) return {};
  return {kept, peak};
}

double mebibytes(std::int64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The far drive's figures: a fresh drive and transport, one connection
// opened by connecting, as the engine does before it lists.
struct FarDrive {
  explicit FarDrive(std::chrono::milliseconds rtt) : rtt(rtt) {
    fake.drive.on("GET", std::string(kQuarkListPath), [this](const RecordedRequest& request) {
      return folderPage(request).delayHead(this->rtt * (newConnection(request) ? 3 : 1));
    });
  }

  bool newConnection(const RecordedRequest& request) {
    std::lock_guard lock(mu);
    return seen.insert(request.connection).second;
  }

  const std::chrono::milliseconds rtt;
  FakeQuarkDrive fake;
  std::mutex mu;
  std::set<std::uint64_t> seen;
};

struct FarListing {
  double rtts = 0;                // wall time of the listing in round trips
  double seconds = 0;             // wall time
  std::uint64_t connections = 0;  // the drive's connections after it
};

FarListing timedListing(FarDrive& far, Quark& quark, int items) {
  auto start = std::chrono::steady_clock::now();
  auto listed = quark.List(Context::background(), std::to_string(items), "");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!listed || listed->size() != static_cast<std::size_t>(items)) return {};
  return {took.count() / std::chrono::duration<double>(far.rtt).count(), took.count(),
          far.fake.drive.connectionsAccepted()};
}

// A first listing after connecting, then the same folder again while the
// connections the first opened are still pooled.
std::pair<FarListing, FarListing> farListings(std::chrono::milliseconds rtt, int items,
                                              int pagesInFlight, bool again) {
  FarDrive far(rtt);
  auto quark = clientWith(far.fake, pagesInFlight);
  auto connected =
      nimbrel::providers::NewQuark(Context::background(), "a=1", far.fake.settings, far.fake.http);
  if (connected.error) return {};
  auto first = timedListing(far, *quark, items);
  return {first, again ? timedListing(far, *quark, items) : FarListing{}};
}

struct FarPlan {
  std::vector<int> rttMilliseconds{20, 100, 250};
  std::vector<int> items{10'000, 30'000, 50'000};
  std::vector<int> widths{1, 4, 6, 8};
};

// Takes this bench's own flags out of argv, leaving Google Benchmark's.
FarPlan farPlanFrom(int& argc, char** argv) {
  FarPlan plan;
  takeListFlags(argc, argv,
                {{"--rtt_ms=", &plan.rttMilliseconds},
                 {"--items=", &plan.items},
                 {"--widths=", &plan.widths}});
  return plan;
}

// Every width of one size at one RTT in turn, so the machine's load falls on
// all alike; the listing again on warm connections only for the smallest size.
void reportFarListings(const FarPlan& plan) {
  std::printf(
      "\nfar drive: wall time of List in RTTs (each answer waits one RTT, the first on a new "
      "connection three)\n  %4s %7s %6s %9s %8s %6s %13s\n",
      "rtt", "items", "pages", "in flight", "RTTs", "s", "connections");
  for (int rtt : plan.rttMilliseconds) {
    for (int items : plan.items) {
      double oneAtATime = 0;
      for (int width : plan.widths) {
        bool again = width > 1 && items == plan.items.front();
        auto [first, warm] = farListings(std::chrono::milliseconds(rtt), items, width, again);
        if (width == 1) oneAtATime = first.rtts;
        std::printf("  %4d %7d %6d %9d %8.1f %6.1f %13llu", rtt, items, items / 100, width,
                    first.rtts, first.seconds, static_cast<unsigned long long>(first.connections));
        if (oneAtATime > 0 && width > 1) std::printf("  %.2fx faster", oneAtATime / first.rtts);
        if (first.seconds > 90) std::printf("  past the 90 s deadline");
        std::printf("\n");
        if (again) {
          std::printf("  %4d %7d %6d %9d %8.1f %6.1f %13llu  again, connections pooled\n", rtt,
                      items, items / 100, width, warm.rtts, warm.seconds,
                      static_cast<unsigned long long>(warm.connections));
        }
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
  state.fake.drive.on("GET", std::string(kQuarkListPath), folderPage);
  state.quark = std::make_unique<Quark>("a=1", state.fake.settings, state.fake.http);

  // The first listing opens the connection and makes what is made once.
  if (!state.quark->List(Context::background(), "1000", "")) {
    std::fprintf(stderr, "the first listing failed\n");
    return 1;
  }
  struct Heap {
    int items, pagesInFlight;
    HeapFigures figures;
  };
  std::vector<Heap> heaps;
  for (int items : {kItems / 10, kItems}) {
    for (int width : {1, 8}) heaps.push_back({items, width, heapOfListing(items, width)});
  }
  benchmark::RunSpecifiedBenchmarks();
  if (listCpuPerPage > 0 && fetchCpuPerPage > 0 && parseCpuPerPage > 0) {
    std::printf(
        "\ncalling thread's CPU per page, List one page at a time %.1f us, fetch unparsed %.1f us, "
        "bare parse %.1f us\n  List / (fetch + parse): %.2f; List / fetch: %.2f\n",
        listCpuPerPage, fetchCpuPerPage, parseCpuPerPage,
        listCpuPerPage / (fetchCpuPerPage + parseCpuPerPage), listCpuPerPage / fetchCpuPerPage);
  }
  std::printf(
      "\nheap of a listing (kept: entries and preview cache; peak: during it; "
      "transient: peak - kept)\n");
  for (const auto& [items, width, figures] : heaps) {
    std::printf(
        "  %6d items, %4d pages, %d in flight: kept %5.1f MiB (%.0f B per entry), peak %5.1f MiB, "
        "transient %4.1f MiB\n",
        items, items / 100, width, mebibytes(figures.kept),
        static_cast<double>(figures.kept) / items, mebibytes(figures.peak),
        mebibytes(figures.peak - figures.kept));
  }
  reportFarListings(far);
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
