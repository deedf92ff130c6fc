// Listing a folder of 10,000 entries served by a real WebDAV server: the time
// of WebDAV::List beside the time the curl tool takes to fetch the same
// PROPFIND answer, and the heap a listing peaks at while it parses.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <pugixml.hpp>

#include "bench/heap_counter.h"
#include "nimbrel/providers/webdav.h"
#include "tests/support/rclone_webdav.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nimbrel::providers::WebDAV;

constexpr int kEntries = 10'000;
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:creationdate/></d:prop></d:propfind>";

struct Setup {
  nimbrel::test_support::TempDir folder;
  std::unique_ptr<nimbrel::test_support::RcloneWebdav> server;
  std::unique_ptr<WebDAV> client;
  std::vector<std::string> curlArguments;
};

Setup* setup = nullptr;

void BM_List(benchmark::State& state) {
  std::size_t entries = 0;
  for (auto _ : state) {
    auto listed = setup->client->List(nimbrel::net::Context::background(), "", "/many");
    if (!listed) {
      state.SkipWithError("List failed");
      return;
    }
    entries = listed->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_CurlToolPropfind(benchmark::State& state) {
  std::vector<char*> argv;
  for (auto& argument : setup->curlArguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlToolPropfind)->Unit(benchmark::kMillisecond)->UseRealTime();

// The size of the answer the curl tool gets, fetched once with libcurl.
std::size_t answerBytes(const std::string& url, const std::string& login) {
  std::size_t bytes = 0;
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Depth: 1");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, "PROPFIND");
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_USERPWD, login.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, kPropfindBody.data());
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(
      easy.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void* total) {
        *static_cast<std::size_t*>(total) += size * count;
        return size * count;
      });
  if (curl_easy_perform(easy.get()) != CURLE_OK) bytes = 0;
  curl_slist_free_all(headers);
  return bytes;
}

void fill(const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < kEntries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "第 %05d 集 & more.mkv", i);
    std::ofstream(folder / name) << i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  pugi::set_memory_management_functions(nimbrel::bench::allocate, nimbrel::bench::release);
  benchmark::Initialize(&argc, argv);

  Setup state;
  setup = &state;
  fill(state.folder.path() / "many");
  state.server = std::make_unique<nimbrel::test_support::RcloneWebdav>(state.folder.path());
  const auto& options = state.server->options();
  auto client =
      nimbrel::providers::NewWebDAV(nimbrel::net::Context::background(), state.server->url("/"),
                                    options.username, options.password);
  if (!client) {
    std::fprintf(stderr, "connect failed: %s\n",
                 nimbrel::providers::SafeError(client.error())->Code.c_str());
    return 1;
  }
  state.client = std::move(*client);
  state.curlArguments = {"curl",
                         "--silent",
                         "--show-error",
                         "--fail",
                         "--noproxy",
                         "*",
                         "--request",
                         "PROPFIND",
                         "--header",
                         "Depth: 1",
                         "--header",
                         "Content-Type: application/xml; charset=utf-8",
                         "--user",
                         options.username + ":" + options.password,
                         "--data-binary",
                         std::string(kPropfindBody),
                         state.server->url("/many/")};

  // Warm the server's own listing cache so both sides see the same server.
  auto warm = state.client->List(nimbrel::net::Context::background(), "", "/many");
  if (!warm || warm->size() != kEntries) {
    std::fprintf(stderr, "expected %d entries, got %zu\n", kEntries, warm ? warm->size() : 0);
    return 1;
  }

  nimbrel::bench::openHeapWindow();
  {
    auto listed = state.client->List(nimbrel::net::Context::background(), "", "/many");
    benchmark::DoNotOptimize(listed);
  }
  auto peak = nimbrel::bench::heapPeak();
  nimbrel::bench::closeHeapWindow();

  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nlisting of %d entries: peak heap during List %.1f MiB (answer, XML tree and entries)\n",
      kEntries, static_cast<double>(peak) / (1024.0 * 1024.0));
  std::printf("answer size: %zu bytes\ncurl command timed:",
              answerBytes(state.server->url("/many/"), options.username + ":" + options.password));
  for (const auto& argument : state.curlArguments) {
    // The login is the fixture's, but a password is not printed anyway.
    bool login = argument.starts_with(options.username + ":");
    std::printf(" '%s'", login ? (options.username + ":***").c_str() : argument.c_str());
  }
  std::printf("\n");
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
