#include "wire/body_skip.h"

#include <cstring>
#include <utility>

#include "base/ascii.h"

namespace velmic::net {
namespace {

// A chunk-size line or trailer line longer than this is not framing any
// server sends: the reader stops instead of holding it.
constexpr size_t kMaxFramingLine = 8192;

// Whether the last coding named in Transfer-Encoding values is chunked.
bool EndsChunked(std::string_view value) {
  const size_t comma = value.rfind(',');
  if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
  return EqualsIgnoringCase(TrimBlanks(value), "chunked");
}

// A Content-Length value: digits only, at most 18 of them; -1 otherwise.
int64_t LengthValue(std::string_view value) {
  if (value.empty() || value.size() > 18) return -1;
  int64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

BodySkipper::BodySkipper(int status, const HeaderLines& headers, bool head_request) {
  if (head_request || status < 200 || status == 204 || status == 304) {
    state_ = State::kDone;
    return;
  }
  std::string_view last_coding;
  bool coded = false;
  int64_t length = -1;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      coded = true;
      last_coding = value;
    } else if (length < 0 && EqualsIgnoringCase(name, "Content-Length")) {
      length = LengthValue(value);
    }
  }
  if (coded) {
    mode_ = EndsChunked(last_coding) ? Mode::kChunked : Mode::kToClose;
  } else if (length >= 0) {
    mode_ = Mode::kLength;
    left_ = length;
    if (length == 0) state_ = State::kDone;
  } else {
    mode_ = Mode::kToClose;
  }
}

BodySkipper::State BodySkipper::Fail(std::string message) {
  error_ = Error(ErrorKind::kMalformedResponse, std::move(message));
  state_ = State::kFailed;
  return state_;
}

BodySkipper::State BodySkipper::Feed(std::string_view bytes, size_t* used) {
  const size_t size = bytes.size();
  *used = 0;
  if (state_ != State::kMore) return state_;
  if (mode_ == Mode::kToClose) {
    *used = size;
    return state_;
  }
  if (mode_ == Mode::kLength) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    left_ -= static_cast<int64_t>(take);
    *used = take;
    if (left_ == 0) state_ = State::kDone;
    return state_;
  }
  while (!bytes.empty() && state_ == State::kMore) {
    if (chunk_ == Chunk::kData) {
      const size_t take =
          static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(bytes.size())));
      left_ -= static_cast<int64_t>(take);
      bytes.remove_prefix(take);
      if (left_ == 0) chunk_ = Chunk::kDataEnd;
      continue;
    }
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t len = nl == nullptr
                           ? bytes.size()
                           : static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
    if (line_.size() + len > kMaxFramingLine) return Fail("malformed chunked encoding: line too long");
    line_.append(bytes.substr(0, len));
    bytes.remove_prefix(len);
    if (nl == nullptr) break;
    std::string line = std::move(line_);
    line_.clear();
    ChunkLine(line);
  }
  *used = size - bytes.size();
  return state_;
}

BodySkipper::State BodySkipper::ChunkLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  switch (chunk_) {
    case Chunk::kSize: {
      // "1a;name=value": the size in hex, extensions ignored.
      const std::string_view digits = TrimBlanks(line.substr(0, line.find(';')));
      if (digits.empty() || digits.size() > 15) return Fail("malformed chunked encoding: bad chunk size");
      int64_t n = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        } else {
          return Fail("malformed chunked encoding: bad chunk size");
        }
        n = n * 16 + d;
      }
      left_ = n;
      chunk_ = n == 0 ? Chunk::kTrailer : Chunk::kData;
      return state_;
    }
    case Chunk::kDataEnd:
      if (!line.empty()) return Fail("malformed chunked encoding: no line end after a chunk");
      chunk_ = Chunk::kSize;
      return state_;
    case Chunk::kTrailer:
      // Trailer lines are dropped; the empty one ends the body.
      if (line.empty()) state_ = State::kDone;
      return state_;
    case Chunk::kData:
      break;
  }
  return state_;
}

BodySkipper::State BodySkipper::EndOfInput() {
  if (state_ != State::kMore) return state_;
  if (mode_ == Mode::kToClose) {
    state_ = State::kDone;
    return state_;
  }
  error_ = Error(ErrorKind::kConnectionClosed, "unexpected EOF reading the response body");
  state_ = State::kFailed;
  return state_;
}

}  // namespace velmic::net
