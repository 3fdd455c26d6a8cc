/*
 * Gives tests a scripted database server: one accept thread starts a thread for each connection,
 * and that thread answers requests until a read or an answer ends the loop. For each request,
 * Serve picks its kind, then records, counts, checks and stores it in one hold of mu_, and sends
 * the answer with the mutex released. Emulated 2.x and 3.x exchanges build a complete answer there
 * and send it directly; 1.x exchanges go through Answer, which applies the behaviour set for the
 * kind. Settings are read afresh for each request, so a change made by a test applies from the
 * next request on.
 */
#include "support/fake_influx.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_server.h"

namespace velmic::testing {

namespace {

// The value of query parameter `name` in `target` (undecoded; "" if none).
std::string Param(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  // The bound includes size() so that an empty last pair is still a valid substr; the last pass
  // then sets `at` to size() + 1 and ends the loop. In "/write?db=x&precision=s" the pairs start
  // at 7 and 12.
  for (size_t at = q + 1; at <= target.size();) {
    size_t amp = target.find('&', at);
    if (amp == std::string::npos) amp = target.size();
    const std::string pair = target.substr(at, amp - at);
    // The "=" is part of the prefix, so "db" does not match "dbx=1". The first match wins.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = amp + 1;
  }
  return "";
}

// Nanoseconds per unit of `precision` as the version reads it; 0: refused.
int64_t Scale(FakeInflux::Version v, const std::string& precision) {
  using V = FakeInflux::Version;
  // Param does not decode, so the sign is compared in its encoded form.
  const std::string micro_sign = "%C2%B5";  // µ, form-encoded
  if (precision == "u" || precision == micro_sign || (v == V::k3 && precision == "us")) return 1000;
  if (precision == "ms") return 1000000;
  if (precision == "s") return 1000000000;
  if (precision == "m") return 60000000000;
  if (precision == "h") return 3600000000000;
  if (precision == "ns" || precision == "n" || precision.empty()) return 1;
  // For 2.x an unknown precision, "us" included, counts as nanoseconds; the 0 for 3.x makes Serve
  // answer 400.
  return v == V::k3 ? 0 : 1;
}

std::string JsonAnswer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

FakeInflux::FakeInflux() {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: once the acceptor is joined nothing adds to fds_ or threads_, so both can be
// walked without the lock afterwards. Shutting the sockets down wakes threads blocked on them, and
// the descriptors are closed only when no thread uses them any more.
FakeInflux::~FakeInflux() {
  stopping_.store(true);
  listener_.Wake();
  acceptor_.join();
  {
    // Released before the joins, because a serving thread may still need mu_ to finish its
    // request.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

std::string FakeInflux::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeInflux::Set(Kind kind, Behaviour b) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stays in force for the kind until set again. It has no effect on the answers of an emulated
  // 2.x or 3.x.
  behaviour_[kind] = b;
}

void FakeInflux::SetTrickle(std::chrono::milliseconds pause, size_t piece) {
  std::lock_guard<std::mutex> lock(mu_);
  trickle_ = pause;
  piece_ = piece;
}

void FakeInflux::SetQueryAnswer(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  query_answer_ = std::move(body);
}

// The callback runs with mu_ held, so it must not call members of this object that lock it: the
// mutex is not recursive.
void FakeInflux::SetDropAfterStore(std::function<bool(int)> drop) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_ = std::move(drop);
}

void FakeInflux::Emulate(Version v, std::string token, bool bucket_exists) {
  std::lock_guard<std::mutex> lock(mu_);
  version_ = v;
  token_ = std::move(token);
  bucket_exists_ = bucket_exists;
}

std::vector<RecordedRequest> FakeInflux::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::map<std::string, std::string> FakeInflux::points() const {
  std::lock_guard<std::mutex> lock(mu_);
  return points_;
}

std::vector<std::string> FakeInflux::lines_received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

int FakeInflux::count(Kind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up with find, since operator[] would insert and cannot be used in a const method.
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

void FakeInflux::AcceptLoop() {
  for (;;) {
    int fd = listener_.Accept(std::chrono::milliseconds(100));
    if (fd == LoopbackListener::kStopped) return;
    // Other negative results, such as a wait that ran out, just lead to another try.
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Sleeps in slices of at most 20 ms and looks at the stop flag and the peer between them, so a
// long wait ends soon after either changes. A wait of 50 ms sleeps about 20, 20 and 10 ms; a wait
// of zero checks once and returns true.
bool FakeInflux::Pause(std::chrono::milliseconds d, int fd) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stopping_.load()) return false;
    pollfd p{fd, POLLRDHUP, 0};
    // POLLIN is not asked for, so a client that merely sends more bytes does not end the wait.
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(20)));
  }
}

bool FakeInflux::Answer(int fd, Behaviour b, const std::string& head, const std::string& body) {
  switch (b) {
    case Behaviour::kNormal:
      return SendAll(fd, head + body);
    case Behaviour::kHeadThenNothing:
      SendAll(fd, head);
      // Long enough that in practice the client's hang-up or the destructor ends it.
      Pause(std::chrono::hours(24), fd);
      return false;
    case Behaviour::kBodyStops:
      // The head still announces the whole length, so the client keeps waiting. Of the two bytes
      // of "{}" one is sent.
      SendAll(fd, head + body.substr(0, body.size() / 2));
      Pause(std::chrono::hours(24), fd);
      return false;
    case Behaviour::kTrickle: {
      std::chrono::milliseconds pause;
      size_t piece;
      {
        // Copied out so that the slow sending below does not hold the mutex and block the test's
        // own calls.
        std::lock_guard<std::mutex> lock(mu_);
        pause = trickle_;
        // A piece of 0 would never advance the loop.
        piece = std::max<size_t>(piece_, 1);
      }
      const std::string all = head + body;
      for (size_t at = 0; at < all.size(); at += piece) {
        // The pause also follows the last piece. With 10 bytes in pieces of 4, the sends are 4, 4
        // and 2 bytes.
        if (!SendAll(fd, std::string_view(all).substr(at, piece)) || !Pause(pause, fd)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

void FakeInflux::Serve(int fd) {
  RequestReader reader(fd);
  for (;;) {
    RecordedRequest req;
    if (!reader.Read(&req)) break;
    // The path is tested before the method: a target starting with "/write" is a write, another
    // POST is the check, and what remains is a query.
    Kind kind = req.target.rfind("/write", 0) == 0 ? Kind::kWrite
                : req.method == "POST"             ? Kind::kCheck
                                                   : Kind::kQuery;
    Behaviour b;
    std::string body;
    bool drop = false;
    std::string answer;  // a whole answer of 2.x or 3.x, sent as it is
    {
      // Held from recording to storing, so a test never sees a write counted whose lines are only
      // partly stored, and writes on different connections do not interleave.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      // The number before the increment, so the first write is 0. Requests refused below are
      // counted too.
      const int n = counts_[kind]++;
      if (version_ != Version::k1) {
        const std::string auth = req.Header("Authorization");
        const bool authorized = auth == "Token " + token_ ||
                                (version_ == Version::k3 && auth == "Bearer " + token_);
        if (!authorized) {
          answer = JsonAnswer(401, "Unauthorized",
                              R"({"code":"unauthorized","message":"unauthorized access"})");
        } else if (kind == Kind::kCheck) {
          answer = JsonAnswer(
              200, "OK",
              R"({"results":[{"statement_id":0,"error":"not implemented: CREATE DATABASE"}]})");
        } else if (kind == Kind::kWrite) {
          const std::string db = Param(req.target, "db");
          const int64_t scale = Scale(version_, Param(req.target, "precision"));
          // Scale never gives 0 for 2.x, so the refusal below concerns 3.x alone.
          if (version_ == Version::k2 && !bucket_exists_) {
            answer = JsonAnswer(404, "Not Found",
                                R"({"code":"not found","message":"bucket \")" + db +
                                    R"(\" not found"})");
          } else if (scale == 0) {
            answer = JsonAnswer(400, "Bad Request",
                                R"({"error":"invalid precision value","data":null})");
          }
          // Stored only when every line's timestamp is in range, as the whole
          // write is rejected otherwise.
          std::vector<std::pair<std::string, std::string>> lines;
          // An answer already chosen above skips the parsing altogether.
          for (size_t at = 0; answer.empty() && at < req.body.size();) {
            size_t end = req.body.find('\n', at);
            if (end == std::string::npos) end = req.body.size();
            const std::string line = req.body.substr(at, end - at);
            at = end + 1;
            if (line.empty()) continue;
            // The last blank is the separator, so blanks inside the fields stay with the line.
            // Each line is expected to end in an integer timestamp.
            const size_t blank = line.rfind(' ');
            const long long stamp = std::stoll(line.substr(blank + 1));
            long long ns = 0;
            // At precision "s" a stamp of 10000000000 would be 10^19 ns, beyond the 64-bit limit
            // of about 9.22 * 10^18, and the write is rejected; 17 becomes 17000000000.
            if (__builtin_mul_overflow(stamp, scale, &ns)) {
              answer = JsonAnswer(
                  400, "Bad Request",
                  R"({"error":"parsing failed for write_lp endpoint","data":[{"original_line":")" +
                      line.substr(0, 20) +
                      R"(...","line_number":1,"error_message":"timestamp out of range"}]})");
              break;
            }
            lines.emplace_back(std::to_string(ns), line.substr(0, blank));
          }
          if (answer.empty()) {
            for (auto& [stamp, rest] : lines) {
              lines_.push_back(rest + " " + stamp);
              // The key is the scaled timestamp alone, so 1 s and 1000 ms are the same point and
              // the later one stays, whatever its measurement or tags.
              points_[stamp] = rest;
            }
            answer = "HTTP/1.1 204 No Content\r\n\r\n";
          }
        } else {
          answer = JsonAnswer(200, "OK", query_answer_);
        }
      }
      // Copied while the lock is held, as Answer runs without it.
      b = behaviour_.count(kind) ? behaviour_[kind] : Behaviour::kNormal;
      if (answer.empty() && kind == Kind::kWrite) {
        // Stored first, as InfluxDB does before it answers: the last field
        // of a line is its timestamp.
        for (size_t at = 0; at < req.body.size();) {
          size_t end = req.body.find('\n', at);
          if (end == std::string::npos) end = req.body.size();
          const std::string line = req.body.substr(at, end - at);
          at = end + 1;
          if (line.empty()) continue;
          lines_.push_back(line);
          const size_t blank = line.rfind(' ');
          // The timestamp stays text and is not scaled, so two points coincide only when their
          // stamps are spelled alike.
          points_[line.substr(blank + 1)] = line.substr(0, blank);
        }
        // Asked after storing, with the number taken above.
        drop = drop_ && drop_(n);
      } else if (answer.empty()) {
        body = kind == Kind::kCheck ? R"({"results":[{"statement_id":0}]})" : query_answer_;
      }
    }
    if (!answer.empty()) {
      if (!SendAll(fd, answer)) break;
      // The connection stays open for the next request.
      continue;
    }
    // Leads to the shutdown below with nothing sent, though the points are kept.
    if (drop) break;
    std::string head = kind == Kind::kWrite
                           ? "HTTP/1.1 204 No Content\r\n"
                           : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // A write's answer has no body; a stall after its head needs one.
    if (kind == Kind::kWrite && b != Behaviour::kNormal) {
      head = "HTTP/1.1 200 OK\r\n";
      body = "{}";
    }
    // Computed after the swap above: 0 for a normal write, 2 for a misbehaving one.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!Answer(fd, b, head, body)) break;
  }
  // Closed when the stand-in goes, so that its number is never reused while
  // listed.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace velmic::testing
