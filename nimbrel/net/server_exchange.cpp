#include "nimbrel/net/server_exchange.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <cassert>

namespace nimbrel::net::detail {

namespace {

// A body left unread is drained up to this size to keep the connection; a
// larger one costs more than a new connection does.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

unsigned saneStatus(unsigned status) {
  return status >= 200 && status <= 599 ? status : 500;
}

}  // namespace

ServerExchange::Next ServerExchange::run() {
  const auto& settings = server_.settings;
  auto requestDeadline = start_ + settings.requestTimeout;
  stream_.setReadDeadline(std::min(start_ + settings.headerTimeout, requestDeadline));
  stream_.setWriteStallLimit(settings.answerStallTimeout);
  parser_.header_limit(settings.maxHeaderBytes);
  parser_.body_limit(boost::none);  // readBody() applies the handler's limit

  beast::error_code ec = bufferWholeHead();
  if (!ec) http::read_header(stream_, buffer_, parser_, ec);
  if (ec) return refuse(ec);
  if (ambiguous()) return sendRefusal(http::status::bad_request);
  stream_.setReadDeadline(requestDeadline);

  ServerRequest serverRequest(*this);
  ResponseWriter writer(*this);
  {
    HangupMonitor::Watch watch(server_.monitor, stream_.nativeHandle(), ctx_);
    try {
      handler_(serverRequest, writer);
    } catch (...) {
      // No exception leaves the server. Before the answer started, the
      // default 500 below stands in; after, the body is cut off.
      abort();
    }
  }
  finishResponse();
  auto closing = parser_.is_done() ? Next::close : Next::closeUnread;
  // The head as it went out tells whether the connection stays open.
  if (state_ == State::broken || bodyLost_ || !response_.keep_alive()) return closing;
  if (!parser_.is_done() && !drainBody()) return Next::closeUnread;
  return Next::keepAlive;
}

void ServerExchange::moveTo(State next) {
  assert(canMove(state_, next));
  state_ = next;
}

bool ServerExchange::canMove(State from, State to) {
  switch (from) {
    case State::unanswered:
      return to != State::unanswered;
    case State::continued:
      return to != State::unanswered && to != State::continued;
    case State::answered:
      return to == State::broken;  // the handler failed after a whole answer
    case State::streaming:
      return to == State::answered || to == State::broken;
    case State::broken:
      return false;
  }
  return false;
}

void ServerExchange::abort() {
  if (started() && state_ != State::broken) moveTo(State::broken);
}

bool ServerExchange::continueExpected() const {
  return version() >= 11 && beast::iequals(parser_.get()[http::field::expect], "100-continue");
}

ServerExchange::Next ServerExchange::refuse(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream) return Next::peerClosed;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return sendRefusal(http::status::request_header_fields_too_large);
  }
  // A parse error earns an answer; a timeout, a reset or a request cut off
  // mid-way just closes.
  if (isHttpError(ec) && ec != http::error::partial_message) {
    return sendRefusal(http::status::bad_request);
  }
  return Next::close;
}

namespace {

// Whether `held`, searched up to `searched` before, now holds all the parser
// needs to judge a head: its end (the empty line), or a line feed without its
// carriage return, which no valid head holds, so the client need not wait
// for an end that will never come.
bool headJudgeable(std::string_view held, std::size_t searched) {
  constexpr std::string_view kHeadEnd = "\r\n\r\n";
  auto from = searched < kHeadEnd.size() ? 0 : searched - (kHeadEnd.size() - 1);
  for (auto lf = held.find('\n', from); lf != std::string_view::npos;
       lf = held.find('\n', lf + 1)) {
    if (lf == 0 || held[lf - 1] != '\r') return true;
    if (lf + 1 >= kHeadEnd.size() &&
        held.substr(lf + 1 - kHeadEnd.size(), kHeadEnd.size()) == kHeadEnd) {
      return true;
    }
  }
  return false;
}

}  // namespace

beast::error_code ServerExchange::bufferWholeHead() {
  // The parser takes the request line off the buffer before the fields
  // arrive, so its own limit lets a head grow past the setting; a head
  // that must fit the buffer whole is measured exactly.
  std::size_t searched = 0;
  for (;;) {
    std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (headJudgeable(held, searched)) return {};
    if (held.size() >= server_.settings.maxHeaderBytes) return http::error::header_limit;
    searched = held.size();
    beast::error_code ec;
    auto got = stream_.read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)), ec);
    buffer_.commit(got);
    if (ec == boost::asio::error::eof) {
      return held.empty() ? http::error::end_of_stream : http::error::partial_message;
    }
    if (ec) return ec;
  }
}

bool ServerExchange::ambiguous() const {
  const auto& request = parser_.get();
  // A body whose end is read one way here and another way by a proxy in
  // front would let a second request hide inside it.
  if (request.count(http::field::transfer_encoding) > 0 && (!parser_.chunked() || version() < 11)) {
    return true;
  }
  return version() >= 11 && request.count(http::field::host) != 1;
}

ServerExchange::Next ServerExchange::sendRefusal(http::status status) {
  http::response<http::empty_body> response(status, 11);
  response.set(http::field::connection, "close");
  response.content_length(0);
  beast::error_code ec;
  http::write(stream_, response, ec);
  return Next::closeUnread;
}

void ServerExchange::prepareHead(unsigned status, bool reusable) {
  response_.result(status);
  response_.version(version());
  bool keep = reusable && !options_.lastOnConnection && parser_.keep_alive() &&
              !server_.stopping.load() && !bodyLost_;
  if (!parser_.is_done()) {
    // The unread body must be skipped before the next request can be read.
    auto remaining = parser_.content_length_remaining();
    bool awaitingContinue = state_ == State::unanswered && continueExpected();
    if (awaitingContinue || !remaining || *remaining > kDrainLimit) keep = false;
  }
  if (http::token_list(response_[http::field::connection]).exists("close")) keep = false;
  response_.keep_alive(keep);
}

bool ServerExchange::send(unsigned status, std::string_view body) {
  if (started()) return false;
  status = saneStatus(status);
  bool bodyless = status == 204 || status == 304;
  response_.erase(http::field::transfer_encoding);
  // A 304 keeps the Content-Length the handler gave (that of the full
  // representation); a 204 has none.
  if (status == 204) {
    response_.erase(http::field::content_length);
  } else if (!bodyless) {
    response_.content_length(body.size());
  }
  prepareHead(status, true);

  bool headOnly = isHead() || bodyless;
  bool withBody = !headOnly && !body.empty();
  auto& out = response_.body();
  // The serializer only reads through this pointer.
  out.data = withBody ? const_cast<char*>(body.data()) : nullptr;
  out.size = withBody ? body.size() : 0;
  out.more = false;
  serializer_.emplace(response_);
  beast::error_code ec;
  if (headOnly) {
    http::write_header(stream_, *serializer_, ec);
  } else {
    http::write(stream_, *serializer_, ec);
  }
  moveTo(ec ? State::broken : State::answered);
  return !ec;
}

bool ServerExchange::beginStream(unsigned status, std::optional<std::uint64_t> contentLength) {
  if (started()) return false;
  status = saneStatus(status);
  response_.erase(http::field::transfer_encoding);
  bool reusable = true;
  if (status == 204 || status == 304) {
    if (status == 204) response_.erase(http::field::content_length);
    if (status == 304 && contentLength) response_.content_length(*contentLength);
    framing_ = Framing::none;
  } else if (contentLength) {
    response_.content_length(*contentLength);
    framing_ = Framing::length;
    declared_ = *contentLength;
  } else if (version() >= 11) {
    response_.erase(http::field::content_length);
    response_.chunked(true);
    framing_ = Framing::chunked;
  } else {
    response_.erase(http::field::content_length);
    framing_ = Framing::close;
    reusable = false;  // the body ends where the connection does
  }
  // The head of a HEAD answer tells the framing its body would have had.
  if (isHead()) framing_ = Framing::none;
  prepareHead(status, reusable);
  // The handler writes at the pace its source and the client allow.
  stream_.setWriteStallLimit(std::nullopt);

  serializer_.emplace(response_);
  beast::error_code ec;
  http::write_header(stream_, *serializer_, ec);
  moveTo(ec ? State::broken : State::streaming);
  return !ec;
}

bool ServerExchange::write(std::string_view chunk) {
  if (state_ != State::streaming) return false;
  if (ctx_.err()) {
    moveTo(State::broken);
    return false;
  }
  if (framing_ == Framing::none || chunk.empty()) return true;
  if (framing_ == Framing::length && chunk.size() > declared_ - written_) {
    moveTo(State::broken);
    return false;
  }
  auto& out = response_.body();
  out.data = const_cast<char*>(chunk.data());  // only read
  out.size = chunk.size();
  out.more = true;
  beast::error_code ec;
  http::write(stream_, *serializer_, ec);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    moveTo(State::broken);
    return false;
  }
  written_ += chunk.size();
  return true;
}

void ServerExchange::finishResponse() {
  if (!started()) {
    send(500, {});
    return;
  }
  if (state_ != State::streaming) return;
  bool complete = true;
  if (framing_ == Framing::chunked) {
    auto& out = response_.body();
    out.data = nullptr;
    out.size = 0;
    out.more = false;
    beast::error_code ec;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): beginStream() made it
    http::write(stream_, *serializer_, ec);
    complete = !ec;
  } else if (framing_ == Framing::length) {
    complete = written_ == declared_;
  }
  moveTo(complete ? State::answered : State::broken);
}

Failure ServerExchange::bodyFailure(const beast::error_code& ec) const {
  if (auto error = ctx_.err()) return contextFailure(*error);
  if (ec == boost::asio::error::timed_out) return {FailureKind::timeout, "request body too slow"};
  if (isHttpError(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream) {
    return {FailureKind::malformed, ec.message()};
  }
  return {FailureKind::network, ec.message()};
}

Result<std::string> ServerExchange::readBody(std::size_t limit) {
  if (bodyLost_) return std::unexpected(Failure{FailureKind::network, "request body lost"});
  // The context is not consulted before reading: a client that sends its
  // body and then half-closes has its body read. A client really gone (or a
  // shutdown that cut the socket) ends the read with the end of the stream.
  if (parser_.is_done()) return std::string();
  auto remaining = parser_.content_length_remaining();
  if (remaining && *remaining > limit) {
    return std::unexpected(Failure{FailureKind::tooLarge, "request body over its limit"});
  }
  beast::error_code ec;
  if (state_ == State::unanswered && continueExpected()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::asio::write(stream_, boost::asio::buffer(kContinue.data(), kContinue.size()), ec);
    moveTo(State::continued);
    if (ec) {
      bodyLost_ = true;
      return std::unexpected(bodyFailure(ec));
    }
  }

  std::string body;
  if (remaining) body.reserve(*remaining);
  char piece[16 * 1024];
  while (!parser_.is_done()) {
    auto& in = parser_.get().body();
    in.data = piece;
    in.size = sizeof piece;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    auto n = sizeof piece - parser_.get().body().size;
    if (n > limit - body.size()) {
      bodyLost_ = true;
      return std::unexpected(Failure{FailureKind::tooLarge, "request body over its limit"});
    }
    body.append(piece, n);
    if (ec) {
      bodyLost_ = true;
      return std::unexpected(bodyFailure(ec));
    }
  }
  return body;
}

bool ServerExchange::drainBody() {
  char sink[16 * 1024];
  std::uint64_t drained = 0;
  while (!parser_.is_done()) {
    auto& in = parser_.get().body();
    in.data = sink;
    in.size = sizeof sink;
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    drained += sizeof sink - parser_.get().body().size;
    if (ec || drained > kDrainLimit) return false;
  }
  return true;
}

}  // namespace nimbrel::net::detail
