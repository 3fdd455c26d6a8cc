// Times simdjson's DOM parse of a file.
//   bench_simdjson_parse FILE ROUNDS
// Prints one line per round: "parse_seconds file_seconds".  The first is the
// parse of the file's bytes already in memory; the second is simdjson's own
// call for a file, dom::parser::load(), which reads the file and parses it,
// as a command given a file name must.  A fresh parser each time, as a
// one-shot tool would have.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "simdjson.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

bool Fail(const char* what, simdjson::error_code err) {
  std::fprintf(stderr, "%s: %s\n", what, simdjson::error_message(err));
  return false;
}

bool TimeFile(const char* path, double* seconds) {
  auto start = Clock::now();
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  auto err = parser.load(path).get(doc);
  *seconds = Seconds(start, Clock::now());
  return !err || Fail(path, err);
}

bool TimeParse(const char* path, double* seconds) {
  simdjson::padded_string json;
  if (auto err = simdjson::padded_string::load(path).get(json)) return Fail(path, err);
  auto start = Clock::now();
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  auto err = parser.parse(json).get(doc);
  *seconds = Seconds(start, Clock::now());
  return !err || Fail(path, err);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ROUNDS\n", argv[0]);
    return 2;
  }
  int rounds = std::atoi(argv[2]);
  for (int i = 0; i < rounds; ++i) {
    double parse = 0, file = 0;
    if (!TimeParse(argv[1], &parse) || !TimeFile(argv[1], &file)) return 1;
    std::printf("%.4f %.4f\n", parse, file);
  }
  return 0;
}
