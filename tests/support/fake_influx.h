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
// It answers as InfluxDB 1.x does unless told to answer as 2.x or 3.x do on
// their 1.x endpoints (Emulate): what their documentation gives for /write
// and /query, status codes, bodies and headers.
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

#include "support/http_server.h"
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

  // Which server the answers are those of.
  //  k1: InfluxDB 1.x: the database check succeeds; a write is stored with
  //      its timestamp as sent, whatever the precision (1.x reads a
  //      precision it does not know, "us" included, as nanoseconds).
  //  k2: InfluxDB 2.x: every request needs "Authorization: Token <token>"
  //      (else 401, {"code":"unauthorized","message":"unauthorized access"});
  //      CREATE DATABASE is answered 200 with the statement error "not
  //      implemented: CREATE DATABASE"; a write to a bucket that does not
  //      exist is 404 ({"code":"not found","message":"bucket \"db\" not
  //      found"}); precision n/ns, u/µ, ms, s, m, h, anything else read as
  //      nanoseconds.
  //  k3: InfluxDB 3.x: the token also as "Bearer <token>"; databases come
  //      into being with their first write; precision ns, u/µ/us, ms, s, m,
  //      h, anything else a 400; a timestamp out of range once scaled is a
  //      400 rejecting the write ({"error":"...","data":[{...}]}).  The
  //      answer to CREATE DATABASE is taken to be 2.x's.
  // Stored timestamps are then nanoseconds as the server reads them.
  enum class Version { k1, k2, k3 };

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

  // Answers as `v` with `token` its only credentials; `bucket_exists` false
  // makes 2.x's writes fail with 404.
  void Emulate(Version v, std::string token, bool bucket_exists = true);

  // Every request received, in order.
  std::vector<RecordedRequest> requests() const;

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
  Version version_ = Version::k1;
  std::string token_;
  bool bucket_exists_ = true;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> lines_;
  std::map<Kind, int> counts_;
  std::vector<int> fds_;  // open connections, shut down when the stand-in goes
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velmic::testing
