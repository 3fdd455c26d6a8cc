#include "support/fake_influx.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_server.h"

namespace velmic::testing {

FakeInflux::FakeInflux() {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeInflux::~FakeInflux() {
  stopping_.store(true);
  listener_.Wake();
  acceptor_.join();
  {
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

void FakeInflux::SetDropAfterStore(std::function<bool(int)> drop) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_ = std::move(drop);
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
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

void FakeInflux::AcceptLoop() {
  for (;;) {
    int fd = listener_.Accept(std::chrono::milliseconds(100));
    if (fd == LoopbackListener::kStopped) return;
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool FakeInflux::Pause(std::chrono::milliseconds d, int fd) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stopping_.load()) return false;
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

bool FakeInflux::Answer(int fd, Behaviour b, const std::string& head, const std::string& body) {
  switch (b) {
    case Behaviour::kNormal:
      return SendAll(fd, head + body);
    case Behaviour::kHeadThenNothing:
      SendAll(fd, head);
      Pause(std::chrono::hours(24), fd);
      return false;
    case Behaviour::kBodyStops:
      SendAll(fd, head + body.substr(0, body.size() / 2));
      Pause(std::chrono::hours(24), fd);
      return false;
    case Behaviour::kTrickle: {
      std::chrono::milliseconds pause;
      size_t piece;
      {
        std::lock_guard<std::mutex> lock(mu_);
        pause = trickle_;
        piece = std::max<size_t>(piece_, 1);
      }
      const std::string all = head + body;
      for (size_t at = 0; at < all.size(); at += piece) {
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
    Kind kind = req.target.rfind("/write", 0) == 0 ? Kind::kWrite
                : req.method == "POST"             ? Kind::kCheck
                                                   : Kind::kQuery;
    Behaviour b;
    std::string body;
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const int n = counts_[kind]++;
      b = behaviour_.count(kind) ? behaviour_[kind] : Behaviour::kNormal;
      if (kind == Kind::kWrite) {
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
          points_[line.substr(blank + 1)] = line.substr(0, blank);
        }
        drop = drop_ && drop_(n);
      } else {
        body = kind == Kind::kCheck ? R"({"results":[{"statement_id":0}]})" : query_answer_;
      }
    }
    if (drop) break;
    std::string head = kind == Kind::kWrite
                           ? "HTTP/1.1 204 No Content\r\n"
                           : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // A write's answer has no body; a stall after its head needs one.
    if (kind == Kind::kWrite && b != Behaviour::kNormal) {
      head = "HTTP/1.1 200 OK\r\n";
      body = "{}";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!Answer(fd, b, head, body)) break;
  }
  // Closed when the stand-in goes, so that its number is never reused while
  // listed.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace velmic::testing
