// `velmic fetch` end to end: the binary run in a fresh working directory
// against loopback servers, checking the files it leaves, what it prints and
// what it logs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

namespace fs = std::filesystem;

// One run of `velmic fetch` in a fresh working directory.
struct FetchRun {
  // Where the command ran. The listing helpers below read it afresh on each call, so they show the
  // directory as it is now, not as it was when the run ended.
  std::string cwd;
  ProcessResult result;

  // The output directories the run left (normally exactly one).
  std::vector<std::string> OutDirs() const {
    // Matching is by prefix only and the order is whatever the directory iterator gives. A name
    // such as velmic-fetch-<time>-2 is taken too, even if it is a plain file, and a caller that
    // compares positions has to sort first.
    std::vector<std::string> dirs;
    for (const auto& d : fs::directory_iterator(cwd)) {
      if (d.path().filename().string().rfind("velmic-fetch-", 0) == 0) {
        dirs.push_back(d.path().filename().string());
      }
    }
    return dirs;
  }
  // Meant for a working directory with one match. Any other count fails the test but does not stop
  // it: with none the result is "", so Path() and Files() then point at the working directory
  // itself; with several it is whichever came first.
  std::string OutDir() const {
    auto dirs = OutDirs();
    EXPECT_EQ(dirs.size(), 1u) << result.err;
    return dirs.empty() ? "" : dirs[0];
  }
  // Names of the files in the output directory (dot-files included), sorted.
  std::vector<std::string> Files() const {
    // Comparing this list as a whole also proves that no temporary file such as .velmic-partial
    // stayed behind. Links are listed by their own names, whatever they point to.
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(cwd + "/" + OutDir())) {
      names.push_back(f.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Path(const std::string& name) const { return cwd + "/" + OutDir() + "/" + name; }
  // The blank and bracket after the name matter when lines are counted: the line for index.html
  // does not match inside the one for index.html.1.
  std::string DownloadedLine(const std::string& name, size_t size) const {
    return "Downloaded ./" + OutDir() + "/" + name + " [" + std::to_string(size) + " bytes]\n";
  }
};

// The archive goes into a temporary directory of its own, so the working directory holds nothing
// but what the run leaves. A test passes cwd when it has to prepare that directory, watch it
// during the run or share it between runs.
FetchRun RunFetch(const std::string& har, std::string cwd = "") {
  FetchRun run;
  run.cwd = cwd.empty() ? MakeTempDir() : cwd;
  std::string file = WriteFile(MakeTempDir(), "a.har", har);
  ProcessOptions opts;
  opts.cwd = run.cwd;
  run.result = RunVelmic({"fetch", file}, opts);
  return run;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// because the search moves on by its length and would stay at the same place for ever.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Lines of standard output that begin with "URL: " (the dumps also hold
// "URL: " inside).
size_t UrlLines(const std::string& out) {
  // The very first line has no newline before it, so it is checked apart from the rest.
  return (out.rfind("URL: ", 0) == 0 ? 1 : 0) + Count(out, "\nURL: ");
}

// Log lines at error or warning level.
size_t Complaints(const std::string& err) {
  // This counts log lines, not failures: an entry that fails is logged on two error lines, as the
  // tests below expect, so one failure can give 2.
  return Count(err, "level=error") + Count(err, "level=warning");
}

// The target carries the query, so two requests that end in the same file name still get different
// bodies: /obj?id=1 and /obj?id=2 are both saved under a name made from obj.
std::string BodyFor(const RecordedRequest& r) { return "body of " + r.target; }

mode_t CurrentUmask() {
  // umask() can only be read by setting it, so the mask is 0 for a moment and then put back. It
  // belongs to the whole process; a file made by another thread in between would get wider
  // permissions.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The path is decoded first and split afterwards: /a%2Fb.txt becomes /a/b.txt and gives b.txt.
// Trailing slashes are dropped, and a path with nothing left gives index.html. Each case is a run
// of its own, so no name is numbered because of an earlier case.
TEST(Fetch, FileNameIsTheLastSegmentOfTheDecodedPath) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) { return Response::Text(200, BodyFor(r)); });
  struct Case {
    const char* name;
    std::string url;
    const char* file;   // "" when the file cannot be created
    const char* error;  // what the log says then
  };
  // Decoding happens once, and only NUL and control bytes are turned back into %XX. So %25 ends as
  // a bare percent sign and %20 as a blank, while %0A stays readable as %0A. The escaped dot-dot
  // decodes to "../", which loses its slash and is then refused like a plain "..".
  const Case cases[] = {
      {"plain file", server.url("/a/b.css"), "b.css", ""},
      {"trailing slash", server.url("/a/b/"), "b", ""},
      {"several trailing slashes", server.url("/a/b///"), "b", ""},
      {"root", server.url("/"), "index.html", ""},
      {"only slashes", server.url("//"), "index.html", ""},
      {"empty path", "http://" + server.host_port(), "index.html", ""},
      {"query and fragment play no part", server.url("/img/logo.png?v=2#top"), "logo.png", ""},
      {"escaped slash is a separator once decoded", server.url("/a%2Fb.txt"), "b.txt", ""},
      {"escaped blank", server.url("/x/a%20b"), "a b", ""},
      {"dot is the directory itself", server.url("/a/."), "", "is a directory"},
      {"dot-dot never leaves the directory", server.url("/a/.."), "", "is a directory"},
      {"escaped dot-dot", server.url("/x/%2e%2e%2F"), "", "is a directory"},
      {"NUL does not cut the name short", server.url("/a%00b"), "a%00b", ""},
      {"control bytes are written as %XX", server.url("/x%0Ay%1B[2J%7F%09"), "x%0Ay%1B[2J%7F%09", ""},
      {"a percent sign stays", server.url("/100%25"), "100%", ""},
  };
  for (const auto& c : cases) {
    // The server is shared by all cases, so the recorded requests are dropped here to let each
    // case count from zero.
    server.ClearRequests();
    FetchRun run = RunFetch(HarText({{c.url}}));
    ASSERT_EQ(run.result.status, *c.file != '\0' ? 0 : 1) << c.name << "\n" << run.result.err;
    const std::string url_line = "URL: " + c.url + "\n";
    if (*c.file != '\0') {
      EXPECT_EQ(run.Files(), std::vector<std::string>{c.file}) << c.name;
      ASSERT_EQ(server.request_count(), 1u) << c.name;
      // The expected body is built from the target the server recorded, not from c.url, because a
      // fragment such as #top is not part of a request target.
      std::string body = BodyFor(server.requests()[0]);
      EXPECT_EQ(ReadFile(run.Path(c.file)), body) << c.name;
      EXPECT_EQ(run.result.out.rfind(url_line, 0), 0u) << c.name << "\n" << run.result.out;
      EXPECT_TRUE(run.result.out.ends_with(run.DownloadedLine(c.file, body.size())))
          << c.name << "\n" << run.result.out;
      EXPECT_EQ(Complaints(run.result.err), 0u) << c.name << run.result.err;
    } else {
      // Nothing written anywhere, nothing sent, nothing printed after the URL.
      EXPECT_EQ(run.Files(), std::vector<std::string>{}) << c.name;
      // Files() looks only inside the output directory. A name like ".." would land beside it, so
      // the working directory is listed as well.
      std::vector<std::string> in_cwd;
      for (const auto& f : fs::directory_iterator(run.cwd)) in_cwd.push_back(f.path().filename());
      EXPECT_EQ(in_cwd, std::vector<std::string>{run.OutDir()}) << c.name;
      EXPECT_EQ(server.request_count(), 0u) << c.name;
      EXPECT_EQ(run.result.out, url_line) << c.name;
      // The failure is logged twice and both lines have to carry the reason, hence 2 for each
      // count.
      EXPECT_EQ(Count(run.result.err, "level=error"), 2u) << c.name << "\n" << run.result.err;
      EXPECT_EQ(Count(run.result.err, std::string(c.error)), 2u) << c.name << "\n" << run.result.err;
    }
  }
}

TEST(Fetch, CreatesDirectoryAndFilesWithUmaskAppliedAndTimestampedName) {
  HttpServer server;
  // The clock is read on both sides of the run, so the second the program used for its name lies
  // between the two values, ends included.
  std::time_t before = std::time(nullptr);
  FetchRun run = RunFetch(HarText({{server.url("/one")}, {server.url("/")}, {"http://" + server.host_port()}}));
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(run.result.status, 0) << run.result.err;

  // The name is the local time, read once, as 14 digits.
  std::string dir = run.OutDir();
  ASSERT_TRUE(std::regex_match(dir, std::regex("velmic-fetch-[0-9]{14}"))) << dir;
  bool matches_a_second = false;
  // A run may cross a second boundary, so every second in the range is tried. If before is 10 and
  // after is 11, the names for 10 and 11 are both accepted.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    // The prefix is 13 characters, the time 14 digits and the terminator 1, which makes 28 of the
    // 32 bytes.
    char buf[32];
    std::strftime(buf, sizeof buf, "velmic-fetch-%Y%m%d%H%M%S", &local);
    matches_a_second |= dir == buf;
  }
  EXPECT_TRUE(matches_a_second) << dir;

  // The child process inherits the umask of this one, so the mask read here is the one the run
  // worked under. With 022 the directory has to be 0755 and the file 0644.
  mode_t mask = CurrentUmask();
  struct stat st{};
  ASSERT_EQ(::stat((run.cwd + "/" + dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  ASSERT_EQ(::stat(run.Path("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // "/" and the empty path both give index.html; the second is numbered.
  EXPECT_EQ(run.Files(), (std::vector<std::string>{"index.html", "index.html.1", "one"}));
  // No handler is set, so all three entries get the server's default answer, whose body these
  // lines expect to be 2 bytes long.
  EXPECT_EQ(Count(run.result.out, run.DownloadedLine("index.html", 2)), 1u) << run.result.out;
  EXPECT_EQ(Count(run.result.out, run.DownloadedLine("index.html.1", 2)), 1u) << run.result.out;
  EXPECT_EQ(UrlLines(run.result.out), 3u);
}

// The output directory is made whether or not the archive yields an entry. Files() checks that
// too, since OutDir() expects exactly one directory even for the archive that breaks off in the
// middle of a request.
TEST(Fetch, ArchiveWithoutEntriesMakesAnEmptyDirectoryAndPrintsNothing) {
  struct Case {
    const char* name;
    std::string har;
    size_t errors;  // a read error is logged twice
    int status;     // 1 when a failure was logged
  };
  const Case cases[] = {
      {"no entries", HarText({}), 0, 0},
      {"syntax error", R"({"log":{"entries":[{"request":)", 2, 1},
  };
  for (const auto& c : cases) {
    FetchRun run = RunFetch(c.har);
    ASSERT_EQ(run.result.status, c.status) << c.name;
    EXPECT_EQ(run.result.out, "") << c.name;
    EXPECT_EQ(Complaints(run.result.err), c.errors) << c.name << "\n" << run.result.err;
    EXPECT_EQ(run.Files(), std::vector<std::string>{}) << c.name;
  }
}

// The names velmic-fetch-<time> for the seconds from now on: whichever
// second a fetch started now reads, its first choice is among them.
std::vector<std::string> DirNamesFromNow(int seconds) {
  std::vector<std::string> names;
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < seconds; ++i) {
    // The offset is added before the conversion to local time, so minutes and hours carry over by
    // themselves: one second after 12:59:59 gives 13:00:00.
    std::time_t t = now + i;
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "velmic-fetch-%Y%m%d%H%M%S", &local);
    names.push_back(buf);
  }
  return names;
}

// OutDir(), Files() and Path() are no use here, because the prepared entries match the prefix as
// well. The directory name is taken from the Downloaded line instead.
TEST(Fetch, ExistingDirectoryIsLeftAloneAndTheNextFreeNameIsMade) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) { return Response::Text(200, BodyFor(r)); });
  std::string cwd = MakeTempDir();
  std::string outside = MakeTempDir();
  WriteFile(outside, "victim", "must stay");
  // Another run's directory for the same second, with a link where this run
  // writes its file; and "-2" taken by a plain file.
  const std::vector<std::string> taken = DirNamesFromNow(3);
  // Whichever of the three seconds the run reads, both the plain name and the one with "-2" are
  // taken, so the result has to end in "-3". The run must read the clock within those three
  // seconds for this to hold.
  for (const std::string& name : taken) {
    fs::create_directory(cwd + "/" + name);
    // If the run used the existing directory and wrote through this link, the text of victim would
    // change, which the check further down would show.
    fs::create_symlink(outside + "/victim", cwd + "/" + name + "/one");
    WriteFile(cwd, name + "-2", "not a directory");
  }
  FetchRun run = RunFetch(HarText({{server.url("/one")}}), cwd);
  ASSERT_EQ(run.result.status, 0);
  EXPECT_EQ(Complaints(run.result.err), 0u) << run.result.err;

  std::smatch m;
  // "body of /one" is 12 bytes long. The match refers into run.result.out, so that string has to
  // stay unchanged while m[1] is in use.
  ASSERT_TRUE(std::regex_search(run.result.out, m,
                                std::regex(R"(Downloaded \./(velmic-fetch-[0-9]{14}-3)/one \[12 bytes\]\n)")))
      << run.result.out;
  EXPECT_EQ(ReadFile(cwd + "/" + m[1].str() + "/one"), "body of /one");
  EXPECT_EQ(ReadFile(outside + "/victim"), "must stay");
  // The victim's text alone would not show a link that had been replaced by a regular file, so the
  // links themselves are checked too.
  for (const std::string& name : taken) {
    EXPECT_TRUE(fs::is_symlink(cwd + "/" + name + "/one")) << name;
  }
}

TEST(Fetch, RunsStartedTogetherEachGetADirectory) {
  // Both requests are held until both have arrived, so both runs have made
  // their directories before either writes a file.
  HttpServer server;
  // Guards arrived, which is shared by the handler calls of both runs and by the reset at the
  // start of each attempt.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  server.SetHandler([&](const RecordedRequest& r) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait gives up the lock, which lets the second request in to raise the count and wake the
    // first. The limit of 10 seconds keeps the test from hanging when one of the runs never sends
    // its request.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
    return Response::Text(200, BodyFor(r));
  });
  // Two runs in one second is what used to mix them up; try a few times so
  // that case is met at least once.
  bool same_second = false;
  for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
    {
      // Without the reset the count would still be 2 from the attempt before, and the first
      // request of the next one would be answered at once.
      std::lock_guard lock(mu);
      arrived = 0;
    }
    std::string cwd = MakeTempDir();
    // Each thread writes its own element, and neither is read before the join, so the array needs
    // no lock.
    FetchRun runs[2];
    // Both URLs give the file name obj; only the query differs, and it comes back in the body to
    // tell the runs apart.
    std::thread other([&] { runs[1] = RunFetch(HarText({{server.url("/obj?run=2")}}), cwd); });
    runs[0] = RunFetch(HarText({{server.url("/obj?run=1")}}), cwd);
    other.join();

    std::vector<std::string> dirs = runs[0].OutDirs();
    std::sort(dirs.begin(), dirs.end());
    ASSERT_EQ(dirs.size(), 2u) << runs[0].result.out << runs[1].result.out;
    // After sorting, a name comes before the same name with "-2" added. If the two runs read
    // different seconds, the names differ in their digits, this is false and another attempt is
    // made.
    same_second = dirs[1] == dirs[0] + "-2";
    // Either run may have won the plain name, so the bodies are compared as a set and not by
    // directory.
    std::set<std::string> bodies;
    for (const auto& d : dirs) {
      std::vector<std::string> files;
      for (const auto& f : fs::directory_iterator(cwd + "/" + d)) files.push_back(f.path().filename());
      ASSERT_EQ(files, std::vector<std::string>{"obj"}) << d;
      bodies.insert(ReadFile(cwd + "/" + d + "/obj"));
    }
    EXPECT_EQ(bodies, (std::set<std::string>{"body of /obj?run=1", "body of /obj?run=2"}));
    for (const auto& run : runs) {
      EXPECT_EQ(Count(run.result.out, "Downloaded ./velmic-fetch-"), 1u) << run.result.out;
      EXPECT_EQ(Complaints(run.result.err), 0u) << run.result.err;
    }
  }
  EXPECT_TRUE(same_second) << "no two runs started in the same second";
}

// No URL line is printed and only one error is logged, unlike the two for a failed entry: the
// command ends at mkdir, before it looks at the first entry.
TEST(Fetch, DirectoryThatCannotBeMadeEndsTheCommandBeforeAnyEntry) {
  HttpServer server;
  // Not even root may make a directory in /proc.
  FetchRun run;
  run.cwd = "/proc";
  ProcessOptions opts;
  opts.cwd = run.cwd;
  std::string file = WriteFile(MakeTempDir(), "a.har", HarText({{server.url("/one")}}));
  run.result = RunVelmic({"fetch", file}, opts);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(Count(run.result.err, "level=error"), 1u) << run.result.err;
  EXPECT_TRUE(std::regex_search(
      run.result.err, std::regex(R"(mkdir \./velmic-fetch-[0-9]{14}: no such file or directory)")))
      << run.result.err;
}

// An HTTP error status is not a failure of the command: the exit status is 0 and nothing is
// logged. The page is 21 bytes long, 4 and 5 for the tags and 12 for the text between them.
TEST(Fetch, ErrorPageIsSavedLikeAnyBody) {
  HttpServer server;
  server.SetResponse(Response::Text(404, "<h1>no such page</h1>"));
  FetchRun run = RunFetch(HarText({{server.url("/missing.html")}}));
  ASSERT_EQ(run.result.status, 0);
  EXPECT_EQ(ReadFile(run.Path("missing.html")), "<h1>no such page</h1>");
  EXPECT_TRUE(run.result.out.ends_with(run.DownloadedLine("missing.html", 21))) << run.result.out;
  EXPECT_EQ(Complaints(run.result.err), 0u) << run.result.err;
}

TEST(Fetch, GzipIsUndoneOnlyWhenTheClientAskedForIt) {
  HttpServer server;
  // One letter repeated 5000 times shrinks a great deal, so the coded and the decoded size cannot
  // be mistaken for each other in the checks below.
  const std::string text(5000, 'z');
  server.SetHandler([&text](const RecordedRequest&) {
    Response r = Response::Text(200, text);
    r.gzip = true;
    return r;
  });
  // The first entry brings its own Accept-Encoding, which is sent unchanged and leaves the body as
  // the server coded it. The second has none, so the client asks for gzip on its own account and
  // undoes it before saving.
  FetchRun run = RunFetch(HarText({
      {server.url("/raw.txt"), "GET", {{"Accept-Encoding", "gzip, deflate, br"}}},
      {server.url("/decoded.txt")},
  }));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].Header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(server.requests()[1].Header("Accept-Encoding"), "gzip");

  // The size in the Downloaded line is that of the saved file, so it is the coded size here and
  // the full 5000 for decoded.txt.
  std::string raw = ReadFile(run.Path("raw.txt"));
  EXPECT_EQ(GunzipForTest(raw), text) << "saved as the server coded it";
  EXPECT_LT(raw.size(), text.size());
  EXPECT_NE(run.result.out.find(run.DownloadedLine("raw.txt", raw.size())), std::string::npos)
      << run.result.out;

  EXPECT_EQ(ReadFile(run.Path("decoded.txt")), text);
  EXPECT_NE(run.result.out.find(run.DownloadedLine("decoded.txt", text.size())), std::string::npos)
      << run.result.out;
}

TEST(Fetch, LargeBodiesArriveWholeAndConnectionIsKept) {
  HttpServer server;
  // This comes to 3145745 bytes, which is no multiple of the chunk size: in chunks of 10000 it
  // makes 314 full ones and a last one of 5745.
  constexpr int64_t kSize = 3 * 1024 * 1024 + 17;
  server.SetHandler([](const RecordedRequest& r) {
    Response resp;
    resp.generated_body_bytes = kSize;
    // One handler serves both ways of marking the end of a body, a stated length and chunks,
    // chosen by the target.
    resp.chunked = r.target == "/chunked";
    resp.chunk_size = 10000;
    return resp;
  });
  FetchRun run = RunFetch(HarText({{server.url("/length")}, {server.url("/chunked")}}));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  for (const char* name : {"length", "chunked"}) {
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MB each.
    EXPECT_TRUE(ReadFile(run.Path(name)) == GeneratedBody(0, kSize)) << name;
    EXPECT_NE(run.result.out.find(run.DownloadedLine(name, kSize)), std::string::npos) << name;
  }
  // Each body was read to its end, so the second request reused the
  // connection of the first.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].connection_id, server.requests()[0].connection_id);
}

TEST(Fetch, StopsAtTheFirstEntryThatFailsToConnect) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) { return Response::Text(200, BodyFor(r)); });
  // Kept alive until the end of the test, so the port it stands for is still its own while the run
  // tries to connect.
  const RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/three";
  FetchRun run = RunFetch(HarText({{server.url("/one")}, {server.url("/two")}, {dead}, {server.url("/four")}}));
  ASSERT_EQ(run.result.status, 1);  // a logged failure

  // No file at all for the entry that failed.
  EXPECT_EQ(run.Files(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ReadFile(run.Path("one")), "body of /one");
  EXPECT_EQ(ReadFile(run.Path("two")), "body of /two");
  EXPECT_EQ(server.request_count(), 2u) << "the fourth entry is never requested";

  const std::string& out = run.result.out;
  // Three lines and not four: the entry that fails has its URL printed before the attempt, and the
  // one after it is never reached.
  EXPECT_EQ(UrlLines(out), 3u) << out;
  EXPECT_EQ(Count(out, "Downloaded "), 2u) << out;
  EXPECT_EQ(out.find("/four"), std::string::npos) << out;
  // The third entry's dumps came before the attempt.
  EXPECT_TRUE(out.ends_with(")\n") && out.rfind("(*net.Request)(0x") > out.rfind("URL: " + dead))
      << out;

  // The same failure appears on two error lines, each with the cause and the URL. The needle holds
  // a backslash before each quote because the message is itself quoted in the log.
  EXPECT_EQ(Count(run.result.err, "level=error"), 2u) << run.result.err;
  EXPECT_EQ(Count(run.result.err, "connection refused"), 2u) << run.result.err;
  EXPECT_EQ(Count(run.result.err, "Get \\\"" + dead + "\\\""), 2u) << run.result.err;
}

// The header promises 100 bytes and only the 9 of "only this" follow. The run has to notice the
// shortfall, remove what it wrote and not go on to /after.
TEST(Fetch, BodyCutShortLeavesNoFileAndStops) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/cut") {
      return Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    }
    return Response::Text(200, "ok");
  });
  FetchRun run = RunFetch(HarText({{server.url("/first")}, {server.url("/cut")}, {server.url("/after")}}));
  ASSERT_EQ(run.result.status, 1);  // a logged failure
  // Dot-files are listed as well, so this also shows that the temporary file is gone.
  EXPECT_EQ(run.Files(), std::vector<std::string>{"first"});
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(Count(run.result.out, "Downloaded "), 1u) << run.result.out;
  EXPECT_EQ(Count(run.result.err, "level=error"), 2u) << run.result.err;
  // The quote that ends the needle closes the log message, so the note about the partial file has
  // to be the last thing in it.
  EXPECT_EQ(Count(run.result.err, "; partial file removed\""), 2u) << run.result.err;
}

TEST(Fetch, WriteFailureLeavesNoFileAndSaysWhichObject) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/small") return Response::Text(200, "ok");
    Response resp;
    // Well above the limit set below, which is 64 blocks: 32 KiB where the shell counts 512 bytes
    // to a block, 64 KiB where it counts 1024. The 2 bytes of /small fit either way.
    resp.generated_body_bytes = 200000;
    return resp;
  });
  // A file-size limit makes writes fail as a full disk would; the signal
  // the limit raises is ignored, so the write returns its error.
  std::string cwd = MakeTempDir();
  std::string file = WriteFile(MakeTempDir(), "a.har",
                               HarText({{server.url("/small")}, {server.url("/big")}, {server.url("/after")}}));
  ProcessOptions opts;
  opts.cwd = cwd;
  FetchRun run;
  run.cwd = cwd;
  // The arguments after the script become $0, the binary, and $1, the archive. Both the limit and
  // the ignored signal survive exec, and because exec replaces the shell, the status that comes
  // back is that of velmic. The test process itself stays without a limit.
  run.result = RunProcess({"/bin/sh", "-c", "ulimit -f 64 && trap '' XFSZ && exec \"$0\" fetch \"$1\"",
                           VelmicBinary(), file},
                          opts);
  ASSERT_EQ(run.result.status, 1) << run.result.err;  // a logged failure
  EXPECT_EQ(run.Files(), std::vector<std::string>{"small"});
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(Count(run.result.err, "level=error"), 2u) << run.result.err;
  // The message names the object's own path and not that of the temporary file, so the reader can
  // tell which entry failed.
  EXPECT_EQ(Count(run.result.err, "write ./" + run.OutDir() + "/big: file too large; partial file removed"),
            2u)
      << run.result.err;
}

TEST(Fetch, LinkPlantedAtTheObjectsNameIsNeitherFollowedNorReplaced) {
  // While the request is out, a link appears under the name the body is to
  // take.
  std::string cwd = MakeTempDir();
  std::string outside = MakeTempDir();
  WriteFile(outside, "victim", "must stay");
  HttpServer server;
  // The handler runs while the client waits for its answer. By then the output directory exists,
  // but the body has not yet been given its final name, which is just the moment the link has to
  // appear.
  server.SetHandler([&](const RecordedRequest& r) {
    if (r.target == "/page.html") {
      for (const auto& d : fs::directory_iterator(cwd)) {
        // With an error code the call does not throw inside the server's handler. A link that
        // could not be made shows up later, when is_symlink is checked.
        std::error_code ec;
        fs::create_symlink(outside + "/victim", d.path() / "page.html", ec);
      }
    }
    return Response::Text(200, "from the server");
  });
  FetchRun run = RunFetch(HarText({{server.url("/page.html")}, {server.url("/after")}}), cwd);
  ASSERT_EQ(run.result.status, 1);  // the refused name is a logged failure
  EXPECT_EQ(ReadFile(outside + "/victim"), "must stay");
  // is_symlink looks at the entry itself and not at its target, so a file put in place of the link
  // would fail here.
  EXPECT_TRUE(fs::is_symlink(run.Path("page.html")));
  EXPECT_EQ(run.Files(), std::vector<std::string>{"page.html"}) << "the body was removed";
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(Count(run.result.out, "Downloaded "), 0u) << run.result.out;
  const std::string dir = "./" + run.OutDir();
  // The body is first written to .velmic-partial and then renamed in a way that fails if the name
  // is taken, instead of replacing what is there. That refusal is what protects the link.
  EXPECT_EQ(Count(run.result.err, "rename " + dir + "/.velmic-partial " + dir +
                                      "/page.html: file exists; partial file removed"),
            2u)
      << run.result.err;
}

TEST(Fetch, SameFileNameIsNumberedAndTheLineNamesTheFileWritten) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) { return Response::Text(200, BodyFor(r)); });
  struct Case {
    std::string path;
    const char* file;
  } cases[] = {
      {"/a/index.html", "index.html"},
      {"/b/index.html", "index.html.1"},
      {"/", "index.html.2"},
      {"/obj?id=1", "obj"},
      {"/obj?id=2", "obj.1"},
      {"/x/index.html.1", "index.html.1.1"},
      {"/.velmic-partial", ".velmic-partial"},
      {"/after-a-dot-name", "after-a-dot-name"},
  };
  // All cases go into a single archive, because numbering only happens within one output
  // directory. The entry called .velmic-partial has the name of the temporary file, and the one
  // after it shows that a later body can still be saved.
  std::vector<HarRequest> entries;
  for (const auto& c : cases) entries.push_back({server.url(c.path)});
  FetchRun run = RunFetch(HarText(entries));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(Complaints(run.result.err), 0u) << run.result.err;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    want.push_back(c.file);
    const std::string body = "body of " + c.path;
    EXPECT_EQ(ReadFile(run.Path(c.file)), body) << c.path;
    EXPECT_EQ(Count(run.result.out, run.DownloadedLine(c.file, body.size())), 1u)
        << c.path << "\n" << run.result.out;
  }
  // Files() returns its names sorted, so the expected ones have to be sorted too.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(run.Files(), want);
}

TEST(Fetch, EntriesOfOtherSchemesArePassedOverWithOneLineEach) {
  HttpServer server;
  const std::string ws = "ws://" + server.host_port() + "/socket";
  const std::string wss = "wss://" + server.host_port() + "/socket";
  FetchRun run = RunFetch(HarText({{ws}, {server.url("/one")}, {wss}, {server.url("/two")}}));
  // A skipped entry is only a warning and does not change the exit status, and the entries after
  // it are still fetched.
  ASSERT_EQ(run.result.status, 0);
  EXPECT_EQ(run.Files(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(server.request_count(), 2u);
  // No URL line for a skipped entry: the warning is all it gets.
  EXPECT_EQ(UrlLines(run.result.out), 2u) << run.result.out;
  // The search text "URL: ws" covers the wss entry as well.
  EXPECT_EQ(run.result.out.find("URL: ws"), std::string::npos) << run.result.out;
  EXPECT_EQ(Count(run.result.err, "level=warning"), 2u) << run.result.err;
  EXPECT_EQ(Count(run.result.err, "level=error"), 0u) << run.result.err;
  EXPECT_EQ(Count(run.result.err, "Skipping " + ws + ": not an http or https URL"), 1u) << run.result.err;
  EXPECT_EQ(Count(run.result.err, "Skipping " + wss + ": not an http or https URL"), 1u) << run.result.err;
}

TEST(Fetch, PseudoAndConditionalHeadersAreLeftOut) {
  // The server answers a conditional request as a real one would: 304 and
  // no body.
  HttpServer server;
  // A conditional header that slipped through would bring a 304 with an empty body, so the check
  // of the saved file would fail along with the header checks. Only two names are tested here; the
  // loop over the recorded request covers all five.
  server.SetHandler([](const RecordedRequest& r) {
    if (r.HasHeader("If-None-Match") || r.HasHeader("If-Modified-Since")) return Response::Text(304, "");
    return Response::Text(200, BodyFor(r));
  });
  // The names are written in mixed case to show that case plays no part in leaving them out.
  // If-Something-Else has to survive, which shows that the match is on whole names and not on the
  // "If-" prefix.
  FetchRun run = RunFetch(HarText({
      {server.url("/first"), "GET",
       {{":authority", server.host_port()}, {":method", "GET"}, {":path", "/first"},
        {":scheme", "http"}, {"accept", "*/*"}, {"x-kept", "yes"}}},
      {server.url("/revisit"), "GET",
       {{"If-None-Match", "\"abc\""}, {"if-modified-since", "Mon, 21 Dec 2026 00:00:00 GMT"},
        {"IF-MATCH", "*"}, {"If-Unmodified-Since", "Mon, 21 Dec 2026 00:00:00 GMT"},
        {"if-range", "\"abc\""}, {"If-Something-Else", "kept"}, {"Accept", "text/html"}}},
  }));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(Complaints(run.result.err), 0u) << run.result.err;
  ASSERT_EQ(server.request_count(), 2u);
  auto first = server.requests()[0];
  auto revisit = server.requests()[1];

  // Looks at the header lines as they arrived, so any pseudo header would be caught and not just
  // the four given above.
  for (const std::string& line : first.header_lines) EXPECT_NE(line[0], ':') << line;
  EXPECT_EQ(first.Header("Accept"), "*/*");
  EXPECT_EQ(first.Header("X-Kept"), "yes");
  EXPECT_EQ(ReadFile(run.Path("first")), "body of /first");

  for (const char* name : {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range"}) {
    EXPECT_FALSE(revisit.HasHeader(name)) << name << "\n" << revisit.raw;
  }
  EXPECT_EQ(revisit.Header("If-Something-Else"), "kept");
  EXPECT_EQ(revisit.Header("Accept"), "text/html");
  EXPECT_EQ(ReadFile(run.Path("revisit")), "body of /revisit");

  // The dumps show the request as sent.
  EXPECT_EQ(run.result.out.find(":authority"), std::string::npos) << run.result.out;
  EXPECT_EQ(run.result.out.find("If-None-Match"), std::string::npos) << run.result.out;
  EXPECT_EQ(Count(run.result.out, "Downloaded "), 2u) << run.result.out;
}

// The blank in "GE T" makes the method invalid. The URL line is printed but no dump follows, so
// the request is created after the one and before the other. The failure is logged once here, and
// /next is never tried.
TEST(Fetch, RequestThatCannotBeCreatedEndsTheCommand) {
  HttpServer server;
  FetchRun run = RunFetch(HarText({{server.url("/bad"), "GE T"}, {server.url("/next")}}));
  ASSERT_EQ(run.result.status, 1);  // a logged failure
  EXPECT_EQ(run.result.out, "URL: " + server.url("/bad") + "\n");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(run.Files(), std::vector<std::string>{});
  EXPECT_EQ(Count(run.result.err, "level=error"), 1u) << run.result.err;
  EXPECT_NE(run.result.err.find("invalid method"), std::string::npos) << run.result.err;
}

TEST(Fetch, DumpsShowClientAndRequestWithJarAndHiddenPassword) {
  HttpServer server;
  const std::string url = "http://alice:s3cr3t@" + server.host_port() + "/p/page.html?q=1";
  FetchRun run = RunFetch(HarText({{url, "GET", {{"X-Test", "v1"}}, {{"a", "1"}, {"b", "2"}}}}));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const std::string& out = run.result.out;

  // URL line, client dump (a record value), request dump (through a
  // reference), Downloaded line.
  const std::string url_line = "URL: " + url + "\n";
  ASSERT_EQ(out.rfind(url_line, 0), 0u) << out;
  // The offsets cut the output into the client dump, from the end of the URL line to the request
  // marker, and the request dump, from there to the Downloaded line. The checks below then cannot
  // match text from the wrong part.
  size_t client_begin = url_line.size();
  size_t request_begin = out.find("(*net.Request)(0x");
  size_t downloaded = out.find("Downloaded ");
  ASSERT_NE(request_begin, std::string::npos) << out;
  ASSERT_NE(downloaded, std::string::npos) << out;
  std::string client = out.substr(client_begin, request_begin - client_begin);
  std::string request = out.substr(request_begin, downloaded - request_begin);

  // Values that differ from run to run, such as pointers, are matched by pattern; fixed parts are
  // compared as text, indentation included.
  EXPECT_EQ(client.rfind("(net.Client) {\n", 0), 0u) << client;
  EXPECT_TRUE(client.ends_with("\n}\n")) << client;
  EXPECT_TRUE(std::regex_search(client, std::regex(R"(\n Transport: \(\*net\.Transport\)\(<nil>\),\n)")))
      << client;
  EXPECT_TRUE(std::regex_search(client, std::regex(R"(\n CheckRedirect: \(net\.RedirectHook\) 0x[0-9a-f]+,\n)")))
      << client;
  EXPECT_TRUE(std::regex_search(client, std::regex(R"(\n Jar: \(\*net\.CookieJar\)\(0x[0-9a-f]+\)\(\{\n)")))
      << client;
  EXPECT_TRUE(client.ends_with("\n }),\n Timeout: (int64) 0\n}\n")) << client;
  // The jar holds the request's cookies, bound to the host.
  EXPECT_NE(client.find("   (net.CookieJar.Entry) {\n    Name: (string) (len=1) \"a\",\n"
                        "    Value: (string) (len=1) \"1\",\n"
                        "    Domain: (string) (len=9) \"127.0.0.1\",\n"
                        "    Path: (string) (len=2) \"/p\",\n"),
            std::string::npos)
      << client;
  // Both cookies are in the jar. The path /p expected above is the directory part of /p/page.html,
  // and the domain is the host without its port.
  EXPECT_NE(client.find("Name: (string) (len=1) \"b\""), std::string::npos) << client;

  EXPECT_TRUE(std::regex_search(request, std::regex(R"(^\(\*net\.Request\)\(0x[0-9a-f]+\)\(\{\n)")))
      << request;
  EXPECT_TRUE(request.ends_with("\n})\n")) << request;
  EXPECT_NE(request.find(" Method: (string) (len=3) \"GET\",\n"), std::string::npos) << request;
  EXPECT_NE(request.find(" URL: (net.URL) http://alice:xxxxx@" + server.host_port() +
                         "/p/page.html?q=1,\n"),
            std::string::npos)
      << request;
  // The needle stops at "cap=" because the test does not settle the capacity, only that there is
  // one value.
  EXPECT_NE(request.find("  (string) (len=6) \"Cookie\": ([]string) (len=1 cap="), std::string::npos)
      << request;
  // Both cookies share one header value: "a=1; b=2" is 8 characters long, which is the length
  // shown.
  EXPECT_NE(request.find("   (string) (len=8) \"a=1; b=2\"\n"), std::string::npos) << request;
  EXPECT_NE(request.find("  (string) (len=6) \"X-Test\": ([]string) (len=1 cap="), std::string::npos)
      << request;
  EXPECT_NE(request.find(" Body: (*string)(<nil>),\n"), std::string::npos) << request;

  // The password is never shown, though it still reaches the server.
  EXPECT_EQ(Count(out, "s3cr3t"), 1u) << "only the archive's own URL line\n" << out;
  ASSERT_EQ(server.request_count(), 1u);
  // The archive gives no Authorization header, so this value comes from the user and password in
  // the URL, joined by a colon and written in base64 as Basic authentication requires.
  EXPECT_EQ(server.requests()[0].Header("Authorization"), "Basic YWxpY2U6czNjcjN0");
  // The cookies are known both from the archive's entry and from the jar, so they could easily be
  // sent twice; an exact match rules that out.
  EXPECT_EQ(server.requests()[0].Header("Cookie"), "a=1; b=2");  // each cookie once
}

}  // namespace
}  // namespace velmic::testing
