// An InfluxDB stand-in for tests of the sink: it answers the database check,
// stores the points of writes as InfluxDB does (a point with the timestamp
// of one already stored replaces it), answers queries with a given body,
// and misbehaves on request.
//
//   FakeInflux influx;
//   influx.SetWrite(FakeInflux::Behaviour::kHeadThenNothing);
//   ... run the sink against influx.url("/velmic") ...
//   EXPECT_EQ(influx.points().size(), results);
//
// Each connection is served by a thread of its own; a misbehaving answer
// holds its connection until the client closes it or the stand-in goes.
// Not for production code: failures to set up are gtest failures.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace velmic::testing {

class FakeInflux {
 public:
  // How an answer goes.
  enum class Behaviour {
    kNormal,           // at once, whole
    kHeadThenNothing,  // the head (announcing a body), then silence
    kBodyStops,        // the head and half the body, then silence
    kTrickle,          // the answer, head included, a piece at a time (SetTrickle)
  };
  // The three kinds of exchange the sink has.
  enum class Kind { kCheck, kWrite, kQuery };

  FakeInflux();
  ~FakeInflux();
  FakeInflux(const FakeInflux&) = delete;
  FakeInflux& operator=(const FakeInflux&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;

  // The database check is a POST to /query, a query a GET to /query, a
  // write a POST to /write.  Thread-safe, as every member.
  void Set(Kind kind, Behaviour b);
  // A trickled answer goes `piece` bytes at a time with `pause` after each
  // (a byte a second unless set).
  void SetTrickle(std::chrono::milliseconds pause, size_t piece = 1);
  // The body a query is answered with (JSON, as InfluxDB's).
  void SetQueryAnswer(std::string body);
  // Called with the number of each write (from 0) once its points are
  // stored: true drops the connection without an answer, as a server that
  // stored the write and died before it could say so.
  void SetDropAfterStore(std::function<bool(int write)> drop);

  // The points stored: timestamp -> the line without it.
  std::map<std::string, std::string> points() const;
  // Every point line received, in order, retries included.
  std::vector<std::string> lines_received() const;
  // How many requests of a kind came.
  int count(Kind kind) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Sends the answer as `b` says; false when the connection is to end.
  bool Answer(int fd, Behaviour b, const std::string& head, const std::string& body);
  // Waits `d`, or until the stand-in stops or the peer on `fd` hangs up;
  // false in the latter two cases.
  bool Pause(std::chrono::milliseconds d, int fd);

  LoopbackListener listener_{64};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<Kind, Behaviour> behaviour_;
  std::chrono::milliseconds trickle_{1000};
  size_t piece_ = 1;
  std::string query_answer_ = R"({"results":[{"statement_id":0}]})";
  std::function<bool(int)> drop_;
  std::map<std::string, std::string> points_;
  std::vector<std::string> lines_;
  std::map<Kind, int> counts_;
  std::vector<int> fds_;  // open connections, shut down when the stand-in goes
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velmic::testing
