// Listing a Quark folder of 100,000 items, 1000 pages served over TLS by a
// local fake drive: the time of Quark::List beside fetching the same pages
// through the same HTTP client without reading them, the CPU time of the
// calling thread per page (the fake and the transport run on threads of
// their own) beside parsing one page alone, and the heap a listing keeps
// and peaks at for 10,000 and 100,000 items.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>

#include "bench/heap_counter.h"
#include "nimbrel/net/json_reader.h"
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

// Per page, for the same-run ratio printed after the benchmarks.
double listCpuPerPage = 0;
double fetchCpuPerPage = 0;

double perPage(benchmark::State& state, std::int64_t cpu, std::int64_t pages) {
  auto microseconds = static_cast<double>(cpu) / 1000.0 / static_cast<double>(pages);
  state.counters["thread_cpu_us_per_page"] = microseconds;
  return microseconds;
}

void BM_List(benchmark::State& state) {
  std::int64_t cpu = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto start = threadCpuNanoseconds();
    auto listed = setup->quark->List(Context::background(), std::to_string(kItems), "");
    cpu += threadCpuNanoseconds() - start;
    if (!listed) {
      state.SkipWithError("List failed");
      return;
    }
    entries = listed->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  listCpuPerPage = perPage(state, cpu, state.iterations() * kPages);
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

// The JSON library's part of a page: parsing its text, nothing more.
void BM_ParsePageOnly(benchmark::State& state) {
  auto text = quarkPage(0, 100, kItems);
  for (auto _ : state) {
    auto parsed = nimbrel::net::parseJson(text, nimbrel::net::TrailingData::ignored);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["page_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchPagesUnparsed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ParsePageOnly)->Unit(benchmark::kMicrosecond);

struct HeapFigures {
  std::int64_t kept;  // the entries and the preview cache the listing leaves
  std::int64_t peak;  // the most held during it, the transport's buffer included
};

// A fresh client's listing of `items`. What it keeps is measured by what
// letting go of the entries and the client frees, on this thread at once;
// the fake drive's record of the requests it served is not part of it.
HeapFigures heapOfListing(int items) {
  nimbrel::bench::openHeapWindow();
  std::int64_t held = 0;
  std::int64_t peak = 0;
  bool complete = false;
  {
    Quark quark("a=1", setup->fake.settings, setup->fake.http);
    auto listed = quark.List(Context::background(), std::to_string(items), "");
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

}  // namespace

int main(int argc, char** argv) {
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
  auto small = heapOfListing(kItems / 10);
  auto large = heapOfListing(kItems);
  benchmark::RunSpecifiedBenchmarks();
  if (listCpuPerPage > 0 && fetchCpuPerPage > 0) {
    std::printf("\ncalling thread's CPU per page, List / fetch unparsed: %.2f\n",
                listCpuPerPage / fetchCpuPerPage);
  }
  std::printf(
      "\nheap of a listing (kept: entries and preview cache; peak: during it; "
      "transient: peak - kept)\n");
  for (auto [items, figures] : {std::pair{kItems / 10, small}, std::pair{kItems, large}}) {
    std::printf(
        "  %6d items, %4d pages: kept %5.1f MiB (%.0f B per entry), peak %5.1f MiB, "
        "transient %4.1f MiB\n",
        items, items / 100, mebibytes(figures.kept), static_cast<double>(figures.kept) / items,
        mebibytes(figures.peak), mebibytes(figures.peak - figures.kept));
  }
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
