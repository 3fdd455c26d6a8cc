/*
 * Parses an HTTP response head that may arrive in pieces of any size. Feed cuts the input at
 * newlines, keeps an unfinished line in pending_ and passes each whole one to Line, where
 * in_block_ tells whether a status line or a header is due. A blank line closes the block: an
 * interim status waits for another status line, 101 stops the reading, and 200 or above completes
 * the head. Once failed, the reader stays so, and EndOfInput returns the stored error.
 */
#include "wire/http_head.h"

#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"

namespace velmic::net {

ResponseHeadReader::State ResponseHeadReader::Fail(std::string message) {
  error_ = Error(ErrorKind::kMalformedResponse, std::move(message));
  state_ = State::kFailed;
  return state_;
}

ResponseHeadReader::State ResponseHeadReader::Feed(std::string_view bytes) {
  // After a 101 state_ is still kMore, so switched_ is needed as well to keep later bytes from
  // being parsed.
  if (state_ != State::kMore || switched_) return state_;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) {
      // Tested before the append, so a line that never ends cannot grow pending_ past the limit.
      // bytes_ covers finished lines only, hence the separate pending_.size().
      if (bytes_ + pending_.size() + bytes.size() > kMaxResponseHeadBytes) {
        return Fail("malformed HTTP response: head over 1 MiB");
      }
      pending_.append(bytes);
      return state_;
    }
    const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
    if (bytes_ + pending_.size() + len > kMaxResponseHeadBytes) {
      return Fail("malformed HTTP response: head over 1 MiB");
    }
    if (++lines_ > kMaxResponseHeadLines) {
      return Fail("malformed HTTP response: head over 10000 lines");
    }
    // Must come before pending_ is extended or emptied: with 10 bytes held over and len 5, this
    // adds 15. Interim heads count towards the same totals.
    bytes_ += pending_.size() + len;
    State s;
    if (pending_.empty()) {
      // A line lying wholly within this chunk is parsed in place, without a copy.
      s = Line(bytes.substr(0, len));
    } else {
      pending_.append(bytes.substr(0, len));
      std::string line = std::move(pending_);
      pending_.clear();
      s = Line(line);
    }
    // Earlier lines are already cut from bytes, so this counts what follows the head in the
    // caller's chunk: with "\r\nabc" left, 5 - 2 gives 3.
    if (s == State::kDone) rest_size_ = bytes.size() - len;
    if (s != State::kMore || switched_) return s;
    bytes.remove_prefix(len);
  }
  return state_;
}

ResponseHeadReader::State ResponseHeadReader::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
    return Fail("malformed HTTP response: nul byte in header");
  }
  if (!in_block_) {
    if (line.rfind("HTTP/", 0) != 0) {
      if (line.size() >= 5 && EqualsIgnoringCase(line.substr(0, 5), "HTTP/")) {
        return Fail("malformed HTTP response " + Quote(line));
      }
      return Fail("malformed HTTP response: no status line");
    }
    int status = 0;
    size_t proto_size = 8;
    if (line.size() >= 9 && IsAsciiDigit(line[5]) && line[6] == '.' && IsAsciiDigit(line[7]) &&
        line[8] == ' ') {
      // "HTTP/" digit "." digit SP, then three digits and no fourth.
      if (line.size() < 12 || !IsAsciiDigit(line[9]) || !IsAsciiDigit(line[10]) ||
          !IsAsciiDigit(line[11])) {
        // Blanks or a sign before the digits, or fewer of them: a number
        // still, but not a status code.
        const size_t digit = line.find_first_not_of(" \t+-", 9);
        // "HTTP/1.1 -20" finds the 2 and is reported as malformed, while "HTTP/1.1 OK" stops at
        // the O and gets the version message.
        if (digit == std::string_view::npos || !IsAsciiDigit(line[digit])) {
          return Fail("unsupported HTTP version in response");
        }
        return Fail("malformed HTTP response " + Quote(line));
      }
      if (line.size() > 12 && IsAsciiDigit(line[12])) {
        return Fail("unsupported response code in HTTP response");
      }
      status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
      if (status < 100) return Fail("unsupported response code in HTTP response");
      // "HTTP/2.0 200" is refused here, although "HTTP/2 200" is accepted by the branch below.
      if (line[5] != '1' || (line[7] != '0' && line[7] != '1')) {
        return Fail(std::string("unsupported HTTP version (") + line[5] + "." + line[7] +
                    ") in response");
      }
    } else if (line.size() >= 10 && (line[5] == '2' || line[5] == '3') && line[6] == ' ' &&
               IsAsciiDigit(line[7]) && IsAsciiDigit(line[8]) && IsAsciiDigit(line[9]) &&
               (line.size() == 10 || !IsAsciiDigit(line[10]))) {
      // "HTTP/2 200": taken as it stands, as a status line of that version.
      status = (line[7] - '0') * 100 + (line[8] - '0') * 10 + (line[9] - '0');
      if (status < 100) return Fail("unsupported response code in HTTP response");
      proto_size = 6;
    } else {
      return Fail("unsupported HTTP version in response");
    }
    head_.status = status;
    head_.proto.assign(line.substr(0, proto_size));
    // Drops the headers of an interim head, so they neither reach the final one nor take a folded
    // line meant for it.
    head_.headers.clear();
    // Room for a usual response's lines at once.
    head_.headers.reserve(12);
    in_block_ = true;
    return State::kMore;
  }
  // Only CR and LF were stripped, so a line of blanks is not empty and counts as a continuation.
  if (line.empty()) {
    in_block_ = false;
    // Has to precede the test for interim statuses, which 101 would also pass.
    if (head_.status == 101) {
      // Switching protocols unasked: what follows is no longer HTTP, and no
      // final head will come.
      switched_ = true;
      return State::kMore;
    }
    if (head_.status < 200) {
      interim_seen_ = true;
      return State::kMore;
    }
    state_ = State::kDone;
    return state_;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation
    if (head_.headers.empty()) {
      if (line.find(':') == std::string_view::npos) {
        return Fail("malformed HTTP response: header without colon");
      }
      return Fail("malformed HTTP response " + Quote(line));
    }
    std::string& value = head_.headers.back().second;
    value += ' ';
    value += TrimBlanks(line);
    return State::kMore;
  }
  // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value. Repeated names
  // stay separate entries in order of arrival.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail("malformed HTTP response: header without colon");
  if (colon == 0) return Fail("malformed HTTP response " + Quote(line));
  head_.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(TrimBlanks(line.substr(colon + 1))));
  return State::kMore;
}

Error ResponseHeadReader::EndOfInput() const {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kDone) return Error();
  // Until a final status line has been read, there was no response to
  // speak of.
  if (!in_block_ && !switched_) {
    // This includes a status line cut off midway, still in pending_, and an interim head with
    // nothing after it, since its blank line cleared in_block_.
    return Error(ErrorKind::kConnectionClosed,
                 "EOF: the server closed the connection without sending a response");
  }
  // Reached when the headers break off before their blank line, or after a 101.
  return Error(ErrorKind::kConnectionClosed, "unexpected EOF reading the response head");
}

}  // namespace velmic::net
