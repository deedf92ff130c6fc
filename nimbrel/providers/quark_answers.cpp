#include "nimbrel/providers/quark_answers.h"

#include <utility>

#include "nimbrel/net/html_references.h"
#include "nimbrel/net/http_date.h"
#include "nimbrel/providers/drive_http.h"

namespace nimbrel::providers {

namespace {

std::int64_t secondsOf(std::int64_t preferredMilliseconds, std::int64_t milliseconds) {
  return (preferredMilliseconds > 0 ? preferredMilliseconds : milliseconds) / 1000;
}

}  // namespace

Entry entryOf(quarkFile file) {
  return Entry{
      .ID = std::move(file.ID),
      .Name = net::decodeHtmlReferences(file.Name),
      .IsDirectory = !file.File,
      .Size = file.Size,
      .Modified = net::TimeSeconds(secondsOf(file.LocalModified, file.Modified)),
      .Created = net::TimeSeconds(secondsOf(file.LocalCreated, file.Created)),
      .Width = file.Width,
      .Height = file.Height,
      .Duration = file.Duration,
      .Thumbnail = std::move(file.Thumbnail),
  };
}

}  // namespace nimbrel::providers
