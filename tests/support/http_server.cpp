/*
 * Runs a scripted HTTP/1.1 server on loopback and holds the request parser, response reader and
 * gzip helpers that go with it. An acceptor thread starts one thread per connection, which loops
 * through reading a request, recording it, calling the current handler and sending the scripted
 * answer. mu_ guards the handler, the recorded requests, their count and the connection list; cv_
 * wakes both tests that wait for requests and responses that wait out a delay. A finished
 * connection marks itself done, and its thread is joined later by the acceptor or the destructor.
 */
#include "support/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace velmic::testing {
namespace {

// Splits "Name: value" at its first colon; false when there is none.
bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value) {
  // Only the value is trimmed; the name keeps blanks before the colon, so "Host : a" gives the
  // name "Host ".
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *name = line.substr(0, colon);
  *value = TrimBlanks(line.substr(colon + 1));
  return true;
}

// Trims the name as well, so a scripted line "Content-Length : 5" counts as present and the server
// adds no second one.
bool HeaderListHas(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    std::string_view n, v;
    if (SplitHeader(line, &n, &v) && EqualsIgnoringCase(TrimBlanks(n), name)) return true;
  }
  return false;
}

// Whether a comma-separated header value lists `token`.
bool ListHasToken(std::string_view value, std::string_view token) {
  // Whole items are compared, so "gzip, chunked" lists "chunked" but not "chunk". Without a comma,
  // substr(0, npos) takes the whole rest, so the last item is still compared before the loop ends.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    if (EqualsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Lower-case hex without a prefix, the form a chunk size line takes: 4096 gives "1000".
std::string Hex(size_t n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

constexpr char kPattern[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 64 characters and the terminator. Offsets are reduced modulo 64, so a pattern of another length
// would no longer repeat smoothly.
static_assert(sizeof kPattern == 65);

}  // namespace

// ---------------------------------------------------------------------------
// RecordedRequest

std::string RecordedRequest::Header(std::string_view name) const {
  for (const std::string& line : header_lines) {
    std::string_view n, v;
    if (SplitHeader(line, &n, &v) && EqualsIgnoringCase(n, name)) return std::string(v);
  }
  // A missing header and one with an empty value look the same here; HasHeader tells them apart.
  return "";
}

std::vector<std::string> RecordedRequest::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const std::string& line : header_lines) {
    std::string_view n, v;
    if (SplitHeader(line, &n, &v) && EqualsIgnoringCase(n, name)) out.emplace_back(v);
  }
  return out;
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return HeaderListHas(header_lines, name);
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const std::string& line : header_lines) {
    std::string_view n, v;
    // A line without a colon is kept whole, so the result has one item per header line.
    out.emplace_back(SplitHeader(line, &n, &v) ? n : std::string_view(line));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Response helpers

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {"Content-Type: text/plain"};
  r.body = std::move(body);
  return r;
}

Response Response::Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  // The body stays empty, so the server announces a Content-Length of 0.
  r.headers = {"Location: " + location};
  return r;
}

Response Response::Raw(std::string bytes, bool close) {
  Response r;
  // Setting the optional is what selects raw mode, so even an empty string counts as a raw answer,
  // one of no bytes.
  r.raw = std::move(bytes);
  r.close = close;
  return r;
}

Response Response::Hang() {
  Response r;
  r.hang = true;
  return r;
}

Response Response::Drop() {
  Response r;
  r.drop = true;
  return r;
}

namespace {

// The pattern repeated over 64 KiB and one period more, so any piece of up
// to 64 KiB is one contiguous slice of it.
const std::string& PatternBlock() {
  // Built on first use; initialisation of a local static is thread-safe, so connection threads can
  // share the block without a lock.
  static const std::string block = [] {
    std::string b;
    b.reserve(65536 + 64);
    while (b.size() < 65536 + 64) b.append(kPattern, 64);
    return b;
  }();
  return block;
}

void AppendGenerated(std::string* out, int64_t offset, size_t n) {
  const std::string& block = PatternBlock();
  while (n > 0) {
    // Offset 70 with n = 100000 starts at 6 and takes 65536 bytes; the next offset, 65606, again
    // starts at 6 and takes the other 34464. A slice ends at 63 + 65536 at the latest, within the
    // block's 65600 bytes.
    size_t start = static_cast<size_t>(static_cast<uint64_t>(offset) % 64);
    size_t take = std::min<size_t>(n, 65536);
    out->append(block, start, take);
    offset += static_cast<int64_t>(take);
    n -= take;
  }
}

}  // namespace

std::string GeneratedBody(int64_t offset, size_t n) {
  std::string out;
  out.reserve(n);
  AppendGenerated(&out, offset, n);
  return out;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string GzipForTest(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return "";
  }
  // deflateBound gives the worst-case size for this stream, so a single Z_FINISH call can complete
  // it; total_out then cuts the string to what was written.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) ADD_FAILURE() << "deflate failed: " << rc;
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string GunzipForTest(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Truncated input ends the loop with Z_BUF_ERROR, as inflate can make no progress once its input
  // is used up. Anything but Z_STREAM_END gives "", even when some bytes were already decoded.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

// ---------------------------------------------------------------------------
// Reading responses

std::string ReadHttpResponse(int fd, std::chrono::milliseconds timeout, bool response_to_head) {
  // One deadline covers all the reads below, so a response that trickles in cannot stretch the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  size_t head_end;
  for (;;) {
    head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (ReadSome(fd, &out, deadline) <= 0) return out;
  }
  head_end += 4;
  std::string_view head(out.data(), head_end);
  int64_t length = -1;
  bool chunked = false;
  // Skips the status line. The loop ends where the empty line begins, two bytes before head_end:
  // in "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it starts at 17, moves to 23 and stops, with head_end at
  // 25.
  size_t pos = head.find("\r\n") + 2;
  while (pos < head_end - 2) {
    size_t eol = head.find("\r\n", pos);
    std::string_view n, v;
    if (SplitHeader(head.substr(pos, eol - pos), &n, &v)) {
      if (EqualsIgnoringCase(n, "Content-Length")) length = strtoll(std::string(v).c_str(), nullptr, 10);
      if (EqualsIgnoringCase(n, "Transfer-Encoding") && ListHasToken(v, "chunked")) chunked = true;
    }
    pos = eol + 2;
  }
  // The code follows the nine characters of "HTTP/1.1 "; the min keeps the pointer inside a
  // shorter text.
  int status = atoi(out.c_str() + std::min<size_t>(9, out.size()));
  // These responses end with their head even if it announces a length; waiting for a body would
  // last until the deadline or the close.
  if (response_to_head || status / 100 == 1 || status == 204 || status == 304) return out;
  if (chunked) {
    size_t p = head_end;
    for (;;) {
      size_t eol;
      while ((eol = out.find("\r\n", p)) == std::string::npos) {
        if (ReadSome(fd, &out, deadline) <= 0) return out;
      }
      // strtoul stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      size_t size = strtoul(out.substr(p, eol - p).c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers end with an empty line.
        while (out.find("\r\n\r\n", eol) == std::string::npos &&
               out.compare(eol, 4, "\r\n\r\n") != 0) {
          if (ReadSome(fd, &out, deadline) <= 0) return out;
        }
        return out;
      }
      // Steps over the size line's end, the data and the data's own line end: for "3\r\nabc\r\n"
      // at 0, eol is 1 and the next size line starts at 1 + 2 + 3 + 2 = 8.
      p = eol + 2 + size + 2;
      while (out.size() < p) {
        if (ReadSome(fd, &out, deadline) <= 0) return out;
      }
    }
  }
  if (length >= 0) {
    while (out.size() < head_end + static_cast<size_t>(length)) {
      if (ReadSome(fd, &out, deadline) <= 0) return out;
    }
    return out;
  }
  // With neither framing header, only the close or the deadline ends the body.
  for (;;) {
    if (ReadSome(fd, &out, deadline) <= 0) return out;
  }
}

// ---------------------------------------------------------------------------
// RequestReader

size_t FindHeadEnd(std::string_view bytes, size_t from) {
  // The end is recognised from its final LF by looking back, also at bytes before `from`. In
  // "G\r\nA: b\r\n\r\nX" the LF at 8 follows "b\r" and does not match, while the LF at 10 follows
  // "\n\r", so the result is 11.
  for (size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i >= 1 && bytes[i - 1] == '\n') return i + 1;
    if (i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n') return i + 1;
  }
  return std::string_view::npos;
}

bool RequestReader::Fill() {
  char buf[16384];
  for (;;) {
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    // A signal that interrupts recv is no end of the stream, so the read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(r));
    return true;
  }
}

std::string RequestReader::TakeBuffered() {
  std::string out;
  out.swap(buffer_);
  return out;
}

bool RequestReader::ReadHead(RecordedRequest* out) {
  size_t end;
  size_t searched = 0;
  for (;;) {
    end = FindHeadEnd(buffer_, searched);
    if (end != std::string::npos) break;
    // Only the last three bytes are searched again together with the new ones. A long head is thus
    // not rescanned from its start on each read, and an ending split between two reads is still
    // found.
    searched = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
    if (!Fill()) return false;
  }
  *out = RecordedRequest{};
  out->raw = buffer_.substr(0, end);
  buffer_.erase(0, end);

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out->raw.size()) {
    // raw ends just past an LF, so a line end is found for each line, the last one included.
    size_t nl = out->raw.find('\n', pos);
    std::string line = out->raw.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  if (lines.empty()) return false;
  out->request_line = lines[0];
  // The target may hold blanks of its own: the method ends at the first
  // blank, the version starts after the last.
  size_t first_sp = out->request_line.find(' ');
  // "GET /a b HTTP/1.1" has its first blank at 3 and its last at 8, which gives the target "/a b".
  // With "GET /a" both are the same blank, so the rest is the target and the version stays empty.
  size_t last_sp = out->request_line.rfind(' ');
  out->method = out->request_line.substr(0, first_sp);
  if (first_sp != std::string::npos && last_sp == first_sp) {
    out->target = out->request_line.substr(first_sp + 1);
  } else if (first_sp != std::string::npos) {
    out->target = out->request_line.substr(first_sp + 1, last_sp - first_sp - 1);
    out->version = out->request_line.substr(last_sp + 1);
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    // The empty line that closes the head is in the list too and must not become a header.
    if (lines[i].empty()) break;
    out->header_lines.push_back(lines[i]);
  }
  return true;
}

bool RequestReader::Read(RecordedRequest* out,
                         const std::function<void(const RecordedRequest&)>& before_body) {
  if (!ReadHead(out)) return false;
  std::string length_text = out->Header("Content-Length");
  bool chunked = ListHasToken(out->Header("Transfer-Encoding"), "chunked");
  // A head that announces no body, or a length of "0", skips the callback, so no "100 Continue"
  // goes out when there is nothing to wait for.
  if (before_body && (chunked || (!length_text.empty() && length_text != "0"))) {
    before_body(*out);
  }
  return ReadBody(out);
}

bool RequestReader::ReadBody(RecordedRequest* out) {
  std::string length_text = out->Header("Content-Length");
  out->chunked = ListHasToken(out->Header("Transfer-Encoding"), "chunked");
  // Chunked coding wins over a Content-Length sent along with it, since this branch only leaves by
  // returning.
  if (out->chunked) {
    for (;;) {
      size_t eol;
      while ((eol = buffer_.find('\n')) == std::string::npos) {
        if (!Fill()) return false;
      }
      std::string size_line = buffer_.substr(0, eol + 1);
      char* endp = nullptr;
      unsigned long size = strtoul(size_line.c_str(), &endp, 16);
      // No hex digit at the start means this is not a size line. Text after the digits is ignored
      // for the size but kept in raw.
      if (endp == size_line.c_str()) return false;
      out->raw += size_line;
      buffer_.erase(0, eol + 1);
      if (size == 0) {
        // Trailer lines, then the empty line.
        for (;;) {
          while ((eol = buffer_.find('\n')) == std::string::npos) {
            if (!Fill()) return false;
          }
          std::string line = buffer_.substr(0, eol + 1);
          out->raw += line;
          buffer_.erase(0, eol + 1);
          if (line == "\r\n" || line == "\n") return true;
        }
      }
      // The two extra bytes are the line end after the data. Waiting for both is right for a bare
      // LF as well, because at least one more size line has to follow.
      while (buffer_.size() < size + 2) {
        if (!Fill()) return false;
      }
      out->body.append(buffer_, 0, size);
      size_t crlf = buffer_.compare(size, 2, "\r\n") == 0 ? 2 : 1;
      out->raw.append(buffer_, 0, size + crlf);
      buffer_.erase(0, size + crlf);
    }
  }
  // A request with neither header has no body; bytes already buffered then belong to the next
  // request.
  if (!length_text.empty()) {
    char* endp = nullptr;
    unsigned long long length = strtoull(length_text.c_str(), &endp, 10);
    // The value must be a number to its end: "5x" or "5, 5" fails the request.
    if (*endp != '\0') return false;
    while (buffer_.size() < length) {
      if (!Fill()) return false;
    }
    out->body = buffer_.substr(0, length);
    out->raw += out->body;
    buffer_.erase(0, length);
  }
  return true;
}

// ---------------------------------------------------------------------------
// HttpServer

struct HttpServer::Connection {
  int fd = -1;
  int id = 0;
  std::thread thread;
  // Set once the descriptor is closed. The thread has then nearly ended, so ReapFinished can join
  // it without a long wait.
  std::atomic<bool> done{false};
  // Taken from the reader's buffer before each read and before the last bytes of an answer;
  // CloseIdleConnections goes by it.
  std::atomic<bool> idle{true};
  std::mutex fd_mu;  // held while closing fd, so no shutdown hits a reused number

  void Shutdown() {
    std::lock_guard<std::mutex> lock(fd_mu);
    if (!done.load()) shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard<std::mutex> lock(fd_mu);
    close(fd);
    done.store(true);
  }
};

HttpServer::HttpServer() {
  // Set before the acceptor starts, so no other thread can see handler_ yet and no lock is needed.
  handler_ = [](const RecordedRequest&) { return Response::Text(200, "ok"); };
  // Without a working listener there is no acceptor, which is why the destructor tests joinable().
  if (listener_.ok()) acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    // stopping_ is atomic, yet it is set under mu_: a thread in WaitOrStop that has just tested it
    // but does not sleep yet would otherwise miss the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_.store(true);
  }
  cv_.notify_all();
  listener_.Wake();
  // The acceptor must be gone before the list is taken, or it could add a connection that nobody
  // shuts down or joins.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is moved out so that the joins run without mu_; connection threads lock mu_ to
    // record a request and could otherwise never finish.
    conns.swap(connections_);
  }
  // Shutting a socket down wakes its thread from recv or send; the thread
  // closes the descriptor itself.
  for (auto& c : conns) c->Shutdown();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

std::string HttpServer::url(std::string_view path) const {
  return "http://" + host_port() + std::string(path);
}

std::string HttpServer::host_port() const { return "127.0.0.1:" + std::to_string(port()); }

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void HttpServer::SetResponse(Response response) {
  // The handler returns a fresh copy for each request, so changes made while sending, such as
  // compressing the body, do not carry over to the next answer.
  SetHandler([response](const RecordedRequest&) { return response; });
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return request_count_;
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  request_count_ = 0;
}

void HttpServer::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count restarts with ClearRequests, so `n` means requests since the last clearing.
  return cv_.wait_for(lock, timeout, [&] { return request_count_ >= n; });
}

int HttpServer::connections_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  // Finished connections stay listed until the acceptor reaps them, so the size of the list would
  // be too high.
  for (const auto& c : connections_) n += c->done.load() ? 0 : 1;
  return n;
}

int HttpServer::CloseIdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& c : connections_) {
    if (!c->done.load() && c->idle.load()) {
      // This takes fd_mu while mu_ is held. Close takes fd_mu alone, so the two locks cannot block
      // each other. The connection's own thread closes the descriptor once it wakes, so
      // connections_open() may still count it for a moment.
      c->Shutdown();
      ++n;
    }
  }
  return n;
}

bool HttpServer::WaitOrStop(std::chrono::milliseconds d, int fd) {
  // Wakes every 50 ms to see whether the client went away, so that
  // connections a client abandoned (after its own time-out) do not keep a
  // thread each until the server stops.
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // The last step is cut to the time left: 120 ms are waited as 50, 50 and about 20.
    auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
    if (cv_.wait_for(lock, step, [&] { return stopping_.load(); })) return false;
    // poll looks without reading, so early bytes of a next request stay in the socket and do not
    // count as a hang-up. A client that closes only its sending side does count as gone. The zero
    // time-out matters because mu_ is held here.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  }
}

void HttpServer::ReapFinished() {
  std::vector<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // partition moves the finished connections to the end and may reorder them; nothing relies on
    // the order of the list.
    auto it = std::partition(connections_.begin(), connections_.end(),
                             [](const auto& c) { return !c->done.load(); });
    finished.assign(it, connections_.end());
    connections_.erase(it, connections_.end());
  }
  // Joined after mu_ is released, so other threads are not held up meanwhile.
  for (auto& c : finished) c->thread.join();
}

void HttpServer::AcceptLoop() {
  for (;;) {
    int fd = listener_.Accept(std::chrono::seconds(1));
    if (fd == LoopbackListener::kStopped) return;
    // Runs whenever Accept returns without a stop, even with no descriptor, so ended threads do
    // not depend on a new client to be joined.
    ReapFinished();
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    // fetch_add returns the old value, hence the + 1 that numbers the first connection 1.
    conn->id = connections_accepted_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under the same lock as the push below. The destructor sets the flag under mu_ too, so
    // a connection is either refused here or listed in time to be shut down.
    if (stopping_.load()) {
      close(fd);
      return;
    }
    connections_.push_back(conn);
    conn->thread = std::thread([this, conn] { Serve(conn); });
  }
}

void HttpServer::Serve(std::shared_ptr<Connection> conn) {
  const int fd = conn->fd;
  RequestReader reader(fd);
  bool graceful_close = false;
  for (int index = 0; !stopping_.load(); ++index) {
    // Not idle when the client sent its next request early and part of it is already buffered.
    conn->idle.store(reader.idle());
    RecordedRequest req;
    bool ok = reader.Read(&req, [&](const RecordedRequest& head) {
      conn->idle.store(false);
      if (send_continue_.load() && ListHasToken(head.Header("Expect"), "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        SendAll(fd, std::string_view(kContinue, sizeof kContinue - 1));
      }
    });
    conn->idle.store(false);
    // Covers the peer's close as well as bytes that are not a request; neither gets an answer.
    if (!ok) break;
    req.connection_id = conn->id;
    req.index_on_connection = index;
    req.received_at = std::chrono::steady_clock::now();
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++request_count_;
      if (recording_) requests_.push_back(req);
      // The copy lets the handler run without mu_: a slow one does not block other connections,
      // and it may call the server's own methods. A handler set meanwhile takes effect from the
      // next request on.
      handler = handler_;
    }
    // Waiters wake before the handler runs, so WaitForRequests can return while the answer is
    // still to be sent.
    cv_.notify_all();

    Response resp = handler(req);
    if (resp.drop) break;
    if (resp.hang) {
      // The day is only an upper limit; a stop or the client's hang-up ends the wait earlier.
      WaitOrStop(std::chrono::hours(24), fd);
      break;
    }
    if (resp.delay.count() > 0 && !WaitOrStop(resp.delay, fd)) break;

    std::string conn_header = AsciiLower(req.Header("Connection"));
    bool client_wants_close = ListHasToken(conn_header, "close") ||
                              (req.version == "HTTP/1.0" && !ListHasToken(conn_header, "keep-alive"));
    // The connection counts as idle again just before the last bytes of the
    // answer go out, so that a client that has read the answer can rely on
    // CloseIdleConnections() seeing it idle.
    auto send_last = [&](std::string_view bytes) {
      conn->idle.store(reader.idle());
      return SendAll(fd, bytes);
    };
    // Raw bytes go out as they are, for HEAD too, and the gzip, chunking, generated-body and
    // header options below do not apply.
    if (resp.raw) {
      if (!send_last(*resp.raw)) break;
      if (resp.close || resp.close_silently || client_wants_close) {
        graceful_close = true;
        break;
      }
      continue;
    }

    // Must come before body_size is taken, so that the announced length is that of the compressed
    // bytes.
    if (resp.gzip) {
      resp.body = GzipForTest(resp.body);
      resp.headers.push_back("Content-Encoding: gzip");
    }
    const bool generated = resp.generated_body_bytes >= 0;
    const int64_t body_size = generated ? resp.generated_body_bytes : static_cast<int64_t>(resp.body.size());
    const bool close_after = resp.close || client_wants_close;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                      (resp.reason.empty() ? ReasonPhrase(resp.status) : resp.reason) + "\r\n";
    for (const std::string& h : resp.headers) out += h + "\r\n";
    // A length or coding line the handler wrote itself is sent unchanged and not repeated; how the
    // body is sent depends on the flags alone.
    if (resp.chunked) {
      if (!HeaderListHas(resp.headers, "Transfer-Encoding")) out += "Transfer-Encoding: chunked\r\n";
    } else if (!HeaderListHas(resp.headers, "Content-Length") &&
               !HeaderListHas(resp.headers, "Transfer-Encoding")) {
      out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    }
    if (close_after && !HeaderListHas(resp.headers, "Connection")) out += "Connection: close\r\n";
    out += "\r\n";
    if (resp.hang_after_headers) {
      if (SendAll(fd, out)) WaitOrStop(std::chrono::hours(24), fd);
      break;
    }

    // Only the body is left out. The head above is built as usual and still goes out through
    // send_last.
    const bool no_body = req.method == "HEAD" || resp.status / 100 == 1 || resp.status == 204 ||
                         resp.status == 304;
    bool sent = true;
    if (!no_body) {
      constexpr size_t kFlushAt = 65536;
      // At least 1, because a chunk_size of 0 would never move the offset forward.
      const size_t piece = resp.chunked ? std::max<size_t>(resp.chunk_size, 1) : kFlushAt;
      for (int64_t off = 0; sent && off < body_size && !stopping_.load();) {
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), body_size - off));
        // A 10-byte body with chunk_size 4 goes out as chunks of 4, 4 and 2, followed by the zero
        // chunk.
        if (resp.chunked) out += Hex(n) + "\r\n";
        if (generated) {
          AppendGenerated(&out, off, n);
        } else {
          out.append(resp.body, static_cast<size_t>(off), n);
        }
        if (resp.chunked) out += "\r\n";
        off += static_cast<int64_t>(n);
        // Small chunks are gathered until 64 KiB are ready. While body remains they are sent here,
        // but the final part is kept for send_last, which marks the connection idle first. A plain
        // body of 70000 bytes sends the head and 65536 bytes here and the other 4464 there.
        if (out.size() >= kFlushAt && off < body_size) {
          sent = SendAll(fd, out);
          out.clear();
        }
      }
      if (resp.chunked) out += "0\r\n\r\n";
    }
    if (sent) sent = send_last(out);
    if (!sent) break;
    // close_silently takes the same orderly close, but the head carried no added "Connection:
    // close".
    if (close_after || resp.close_silently) {
      graceful_close = true;
      break;
    }
  }
  if (graceful_close) {
    // Half-close first and drain briefly, so that a request the client
    // already sent does not turn the close into a reset that could destroy
    // the response before the client has read it.
    shutdown(fd, SHUT_WR);
    // The limit keeps a client that never closes from holding the thread; a client that closes
    // ends the drain sooner.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::string sink;
    while (!stopping_.load() && ReadSome(fd, &sink, deadline) > 0) sink.clear();
  }
  // Each way out of the loop ends here. Closing is the last step, as it marks the connection done
  // and ready to be joined.
  conn->Close();
}

}  // namespace velmic::testing
