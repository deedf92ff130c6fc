#include "nimbrel/providers/webdav_multistatus.h"

#include <expat.h>

#include <array>
#include <boost/url.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/http_date.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/net/utf8.h"
#include "nimbrel/providers/drive_http.h"

namespace nimbrel::providers {

namespace {

using net::trimmed;

// The body is read and parsed in pieces of this size: with the texts of the
// response being read, all a listing holds of its answer at once.
constexpr std::size_t kPieceBytes = 64 * 1024;

// An XML declaration fits well within this.
constexpr std::size_t kHeadBytes = 1024;

// Listings need six levels and servers write a few more. Every level open
// costs the parser over a hundred bytes: 24 MiB of "<a>" would cost it more
// than a gigabyte.
constexpr int kMaxDepth = 256;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Multistatus documents come with whatever prefix the server likes for "DAV:".
std::string_view localName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool acceptable(std::string_view status) {
  return status.empty() || status.find(" 200 ") != std::string_view::npos;
}

bool mentions(std::string_view status, std::string_view code) {
  return status.find(code) != std::string_view::npos;
}

// A status named in one response that fails the whole listing.
const ErrorRef* responseFailure(std::string_view status) {
  static const std::array<std::pair<std::string_view, const ErrorRef*>, 5> kFailures = {{
      {" 401 ", &ErrAuthenticationExpired},
      {" 403 ", &ErrAccessDenied},
      {" 404 ", &ErrNotFound},
      {" 429 ", &ErrRateLimited},
      {" 503 ", &ErrProviderUnavailable},
  }};
  for (const auto& [code, error] : kFailures) {
    if (mentions(status, code)) return error;
  }
  return nullptr;
}

std::int64_t sizeOf(std::string_view text) {
  text = trimmed(text);
  std::int64_t size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return size;
}

std::string modifiedOf(std::string_view text) {
  return net::TimeSeconds(net::parseHttpDate(trimmed(text)).value_or(0));
}

std::string createdOf(std::string_view text) {
  auto seconds = net::parseRfc3339(trimmed(text));
  return seconds ? net::TimeSeconds(*seconds) : std::string{};
}

// What each "response" element is read against.
struct Listed {
  const boost::urls::url& url;  // the folder URL the PROPFIND went to
  std::string_view base;        // the endpoint path without its trailing "/"
  std::string target;           // the folder's own cleaned path
  std::string parent;           // the id every direct child has as parent
};

// The texts of the first of each property element in a "prop" element.
struct Props {
  std::string displayname;
  std::string contentLength;
  std::string lastModified;
  std::string creationDate;
  bool collection = false;  // its first "resourcetype" has a "collection"
  bool resourcetypeSeen = false;
  std::array<bool, 4> textSeen{};  // in the order of the texts above
};

// What a "propstat" element gave: the text of its first "status" and the
// properties of its first "prop".
struct Propstat {
  std::string status;
  bool statusSeen = false;
  bool propSeen = false;
  Props props;
};

// What a "response" element gave: the texts of its first "href" and
// "status", and what its propstats say.
struct ResponseTexts {
  std::string href;
  std::string status;
  bool hrefSeen = false;
  bool statusSeen = false;
  // The properties of the first propstat whose status is acceptable.
  std::optional<Props> accepted;
  // For a response without one: the first refusal (403 before 401) among
  // its propstats, which fails the whole listing.
  const ErrorRef* refusal = nullptr;
};

// The cleaned server path an href names, or nothing when it names no path on
// the listed server.
std::optional<std::string> hrefPath(std::string_view hrefText, const Listed& listed) {
  // Servers leave brackets, spaces or UTF-8 in hrefs unescaped; read strictly,
  // every such name would vanish from the listing.
  auto escaped = net::escapeUnsafeURIBytes(trimmed(hrefText));
  auto href = boost::urls::parse_uri_reference(escaped);
  if (!href) return std::nullopt;
  // A network-path reference ("//host/...") names a host as surely as a
  // full URL does.
  if ((href->has_scheme() || href->has_authority()) &&
      href->encoded_host_and_port() != listed.url.encoded_host_and_port()) {
    return std::nullopt;
  }
  std::string path = href->path();
  if (path.empty() || path.front() != '/') {
    boost::urls::url resolved;
    if (!boost::urls::resolve(listed.url, *href, resolved)) return std::nullopt;
    // Decoded afresh: Boost.URL 1.81 keeps a stale decoded length after
    // resolving dot segments, which pads path() with NUL bytes.
    auto encoded = boost::urls::make_pct_string_view(resolved.encoded_path());
    if (!encoded) return std::nullopt;
    path = encoded->decode();
  }
  return cleanDAVPath(path);
}

// The entry of one response element, nothing for one that is skipped, or the
// failure of the whole listing.
Result<std::optional<Entry>> entryOf(ResponseTexts& response, const Listed& listed) {
  if (auto* failure = responseFailure(response.status)) return std::unexpected(*failure);
  if (!response.accepted && response.refusal) return std::unexpected(*response.refusal);

  auto full = hrefPath(response.href, listed);
  if (!full || *full == listed.target) return std::nullopt;
  if (!full->starts_with(listed.base) || full->size() <= listed.base.size() ||
      (*full)[listed.base.size()] != '/') {
    return std::nullopt;
  }
  auto rel = full->substr(listed.base.size());
  auto lastSlash = rel.rfind('/');
  auto parent = lastSlash == 0 ? std::string("/") : rel.substr(0, lastSlash);
  if (parent != listed.parent || !response.accepted) return std::nullopt;

  auto& props = *response.accepted;
  Entry entry;
  entry.Name = std::move(props.displayname);
  if (entry.Name.empty()) entry.Name = full->substr(full->rfind('/') + 1);
  entry.ID = std::move(rel);
  entry.IsDirectory = props.collection;
  entry.Size = sizeOf(props.contentLength);
  entry.Modified = modifiedOf(props.lastModified);
  entry.Created = createdOf(props.creationDate);
  return entry;
}

// Where a byte sequence cut off at the end of `text` begins, so that it can
// wait for the rest; text.size() when nothing is cut off.
std::size_t cutOffSequence(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (byte >= 0x80 && byte < 0xC0) continue;  // a continuation byte: look further back
    return net::utf8LengthOfLead(byte) > back ? text.size() - back : text.size();
  }
  return text.size();
}

// The first byte at or after `from` that starts no valid UTF-8 sequence, or
// text.size().
std::size_t firstInvalidByte(std::string_view text, std::size_t from) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin + from;
  while (p < end) {
    // Markup and most names are ASCII: skip it a word at a time.
    std::uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    auto length = net::utf8SequenceLength(p, end);
    if (length == 0) break;
    p += length;
  }
  return static_cast<std::size_t>(p - begin);
}

// Reads a multistatus document piece by piece, holding only the texts of the
// response element being read and the entries made so far. Elements are
// matched by their local name; the texts of an element are its own character
// data and CDATA sections, without runs of mere white space between markup.
class MultistatusReader {
 public:
  explicit MultistatusReader(Listed listed)
      : listed_(std::move(listed)), parser_(XML_ParserCreate(nullptr)) {
    if (!parser_) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &onStart, &onEnd);
    XML_SetCharacterDataHandler(parser_, &onText);
    XML_SetCdataSectionHandler(parser_, &onCdataStart, &onCdataEnd);
    XML_SetCommentHandler(parser_, &onComment);
    XML_SetProcessingInstructionHandler(parser_, &onInstruction);
    XML_SetXmlDeclHandler(parser_, &onDeclaration);
    XML_SetEntityDeclHandler(parser_, &onEntityDeclaration);
  }
  ~MultistatusReader() {
    if (parser_) XML_ParserFree(parser_);
  }
  MultistatusReader(const MultistatusReader&) = delete;
  MultistatusReader& operator=(const MultistatusReader&) = delete;

  // Whether the document element has ended: what follows it is not read.
  [[nodiscard]] bool ended() const { return ended_; }

  // False once the bytes so far are no XML document.
  [[nodiscard]] bool feed(std::string_view bytes) {
    if (!parser_) return false;
    if (ended_) return true;
    if (encoding_ == Encoding::unsettled) {
      // The start, up to the first ">" (the end of an XML declaration, if
      // there is one), goes to expat in one piece as it is, so that the
      // encoding the document declares is known before the rest.
      auto close = bytes.find('>');
      auto taken = std::min(close == std::string_view::npos ? bytes.size() : close + 1,
                            kHeadBytes - head_.size());
      head_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (!head_.ends_with('>') && head_.size() < kHeadBytes) return true;
      if (!settleEncoding()) return false;
    }
    if (encoding_ == Encoding::declared) return parse(bytes, false);
    return parseUtf8(bytes);
  }

  // At the end of the body: false when the document is unfinished.
  [[nodiscard]] bool finish() {
    if (!parser_) return false;
    if (encoding_ == Encoding::unsettled && !settleEncoding()) return false;
    std::string rest;
    for (std::size_t i = 0; i < pending_.size(); ++i) rest += kReplacementCharacter;
    pending_.clear();
    return parse(rest, true) && ended_;
  }

  [[nodiscard]] Result<std::vector<Entry>> result() && {
    if (failure_) return std::unexpected(*failure_);
    return std::move(entries_);
  }

 private:
  enum class Encoding { unsettled, utf8, declared };

  // expat calls these from C, which no exception may unwind through: an
  // allocation that fails in one ends the process.
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) noexcept {
    static_cast<MultistatusReader*>(self)->start(name);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) noexcept {
    static_cast<MultistatusReader*>(self)->end();
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) noexcept {
    static_cast<MultistatusReader*>(self)->text({text, static_cast<std::size_t>(length)});
  }
  static void XMLCALL onCdataStart(void* self) noexcept {
    auto& reader = *static_cast<MultistatusReader*>(self);
    reader.closeRun();
    reader.inCdata_ = true;
  }
  static void XMLCALL onCdataEnd(void* self) noexcept {
    auto& reader = *static_cast<MultistatusReader*>(self);
    reader.inCdata_ = false;
    reader.closeRun();
  }
  static void XMLCALL onComment(void* self, const XML_Char*) noexcept {
    static_cast<MultistatusReader*>(self)->closeRun();
  }
  static void XMLCALL onInstruction(void* self, const XML_Char*, const XML_Char*) noexcept {
    static_cast<MultistatusReader*>(self)->closeRun();
  }
  static void XMLCALL onDeclaration(void* self, const XML_Char*, const XML_Char* encoding,
                                    int) noexcept {
    static_cast<MultistatusReader*>(self)->declaredOther_ =
        encoding != nullptr && !net::equalsIgnoringCase(encoding, "UTF-8");
  }
  // Entities a document declares for itself are never expanded: a few lines
  // of them can stand for gigabytes of text.
  static void XMLCALL onEntityDeclaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                          const XML_Char*, const XML_Char*, const XML_Char*,
                                          const XML_Char*) noexcept {
    XML_StopParser(static_cast<MultistatusReader*>(self)->parser_, XML_FALSE);
  }

  [[nodiscard]] bool settleEncoding() {
    bool utf16 = head_.starts_with("\xFE\xFF") || head_.starts_with("\xFF\xFE");
    if (!parse(head_, false)) return false;
    encoding_ = utf16 || declaredOther_ ? Encoding::declared : Encoding::utf8;
    head_ = {};
    return true;
  }

  // expat reads a token (a tag, a comment) only once all of it has come, and
  // from its start again each time more arrives. What comes while a token is
  // unfinished is held back until the token would have doubled, so that a
  // huge one costs linear time, not quadratic.
  [[nodiscard]] bool parse(std::string_view bytes, bool last) {
    if (ended_) return true;
    if (!last && held_.size() + bytes.size() < unfinished_) {
      held_.append(bytes);
      return true;
    }
    if (!held_.empty()) {
      held_.append(bytes);
      bytes = held_;
    }
    auto status = XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), last);
    fed_ += bytes.size();
    held_.clear();
    if (status == XML_STATUS_ERROR) {
      // Stopped at the end of the document element: whatever follows is left.
      return ended_ && XML_GetErrorCode(parser_) == XML_ERROR_ABORTED;
    }
    auto read = XML_GetCurrentByteIndex(parser_);
    unfinished_ = read < 0 ? 0 : fed_ - static_cast<std::uint64_t>(read);
    return true;
  }

  // A UTF-8 document with bytes that are no UTF-8 (a server that puts a
  // Latin-1 file name into a displayname as it is) is read with U+FFFD for
  // each such byte, as the host would be shown it anyway, rather than failed
  // whole.
  [[nodiscard]] bool parseUtf8(std::string_view bytes) {
    std::string_view text = bytes;
    if (!pending_.empty()) {
      joined_.assign(pending_).append(bytes);
      text = joined_;
    }
    auto complete = cutOffSequence(text);
    std::string held(text.substr(complete));
    text = text.substr(0, complete);
    auto invalid = firstInvalidByte(text, 0);
    bool parsed;
    if (invalid == text.size()) {
      parsed = parse(text, false);
    } else {
      cleaned_.clear();
      std::size_t from = 0;
      while (invalid < text.size()) {
        cleaned_.append(text.substr(from, invalid - from)).append(kReplacementCharacter);
        from = invalid + 1;
        invalid = firstInvalidByte(text, from);
      }
      cleaned_.append(text.substr(from));
      parsed = parse(cleaned_, false);
    }
    pending_ = std::move(held);
    return parsed;
  }

  void start(std::string_view name) {
    closeRun();
    if (++depth_ > kMaxDepth) {
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    auto local = localName(name);
    switch (depth_) {
      case 2:
        inResponse_ = local == "response";
        if (inResponse_) response_ = ResponseTexts{};
        break;
      case 3:
        if (!inResponse_) break;
        if (local == "href") {
          captureFirst(response_.hrefSeen, response_.href);
        } else if (local == "status") {
          captureFirst(response_.statusSeen, response_.status);
        } else if (local == "propstat") {
          inPropstat_ = true;
          propstat_ = Propstat{};
        }
        break;
      case 4:
        if (!inPropstat_) break;
        if (local == "status") {
          captureFirst(propstat_.statusSeen, propstat_.status);
        } else if (local == "prop" && !propstat_.propSeen) {
          propstat_.propSeen = true;
          inProp_ = true;
        }
        break;
      case 5:
        if (inProp_) startProperty(local);
        break;
      case 6:
        if (inResourcetype_ && local == "collection") propstat_.props.collection = true;
        break;
      default:
        break;
    }
  }

  void startProperty(std::string_view local) {
    auto& props = propstat_.props;
    static constexpr std::array<std::string_view, 4> kTexts = {"displayname", "getcontentlength",
                                                               "getlastmodified", "creationdate"};
    std::array<std::string*, 4> fields = {&props.displayname, &props.contentLength,
                                          &props.lastModified, &props.creationDate};
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      if (local == kTexts[i]) {
        captureFirst(props.textSeen[i], *fields[i]);
        return;
      }
    }
    if (local == "resourcetype" && !props.resourcetypeSeen) {
      props.resourcetypeSeen = true;
      inResourcetype_ = true;
    }
  }

  void end() {
    closeRun();
    if (capture_ && captureDepth_ == depth_) capture_ = nullptr;
    switch (depth_) {
      case 1:
        ended_ = true;
        XML_StopParser(parser_, XML_FALSE);
        break;
      case 2:
        if (inResponse_) endResponse();
        inResponse_ = false;
        break;
      case 3:
        if (inPropstat_) endPropstat();
        inPropstat_ = false;
        break;
      case 4:
        inProp_ = false;
        break;
      case 5:
        inResourcetype_ = false;
        break;
      default:
        break;
    }
    --depth_;
  }

  void endPropstat() {
    if (response_.accepted) return;
    if (acceptable(propstat_.status)) {
      response_.accepted = std::move(propstat_.props);
    } else if (!response_.refusal && mentions(propstat_.status, " 403 ")) {
      response_.refusal = &ErrAccessDenied;
    } else if (!response_.refusal && mentions(propstat_.status, " 401 ")) {
      response_.refusal = &ErrAuthenticationExpired;
    }
  }

  void endResponse() {
    // After a failure the rest is still read, to tell a document that is
    // no XML from one that reports the failure.
    if (failure_) return;
    auto entry = entryOf(response_, listed_);
    if (!entry) {
      failure_ = entry.error();
      entries_ = {};
    } else if (auto& found = *entry) {
      entries_.push_back(std::move(*found));
    }
  }

  // Collects the text of the element just started, when it is the first of
  // its name here.
  void captureFirst(bool& seen, std::string& field) {
    if (seen) return;
    seen = true;
    capture_ = &field;
    captureDepth_ = depth_;
    runStart_ = field.size();
  }

  void text(std::string_view piece) {
    if (capture_ && depth_ == captureDepth_) capture_->append(piece);
  }

  // Ends a run of character data at a piece of markup: a run of nothing but
  // white space is no text.
  void closeRun() {
    if (!capture_) return;
    if (!inCdata_ && std::string_view(*capture_).substr(runStart_).find_first_not_of(" \t\r\n") ==
                         std::string_view::npos) {
      capture_->resize(runStart_);
    }
    runStart_ = capture_->size();
  }

  Listed listed_;
  XML_Parser parser_;

  Encoding encoding_ = Encoding::unsettled;
  std::string head_;  // the start, until the encoding is settled
  bool declaredOther_ = false;
  std::string pending_;  // the start of a UTF-8 sequence the last piece cut off
  std::string joined_;
  std::string cleaned_;
  std::string held_;              // bytes not yet given to expat
  std::uint64_t fed_ = 0;         // bytes given to expat
  std::uint64_t unfinished_ = 0;  // of those, the ones of a token it has not read yet

  int depth_ = 0;  // of the element being read; the document element is 1
  bool ended_ = false;
  bool inResponse_ = false;
  bool inPropstat_ = false;
  bool inProp_ = false;
  bool inResourcetype_ = false;
  ResponseTexts response_;
  Propstat propstat_;
  std::string* capture_ = nullptr;  // the text being collected, if any
  int captureDepth_ = 0;
  std::size_t runStart_ = 0;  // where in *capture_ the current run began
  bool inCdata_ = false;

  std::vector<Entry> entries_;
  std::optional<Failure> failure_;
};

}  // namespace

std::string cleanDAVPath(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) return "/";
  std::string cleaned;
  for (auto segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  return cleaned;
}

Result<std::vector<Entry>> readMultistatus(net::Body& body, const ListedFolder& folder) {
  MultistatusReader reader(
      {.url = folder.url,
       .base = folder.base,
       .target = cleanDAVPath(std::string(folder.base) + cleanDAVPath(folder.path)),
       .parent = cleanDAVPath(folder.path)});
  auto piece = std::make_unique<char[]>(kPieceBytes);
  std::size_t taken = 0;
  // Also when the caller's context ended meanwhile, an answer that began and
  // cannot be read to its end is the server failing to answer.
  for (;;) {
    auto want = std::min(kPieceBytes, kMaxDriveAnswerBytes - taken);
    if (want == 0) {
      // At the cap: one byte more tells an answer that passes it.
      auto more = body.read(piece.get(), 1);
      if (!more) return std::unexpected(ErrProviderUnavailable);
      if (*more > 0 && !reader.ended()) return std::unexpected(newFolderTooLarge());
      break;
    }
    auto got = body.read(piece.get(), want);
    if (!got) return std::unexpected(ErrProviderUnavailable);
    if (*got == 0) break;
    taken += *got;
    // Once the document has ended, the rest is read only to the end of the
    // body or the cap, so that the connection can carry another request.
    if (!reader.feed({piece.get(), *got})) return std::unexpected(ErrProviderUnavailable);
  }
  if (!reader.finish()) return std::unexpected(ErrProviderUnavailable);
  return std::move(reader).result();
}

}  // namespace nimbrel::providers
