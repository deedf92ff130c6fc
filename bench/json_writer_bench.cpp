// Writing listing answers: 100,000 entries as one JSON array, by our writer
// from the records, beside Boost.JSON in the same run: its serializer alone
// on a document already built (the same array, read back from our text), and
// building that document from the records first, as the engine would have to
// were Boost.JSON to write its answers. Our writer also escapes <, > and &,
// so its text is a little longer.
//
//   json_writer_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>

#include "nimbrel/net/http_date.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/providers/drive_http.h"
#include "nimbrel/providers/provider.h"

namespace {

using nimbrel::providers::Entry;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 100'000;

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

const std::vector<Entry>& entries() {
  static const auto sample = sampleEntries(kEntries);
  return sample;
}

void writeOurs(const std::vector<Entry>& records, std::string& out) {
  out.clear();
  nimbrel::net::JsonWriter writer(out);
  writer.beginArray();
  for (const auto& entry : records) nimbrel::net::writeRecord(writer, entry);
  writer.endArray();
}

// The members our writer writes for an entry, in its order, empty ones left
// out alike, allocated from `storage`.
boost::json::object documentOf(const Entry& entry, boost::json::storage_ptr storage = {}) {
  boost::json::object object(std::move(storage));
  object["id"] = entry.ID;
  object["name"] = entry.Name;
  object["is_directory"] = entry.IsDirectory;
  object["size"] = entry.Size;
  object["modified"] = entry.Modified;
  if (!entry.Created.empty()) object["created"] = entry.Created;
  if (entry.Width != 0) object["width"] = entry.Width;
  if (entry.Height != 0) object["height"] = entry.Height;
  if (entry.Duration != 0) object["duration"] = entry.Duration;
  if (!entry.Thumbnail.empty()) object["thumbnail"] = entry.Thumbnail;
  return object;
}

// Writes `document` into `out` from its start, growing it only when it is
// too short: a reused buffer, as ours is. Returns the length written.
std::size_t serializeInto(const boost::json::value& document, std::string& out) {
  boost::json::serializer serializer;
  serializer.reset(&document);
  std::size_t used = 0;
  while (!serializer.done()) {
    if (out.size() - used < 64 * 1024) out.resize(out.size() * 2 + 64 * 1024);
    used += serializer.read(out.data() + used, out.size() - used).size();
  }
  return used;
}

// Nanoseconds per entry of each writer, for the ratios printed after the run.
double oursPerEntry = 0;
double serializerPerEntry = 0;
double buildAndSerializePerEntry = 0;

// Runs `write` (which returns the bytes it wrote) once per iteration and
// reports its time per entry.
template <class Write>
double measure(benchmark::State& state, Write write) {
  std::size_t bytes = 0;
  Clock::duration took{};
  for (auto _ : state) {
    auto start = Clock::now();
    bytes += write();
    took += Clock::now() - start;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
  return std::chrono::duration<double, std::nano>(took).count() /
         static_cast<double>(state.iterations() * kEntries);
}

void BM_WriteEntries(benchmark::State& state) {
  std::string out;  // reused, as an answer buffer would be: measures the writer, not the allocator
  oursPerEntry = measure(state, [&] {
    writeOurs(entries(), out);
    benchmark::DoNotOptimize(out.data());
    return out.size();
  });
}

void BM_BoostJsonSerializer(benchmark::State& state) {
  std::string ours;
  writeOurs(entries(), ours);
  const auto document = boost::json::parse(ours);
  std::string out;
  serializerPerEntry = measure(state, [&] {
    auto written = serializeInto(document, out);
    benchmark::DoNotOptimize(out.data());
    return written;
  });
}

void BM_BoostJsonBuildAndSerialize(benchmark::State& state) {
  std::string out;
  buildAndSerializePerEntry = measure(state, [&] {
    // The resource Boost.JSON offers for a document built and dropped at once.
    boost::json::monotonic_resource arena;
    boost::json::array document(&arena);
    document.reserve(kEntries);
    for (const auto& entry : entries()) document.emplace_back(documentOf(entry, &arena));
    auto written = serializeInto(document, out);
    benchmark::DoNotOptimize(out.data());
    return written;
  });
}

BENCHMARK(BM_WriteEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonSerializer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonBuildAndSerialize)->Unit(benchmark::kMillisecond);

// Whether the document the second peer builds holds what our writer writes.
bool peersWriteTheSameEntries() {
  std::string ours;
  writeOurs(entries(), ours);
  boost::json::array built;
  for (const auto& entry : entries()) built.emplace_back(documentOf(entry));
  return boost::json::parse(ours) == boost::json::value(std::move(built));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!peersWriteTheSameEntries()) {
    std::fprintf(stderr, "the Boost.JSON document differs from what our writer writes\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (oursPerEntry > 0 && serializerPerEntry > 0 && buildAndSerializePerEntry > 0) {
    std::printf(
        "\ntime per entry, our writer from the records / Boost.JSON: %.2f of its serializer on a "
        "built document, %.2f of building the document and serializing it\n",
        oursPerEntry / serializerPerEntry, oursPerEntry / buildAndSerializePerEntry);
  }
  benchmark::Shutdown();
  return 0;
}
