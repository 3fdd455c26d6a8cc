// Times simdjson's DOM parse of a file.
//   bench_simdjson_parse FILE ROUNDS
// Prints one line per round: "parse_seconds load_and_parse_seconds", where
// the second also counts reading the file into memory (as a tool must).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "simdjson.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ROUNDS\n", argv[0]);
    return 2;
  }
  int rounds = std::atoi(argv[2]);
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    simdjson::padded_string json;
    if (simdjson::padded_string::load(argv[1]).get(json)) {
      std::fprintf(stderr, "cannot load %s\n", argv[1]);
      return 1;
    }
    simdjson::dom::parser parser;  // fresh each round, as a one-shot tool would
    auto loaded = std::chrono::steady_clock::now();
    simdjson::dom::element doc;
    auto err = parser.parse(json).get(doc);
    auto done = std::chrono::steady_clock::now();
    if (err) {
      std::fprintf(stderr, "parse error: %s\n", simdjson::error_message(err));
      return 1;
    }
    std::printf("%.4f %.4f\n", std::chrono::duration<double>(done - loaded).count(),
                std::chrono::duration<double>(done - start).count());
  }
  return 0;
}
