#include "wire/body_skip.h"

#include <gtest/gtest.h>

#include <string>

namespace velmic::net {
namespace {

using State = BodySkipper::State;

struct Case {
  const char* name;
  int status;
  HeaderLines headers;
  bool head_request;
  std::string body;  // the body as framed on the wire
  bool to_close;
};

// What follows a body on a kept connection: the next answer's first bytes.
constexpr std::string_view kNext = "HTTP/1.1 200 OK\r\n";

// Fed whole and a byte at a time, each framing ends exactly where its body
// does, leaving what follows it unread.
TEST(BodySkipper, EndsWhereTheBodyEnds) {
  const Case cases[] = {
      {"length", 200, {{"Content-Length", "5"}}, false, "hello", false},
      {"zero length", 200, {{"Content-Length", "0"}}, false, "", false},
      {"first valid length wins", 200, {{"Content-Length", "x"}, {"Content-Length", "2"}}, false,
       "ab", false},
      {"chunked", 200, {{"Transfer-Encoding", "chunked"}}, false, "5\r\nhello\r\n0\r\n\r\n", false},
      {"chunked, extensions and bare LF", 200, {{"Transfer-Encoding", "gzip, chunked"}}, false,
       "A;x=y\nabcdefghij\n0\n\n", false},
      {"chunked with trailers", 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       false, "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", false},
      {"HEAD", 200, {{"Content-Length", "100"}}, true, "", false},
      {"204", 204, {{"Content-Length", "100"}}, false, "", false},
      {"304", 304, {{"Transfer-Encoding", "chunked"}}, false, "", false},
  };
  for (const Case& c : cases) {
    for (bool by_byte : {false, true}) {
      BodySkipper s(c.status, c.headers, c.head_request);
      EXPECT_EQ(s.to_close(), c.to_close) << c.name;
      const std::string wire = c.body + std::string(kNext);
      size_t at = 0;
      State st = s.state();
      while (st == State::kMore && at < wire.size()) {
        const size_t n = by_byte ? 1 : wire.size() - at;
        size_t used = 0;
        st = s.Feed(std::string_view(wire).substr(at, n), &used);
        at += used;
        if (st == State::kMore) {
          EXPECT_EQ(used, n) << c.name;
        }
      }
      EXPECT_EQ(st, State::kDone) << c.name << (by_byte ? " by byte" : "");
      EXPECT_EQ(at, c.body.size()) << c.name << (by_byte ? " by byte" : "");
    }
  }
}

TEST(BodySkipper, BodyWithoutLengthRunsToTheClose) {
  for (const HeaderLines& h : {HeaderLines{}, HeaderLines{{"Transfer-Encoding", "gzip"}}}) {
    BodySkipper s(200, h, false);
    EXPECT_TRUE(s.to_close());
    size_t used = 0;
    EXPECT_EQ(s.Feed("anything at all", &used), State::kMore);
    EXPECT_EQ(used, 15u);
    EXPECT_EQ(s.EndOfInput(), State::kDone);
  }
}

TEST(BodySkipper, CutOrBrokenBodiesFail) {
  struct Bad {
    const char* name;
    HeaderLines headers;
    std::string wire;
    bool eof;  // the connection ends after `wire`
    std::string error;
  };
  const Bad cases[] = {
      {"length cut", {{"Content-Length", "10"}}, "abc", true,
       "unexpected EOF reading the response body"},
      {"chunk cut", {{"Transfer-Encoding", "chunked"}}, "5\r\nab", true,
       "unexpected EOF reading the response body"},
      {"no trailer end", {{"Transfer-Encoding", "chunked"}}, "0\r\n", true,
       "unexpected EOF reading the response body"},
      {"bad size", {{"Transfer-Encoding", "chunked"}}, "zz\r\n", false,
       "malformed chunked encoding: bad chunk size"},
      {"data overruns", {{"Transfer-Encoding", "chunked"}}, "2\r\nabc\r\n", false,
       "malformed chunked encoding: no line end after a chunk"},
      {"endless size line", {{"Transfer-Encoding", "chunked"}}, std::string(9000, '1'), false,
       "malformed chunked encoding: line too long"},
  };
  for (const Bad& c : cases) {
    BodySkipper s(200, c.headers, false);
    size_t used = 0;
    State st = s.Feed(c.wire, &used);
    if (c.eof) {
      EXPECT_EQ(st, State::kMore) << c.name;
      st = s.EndOfInput();
    }
    EXPECT_EQ(st, State::kFailed) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
