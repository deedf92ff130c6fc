// Writing listing answers: 100,000 entries as one JSON array.
#include <benchmark/benchmark.h>

#include "nimbrel/net/http_date.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/providers/drive_http.h"
#include "nimbrel/providers/provider.h"

namespace {

using nimbrel::providers::Entry;

std::vector<Entry> sampleEntries(std::size_t count) {
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto id = std::to_string(i);
    entries.push_back(Entry{
        .ID = "/媒体/电影 & 剧集/" + id + ".mkv",
        .Name = "第" + id + "集 <特别版>.mkv",
        .IsDirectory = i % 10 == 0,
        .Size = static_cast<std::int64_t>(i) * 7919,
        .Modified = nimbrel::net::TimeSeconds(1700000000 + static_cast<std::int64_t>(i)),
        .Created = i % 2 ? nimbrel::net::TimeSeconds(1600000000) : "",
        .Width = i % 3 ? 1920 : 0,
        .Height = i % 3 ? 1080 : 0,
        .Duration = i % 3 ? 1432.125 + static_cast<double>(i) : 0,
        .Thumbnail = i % 4 ? "https://thumbs.example/" + id + ".jpg?size=c360" : "",
    });
  }
  return entries;
}

void BM_WriteEntries(benchmark::State& state) {
  const auto entries = sampleEntries(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  std::string out;  // reused, as an answer buffer would be: measures the writer, not the allocator
  for (auto _ : state) {
    out.clear();
    nimbrel::net::JsonWriter writer(out);
    writer.beginArray();
    for (const auto& entry : entries) nimbrel::net::writeRecord(writer, entry);
    writer.endArray();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteEntries)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
