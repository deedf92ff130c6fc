/*
 * Runs the WebDAV client against real servers that all serve one temporary folder. The suite
 * builds the folder once, gives every item the same time and then starts the servers, which the
 * tests share through static pointers. Each test takes its server's name as parameter, connects
 * with that server's credentials and compares what the client lists or fetches with the disk
 * itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "nimbrel/providers/webdav.h"
#include "tests/support/apache_webdav.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/lighttpd_webdav.h"
#include "tests/support/nginx_webdav.h"
#include "tests/support/rclone_webdav.h"
#include "tests/support/result_matchers.h"
#include "tests/support/temp_dir.h"

namespace nimbrel::providers {
namespace {

namespace fs = std::filesystem;
using test_support::ApacheWebdav;
using test_support::ErrorIs;
using test_support::LighttpdWebdav;
using test_support::NginxWebdav;
using test_support::RcloneWebdav;
using test_support::TempDir;
using test_support::WebdavServer;

// 3,145,745 bytes, so the range 1000000-1999999 that is fetched below lies wholly inside the file.
constexpr std::size_t kBigFileBytes = 3 * 1024 * 1024 + 17;
constexpr std::string_view kStamp = "2021-06-01T12:34:56Z";

fs::file_time_type stampTime() {
  using namespace std::chrono;
  // file_clock may count from another epoch than the system clock, so the Unix seconds are
  // converted rather than used as they are.
  return file_clock::from_sys(sys_seconds{seconds{1622550896}});  // kStamp
}

void writeFile(const fs::path& path, std::string_view bytes) {
  // Opening an ofstream creates no folders, so the parents must exist first; the call accepts ones
  // that are already there.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Folders and files as the server should report them: name -> (is folder, size).
using Listing = std::map<std::string, std::pair<bool, std::int64_t>>;

Listing onDisk(const fs::path& folder) {
  Listing listing;
  for (const auto& item : fs::directory_iterator(folder)) {
    bool isFolder = item.is_directory();
    // A folder's own size depends on the file system, so it is recorded as 0, and the listing test
    // masks the client's value in the same way.
    listing[item.path().filename().string()] = {
        isFolder, isFolder ? 0 : static_cast<std::int64_t>(item.file_size())};
  }
  return listing;
}

// One server of each kind for the suite, over one folder with the names that
// trip up escaping: spaces, brackets, "&", "%", "#", "+", "?", a literal
// "%20", Chinese, an emoji, an empty folder and a file of a few MiB. rclone
// and lighttpd escape every byte of their hrefs that could need it, Apache
// writes them as most servers do, nginx leaves brackets and "&" raw.
class WebDAVAgainstRealServers : public ::testing::TestWithParam<std::string_view> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    const auto& root = folder_->path();
    writeFile(root / "Movies" / "Film 1.mkv", test_support::generatedBytes(0, kBigFileBytes));
    writeFile(root / "Movies" / "Extras" / "Trailer & Teaser.mp4", "trailer bytes");
    writeFile(root / "Movies" / "Extras" / "deeper" / "note.txt", "deep");
    writeFile(root / "100% #1?.txt", "percent, hash and question mark");
    writeFile(root / "literal%20name.txt", "not a space");
    writeFile(root / "中文目录" / "电影 第一部.mkv", "中文内容");
    writeFile(root / "Show [2020] #1 & 100% + 中文 🎬" / "S01E01 [1080p] & 50% #2 + 字幕 🎬.mkv",
              "episode bytes");
    writeFile(root / "top.txt", "");
    fs::create_directories(root / "empty folder");
    // Folders last and deepest first: adding to a folder changes its time.
    std::vector<fs::path> items;
    for (const auto& item : fs::recursive_directory_iterator(root)) items.push_back(item.path());
    // Compares numbers of path components: "Movies/Extras/deeper/note.txt" has four below the root
    // and goes before "Movies/Extras" with two. Items of equal depth cannot contain one another,
    // so their order is free.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto& item : items) fs::last_write_time(item, stampTime());
    servers_ = new Servers;
    servers_->emplace("rclone", std::make_unique<RcloneWebdav>(root));
    servers_->emplace("apache", std::make_unique<ApacheWebdav>(root));
    servers_->emplace("lighttpd", std::make_unique<LighttpdWebdav>(root));
#ifndef __APPLE__
    servers_->emplace("nginx", std::make_unique<NginxWebdav>(root));
#endif
  }

  // A skip in SetUp keeps the test body from running. The body would call server(), whose at()
  // throws for "nginx" on macOS, where no such entry was added.
  void SetUp() override {
#ifdef __APPLE__
    if (GetParam() == "nginx") {
      GTEST_SKIP() << "Homebrew's nginx comes without the dav-ext module, which answers PROPFIND";
    }
#endif
  }

  static void TearDownTestSuite() {
    // The servers were set up over the folder's path, so they go before the folder does.
    delete servers_;
    delete folder_;
  }

  static const WebdavServer& server() { return *servers_->at(GetParam()); }

  static Result<std::unique_ptr<WebDAV>> connect(std::string username, std::string password) {
    return NewWebDAV(Context::background(), server().url("/"), std::move(username),
                     std::move(password));
  }

  static std::unique_ptr<WebDAV> connect() {
    auto client = connect(server().options().username, server().options().password);
    EXPECT_TRUE(client.has_value());
    // An ASSERT cannot be used in a function that returns a value, so a failed connect comes back
    // as null and the caller's ASSERT_TRUE ends the test.
    return client ? std::move(*client) : nullptr;
  }

  // The body of a GET of the link, with `extra` headers besides its own.
  static std::pair<int, std::string> fetch(const Link& link,
                                           const std::map<std::string, std::string>& extra = {}) {
    net::Request request;
    request.url = link.URL;
    for (const auto& [name, value] : link.Headers) request.headers.set(name, value);
    for (const auto& [name, value] : extra) request.headers.set(name, value);
    auto response = providerHTTPClient().send(Context::background(), std::move(request));
    EXPECT_TRUE(response.has_value());
    if (!response) return {0, ""};
    // The limit of 64 MiB is far above the largest file served, about 3 MiB, and only bounds a
    // runaway answer.
    auto body = net::readPrefix(*response->body, 64 * 1024 * 1024);
    EXPECT_TRUE(body.has_value());
    return {response->status, body.value_or("")};
  }

  using Servers = std::map<std::string_view, std::unique_ptr<WebdavServer>>;
  static inline TempDir* folder_ = nullptr;
  static inline Servers* servers_ = nullptr;
};

// Walks the tree from "/" by the ids that the listings themselves return, so an id that does not
// lead back to its folder fails at the next step.
TEST_P(WebDAVAgainstRealServers, ListsEveryFolderExactlyAsOnDisk) {
  auto client = connect();
  ASSERT_TRUE(client);
  const auto& root = folder_->path();
  std::vector<std::string> pending = {"/"};
  std::size_t folders = 0;
  while (!pending.empty()) {
    auto id = pending.back();
    pending.pop_back();
    SCOPED_TRACE(id);
    ++folders;
    auto listed = client->List(Context::background(), "", id);
    ASSERT_TRUE(listed.has_value()) << SafeError(listed.error())->Code;

    Listing seen;
    // The root already ends in a slash: its child is "/" + "Movies", while a child of "/Movies" is
    // "/Movies/" + "Extras".
    auto prefix = id == "/" ? std::string("/") : id + "/";
    for (const auto& entry : *listed) {
      EXPECT_EQ(entry.ID, prefix + entry.Name);
      EXPECT_EQ(entry.Modified, kStamp) << entry.ID;
      seen[entry.Name] = {entry.IsDirectory, entry.IsDirectory ? 0 : entry.Size};
      if (entry.IsDirectory) pending.push_back(entry.ID);
    }
    // relative_path drops the leading slash; joining an absolute path to root would replace root
    // altogether.
    EXPECT_EQ(seen, onDisk(root / fs::path(id).relative_path()));
  }
  // The root, Movies, Extras, deeper, the Chinese folder, the Show folder and the empty one.
  EXPECT_EQ(folders, 7u);
}

TEST_P(WebDAVAgainstRealServers, ResolvedLinksFetchTheBytesOnDisk) {
  auto client = connect();
  ASSERT_TRUE(client);
  const auto& root = folder_->path();
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    auto id = "/" + fs::relative(item.path(), root).string();
    SCOPED_TRACE(id);
    ++files;
    auto link = client->Resolve(Context::background(), id, "");
    ASSERT_TRUE(link.has_value());
    auto [status, body] = fetch(*link);
    EXPECT_EQ(status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the length and not megabytes of
    // content.
    EXPECT_TRUE(body == readFile(item.path())) << body.size() << " bytes";
  }
  EXPECT_EQ(files, 8u);

  auto big = client->Resolve(Context::background(), "", "/Movies/Film 1.mkv");
  ASSERT_TRUE(big.has_value());
  // Both ends of a byte range are included, so this asks for 1,999,999 - 1,000,000 + 1 = 1,000,000
  // bytes.
  auto [status, slice] = fetch(*big, {{"Range", "bytes=1000000-1999999"}});
  EXPECT_EQ(status, 206);
  EXPECT_TRUE(slice == test_support::generatedBytes(1000000, 1000000));

  // The same URL without the link's headers: the 401 shows that the server does ask for
  // credentials and that the link carries them in its headers, not in its URL.
  auto [refused, ignored] = fetch(Link{.URL = big->URL});
  EXPECT_EQ(refused, 401);
}

TEST_P(WebDAVAgainstRealServers, WrongCredentialsFailAtConnect) {
  const std::pair<std::string, std::string> cases[] = {
      {server().options().username, "wrong"},
      {"someone else", server().options().password},
      {"", ""},
  };
  for (const auto& [username, password] : cases) {
    SCOPED_TRACE(username);
    auto client = connect(username, password);
    EXPECT_THAT(client, ErrorIs(ErrAuthenticationExpired));
  }
}

TEST_P(WebDAVAgainstRealServers, AMissingFolderIsNotFound) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto listed = client->List(Context::background(), "", "/no such folder");
  EXPECT_THAT(listed, ErrorIs(ErrNotFound));
}

constexpr std::string_view kServers[] = {"rclone", "apache", "nginx", "lighttpd"};

// The parameter becomes the end of the test's name, as in "AMissingFolderIsNotFound/apache", so it
// may hold only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Servers, WebDAVAgainstRealServers, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nimbrel::providers
