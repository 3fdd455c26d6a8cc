/*
 * Checks how response heads are read, through whole transports and through ResponseHeadReader
 * directly. One table of odd and cut heads feeds two of the tests: one has a local server send
 * each entry to the libcurl and the socket transport and compares the outcomes, the other compares
 * the reader with itself over different splits of the same bytes. The remaining tests carry their
 * own cases with the expected state and error text, for folded lines with no header before them
 * and for the limits on bytes and lines.
 */
#include "wire/http_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire/curl_transport.h"
#include "wire/socket_transport.h"
#include "wire/transports.h"
#include "support/http_server.h"
#include "support/wire_request.h"

namespace velmic::net {
namespace {

using velmic::testing::HttpServer;
using velmic::testing::RecordedRequest;
using velmic::testing::Response;

// Takes the length explicitly because the const char* constructor would stop at the first NUL. The
// count must match the literal: "NUL in a value" is 17 bytes of status line, 8 of header and 4 of
// line ends, so 29.
std::string S(const char* s, size_t n) { return std::string(s, n); }

// Heads a server may send that are odd, cut short or hostile.  Both
// transports read each one; the libcurl transport's reading is the
// reference.
const std::vector<std::pair<std::string, std::string>>& HostileHeads() {
  // Allocated once and not freed, so the references handed out stay valid, also for the server's
  // handler. A new entry is picked up by both tests that walk the table.
  static const auto* heads = new std::vector<std::pair<std::string, std::string>>{
      {"ordinary", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok"},
      {"bare LF", "HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 0\n\n"},
      {"bare LF and CRLF mixed", "HTTP/1.1 200 OK\r\nX-A: 1\nX-B: 2\r\n\n"},
      {"CR CR LF", "HTTP/1.1 200 OK\r\r\nX-A: 1\r\r\n\r\n"},
      {"obs-fold", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  continued\r\n\tmore\r\nX-B: 2\r\n\r\n"},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n"},
      {"empty reason phrase", "HTTP/1.1 200 \r\nX-A: 1\r\n\r\n"},
      {"reason right after the code", "HTTP/1.1 200OK\r\n\r\n"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\n"},
      {"HTTP/2 status line", "HTTP/2 200\r\nX-A: 1\r\n\r\n"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n"},
      {"blank before the code", "HTTP/1.1  200 OK\r\n\r\n"},
      {"status line alone", "HTTP/1.1\r\n\r\n"},
      {"very long header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(90000, 'l') + "\r\n\r\n"},
      {"very long reason", "HTTP/1.1 200 " + std::string(50000, 'r') + "\r\n\r\n"},
      {"many header lines",
       [] {
         // With the status line and the blank line this makes 3002 lines and about 32 KB, well
         // inside both of the reader's limits, so it tests volume and not refusal.
         std::string h = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 3000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
         return h + "\r\n";
       }()},
      {"NUL in a value", S("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29)},
      {"NUL in a name", S("HTTP/1.1 200 OK\r\nX\0A: 1\r\n\r\n", 27)},
      {"NUL in the status line", S("HTTP/1.1 200 O\0K\r\n\r\n", 20)},
      {"CR alone inside a value", "HTTP/1.1 200 OK\r\nX-A: 1\r2\r\n\r\n"},
      {"blanks around the value and before the colon",
       "HTTP/1.1 200 OK\r\nX-A :  v  \r\nX-B:\r\nX-C:\t\r\n\r\n"},
      {"name of odd bytes", "HTTP/1.1 200 OK\r\nX(A)\xc3\xa9: 1\r\n\r\n"},
      {"several interim heads",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 201 Created\r\nX-A: 1\r\n\r\n"},
      {"interim head with bare LF", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nX-A: 1\n\n"},
      {"interim head, then cut", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"},
      {"cut inside an interim head", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n"},
      {"cut after the status line", "HTTP/1.1 200 OK\r\n"},
      {"cut inside a header line", "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B"},
      {"cut before the blank line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n"},
      {"cut inside the status line", "HTTP/1.1 2"},
      {"cut after the protocol", "HTTP/"},
      {"lengths: two Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n"},
      {"lengths: chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
      {"lengths: not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n"},
      {"lengths: 304 with one", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n"},
      {"a 101 without being asked", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
      {"status 999", "HTTP/1.1 999 Odd\r\n\r\n"},
  };
  return *heads;
}

TEST(ResponseHeadReader, ReadsAsLibcurlDoesOverHostileHeads) {
  const auto& heads = HostileHeads();
  HttpServer server;
  // The request path carries the table index: "/12" loses its slash and selects heads[12]. Both
  // transports ask for the same path and so get the same bytes.
  server.SetHandler([&](const RecordedRequest& r) {
    const size_t i = std::stoul(r.target.substr(1));
    return Response::Raw(heads[i].second, true);
  });
  TransportOptions o = LoadTestTransportOptions();
  // Both transports are built from these options, so variables set on the machine running the test
  // do not reach either of them through this hook.
  o.getenv = [](const char*) { return std::string(); };
  o.response_header_timeout = std::chrono::seconds(5);
  auto curl = NewCurlTransport(o);
  auto sockets = NewSocketTransport(o, &NewCurlTransport);
  for (size_t i = 0; i < heads.size(); ++i) {
    const std::string& name = heads[i].first;
    const WireRequest req = velmic::testing::Get(server.host_port(), "/" + std::to_string(i));
    auto want = curl->RoundTrip(req, BodyMode::kClose, nullptr);
    auto got = sockets->RoundTrip(req, BodyMode::kClose, nullptr);
    // Must be an ASSERT: the code below picks error or value by want.ok() alone, which is only
    // meaningful for both results once they agree. A mismatch ends the test, leaving later heads
    // uncompared.
    ASSERT_EQ(got.ok(), want.ok()) << name << ": libcurl " << want.error.message() << ", sockets "
                                   << got.error.message();
    if (!want.ok()) {
      EXPECT_EQ(got.error.message(), want.error.message()) << name;
      continue;
    }
    EXPECT_EQ(got.value.status, want.value.status) << name;
    EXPECT_EQ(got.value.proto, want.value.proto) << name;
    EXPECT_EQ(got.value.headers, want.value.headers) << name;
    // This is what the "lengths:" entries are for. No number is pinned, only that both transports
    // settle on the same one, for instance for 5 followed by 7.
    EXPECT_EQ(got.value.content_length, want.value.content_length) << name;
  }
}

// Where libcurl's reading is no reference: a folded line before any header
// makes it fail with "out of memory" (and the next transfer on the same
// handle crash), so the socket transport's own reading is checked instead.
TEST(ResponseHeadReader, RefusesAContinuationBeforeAnyHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // In both cases the blank comes right after the status line, so there is no earlier value to
  // join it to. The colon decides which message results, and the quoted line keeps its leading
  // space.
  const Case cases[] = {
      {"folded line with a colon", "HTTP/1.1 200 OK\r\n folded: x\r\n\r\n",
       "malformed HTTP response \" folded: x\""},
      {"folded line without one", "HTTP/1.1 200 OK\r\n\tfolded\r\n\r\n",
       "malformed HTTP response: header without colon"},
  };
  for (const Case& c : cases) {
    ResponseHeadReader r;
    EXPECT_EQ(r.Feed(c.bytes), ResponseHeadReader::State::kFailed) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// However the bytes are split as they arrive, the reading is the same.
TEST(ResponseHeadReader, ReadsAlikeWhateverTheBytesArriveIn) {
  for (const auto& [name, bytes] : HostileHeads()) {
    ResponseHeadReader whole;
    // For the cut heads this is kMore, and the split reader must then end in kMore too.
    const auto want = whole.Feed(bytes);
    // Pieces of 1 part every CR from its LF; 4096 splits only the long entries and hands over the
    // others whole.
    for (size_t piece : {1, 2, 7, 4096}) {
      ResponseHeadReader split;
      ResponseHeadReader::State got = ResponseHeadReader::State::kMore;
      // Stops at the first final state, so body bytes may never be fed. That is why rest_size() is
      // not compared: after "ordinary" it is 2 for the whole feed but 0 in pieces of 1.
      for (size_t at = 0; at < bytes.size() && got == ResponseHeadReader::State::kMore;
           at += piece) {
        // substr shortens the last piece by itself: 48 bytes in pieces of 7 end with one of 6.
        got = split.Feed(std::string_view(bytes).substr(at, piece));
      }
      ASSERT_EQ(got, want) << name << " in pieces of " << piece;
      EXPECT_EQ(split.error().message(), whole.error().message()) << name << " / " << piece;
      EXPECT_EQ(split.head().status, whole.head().status) << name << " / " << piece;
      EXPECT_EQ(split.head().headers, whole.head().headers) << name << " / " << piece;
      EXPECT_EQ(split.EndOfInput().message(), whole.EndOfInput().message()) << name;
    }
  }
}

TEST(ResponseHeadReader, BoundsWhatAHeadMayTake) {
  // Yields n + 2 lines, counting the status line and the blank one, hence 9998 for exactly 10,000.
  // At 6 bytes a header the size limit stays far off.
  auto lines = [](size_t n) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < n; ++i) h += "X: v\r\n";
    return h + "\r\n";
  };
  // One line that never ends, fed as it comes.
  auto endless = [](size_t bytes) {
    // The result is exactly `bytes` long, which must be at least the 22 of this prefix or the
    // subtraction wraps. Since no LF follows, the limit has to count the unfinished line as well.
    std::string h = "HTTP/1.1 200 OK\r\nX-A: ";
    return h + std::string(bytes - h.size(), 'a');
  };
  struct Case {
    const char* name;
    std::string bytes;
    ResponseHeadReader::State want;
    std::string error;
  };
  const std::string over_size = "malformed HTTP response: head over 1 MiB";
  const std::string over_lines = "malformed HTTP response: head over 10000 lines";
  // In the two 1 MiB cases the fixed text takes 24 bytes: 17 for the status line, 3 for "X: " and
  // 4 for the line ends. Subtracting 24 therefore lands on the limit and 23 goes one over.
  const Case cases[] = {
      {"10,000 lines in all", lines(9998), ResponseHeadReader::State::kDone, ""},
      {"10,001 lines", lines(9999), ResponseHeadReader::State::kFailed, over_lines},
      {"1 MiB in all",
       "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHeadBytes - 24, 'v') + "\r\n\r\n",
       ResponseHeadReader::State::kDone, ""},
      {"a byte over 1 MiB",
       "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHeadBytes - 23, 'v') + "\r\n\r\n",
       ResponseHeadReader::State::kFailed, over_size},
      {"a line that never ends", endless(kMaxResponseHeadBytes + 1),
       ResponseHeadReader::State::kFailed, over_size},
      {"interim heads count too",
       [] {
         // Each interim head is only 2 lines, so 6000 of them pass 10,000 lines only if the count
         // carries over from head to head. Their 150,000 bytes stay under the size limit.
         std::string h;
         for (int i = 0; i < 6000; ++i) h += "HTTP/1.1 100 Continue\r\n\r\n";
         return h + "HTTP/1.1 200 OK\r\n\r\n";
       }(),
       ResponseHeadReader::State::kFailed, over_lines},
  };
  for (const Case& c : cases) {
    ResponseHeadReader r;
    std::string_view rest = c.bytes;
    ResponseHeadReader::State got = ResponseHeadReader::State::kMore;
    while (!rest.empty() && got == ResponseHeadReader::State::kMore) {
      got = r.Feed(rest.substr(0, 65536));
      // Unlike substr, remove_prefix must not be given more than is left, so the last step is
      // clamped.
      rest.remove_prefix(std::min<size_t>(rest.size(), 65536));
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
