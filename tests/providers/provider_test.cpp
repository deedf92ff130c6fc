#include "nimbrel/providers/provider.h"

#include <gtest/gtest.h>

#include "nimbrel/net/http_date.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/providers/drive_http.h"

namespace nimbrel::providers {
namespace {

using namespace std::string_view_literals;

TEST(Entry, WritesDeclaredOrderAndLeavesOutEmptyOptionalMembers) {
  Entry bare{
      .ID = "/a&b", .Name = "a&b", .IsDirectory = true, .Size = 0, .Modified = net::TimeSeconds(0)};
  EXPECT_EQ(net::toJson(bare),
            R"({"id":"/a\u0026b","name":"a\u0026b","is_directory":true,"size":0,)"
            R"("modified":"1970-01-01T00:00:00Z"})");
  Entry full{.ID = "1",
             .Name = "v.mp4",
             .IsDirectory = false,
             .Size = 42,
             .Modified = net::TimeSeconds(60),
             .Created = net::TimeSeconds(1),
             .Width = 1920,
             .Height = 1080,
             .Duration = 12.5,
             .Thumbnail = "https://t/1.jpg"};
  EXPECT_EQ(net::toJson(full),
            R"({"id":"1","name":"v.mp4","is_directory":false,"size":42,)"
            R"("modified":"1970-01-01T00:01:00Z","created":"1970-01-01T00:00:01Z",)"
            R"("width":1920,"height":1080,"duration":12.5,"thumbnail":"https://t/1.jpg"})");
}

}  // namespace
}  // namespace nimbrel::providers
