// What recording a load test's results costs the client, per point.
//
//   bench_record_cost format COUNT [REPEATS]
//       the line protocol alone: COUNT results formatted as the sink's
//       writes do (writes of 5000, one body each, a timestamp per point);
//       prints the median over REPEATS (default 5) in ns per point.
//   bench_record_cost record COUNT [PASS] [SUBMITTERS] [WRITERS] [RATE]
//       the whole path: SUBMITTERS threads (default 8) hand passes of PASS
//       results (default 20) to a BatchRecorder with WRITERS writer threads
//       (default 4) that write them through InfluxDBClient to a loopback
//       server in a child process, which takes every write (204).  With
//       RATE the passes are handed in at RATE results per second in all, as
//       a load test does (bench/load.sh: one-entry archive, so passes of 1,
//       at about 30000/s); without, as fast as they go.  Prints this
//       process's CPU time (user + sys, so the server is not in it) and the
//       time spent in Submit, both per point, and the number of writes.
//       RECORD_URL=http://127.0.0.1:PORT/DB in the environment writes to
//       that server (a real influxd) instead.
//
// RECORD_RUN=ID in the environment tags every point with run=ID, as a load
// test does; without it the points have no tag (the cost of the tag is the
// difference).
//
// The results are made before the clock starts and freed by the recorder,
// as in a load test.  Under `valgrind --tool=callgrind` the format mode's
// instruction counts are the repeatable figure on a noisy machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "influxdb/client.h"
#include "influxdb/line_protocol.h"
#include "influxdb/recorder.h"
#include "http/url.h"

namespace {

using velmic::influxdb::TestResult;
using velmic::influxdb::TimePoint;

// Results as a load test makes them: clock readings to the nanosecond a few
// milliseconds apart, a handful of URLs, mostly 200.
std::vector<TestResult> MakeResults(size_t count, size_t seed) {
  static const char* const kURLs[] = {
      "http://127.0.0.1:8080/",
      "http://127.0.0.1:8080/static/css/site.css?v=20240611",
      "http://127.0.0.1:8080/static/js/app.bundle.js",
      "http://127.0.0.1:8080/api/items?page=2&sort=name",
      "http://127.0.0.1:8080/img/logo@2x.png",
  };
  // 2024-03-31 00:59:00 UTC onwards: a summer-time change within the run
  // for zones of central Europe.
  int64_t t = 1711846740LL * 1000000000LL + static_cast<int64_t>(seed) * 7919;
  std::vector<TestResult> out(count);
  for (size_t i = 0; i < count; ++i) {
    TestResult& r = out[i];
    r.URL = kURLs[(i + seed) % (sizeof kURLs / sizeof kURLs[0])];
    r.Status = (i % 50 == 0) ? 404 : 200;
    t += 33333 + static_cast<int64_t>((i * 2654435761u) % 1000);
    r.StartTime = TimePoint(std::chrono::nanoseconds(t));
    const int64_t took = 1500000 + static_cast<int64_t>((i * 40503u) % 900000);
    r.EndTime = TimePoint(std::chrono::nanoseconds(t + took));
    r.Latency = took / 1000000;
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The tags RECORD_RUN asks for.
std::string Tags() {
  const char* run = std::getenv("RECORD_RUN");
  return run != nullptr ? velmic::influxdb::TagText({{"run", run}}) : "";
}

int Format(size_t count, int repeats) {
  const std::vector<TestResult> results = MakeResults(count, 0);
  const std::string tags = Tags();
  constexpr size_t kWrite = 5000;
  std::vector<double> per_point;
  size_t bytes = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    bytes = 0;
    for (size_t at = 0; at < count; at += kWrite) {
      const size_t end = std::min(count, at + kWrite);
      std::string body;
      body.reserve((end - at) * 200);
      for (size_t i = at; i < end; ++i) {
        velmic::influxdb::AppendPoint(body, results[i], velmic::influxdb::PointTimestamp(), tags);
      }
      bytes += body.size();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    per_point.push_back(took.count() / static_cast<double>(count));
  }
  std::printf("format: %zu points, %zu bytes, median %.1f ns/point (min %.1f, max %.1f)\n", count,
              bytes, Median(per_point), *std::min_element(per_point.begin(), per_point.end()),
              *std::max_element(per_point.begin(), per_point.end()));
  return 0;
}

// The loopback server of the record mode: HTTP/1.1 with kept connections,
// 200 with an empty result to /query, 204 to everything else.
void Serve(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      std::string buf;
      char chunk[1 << 16];
      for (;;) {
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = read(fd, chunk, sizeof chunk);
          if (n <= 0) {
            close(fd);
            return;
          }
          buf.append(chunk, static_cast<size_t>(n));
        }
        size_t length = 0;
        for (size_t at = buf.find("\r\n"); at < head_end; at = buf.find("\r\n", at + 2)) {
          if (strncasecmp(buf.c_str() + at + 2, "Content-Length:", 15) == 0) {
            length = std::strtoul(buf.c_str() + at + 17, nullptr, 10);
          }
        }
        const size_t total = head_end + 4 + length;
        while (buf.size() < total) {
          ssize_t n = read(fd, chunk, sizeof chunk);
          if (n <= 0) {
            close(fd);
            return;
          }
          buf.append(chunk, static_cast<size_t>(n));
        }
        const bool query = buf.compare(0, 12, "POST /query?") == 0;
        buf.erase(0, total);
        const std::string answer =
            query ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
                    "\r\n{\"results\":[]}"
                  : "HTTP/1.1 204 No Content\r\n\r\n";
        if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
          close(fd);
          return;
        }
      }
    }).detach();
  }
}

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Record(size_t count, size_t pass, int submitters, int writers, double rate) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // Forked before any thread of ours starts.
  const pid_t server = fork();
  if (server == 0) {
    Serve(listener);
    _exit(0);
  }
  close(listener);

  const char* given = std::getenv("RECORD_URL");
  auto url = velmic::net::Parse(given != nullptr && *given != '\0'
                                    ? std::string(given)
                                    : "http://127.0.0.1:" + std::to_string(port) + "/bench");
  auto client = velmic::influxdb::NewInfluxDBClient(url.value);
  if (!client.ok()) {
    std::fprintf(stderr, "no sink: %s\n", client.error.message().c_str());
    kill(server, SIGKILL);
    return 1;
  }
  std::shared_ptr<velmic::influxdb::InfluxDBClient> c = client.value;

  // Every submitter's passes, made before the clock starts.
  const size_t each = count / static_cast<size_t>(submitters);
  std::vector<std::vector<std::vector<TestResult>>> passes(static_cast<size_t>(submitters));
  for (int s = 0; s < submitters; ++s) {
    std::vector<TestResult> all = MakeResults(each, static_cast<size_t>(s));
    for (size_t at = 0; at < each; at += pass) {
      const size_t end = std::min(each, at + pass);
      passes[static_cast<size_t>(s)].emplace_back(std::make_move_iterator(all.begin() + at),
                                                  std::make_move_iterator(all.begin() + end));
    }
  }

  double cpu = 0, wall = 0;
  std::atomic<int64_t> submit_ns{0};
  std::atomic<int64_t> writes{0};
  {
    // Without writers: no recorder, each pass is only freed (the floor the
    // recorder's cost is measured above).
    std::optional<velmic::influxdb::BatchRecorder> recorder;
    if (writers > 0) {
      recorder.emplace(writers, [c, &writes, tags = Tags()](const std::vector<TestResult>& list) {
        writes.fetch_add(1, std::memory_order_relaxed);
        return c->Write(list, tags);
      });
    }
    const double cpu_start = CpuSeconds();
    const auto wall_start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < submitters; ++s) {
      threads.emplace_back([&, s] {
        int64_t spent = 0;
        // Each submitter's share of the rate, its passes evenly spaced and
        // the submitters spread over one gap.
        const std::chrono::duration<double> gap(
            rate > 0 ? static_cast<double>(pass) * submitters / rate : 0.0);
        auto next = wall_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     gap * s / submitters);
        for (auto& p : passes[static_cast<size_t>(s)]) {
          if (rate > 0) {
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
            std::this_thread::sleep_until(next);
          }
          const auto t0 = std::chrono::steady_clock::now();
          if (recorder) {
            recorder->Submit(std::move(p));
          } else {
            std::vector<TestResult>().swap(p);
          }
          spent += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - t0)
                       .count();
        }
        submit_ns += spent;
      });
    }
    for (auto& t : threads) t.join();
    const size_t left = recorder ? recorder->Drain(std::chrono::minutes(5)) : 0;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    cpu = CpuSeconds() - cpu_start;
    if (recorder) {
      const auto counts = recorder->Counts();
      if (left != 0 || counts.written != each * static_cast<size_t>(submitters)) {
        std::fprintf(stderr, "not all written: %llu of %zu\n",
                     static_cast<unsigned long long>(counts.written),
                     each * static_cast<size_t>(submitters));
      }
    }
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  const double n = static_cast<double>(each * static_cast<size_t>(submitters));
  std::printf(
      "record: %.0f points in %lld writes, cpu %.3f us/point, submit %.1f ns/point, wall %.3f s\n",
      n, static_cast<long long>(writes.load()), cpu * 1e6 / n,
      static_cast<double>(submit_ns.load()) / n, wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "format") == 0) {
    return Format(std::strtoul(argv[2], nullptr, 10), argc > 3 ? std::atoi(argv[3]) : 5);
  }
  if (argc >= 3 && std::strcmp(argv[1], "record") == 0) {
    return Record(std::strtoul(argv[2], nullptr, 10),
                  argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20,
                  argc > 4 ? std::atoi(argv[4]) : 8, argc > 5 ? std::atoi(argv[5]) : 4,
                  argc > 6 ? std::atof(argv[6]) : 0.0);
  }
  std::fprintf(stderr,
               "usage: bench_record_cost format COUNT [REPEATS]\n"
               "       bench_record_cost record COUNT [PASS] [SUBMITTERS] [WRITERS] [RATE]\n");
  return 2;
}
