// Reads an archive as `velmic validate` does and prints the verdict.
//   bench_decode FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/io.h"
#include "har/decode.h"

// Decodes the archive named by the single argument and prints whether its version is 1.2 and how
// many entries it holds; a decoding error goes to standard error instead.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  velmic::BufferedReader r(fd, argv[1]);
  auto [har, err] = velmic::har::DecodeQuiet(r);
  close(fd);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 254;
  }
  std::printf("%s, %zu entries\n", har.Log.Version == "1.2" ? "valid" : "not 1.2",
              har.Log.Entries.size());
  // Another version still exits 0; only the printed text tells it apart.
  return 0;
}
