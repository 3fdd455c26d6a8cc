// A loopback HTTP/1.1 server for tests: it records the exact bytes of every
// request it receives and answers with a scripted response.
//
//   HttpServer server;                       // listens on 127.0.0.1, free port
//   server.SetHandler([](const RecordedRequest& r) {
//     return Response::Text(404, "missing");
//   });
//   ... run the client against server.url("/a?b") ...
//   ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[0].target, "/a?b");
//
// Connections are kept alive by default (HTTP/1.1 rules: a request with
// "Connection: close", or an HTTP/1.0 request without "Connection:
// keep-alive", ends its connection), so tests can see whether a client reused
// a connection by comparing RecordedRequest::connection_id.
//
// Each accepted connection is served by a thread of its own; the destructor
// stops accepting, wakes responses that wait (delay, hang), closes every
// connection and joins all threads.  Not for production code: failures to
// set the server up are gtest failures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace velmic::testing {

// One request as the server read it off the wire.
struct RecordedRequest {
  // Every byte that made up the request: request line, header lines, the
  // blank line and the body as framed on the wire (chunk sizes and trailers
  // included for a chunked body).
  std::string raw;
  std::string request_line;  // without the line end
  std::string method;
  std::string target;   // the request target exactly as sent
  std::string version;  // "HTTP/1.1"
  // Header lines in the order received, each without its line end and
  // otherwise untouched ("Name: value").  Trailer lines of a chunked body are
  // not included; they stay visible in `raw`.
  std::vector<std::string> header_lines;
  std::string body;  // the body with any chunked framing removed
  bool chunked = false;
  // Which connection the request came on: 1 for the first connection the
  // server accepted, 2 for the second, and so on.
  int connection_id = 0;
  // 0 for the first request on its connection, 1 for the second, ...
  int index_on_connection = 0;
  std::chrono::steady_clock::time_point received_at;

  // The value of the first header with this name (compared without regard to
  // letter case), with blanks around it removed; "" when there is none.
  std::string Header(std::string_view name) const;
  // The values of every header with this name, in order.
  std::vector<std::string> Headers(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The names of all headers in order, as written.
  std::vector<std::string> HeaderNames() const;
};

// What the server sends back for one request.  Built as a plain struct or by
// the helpers below.
struct Response {
  int status = 200;
  std::string reason;                // "" means the usual phrase for status
  std::vector<std::string> headers;  // "Name: value" lines, sent in order
  std::string body;

  // Content-Length is added unless `headers` already has Content-Length or
  // Transfer-Encoding, or the response is chunked.  No body is sent for HEAD
  // requests and for 1xx, 204 and 304 statuses (the length header still is).

  // Close the connection after this response; "Connection: close" is added.
  bool close = false;
  // Send this response as usual without announcing anything, then close the
  // connection: the client believes it may reuse the connection and finds
  // it dead on its next request.
  bool close_silently = false;
  // Send these bytes exactly instead of building a response (for malformed
  // answers).  The connection is closed afterwards when `close` is set.
  std::optional<std::string> raw;
  // Read the request, then close the connection without any answer.
  bool drop = false;
  // Wait this long before answering (given up when the server stops or the
  // client closes the connection).
  std::chrono::milliseconds delay{0};
  // Never answer: hold the connection open until the server stops or the
  // client closes it.
  bool hang = false;
  // Send headers and then never send the body (Content-Length announced).
  bool hang_after_headers = false;
  // A generated body of this many bytes (see GeneratedBody), produced while
  // sending and never held in memory; replaces `body` when >= 0.
  int64_t generated_body_bytes = -1;
  // Send the body with chunked transfer coding, in chunks of at most
  // `chunk_size` bytes.
  bool chunked = false;
  size_t chunk_size = 4096;
  // Compress `body` with gzip and add "Content-Encoding: gzip".  Not
  // combinable with `generated_body_bytes`.
  bool gzip = false;

  static Response Text(int status, std::string body);
  static Response Redirect(int status, std::string location);
  static Response Raw(std::string bytes, bool close = true);
  static Response Hang();
  static Response Drop();
};

// The bytes [offset, offset + n) of the body that generated_body_bytes
// produces: a repeating 64-byte pattern of letters, digits, '-' and '_', so a
// client's copy can be checked without holding the whole body.
std::string GeneratedBody(int64_t offset, size_t n);

// The usual reason phrase of a status code ("OK", "Not Found"); "Status" for
// unknown codes.
std::string ReasonPhrase(int status);

// Compresses `data` into the gzip format; GunzipForTest undoes it ("" when
// the input is not valid gzip).
std::string GzipForTest(std::string_view data);
std::string GunzipForTest(std::string_view data);

// A raw client for tests that must write or read exact bytes: see
// support/socket.h for connecting, sending and reading until the close.
//
// Reads one HTTP/1.1 response (status line, headers, and a body framed by
// Content-Length or chunked coding or, lacking both, by the close; none for
// a response to HEAD), waiting at most `timeout` in all; returns the bytes
// read, possibly incomplete.
std::string ReadHttpResponse(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                             bool response_to_head = false);

// Where the head in `bytes` ends: just past its first empty line, looking
// from `from` on (a bare LF ends a line too); npos when the head is not
// complete yet.
size_t FindHeadEnd(std::string_view bytes, size_t from = 0);

// Reads HTTP/1.1 requests off a socket, keeping bytes that arrive early for
// the next one.  Shared by the loopback servers.  Not thread-safe.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  // Reads one whole request into `out` (all fields except the connection
  // ones and received_at).  `before_body` runs once the head is read and
  // before the body is awaited (used to send "100 Continue").  Returns false
  // when the peer closed, an error occurred, or the bytes are not a request.
  bool Read(RecordedRequest* out, const std::function<void(const RecordedRequest&)>& before_body = {});
  // Reads only the head (request line and headers) into `out`; the body, if
  // any, stays unread.  A request line with fewer than three parts still
  // parses (method and target, or method alone), so response heads can be
  // read too.
  bool ReadHead(RecordedRequest* out);
  // Reads the body that the head in `out` announces (Content-Length or
  // chunked), appending its wire bytes to out->raw.
  bool ReadBody(RecordedRequest* out);
  // True when no byte of a next request has arrived yet.
  bool idle() const { return buffer_.empty(); }
  // Bytes read past the last request (for tunnels).
  std::string TakeBuffered();

 private:
  bool Fill();  // reads more bytes; false on EOF or error
  int fd_;
  std::string buffer_;
};

class HttpServer {
 public:
  using Handler = std::function<Response(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 at a free port and begins accepting.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT" followed by `path` ("/a" gives ".../a").
  std::string url(std::string_view path = "/") const;
  // "127.0.0.1:PORT".
  std::string host_port() const;

  // Replaces the handler.  Called on the connection's thread, possibly from
  // several threads at once, so it must be thread-safe.  The default
  // handler answers every request with Response::Text(200, "ok"):
  // "HTTP/1.1 200 OK", "Content-Type: text/plain", "Content-Length: 2", "ok".
  void SetHandler(Handler handler);
  // Answers every request with this response.
  void SetResponse(Response response);

  // A snapshot of all requests received so far, in the order they were
  // completely read.  Thread-safe.
  std::vector<RecordedRequest> requests() const;
  // How many requests were received, recorded or not.
  size_t request_count() const;
  // Forgets the requests received so far and sets the count back to 0.
  void ClearRequests();
  // With recording off, requests are only counted, not kept: for load tests
  // and benchmarks that would otherwise pile up every request's bytes.
  // On by default.
  void SetRecording(bool on);

  // Waits until request_count() reaches `n`; false on time-out.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // How many connections the server has accepted so far.
  int connections_accepted() const { return connections_accepted_.load(); }
  // How many connections are open at this moment.
  int connections_open() const;

  // Closes, without a word, every connection that is waiting for its next
  // request; a client that reuses one finds it dead.  Returns how many were
  // closed.
  int CloseIdleConnections();

  // As long as this is set, the server sends "HTTP/1.1 100 Continue" before
  // reading the body of a request with "Expect: 100-continue" (default on).
  void SetSendContinue(bool on) { send_continue_.store(on); }

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> conn);
  // Waits `d`; false when the server stops or the peer on `fd` hangs up
  // first.
  bool WaitOrStop(std::chrono::milliseconds d, int fd);
  void ReapFinished();

  LoopbackListener listener_{1024};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_accepted_{0};
  std::atomic<bool> send_continue_{true};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // signalled on new requests and stop
  std::vector<RecordedRequest> requests_;
  size_t request_count_ = 0;
  bool recording_ = true;
  Handler handler_;
  std::vector<std::shared_ptr<Connection>> connections_;

  std::thread acceptor_;
};

}  // namespace velmic::testing
