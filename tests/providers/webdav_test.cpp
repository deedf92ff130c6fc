/*
 * Checks the WebDAV client against a scripted HTTP server and the multistatus reader against
 * bodies held in memory. Small helpers build the XML answers; the fixture registers one for a
 * request target, lets the client list a folder, and the tests then look at the requests recorded
 * or the entries returned. Connecting sends a probe of its own, so its answer must be registered
 * before the client is made. Tests that need no probe build the client with fromEndpoint instead.
 */
#include "nimbrel/providers/webdav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nimbrel/net/json_writer.h"
#include "nimbrel/providers/webdav_multistatus.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/joining_thread.h"
#include "tests/support/piecewise_body.h"
#include "tests/support/refusing_port.h"
#include "tests/support/result_matchers.h"

namespace nimbrel::providers {
namespace {

using test_support::ErrorIs;
using test_support::FakeHttpServer;
using test_support::IsOkAndHolds;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Compared byte for byte with what the client sends, so a property added to or dropped from the
// client's request must be changed here too, along with the length checked below.
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:creationdate/></d:prop></d:propfind>";

// Declares the prefix D that the fragments from the helpers below use.
std::string multistatus(std::string_view responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">" +
         std::string(responses) + "</D:multistatus>";
}

// The status belongs to this group of properties alone. One response may hold several groups, such
// as found properties under 200 beside missing ones under 404.
std::string propstat(std::string_view props, std::string_view status = "HTTP/1.1 200 OK") {
  return "<D:propstat><D:prop>" + std::string(props) + "</D:prop><D:status>" + std::string(status) +
         "</D:status></D:propstat>";
}

// An href as servers put it into XML: a raw "&" would make the document
// malformed, so they write "&amp;".
std::string response(std::string_view href, std::string_view propstats) {
  // Only "&" is replaced, since no href in these tests holds a "<". Percent escapes pass through
  // as they are, so "%26" and "&" stay two different spellings for the client to read.
  std::string escaped;
  for (char c : href) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
  return "<D:response><D:href>" + escaped + "</D:href>" + std::string(propstats) + "</D:response>";
}

// The collection element is what makes an entry a folder; the slash at the end of the href does
// not decide it here.
std::string folder(std::string_view href) {
  return response(href, propstat("<D:resourcetype><D:collection/></D:resourcetype>"));
}

std::string file(std::string_view href) {
  return response(href, propstat("<D:resourcetype/><D:getcontentlength>1</D:getcontentlength>"));
}

Reply answer(std::string body, unsigned status = 207) {
  return Reply(status)
      .header("Content-Type", "application/xml; charset=utf-8")
      .body(std::move(body));
}

std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> result;
  for (const auto& entry : entries) result.push_back(entry.ID);
  return result;
}

// Comparing the JSON checks all the fields the writer shows at once, including that "created" is
// left out when the server gave no usable date.
std::vector<std::string> asJson(const std::vector<Entry>& entries) {
  std::vector<std::string> result;
  for (const auto& entry : entries) result.push_back(net::toJson(entry));
  return result;
}

// A server whose root folder answers every probe with an empty listing.
class WebDAVTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebDAV> connect(std::string_view path = "/dav/", std::string username = {},
                                  std::string password = {}) {
    // Must come before NewWebDAV, which sends its probe at once. The path is registered as given,
    // so it has to be the normalised one, ending in a slash: "/dav/", not "/dav".
    server.on("PROPFIND", std::string(path), answer(multistatus(folder(path))));
    auto client = NewWebDAV(ctx, server.url(path), std::move(username), std::move(password));
    EXPECT_TRUE(client.has_value());
    return client ? std::move(*client) : nullptr;
  }

  // The same folder is named twice: target is the escaped path on the server, listed the plain
  // path in the drive, as in "/dav/Show%20%5B2020%5D/" and "/Show [2020]". It uses the fixture's
  // client, so the test must have set that from connect() first.
  Result<std::vector<Entry>> listFolder(std::string_view target, std::string body,
                                        std::string_view listed) {
    server.on("PROPFIND", std::string(target), answer(std::move(body)));
    return client->List(ctx, "", listed);
  }

  // Declared before the client, so it is destroyed after it and outlives the connections made to
  // it.
  FakeHttpServer server;
  Context ctx = Context::background();
  std::unique_ptr<WebDAV> client;
};

TEST_F(WebDAVTest, ConnectNormalisesTheEndpointAndProbesItsRoot) {
  // Query and fragment are dropped and slashes at the end become one. Escapes in the input are
  // understood, so "%2F" turns into a real separator. The "%" that ends "100%" begins no escape,
  // stands for itself and becomes "%25".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/dav", "/dav/"},
      {"/dav/", "/dav/"},
      {"/dav///", "/dav/"},
      {"/dav?a=1#top", "/dav/"},
      {"", "/"},
      {"/my%20dav", "/my%20dav/"},
      {"/a%2Fb/", "/a/b/"},
      {"/%E4%B8%AD", "/%E4%B8%AD/"},
      // As a browser's address bar shows it.
      {"/dav/sub dir 中/", "/dav/sub%20dir%20%E4%B8%AD/"},
      {"/[x] {y}|^`\"100%", "/%5Bx%5D%20%7By%7D%7C%5E%60%22100%25/"},
  };
  // Answers whatever target is asked for, so a wrongly built one shows in the comparison below
  // instead of as a failed connect.
  server.otherwise([](const RecordedRequest&) { return answer(multistatus("")); });
  for (const auto& [path, probed] : cases) {
    SCOPED_TRACE(path);
    // Put together by hand because the cases must reach the client exactly as written, including
    // the empty path.
    auto endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
    auto connected = NewWebDAV(ctx, endpoint, "", "");
    ASSERT_TRUE(connected.has_value());
    auto& webdav = **connected;
    EXPECT_EQ(server.requests().back().target, probed);
    EXPECT_EQ(webdav.Name(), "127.0.0.1");
    EXPECT_EQ(webdav.Root(), "/");
    EXPECT_EQ(webdav.Credential(), "");
    // Shows that the normalised endpoint is also the base of links, not just the target of the
    // probe.
    auto link = webdav.Resolve(ctx, "", "/x");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->URL,
              "http://127.0.0.1:" + std::to_string(server.port()) + std::string(probed) + "x");
  }
}

TEST(WebDAV, RejectsEndpointsThatAreNotPlainHttpUrlsWithoutAnyRequest) {
  FakeHttpServer server;
  // Points the endpoint at a server that is really running, so a request sent in spite of the bad
  // endpoint would be counted at the end.
  auto at = [&](std::string_view prefix) {
    return std::string(prefix) + "127.0.0.1:" + std::to_string(server.port()) + "/dav/";
  };
  const std::string cases[] = {
      at("ftp://"),
      at("http://user:secret@"),
      at("https://user@"),
      at("http://us er@"),
      "/dav/",
      "",
      "http:///dav/",
      "ftp://127.0.0.1/a b/",
      "/dav/sub dir/",
      // Control bytes would reach the server escaped, as a path of their own.
      at("http://") + "\r\n",
      at("http://") + "x\x7f",
      at("http://") + "\x01",
      at("http://") + "a\tb",
      at("http://") + "?q=\n",
  };
  for (const auto& endpoint : cases) {
    SCOPED_TRACE(endpoint);
    auto connected = NewWebDAV(Context::background(), endpoint, "user", "secret");
    EXPECT_THAT(connected, ErrorIs(ErrInvalidRequest));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(WebDAV, NameIsTheHostWithoutPortOrBrackets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://[::1]:8080/dav", "::1"},
      {"https://files.example.org:8443/", "files.example.org"},
      {"HTTP://192.0.2.7", "192.0.2.7"},
  };
  for (const auto& [endpoint, name] : cases) {
    SCOPED_TRACE(endpoint);
    // fromEndpoint sends no probe, so the hosts named here need not exist.
    auto webdav = WebDAV::fromEndpoint(endpoint, "", "");
    ASSERT_TRUE(webdav.has_value());
    EXPECT_EQ((*webdav)->Name(), name);
  }
}

// The probe and a listing must be the same kind of request, differing only in their target, so
// both recorded requests go through the same checks.
TEST_F(WebDAVTest, SendsOnePropfindOfDepthOneWithTheFixedBody) {
  client = connect("/dav/", "user", "pass");
  ASSERT_TRUE(client);
  ASSERT_TRUE(listFolder("/dav/Movies/", multistatus(""), "/Movies").has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // the probe, then the listing
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "PROPFIND");
    // Depth 1 asks for the folder and its direct children; the folder's own entry therefore comes
    // back too and has to be dropped from the listing.
    EXPECT_EQ(request.header("Depth"), "1");
    EXPECT_EQ(request.header("Content-Type"), "application/xml; charset=utf-8");
    // The Base64 form of "user:pass".
    EXPECT_EQ(request.header("Authorization"), "Basic dXNlcjpwYXNz");
    EXPECT_EQ(request.body, kPropfindBody);
    EXPECT_EQ(request.body.size(), 186u);
  }
  EXPECT_EQ(requests[0].target, "/dav/");
  EXPECT_EQ(requests[1].target, "/dav/Movies/");
}

TEST_F(WebDAVTest, ListsThePathElseTheFolderIdElseTheRootNeverAboveTheEndpoint) {
  client = connect();
  ASSERT_TRUE(client);
  server.otherwise([](const RecordedRequest&) { return answer(multistatus("")); });
  struct Case {
    std::string_view folderID, path, target;
  };
  // A path wins over the folder id, and with neither the root is listed. A ".." at the root has
  // nowhere to go and is dropped, so "/../../private" ends as "/dav/private/". In a drive path "#"
  // and "?" are plain characters and must be escaped, or they would cut the path short.
  const Case cases[] = {
      {"/ignored", "/Movies", "/dav/Movies/"},
      {"/Shows", "", "/dav/Shows/"},
      {"", "", "/dav/"},
      {"", "Shows/", "/dav/Shows/"},
      {"", "/../../private", "/dav/private/"},
      {"", "/a b/#1?", "/dav/a%20b/%231%3F/"},
  };
  for (const auto& [folderID, path, target] : cases) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client->List(ctx, folderID, path).has_value());
    EXPECT_EQ(server.requests().back().target, target);
  }
}

TEST(WebDAV, SendsBasicAuthorizationOnlyWhenAUserNameOrPasswordIsSet) {
  struct Case {
    std::string username, password;
    std::optional<std::string> authorization;
  };
  // The header is the Base64 form of name, colon and password: "dXNlcjo=" is "user:" and
  // "OnNlY3JldA==" is ":secret", so the colon stays when one side is empty. The last case keeps
  // its outer blanks and the colon inside the password, which is unambiguous because the first
  // colon ends the name.
  const Case cases[] = {
      {"", "", std::nullopt},
      {"user", "", "Basic dXNlcjo="},
      {"", "secret", "Basic OnNlY3JldA=="},
      {" 用户 ", "p:w ", "Basic IOeUqOaItyA6cDp3IA=="},
  };
  for (const auto& [username, password, authorization] : cases) {
    SCOPED_TRACE(username + ":" + password);
    FakeHttpServer server;
    server.on("PROPFIND", "/", answer(multistatus("")));
    auto webdav = NewWebDAV(Context::background(), server.url(), username, password);
    ASSERT_TRUE(webdav.has_value());
    EXPECT_EQ(server.requests().at(0).header("Authorization"), authorization);
    auto link = (*webdav)->Resolve(Context::background(), "/a", "");
    ASSERT_TRUE(link.has_value());
    // Basic credentials carry no end date, so the link names none.
    EXPECT_FALSE(link->ExpiresAt.has_value());
    // A link must carry the same header as the requests, and no headers at all when there are no
    // credentials.
    std::map<std::string, std::string> headers;
    if (authorization) headers.emplace("Authorization", *authorization);
    EXPECT_EQ(link->Headers, headers);
  }
}

TEST_F(WebDAVTest, KeepsOnlyDirectChildrenOfTheListedFolderInDocumentOrder) {
  client = connect();
  ASSERT_TRUE(client);
  auto self = "http://127.0.0.1:" + std::to_string(server.port());
  // Seven of these seventeen responses are kept. Hrefs are resolved against the listed folder
  // before they are judged: "./Extras/../dotted.mkv" becomes a direct child, while
  // "/dav/Movies/../../private" becomes "/private" and falls outside. A response whose only
  // property group is a 404 is left out without failing the rest.
  auto body =
      multistatus(folder("/dav/Movies/") +                         // the folder itself
                  file("/dav/Movies/b.mkv") +                      //
                  folder("/dav/Movies/Extras/") +                  //
                  file("/dav/Movies/Extras/deep.mkv") +            // a grandchild
                  file(self + "/dav/Movies/same%20host.mkv") +     //
                  file("http://elsewhere.example/dav/Movies/x") +  // another host
                  file("//elsewhere.example/dav/Movies/y") +       //
                  file("http://127.0.0.1:1/dav/Movies/z") +        // another port
                  file("relative%20one.mkv") +                     // resolved against the folder
                  file("./Extras/../dotted.mkv") +                 //
                  file("/dav/Movies/caf%C3%A9%20%23%25%26.txt") +  //
                  file("/dav/Other/a.mkv") +                       // beside, not below
                  file("/elsewhere/Movies/a.mkv") +                // outside the endpoint
                  file("/dav/Movies/../../private") +              // climbs out
                  file("a b:c.mkv") +                              // not a URL reference
                  response("/dav/Movies/denied.mkv", propstat("", "HTTP/1.1 404 Not Found")) +
                  file("/dav/Movies/a.mkv"));

  auto listed = listFolder("/dav/Movies/", body, "/Movies");
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(ids(*listed), ElementsAre("/Movies/b.mkv", "/Movies/Extras", "/Movies/same host.mkv",
                                        "/Movies/relative one.mkv", "/Movies/dotted.mkv",
                                        "/Movies/café #%&.txt", "/Movies/a.mkv"));
  // The helper writes no display name, so the name is the last segment of the href with its
  // escapes decoded.
  EXPECT_EQ(listed->at(5).Name, "café #%&.txt");

  // An id read from an escaped href is escaped the same way again.
  auto link = client->Resolve(ctx, listed->at(5).ID, "");
  ASSERT_TRUE(link.has_value());
  // The server wrote "%26", yet the link has a bare "&", which may stand in a URL path as it is;
  // both spellings lead to the same file.
  EXPECT_EQ(link->URL, self + "/dav/Movies/caf%C3%A9%20%23%25&.txt");
}

// With nothing to strip from the front, "/dav/" on the server is simply the folder "/dav" of the
// drive, and the root's own entry is still dropped.
TEST_F(WebDAVTest, AnEndpointAtTheServerRootTakesServerPathsAsIds) {
  client = connect("/");
  ASSERT_TRUE(client);
  auto listed = listFolder("/", multistatus(folder("/") + folder("/dav/") + file("/a.txt")), "");
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(ids(*listed), ElementsAre("/dav", "/a.txt"));
}

TEST_F(WebDAVTest, ReadsHrefsInEveryShapeServersWriteThem) {
  client = connect();
  ASSERT_TRUE(client);
  auto self = "http://127.0.0.1:" + std::to_string(server.port());
  // The folder itself, a file, a folder and a file, as each server escapes them.
  struct Case {
    std::string server;
    std::vector<std::string> hrefs;
  };
  // All four spellings must give the same ids. A "+" is a plus and not a blank, whether raw or
  // written "%2B". In the unescaped set the "%" of "100% & more" is followed by a blank, not by
  // two hex digits, so it is taken as itself.
  const Case cases[] = {
      {"nginx: brackets raw",
       {"/dav/Show%20[2020]/", "/dav/Show%20[2020]/S01%20E01%20%E4%B8%AD.mkv",
        "/dav/Show%20[2020]/Extras%20[x]/",
        "/dav/Show%20[2020]/100%25%20&%20more+%F0%9F%8E%AC.txt"}},
      {"Apache: lower-case escapes",
       {"/dav/Show%20%5b2020%5d/", "/dav/Show%20%5b2020%5d/S01%20E01%20%e4%b8%ad.mkv",
        "/dav/Show%20%5b2020%5d/Extras%20%5bx%5d/",
        "/dav/Show%20%5b2020%5d/100%25%20&%20more+%f0%9f%8e%ac.txt"}},
      {"lighttpd: absolute, all escaped",
       {self + "/dav/Show%20%5B2020%5D/", self + "/dav/Show%20%5B2020%5D/S01%20E01%20%E4%B8%AD.mkv",
        self + "/dav/Show%20%5B2020%5D/Extras%20%5Bx%5D/",
        self + "/dav/Show%20%5B2020%5D/100%25%20%26%20more%2B%F0%9F%8E%AC.txt"}},
      {"nothing escaped",
       {"/dav/Show [2020]/", "/dav/Show [2020]/S01 E01 中.mkv", "/dav/Show [2020]/Extras [x]/",
        "/dav/Show [2020]/100% & more+🎬.txt"}},
  };
  for (const auto& [name, hrefs] : cases) {
    SCOPED_TRACE(name);
    // The target is the same for all four: how a server escapes its hrefs has no effect on how the
    // client escapes its own request.
    auto listed = listFolder(
        "/dav/Show%20%5B2020%5D/",
        multistatus(folder(hrefs[0]) + file(hrefs[1]) + folder(hrefs[2]) + file(hrefs[3])),
        "/Show [2020]");
    ASSERT_TRUE(listed.has_value());
    EXPECT_THAT(ids(*listed), ElementsAre("/Show [2020]/S01 E01 中.mkv", "/Show [2020]/Extras [x]",
                                          "/Show [2020]/100% & more+🎬.txt"));
    // EXPECT_THAT does not end the test, so a listing of the wrong length must skip the element
    // checks, where at(1) could throw.
    if (listed->size() != 3) continue;
    EXPECT_EQ(listed->at(1).Name, "Extras [x]");
    EXPECT_TRUE(listed->at(1).IsDirectory);
  }
}

TEST_F(WebDAVTest, ReadsEntryFieldsWhateverThePrefixes) {
  client = connect();
  ASSERT_TRUE(client);
  // Prefixes differ per element, as servers mix their own namespaces in.
  auto body =
      "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\" xmlns:lp1=\"DAV:\" xmlns:z=\"DAV:\">"
      "<response><href>/dav/F/</href><propstat><prop/><status>HTTP/1.1 200 OK</status>"
      "</propstat></response>"
      "<z:response><z:href>/dav/F/Sub/</z:href><z:propstat><z:prop>"
      "<lp1:resourcetype><z:collection/></lp1:resourcetype>"
      "<z:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</z:getlastmodified>"
      "</z:prop></z:propstat></z:response>" +
      response("/dav/F/film.mkv",
               propstat("<D:displayname>Film</D:displayname>"
                        "<D:getcontentlength> 1234567890123 </D:getcontentlength>"
                        "<D:getlastmodified>Sunday, 06-Nov-94 08:49:37 GMT</D:getlastmodified>") +
                   propstat("<D:creationdate/>", "HTTP/1.1 404 Not Found")) +
      response("/dav/F/dated.txt",
               propstat("<D:getcontentlength>12abc</D:getcontentlength>"
                        "<D:getlastmodified>Sun Nov  6 08:49:37 1994</D:getlastmodified>"
                        "<D:creationdate>2024-02-29T23:30:00.123+08:00</D:creationdate>")) +
      response("/dav/F/bare.txt",
               propstat("<D:getlastmodified>yesterday</D:getlastmodified>"
                        "<D:creationdate>2024-02-29 23:30:00</D:creationdate>")) +
      response("/dav/F/cdata.txt", propstat("<D:displayname><![CDATA[a<b]]>&amp;c</D:displayname>"
                                            "<D:getcontentlength></D:getcontentlength>")) +
      // A name's text is its own character data and CDATA, less runs of mere
      // white space between markup.
      response("/dav/F/blank.txt", propstat("<D:displayname>\n <!-- x -->\t</D:displayname>")) +
      response(
          "/dav/F/runs.txt",
          propstat("<D:displayname> <![CDATA[ a ]]> b<!--c-->d<D:i>e</D:i>f </D:displayname>")) +
      // The first of each element counts.
      "<D:response><D:href>/dav/F/first.txt</D:href><D:href>/dav/F/second.txt</D:href>" +
      propstat("<D:displayname>one</D:displayname><D:displayname>two</D:displayname>") +
      "</D:response></multistatus>";

  // The first response is the folder itself and gives no entry. The one for Sub has a property
  // group without any status, which counts as acceptable.
  auto listed = listFolder("/dav/F/", body, "/F");
  ASSERT_TRUE(listed.has_value());
  // A display name replaces the name but not the id. The three HTTP date forms give the same
  // moment; an unreadable one gives 1970 and an unreadable size 0. A creation date is moved to UTC
  // without its fraction, 23:30 at +08:00 being 15:30Z, and left out when malformed. For runs.txt
  // the blank first run is dropped, " a ", " b", "d" and "f " are joined, and the nested "e" is
  // ignored.
  EXPECT_THAT(asJson(*listed),
              ElementsAreArray({
                  R"({"id":"/F/Sub","name":"Sub","is_directory":true,"size":0,)"
                  R"("modified":"1994-11-06T08:49:37Z"})",
                  R"({"id":"/F/film.mkv","name":"Film","is_directory":false,"size":1234567890123,)"
                  R"("modified":"1994-11-06T08:49:37Z"})",
                  R"({"id":"/F/dated.txt","name":"dated.txt","is_directory":false,"size":0,)"
                  R"("modified":"1994-11-06T08:49:37Z","created":"2024-02-29T15:30:00Z"})",
                  R"({"id":"/F/bare.txt","name":"bare.txt","is_directory":false,"size":0,)"
                  R"("modified":"1970-01-01T00:00:00Z"})",
                  R"({"id":"/F/cdata.txt","name":"a\u003cb\u0026c","is_directory":false,"size":0,)"
                  R"("modified":"1970-01-01T00:00:00Z"})",
                  R"({"id":"/F/blank.txt","name":"blank.txt","is_directory":false,"size":0,)"
                  R"("modified":"1970-01-01T00:00:00Z"})",
                  R"({"id":"/F/runs.txt","name":" a  bdf ","is_directory":false,"size":0,)"
                  R"("modified":"1970-01-01T00:00:00Z"})",
                  R"({"id":"/F/first.txt","name":"one","is_directory":false,"size":0,)"
                  R"("modified":"1970-01-01T00:00:00Z"})",
              }));
}

TEST_F(WebDAVTest, FailuresOfTheWholeListing) {
  client = connect();
  ASSERT_TRUE(client);
  // There is a good child in front of the bad one, so an error shows that the whole listing fails
  // rather than coming back in part.
  auto withChild = [](std::string_view child) {
    return multistatus(folder("/dav/F/") + file("/dav/F/ok.txt") + std::string(child));
  };
  // Called with opening and then closing tags, it gives elements that are properly closed, so only
  // their depth of 300 is left as a reason to refuse the document.
  auto nested = [](std::string_view tag, int times) {
    std::string repeated;
    for (int i = 0; i < times; ++i) repeated += tag;
    return repeated;
  };
  // Puts the status directly into the response, outside any property group. There a 404 fails the
  // listing, whereas a 404 on a property group only leaves that entry out.
  auto statusOnly = [&](std::string_view status) {
    return withChild("<D:response><D:href>/dav/F/x</D:href><D:status>" + std::string(status) +
                     "</D:status></D:response>");
  };
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    const ErrorRef& error;
  };
  // A success code is not enough: 204, and 207 without a body, are failures because there is no
  // listing to read. When a status line holds both 404 and 401, the 401 wins. An entry with no
  // acceptable property group fails the listing if one of its groups is a 401 or 403, even behind
  // a 500.
  const Case cases[] = {
      {"401", 401, "", ErrAuthenticationExpired},
      {"403", 403, "", ErrAccessDenied},
      {"404", 404, "", ErrNotFound},
      {"410", 410, "", ErrNotFound},
      {"408", 408, "", ErrNetworkTimeout},
      {"504", 504, "", ErrNetworkTimeout},
      {"429", 429, "", ErrRateLimited},
      {"500", 500, "", ErrProviderUnavailable},
      {"204", 204, "", ErrProviderUnavailable},
      {"207 without a body", 207, "", ErrProviderUnavailable},
      {"200 with broken XML", 200, "<multistatus><response>", ErrProviderUnavailable},
      {"200 with text", 200, "not xml at all", ErrProviderUnavailable},
      {"a child's 404", 207, statusOnly("HTTP/1.1 404 Not Found"), ErrNotFound},
      {"a child's 401", 207, statusOnly("HTTP/1.1 401 Unauthorized"), ErrAuthenticationExpired},
      {"a child's 403", 207, statusOnly("HTTP/1.1 403 Forbidden"), ErrAccessDenied},
      {"a child's 429", 207, statusOnly("HTTP/1.1 429 Too Many"), ErrRateLimited},
      {"a child's 503", 207, statusOnly("HTTP/1.1 503 Unavailable"), ErrProviderUnavailable},
      {"401 checked before 404", 207, statusOnly("HTTP/1.1 404 then 401 "),
       ErrAuthenticationExpired},
      {"only a 403 propstat", 207,
       withChild(response(
           "/dav/F/x", propstat("", "HTTP/1.1 500 Oops") + propstat("", "HTTP/1.1 403 Forbidden"))),
       ErrAccessDenied},
      {"only a 401 propstat", 207,
       withChild(response("/dav/F/x", propstat("", "HTTP/1.1 401 Unauthorized"))),
       ErrAuthenticationExpired},
      {"elements nested past any listing's needs", 207,
       withChild(nested("<D:x>", 300) + nested("</D:x>", 300)), ErrProviderUnavailable},
      // Never expanded: a few lines of them can stand for gigabytes.
      {"entities declared", 207,
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"x\">]><m xmlns:D=\"DAV:\">" +
           response("/dav/F/x", propstat("<D:displayname>&e;</D:displayname>")) + "</m>",
       ErrProviderUnavailable},
  };
  for (const auto& [name, status, body, error] : cases) {
    SCOPED_TRACE(name);
    // Registered again for the same target in each round, so the loop relies on the latest answer
    // replacing the one before.
    server.on("PROPFIND", "/dav/F/", answer(body, status));
    auto listed = client->List(ctx, "", "/F");
    EXPECT_THAT(listed, ErrorIs(error));
  }

  // A 403 propstat beside an acceptable one is only a property refused.
  server.on("PROPFIND", "/dav/F/",
            answer(withChild(response("/dav/F/x", propstat("", "HTTP/1.1 403 Forbidden") +
                                                      propstat("<D:getcontentlength>7"
                                                               "</D:getcontentlength>")))));
  auto listed = client->List(ctx, "", "/F");
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(ids(*listed), ElementsAre("/F/ok.txt", "/F/x"));
  // The size comes from the second group, so reading goes on past the refused one.
  EXPECT_EQ(listed->at(1).Size, 7);
}

// Only the first kMaxDriveAnswerBytes are read: a document that ends within
// them lists, one that goes on past them is a folder too large to list.
TEST_F(WebDAVTest, AnAnswerPastTheCapIsAFolderTooLarge) {
  client = connect();
  ASSERT_TRUE(client);
  // As long as the cap by itself, so any markup added to it takes the answer past the limit. What
  // matters is where it is put: before or after the closing tag.
  std::string padding(kMaxDriveAnswerBytes, ' ');
  auto document = [](std::string_view inside) {
    return "<multistatus xmlns=\"DAV:\">" + file("/dav/a") + std::string(inside) + file("/dav/b") +
           "</multistatus>";
  };

  // The padding sits in a comment between the two files, so the second file and the closing tag
  // lie beyond the cap. The listing must fail as a whole instead of returning only "/a".
  auto tooLarge = listFolder("/dav/", document("<!--" + padding + "-->"), "/");
  ASSERT_FALSE(tooLarge.has_value());
  auto error = SafeError(tooLarge.error());
  EXPECT_EQ(error->Code, "folder_too_large");
  EXPECT_EQ(error->Message, "此文件夹项目过多，请选择更具体的子文件夹。");

  // The same padding after the closing tag: the answer is again longer than the cap, but the
  // document is complete well before it, so both files are listed.
  auto trailed = listFolder("/dav/", document("") + padding, "/");
  ASSERT_TRUE(trailed.has_value()) << SafeError(trailed.error())->Code;
  EXPECT_THAT(ids(*trailed), ElementsAre("/a", "/b"));
}

TEST(WebDAV, FailuresWithoutAnAnswer) {
  test_support::RefusingPort refusing;
  // NewWebDAV would already fail at its probe; fromEndpoint gives a client whose first request is
  // the listing under test.
  auto webdav = WebDAV::fromEndpoint(refusing.url("/dav/"), "user", "secret");
  ASSERT_TRUE(webdav.has_value());
  auto refused = (*webdav)->List(Context::background(), "", "/");
  EXPECT_THAT(refused, ErrorIs(ErrNetworkUnavailable));
  // The message is meant for the host to show, so the password must not turn up in it.
  EXPECT_THAT(SafeError(refused.error())->Message, ::testing::Not(::testing::HasSubstr("secret")));

  FakeHttpServer server;
  // The request is accepted but no response head follows, so only the context can end the wait:
  // first by its deadline, then by a cancel.
  server.on("PROPFIND", "/dav/", Reply(207).stallBeforeHead());
  webdav = WebDAV::fromEndpoint(server.url("/dav/"), "", "");
  ASSERT_TRUE(webdav.has_value());

  auto expiring = Context::background().withTimeout(std::chrono::milliseconds(100));
  auto expired = (*webdav)->List(expiring, "", "/");
  EXPECT_THAT(expired, ErrorIs(ErrNetworkTimeout));

  // Bounded: a cancel that never arrives ends the listing as a deadline.
  auto cancelling = Context::background().withTimeout(std::chrono::seconds(10)).withCancel();
  test_support::JoiningThread canceller([&] {
    // The expired listing was the first request, so waiting for the second means that the cancel
    // arrives while this listing is already waiting for its answer.
    if (server.waitForRequests(2)) cancelling.cancel();
  });
  auto cancelled = (*webdav)->List(cancelling, "", "/");
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  // Tells a cancel from the ten-second deadline, which would also have ended the listing with an
  // error.
  EXPECT_EQ(cancelled.error().contextError(), net::ContextError::cancelled);
}

// Hands out its text, then fails the way a body bound to an ended context does.
class EndingBody final : public net::Body {
 public:
  EndingBody(std::string text, net::FailureKind end) : text_(std::move(text)), end_(end) {}

  net::Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (text_.empty()) return std::unexpected(net::Failure{end_, "ended"});
    // Copies at most size bytes and returns how many, so a long text is handed out over several
    // reads. The failure comes only on the read after the last byte, once the text is used up.
    auto count = text_.copy(buffer, size);
    text_.erase(0, count);
    return count;
  }
  void close() override {}

 private:
  std::string text_;
  net::FailureKind end_;
};

TEST(WebDAV, AnAnswerCutShortIsTheServersFailureWhateverEndedIt) {
  auto folderURL = boost::urls::url("http://h.example/dav/");
  // Two of these are ends of a context, which a listing that got no answer reports as a timeout or
  // a cancel. Once part of the answer has been read, all three must give the same provider error.
  for (auto end : {net::FailureKind::cancelled, net::FailureKind::deadlineExceeded,
                   net::FailureKind::network}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The first 80 characters are the declaration (38), the opening root tag (30) and
    // "<D:response>" (12), so the document stops with two elements open.
    EndingBody body(multistatus(file("/dav/a.txt")).substr(0, 80), end);
    auto listed = readMultistatus(body, {.url = folderURL, .base = "/dav", .path = "/"});
    EXPECT_THAT(listed, ErrorIs(ErrProviderUnavailable));
  }
}

// Names in the encoding the document declares; bytes that are no UTF-8 in a
// UTF-8 document (a Latin-1 file name that nginx writes as it is) read as
// U+FFFD, as the host is shown them, rather than failing the folder. However
// the body is cut into pieces.
TEST(WebDAV, ReadsNamesInTheDeclaredEncodingWhateverThePieces) {
  auto document = [](std::string_view declaration, std::string_view name) {
    return std::string(declaration) + "<D:multistatus xmlns:D=\"DAV:\">" +
           response("/dav/F/x",
                    propstat("<D:displayname>" + std::string(name) + "</D:displayname>")) +
           "</D:multistatus>";
  };
  // The two bytes in front are the little-endian byte order mark. A zero after each character
  // makes a valid UTF-16 unit for ASCII only, which is why this case is named "cafe" without an
  // accent.
  auto utf16 = [](std::string_view ascii) {
    std::string encoded = "\xFF\xFE";
    for (char c : ascii) encoded += {c, '\0'};
    return encoded;
  };
  struct Case {
    std::string name, body, shown;
  };
  // Each byte that fits no UTF-8 sequence gives a U+FFFD of its own: "\xE4\xB8" starts a
  // three-byte character that never ends and shows as two. The same "\xE9" that is stray in UTF-8
  // is a proper "é" once the document declares Latin-1.
  const Case cases[] = {
      {"UTF-8", document("<?xml version=\"1.0\" encoding=\"utf-8\"?>", "電影 🎬"), "電影 🎬"},
      {"stray bytes", document("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n", "caf\xE9 \xE4\xB8"),
       "caf\uFFFD \uFFFD\uFFFD"},
      {"no declaration", document("", "\xF0\x9F\x8E\xAC\xC0\xAF\x80"), "🎬\uFFFD\uFFFD\uFFFD"},
      {"Latin-1", document("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "caf\xE9"), "café"},
      {"UTF-16", utf16(document("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "cafe")), "cafe"},
  };
  auto folderURL = boost::urls::url("http://h.example/dav/F/");
  for (const auto& [name, body, shown] : cases) {
    // One byte at a time splits every multi-byte character, the byte order mark and the
    // declaration; 4096 is more than any of these documents, so it hands over the whole body at
    // once.
    for (std::size_t piece : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
      test_support::PiecewiseBody pieces(body, piece);
      auto listed = readMultistatus(pieces, {.url = folderURL, .base = "/dav", .path = "/F"});
      ASSERT_TRUE(listed.has_value()) << SafeError(listed.error())->Code;
      ASSERT_EQ(listed->size(), 1u);
      // As the host is shown it: the JSON writer shows bytes that are no UTF-8 as U+FFFD.
      EXPECT_EQ(net::toJson(boost::json::value(listed->at(0).Name)),
                net::toJson(boost::json::value(shown)));
    }
  }
}

TEST(WebDAV, ResolveNeedsNoRequestAndStaysBelowTheEndpoint) {
  auto webdav = WebDAV::fromEndpoint("https://h.example:8443/dav?x#y", "", "");
  ASSERT_TRUE(webdav.has_value());
  auto atRoot = WebDAV::fromEndpoint("http://h.example", "", "");
  ASSERT_TRUE(atRoot.has_value());
  struct Case {
    WebDAV& client;
    std::string_view fileID, path, url;
  };
  // Dot segments are worked out in the drive path before the endpoint is put in front: in
  // "/a/../../../b/./c//d/" the first ".." removes "a", the other two have nothing left to remove,
  // and "b/c/d" remains. Unlike an href, a drive path holds no escapes, so "%41" is three plain
  // characters and becomes "%2541", not "A".
  const Case cases[] = {
      {**webdav, "", "/Movies/Film 1.mkv", "https://h.example:8443/dav/Movies/Film%201.mkv"},
      {**webdav, "/ignored", "Movies/a.mkv", "https://h.example:8443/dav/Movies/a.mkv"},
      {**webdav, "/from/id", "", "https://h.example:8443/dav/from/id"},
      {**webdav, "", "/../../private", "https://h.example:8443/dav/private"},
      {**webdav, "", "/a/../../../b/./c//d/", "https://h.example:8443/dav/b/c/d"},
      {**webdav, "", "//a%41#?&=;中", "https://h.example:8443/dav/a%2541%23%3F&=;%E4%B8%AD"},
      {**webdav, "", "/", "https://h.example:8443/dav/"},
      {**atRoot, "", "/../x y", "http://h.example/x%20y"},
  };
  for (const auto& [client, fileID, path, url] : cases) {
    SCOPED_TRACE(path);
    EXPECT_THAT(client.Resolve(Context::background(), fileID, path),
                IsOkAndHolds(::testing::Field(&Link::URL, url)));
  }
  // With neither an id nor a path there is no file to link to. List takes the same input as the
  // root, but here it is an error, and only an explicit "/" gives the root's URL.
  auto missing = (*webdav)->Resolve(Context::background(), "", "");
  EXPECT_THAT(missing, ErrorIs(ErrInvalidRequest));
}

}  // namespace
}  // namespace nimbrel::providers
