// The player's side of the far-drive benchmark (bench/far_drive.sh), over
// libcurl as a player's range reader: HTTP/1.1, one handle whose connections
// and TLS sessions carry over from request to request, and a body it stops
// reading is abandoned, which closes its connection. Every time is measured
// in this process from the moment a request starts, so no process start-up
// counts.
//
//   far_client seek  URL FILE_BYTES [options]
//       A ranged GET from 0, abandoned, then --seeks more to random offsets,
//       each after abandoning the last. Prints the time to first byte of each
//       counted seek (ms).
//   far_client tap   ENGINE_URL ACCOUNT_ID [--list PATH] [--pause-ms MS]
//                    --file ID [--file ID]... [options]
//       What a user's tap costs through the engine: the listing, then per
//       file its resolve and the proxy URL's first byte, each file abandoned
//       for the next. Prints list=MS, then resolveN=MS firstN=MS per file.
//   far_client quark API_BASE COOKIE --file ID [--file ID]... [options]
//   far_client baidu API_BASE ACCESS_TOKEN --file N [--file N]... [options]
//       The same taps made straight at the drive, as its own client makes
//       them: the download API call on a warm connection, then the download.
//   far_client read  URL [options]
//       One GET read to its end. Prints rate=MB/s bytes=N complete=0|1.
//
// Options: -H HEADER (repeatable), --cacert FILE, --length BYTES (the range
// asked: bytes=OFFSET-(OFFSET+LENGTH-1); default open-ended), --read BYTES
// (taken of each body before it is abandoned; 0 reads it whole; default
// 256 KiB), --dwell-ms MS (the time a player sits on a body it stopped
// reading, its buffer full, before leaving it; default 500), --seeks N
// (default 1), --engine-secret SECRET (for tap). quark, baidu and tap also
// print rate=MB/s of the last file's read, for --read 0.
#include <curl/curl.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

double millisSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Options {
  std::vector<std::string> positional;
  std::vector<std::string> headers;
  std::vector<std::string> files;
  std::string cacert;
  std::string secret;
  std::string listPath;
  bool list = false;
  std::optional<std::uint64_t> length;
  std::uint64_t read = 256 * 1024;
  std::chrono::milliseconds dwell{500};
  std::chrono::milliseconds pause{0};
  int seeks = 1;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (!flag.starts_with("-")) {
      options.positional.emplace_back(flag);
      continue;
    }
    if (i + 1 >= argc) fail("missing value after " + std::string(flag));
    std::string value = argv[++i];
    if (flag == "-H") {
      options.headers.push_back(value);
    } else if (flag == "--file") {
      options.files.push_back(value);
    } else if (flag == "--cacert") {
      options.cacert = value;
    } else if (flag == "--engine-secret") {
      options.secret = value;
    } else if (flag == "--list") {
      options.list = true;
      options.listPath = value;
    } else if (flag == "--length") {
      options.length = std::stoull(value);
    } else if (flag == "--read") {
      options.read = std::stoull(value);
    } else if (flag == "--dwell-ms") {
      options.dwell = std::chrono::milliseconds(std::stoll(value));
    } else if (flag == "--pause-ms") {
      options.pause = std::chrono::milliseconds(std::stoll(value));
    } else if (flag == "--seeks") {
      options.seeks = std::stoi(value);
    } else {
      fail("unknown option " + std::string(flag));
    }
  }
  return options;
}

struct Request {
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;   // a POST with this body
  std::optional<std::string> range;  // "FIRST-" or "FIRST-LAST"
  std::uint64_t readBytes = 0;       // abandon after this many body bytes; 0: read it all
  std::chrono::milliseconds dwell{0};
  bool keepBody = false;  // for API answers: bounded, see onBody
  bool followRedirects = false;
};

struct Fetched {
  long status = 0;
  double firstByteMs = -1;  // from the start of the request; -1 when none came
  double seconds = 0;       // the whole request
  std::uint64_t bytes = 0;
  bool complete = false;  // the body ended as its framing said
  std::string body;
};

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One player: a libcurl handle kept from request to request.
class Player {
 public:
  explicit Player(std::string cacert) : easy_(curl_easy_init()), cacert_(std::move(cacert)) {
    if (!easy_) fail("curl_easy_init");
  }

  Fetched fetch(const Request& request) {
    CURL* easy = easy_.get();
    curl_easy_reset(easy);  // options only: connections and sessions stay
    if (!cacert_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, cacert_.c_str());
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const auto& header : request.headers) {
      auto* list = curl_slist_append(headers.get(), header.c_str());
      if (!list) fail("curl_slist_append");
      (void)headers.release();  // the same list, one entry longer
      headers.reset(list);
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    // A drive that sends nothing for a minute fails the run instead of holding it.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    if (request.range) curl_easy_setopt(easy, CURLOPT_RANGE, request.range->c_str());
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
    }
    Transfer transfer{.request = request};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Player::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    transfer.start = Clock::now();
    auto result = curl_easy_perform(easy);
    auto end = Clock::now();
    auto& fetched = transfer.fetched;
    fetched.seconds = std::chrono::duration<double>(end - transfer.start).count();
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &fetched.status);
    fetched.complete = result == CURLE_OK;
    if (result != CURLE_OK && !transfer.abandoned && fetched.bytes == 0) {
      fail(request.url + ": " + curl_easy_strerror(result));
    }
    return std::move(fetched);
  }

 private:
  struct Transfer {
    const Request& request;
    Clock::time_point start;
    Fetched fetched;
    bool abandoned = false;
  };

  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* opaque) {
    auto& transfer = *static_cast<Transfer*>(opaque);
    auto& fetched = transfer.fetched;
    if (fetched.firstByteMs < 0) fetched.firstByteMs = millisSince(transfer.start, Clock::now());
    fetched.bytes += size;
    if (transfer.request.keepBody) {
      if (fetched.body.size() + size > (1 << 20)) return 0;
      fetched.body.append(data, size);
    }
    auto wanted = transfer.request.readBytes;
    if (wanted > 0 && fetched.bytes >= wanted) {
      // The player's buffer is full: it stops reading, then leaves.
      std::this_thread::sleep_for(transfer.request.dwell);
      transfer.abandoned = true;
      return 0;
    }
    return size;
  }

  std::unique_ptr<CURL, EasyFree> easy_;
  std::string cacert_;
};

std::string rangeFrom(std::uint64_t offset, const std::optional<std::uint64_t>& length) {
  auto range = std::to_string(offset) + "-";
  if (length) range += std::to_string(offset + *length - 1);
  return range;
}

// A media request as a player makes it.
Request playerRequest(std::string url, const Options& options, std::uint64_t offset = 0) {
  return {.url = std::move(url),
          .headers = options.headers,
          .range = rangeFrom(offset, options.length),
          .readBytes = options.read,
          .dwell = options.dwell};
}

Fetched expectBody(Fetched fetched, const std::string& what) {
  if (fetched.status < 200 || fetched.status > 299 || fetched.firstByteMs < 0) {
    fail(what + ": status " + std::to_string(fetched.status) + ", no body");
  }
  return fetched;
}

void seek(const Options& options) {
  if (options.positional.size() != 2) fail("usage: far_client seek URL FILE_BYTES [options]");
  const auto& url = options.positional[0];
  auto fileBytes = std::stoull(options.positional[1]);
  auto span = options.length.value_or(options.read);
  if (fileBytes <= span) fail("the file is smaller than one seek");
  std::mt19937_64 random(13);
  std::uniform_int_distribution<std::uint64_t> offsets(0, fileBytes - span);
  Player player(options.cacert);
  expectBody(player.fetch(playerRequest(url, options)), "first request");
  for (int i = 0; i < options.seeks; ++i) {
    auto request = playerRequest(url, options, offsets(random));
    if (i + 1 == options.seeks) request.dwell = {};  // nothing follows to wait for
    auto fetched = expectBody(player.fetch(request), "seek");
    std::printf("%s%.2f", i ? " " : "", fetched.firstByteMs);
  }
  std::printf("\n");
}

std::string jsonString(const boost::json::value& value,
                       std::initializer_list<std::string_view> path) {
  const boost::json::value* at = &value;
  for (auto step : path) {
    if (at->is_array() && !step.empty() && std::isdigit(static_cast<unsigned char>(step[0]))) {
      at = &at->as_array().at(std::stoul(std::string(step)));
    } else {
      at = &at->as_object().at(step);
    }
  }
  return std::string(at->as_string());
}

boost::json::value parseAnswer(const Fetched& fetched, const std::string& what) {
  if (fetched.status != 200) {
    fail(what + ": status " + std::to_string(fetched.status) + " " + fetched.body);
  }
  try {
    return boost::json::parse(fetched.body);
  } catch (const std::exception&) {
    fail(what + ": not JSON: " + fetched.body);
  }
}

// Per file: how long asking for its link took, and then its first byte.
struct Tap {
  double resolveMs = 0;
  Fetched media;
};

void printTaps(const std::vector<Tap>& taps) {
  for (std::size_t i = 0; i < taps.size(); ++i) {
    std::printf(" resolve%zu=%.2f first%zu=%.2f", i + 1, taps[i].resolveMs, i + 1,
                taps[i].media.firstByteMs);
  }
  const auto& last = taps.back().media;
  std::printf(" rate=%.3f bytes=%llu complete=%d\n",
              static_cast<double>(last.bytes) / last.seconds / 1e6,
              static_cast<unsigned long long>(last.bytes), last.complete ? 1 : 0);
}

Request apiRequest(std::string url, std::vector<std::string> headers,
                   std::optional<std::string> body = std::nullopt) {
  return {.url = std::move(url),
          .headers = std::move(headers),
          .body = std::move(body),
          .keepBody = true};
}

void tap(const Options& options) {
  if (options.positional.size() != 2 || options.files.empty()) {
    fail("usage: far_client tap ENGINE_URL ACCOUNT_ID --file ID [options]");
  }
  const auto& engine = options.positional[0];
  const auto& account = options.positional[1];
  std::vector<std::string> headers = {"Authorization: Bearer " + options.secret,
                                      "Content-Type: application/json"};
  Player player(options.cacert);
  auto post = [&](const std::string& path, boost::json::object body) {
    body["account_id"] = account;
    return player.fetch(apiRequest(engine + path, headers, boost::json::serialize(body)));
  };
  if (options.list) {
    auto listed = post("/v1/files/list", {{"path", options.listPath}});
    parseAnswer(listed, "list");
    std::printf("list=%.2f", listed.seconds * 1000);
    std::this_thread::sleep_for(options.pause);
  }
  std::vector<Tap> taps;
  for (const auto& file : options.files) {
    auto resolved = post("/v1/files/resolve", {{"file_id", file}, {"path", file}});
    auto url = jsonString(parseAnswer(resolved, "resolve"), {"url"});
    Tap tap{.resolveMs = resolved.seconds * 1000};
    auto media = playerRequest(url, options);
    media.headers.push_back(headers[0]);
    tap.media = expectBody(player.fetch(media), "asset");
    taps.push_back(std::move(tap));
  }
  printTaps(taps);
}

void quark(const Options& options) {
  if (options.positional.size() != 2 || options.files.empty()) {
    fail("usage: far_client quark API_BASE COOKIE --file ID [options]");
  }
  const auto& api = options.positional[0];
  std::vector<std::string> headers = {
      "Cookie: " + options.positional[1], "Referer: https://pan.quark.localhost/",
      "User-Agent: Mozilla/5.0 quark-cloud-drive", "Content-Type: application/json"};
  Player player(options.cacert);
  // The drive's own client has its API connection warm from browsing.
  parseAnswer(player.fetch(apiRequest(api + "/file/sort?pr=ucpro&fr=pc&pdir_fid=0", headers)),
              "listing");
  std::vector<Tap> taps;
  for (const auto& file : options.files) {
    boost::json::object body{{"fids", boost::json::array{boost::json::value(file)}}};
    auto answer = player.fetch(
        apiRequest(api + "/file/download?pr=ucpro&fr=pc", headers, boost::json::serialize(body)));
    auto url = jsonString(parseAnswer(answer, "download"), {"data", "0", "download_url"});
    Tap tap{.resolveMs = answer.seconds * 1000};
    auto media = playerRequest(url, options);
    media.headers.insert(media.headers.end(), headers.begin(), headers.begin() + 3);
    tap.media = expectBody(player.fetch(media), "download");
    taps.push_back(std::move(tap));
  }
  std::printf("list=0");
  printTaps(taps);
}

void baidu(const Options& options) {
  if (options.positional.size() != 2 || options.files.empty()) {
    fail("usage: far_client baidu API_BASE ACCESS_TOKEN --file N [options]");
  }
  const auto& api = options.positional[0];
  const auto& token = options.positional[1];
  Player player(options.cacert);
  parseAnswer(player.fetch(apiRequest(api + "/xpan/nas?method=uinfo&access_token=" + token, {})),
              "user info");
  std::vector<Tap> taps;
  for (const auto& file : options.files) {
    auto answer =
        player.fetch(apiRequest(api + "/xpan/multimedia?method=filemetas&dlink=1&extra=1" +
                                    "&fsids=%5B" + file + "%5D&access_token=" + token,
                                {}));
    auto link = jsonString(parseAnswer(answer, "filemetas"), {"list", "0", "dlink"});
    Tap tap{.resolveMs = answer.seconds * 1000};
    auto media = playerRequest(link + "&access_token=" + token, options);
    media.headers.push_back("User-Agent: pan.baidu.localhost");
    media.followRedirects = true;
    tap.media = expectBody(player.fetch(media), "download");
    taps.push_back(std::move(tap));
  }
  std::printf("list=0");
  printTaps(taps);
}

void readWhole(const Options& options) {
  if (options.positional.size() != 1) fail("usage: far_client read URL [options]");
  Player player(options.cacert);
  auto request = playerRequest(options.positional[0], options);
  request.readBytes = 0;
  auto fetched = player.fetch(request);
  std::printf("rate=%.3f bytes=%llu complete=%d\n",
              static_cast<double>(fetched.bytes) / fetched.seconds / 1e6,
              static_cast<unsigned long long>(fetched.bytes), fetched.complete ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    std::string_view command = argc > 1 ? argv[1] : "";
    auto options = parseOptions(argc, argv);
    if (command == "seek") {
      seek(options);
    } else if (command == "tap") {
      tap(options);
    } else if (command == "quark") {
      quark(options);
    } else if (command == "baidu") {
      baidu(options);
    } else if (command == "read") {
      readWhole(options);
    } else {
      fail("usage: far_client seek|tap|quark|baidu|read ...");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "far_client: %s\n", error.what());
    return 1;
  }
  return 0;
}
