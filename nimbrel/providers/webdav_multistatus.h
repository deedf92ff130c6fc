// Reading a WebDAV server's answer to a PROPFIND of depth 1 into the entries
// of the listed folder, whatever shape the server gives its hrefs.
#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/net/http_message.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::providers {

// "/" in front, repeated "/" collapsed, "." and ".." resolved, no trailing
// "/". A ".." at the top stays at the top, which is what keeps ids below the
// endpoint.
[[nodiscard]] std::string cleanDAVPath(std::string_view path);

// The folder one PROPFIND listed. The views must outlive the reading.
struct ListedFolder {
  const boost::urls::url& url;  // where the PROPFIND went; relative hrefs resolve against it
  std::string_view base;        // the endpoint's decoded path without its trailing "/"
  std::string_view path;        // the folder's id
};

// The direct children of `folder` that the multistatus document in `body`
// reports, in document order, with ids relative to the endpoint. The body is
// parsed as it is read, holding the entries and a window of the text; it is
// read to its end or to kMaxDriveAnswerBytes. A body that cannot be read or
// is no XML document is ErrProviderUnavailable, one whose document goes on
// past the cap is folder_too_large, and a child reported as refused or
// missing fails the whole listing with that error. The caller closes `body`.
[[nodiscard]] Result<std::vector<Entry>> readMultistatus(net::Body& body,
                                                         const ListedFolder& folder);

}  // namespace nimbrel::providers
