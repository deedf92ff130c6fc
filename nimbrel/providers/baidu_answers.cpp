#include "nimbrel/providers/baidu_answers.h"

#include <map>
#include <utility>

#include "nimbrel/net/http_date.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/providers/drive_http.h"

namespace nimbrel::providers {

Entry entryOf(baiduFile&& file) {
  auto name = std::move(file.Name);
  if (name.empty()) name = file.Path.substr(file.Path.rfind('/') + 1);
  return Entry{
      .ID = std::to_string(file.ID),
      .Name = std::move(name),
      .IsDirectory = file.IsDir == 1,
      .Size = file.Size,
      .Modified = net::TimeSeconds(file.LocalModified > 0 ? file.LocalModified : file.Modified),
      .Created = net::TimeSeconds(file.LocalCreated > 0 ? file.LocalCreated : file.Created),
      .Width = file.Width,
      .Height = file.Height,
      .Duration = file.Duration,
      .Thumbnail = std::move(file.Thumbs.URL3),
  };
}

std::optional<std::string> withAccessToken(std::string_view dlink, std::string_view accessToken) {
  auto url = parseValidURL(dlink);
  if (!url) return std::nullopt;
  // A multimap keeps repeated members, in their order, as the drive wrote them.
  std::multimap<std::string, std::string> members;
  // An empty query has no member to keep; Boost.URL 1.81 also reads past the
  // end of one that a fragment follows ("?#"), so it is not walked at all.
  if (!url->encoded_query().empty()) {
    for (auto member : url->params()) {
      if (member.key != "access_token") members.emplace(member.key, member.value);
    }
  }
  members.emplace("access_token", accessToken);
  url->set_encoded_query(net::formQuery(members));
  return std::string(url->buffer());
}

}  // namespace nimbrel::providers
