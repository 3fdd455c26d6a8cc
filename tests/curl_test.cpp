// The command lines that `velmic curl` prints are real shell commands: run
// them through bash with the real curl program against a loopback server and
// check that what arrives is what the archive holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/process.h"

extern char** environ;

namespace velmic::testing {
namespace {

TEST(CurlEndToEnd, PrintedCommandsSendWhatTheArchiveHolds) {
  HttpServer server;
  const std::string tricky = R"(a "b" \c $HOME `id` $(id) 'q')";
  const std::string body = "x=\"1\"&y=$PATH&z=`id`\\n\nsecond line";
  const std::string url = server.url("/p?q=$HOME&r=`id`&s=\"x\"");
  const std::string har = R"({"log":{"version":"1.2","entries":[
    {"request":{"method":"GET","url":)" +
                          J(url) + R"(,"httpVersion":"HTTP/1.1",
      "headers":[{"name":"X-Tricky","value":)" +
                          J(tricky) + R"(},{"name":"Accept","value":"text/html"},
                 {"name":"X-Lines","value":"a\nb"}],
      "cookies":[{"name":"a","value":"1"},{"name":"b","value":"x y"},{"name":"c","value":"$v`w`"}]}},
    {"request":{"method":"POST","url":)" +
                          J(server.url("/post")) + R"(,"httpVersion":"HTTP/1.1",
      "headers":[{"name":"Content-Type","value":"text/plain"}],
      "postData":{"mimeType":"text/plain","text":)" +
                          J(body) + R"(}}},
    {"request":{"method":"POST","url":)" +
                          J(server.url("/at")) + R"(,"httpVersion":"HTTP/1.1",
      "postData":{"text":"@/etc/hostname"}}},
    {"request":{"method":"PURGE","url":)" +
                          J(server.url("/old")) + R"(,"httpVersion":"HTTP/1.0"}}
  ]}})";
  std::string dir = MakeTempDir();
  std::string file = WriteFile(dir, "a.har", har);

  ProcessResult listing = RunVelmic({"curl", file});
  ASSERT_EQ(listing.status, 0) << listing.err;

  // -s keeps curl quiet; the commands themselves are run exactly as printed.
  ProcessResult run =
      RunProcess({"bash", "-c", "curl() { command curl -s -o /dev/null \"$@\"; }\n" + listing.out});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(server.WaitForRequests(4));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);

  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/p?q=$HOME&r=`id`&s=\"x\"");
  EXPECT_EQ(reqs[0].Header("X-Tricky"), tricky);
  EXPECT_EQ(reqs[0].Header("Accept"), "text/html");
  // A value holding a line feed would be a line of its own on the wire; run
  // refuses it, and so the line leaves it out.
  EXPECT_FALSE(reqs[0].HasHeader("X-Lines")) << reqs[0].raw;
  EXPECT_EQ(reqs[0].raw.find("\nb\r\n"), std::string::npos) << reqs[0].raw;
  EXPECT_EQ(reqs[0].Header("Cookie"), "a=1; b=x y; c=$v`w`");

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, body);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "text/plain");

  EXPECT_EQ(reqs[2].body, "@/etc/hostname");

  EXPECT_EQ(reqs[3].method, "PURGE");
  EXPECT_EQ(reqs[3].version, "HTTP/1.0");
}

// --- Interactive bash on a pseudo-terminal ----------------------------------

constexpr std::string_view kPrompt1 = "@@velmic-ps1@@ ";
constexpr std::string_view kPrompt2 = "@@velmic-ps2@@ ";

struct TypedRun {
  int status = -1;     // bash's exit status, 128+signal when killed
  std::string screen;  // everything bash and its children wrote to the terminal
};

size_t CountPrompts(std::string_view screen, std::string_view prompt) {
  size_t n = 0;
  for (size_t at = screen.find(prompt); at != std::string_view::npos;
       at = screen.find(prompt, at + prompt.size())) {
    ++n;
  }
  return n;
}

// Types `script` into an interactive bash (bash -i, with its line editor and
// history expansion, no start-up files) on a pseudo-terminal, one physical
// line at a time, each once bash has shown the prompt asking for it: a
// person typing or pasting line by line.  Bytes typed while a command runs
// would meet the terminal's line-at-a-time mode instead of the line editor,
// so nothing is typed ahead.  The script should end by leaving the shell;
// after `timeout_seconds` bash is killed.
TypedRun TypeIntoInteractiveBash(const std::string& script, const std::string& home,
                                 int timeout_seconds = 30) {
  TypedRun result;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    if (master >= 0) ::close(master);
    return result;
  }
  char slave_name[128];
  if (::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    ADD_FAILURE() << "ptsname_r failed";
    ::close(master);
    return result;
  }
  // A terminal wide enough that the line editor never scrolls a long line
  // and so never draws the prompt again.
  winsize ws{};
  ws.ws_row = 50;
  ws.ws_col = 30000;
  ::ioctl(master, TIOCSWINSZ, &ws);

  // The environment is built before fork: the test process has threads.
  std::vector<std::string> env;
  const std::vector<std::string> set = {"PS1=" + std::string(kPrompt1),
                                        "PS2=" + std::string(kPrompt2),
                                        "TERM=dumb",
                                        "HISTFILE=/dev/null",
                                        "INPUTRC=/dev/null",
                                        "LANG=C.UTF-8",
                                        "LC_ALL=C.UTF-8",
                                        "HOME=" + home};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const std::string& s : set)
      replaced = replaced || s.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/bin/bash", "--norc", "--noprofile", "-i", nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(master);
    return result;
  }
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slave_name, O_RDWR);  // the session's controlling terminal
    if (slave < 0) ::_exit(127);
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    if (slave > 2) ::close(slave);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }

  std::vector<std::string> lines;
  for (size_t start = 0; start < script.size();) {
    size_t end = script.find('\n', start);
    end = end == std::string::npos ? script.size() : end + 1;
    lines.push_back(script.substr(start, end - start));
    start = end;
  }
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool timed_out = false;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    size_t prompts = CountPrompts(result.screen, kPrompt1) + CountPrompts(result.screen, kPrompt2);
    if (sent < lines.size() && prompts > sent) {
      const std::string& line = lines[sent++];
      for (size_t put = 0; put < line.size();) {
        ssize_t n = ::write(master, line.data() + put, line.size() - put);
        if (n < 0 && errno != EINTR && errno != EAGAIN) break;
        if (n > 0) put += static_cast<size_t>(n);
      }
      continue;
    }
    pollfd p{master, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got > 0) {
      result.screen.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;  // EIO: bash and every child have closed the terminal
    }
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "interactive bash still running after " << timeout_seconds
                  << " s; killed. Screen:\n"
                  << result.screen;
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  ::close(master);
  return result;
}

// --- The lines of hostile and real-world archives, in both shells -----------

// What the server should have received for one entry, found by its target.
struct Want {
  const char* name;
  std::string target;
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // present, with these values
  std::vector<std::string> absent;                           // header names not sent
};

class CurlLines : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    statuses_ = dir_ + "/statuses";
    pwned_ = dir_ + "/pwned";
  }

  // The function every printed line calls: the real curl, quiet, bounded in
  // time, never reaching anything but the loopback server (a host name from
  // the archive is connected to 127.0.0.1 without being looked up), and
  // each exit status noted.
  std::string Wrapper() const {
    return "curl() { command curl -q -s -o /dev/null --max-time 5 --noproxy '*' --connect-to ::" +
           server_.host_port() + " \"$@\"; echo \"$?\" >> '" + statuses_ + "'; }\n";
  }

  std::string Listing(const std::string& har, std::string* err = nullptr) {
    std::string file = WriteFile(dir_, "a.har", har);
    ProcessResult listing = RunVelmic({"curl", file});
    EXPECT_EQ(listing.status, 0) << listing.err;
    if (err) *err = listing.err;
    return listing.out;
  }

  std::vector<std::string> Statuses() const {
    std::string text = ::access(statuses_.c_str(), F_OK) == 0 ? ReadFile(statuses_) : "";
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  // Checks every request against `wants` and that nothing else arrived.
  void CheckRequests(const std::vector<Want>& wants, const std::string& shell) {
    ASSERT_TRUE(server_.WaitForRequests(wants.size(), std::chrono::seconds(10))) << shell;
    // Give a stray extra request (one the lines must not make) a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<RecordedRequest> reqs = server_.requests();
    EXPECT_EQ(reqs.size(), wants.size()) << shell;
    for (const Want& w : wants) {
      const RecordedRequest* got = nullptr;
      for (const RecordedRequest& r : reqs) {
        if (r.target == w.target) got = &r;
      }
      if (got == nullptr) {
        ADD_FAILURE() << shell << ": " << w.name << ": no request for " << w.target;
        continue;
      }
      EXPECT_EQ(got->method, w.method) << shell << ": " << w.name;
      EXPECT_EQ(got->body, w.body) << shell << ": " << w.name;
      for (const auto& [name, value] : w.headers) {
        EXPECT_EQ(got->Headers(name), std::vector<std::string>{value})
            << shell << ": " << w.name << ": " << name << "\n"
            << got->raw;
      }
      for (const std::string& name : w.absent) {
        EXPECT_FALSE(got->HasHeader(name)) << shell << ": " << w.name << ": " << name << "\n"
                                           << got->raw;
      }
    }
  }

  // Runs the listing as `velmic curl x.har | bash` runs it (the script on
  // standard input, which curl inherits), then typed into interactive bash,
  // and checks the requests and curl's exit statuses after each.
  void RunBothShells(const std::string& listing, const std::vector<Want>& wants) {
    const size_t lines = wants.size();  // one curl call per request
    {
      ProcessOptions opts;
      opts.stdin_data = Wrapper() + listing;
      ProcessResult run = RunProcess({"bash"}, opts);
      EXPECT_EQ(run.status, 0) << run.err;
      CheckRequests(wants, "bash reading a pipe");
      EXPECT_EQ(Statuses(), std::vector<std::string>(lines, "0")) << "bash reading a pipe";
    }
    server_.ClearRequests();
    ::unlink(statuses_.c_str());
    {
      // The first line shows that the shell is interactive (i) with history
      // expansion on (H).
      TypedRun run =
          TypeIntoInteractiveBash("echo \"flags=$-\"\n" + Wrapper() + listing + "exit\n", dir_);
      EXPECT_EQ(run.status, 0) << run.screen;
      EXPECT_TRUE(std::regex_search(run.screen, std::regex("flags=[a-zA-Z]*H")) &&
                  std::regex_search(run.screen, std::regex("flags=[a-zA-Z]*i")))
          << run.screen;
      EXPECT_EQ(run.screen.find("event not found"), std::string::npos) << run.screen;
      EXPECT_EQ(run.screen.find("substitution failed"), std::string::npos) << run.screen;
      CheckRequests(wants, "interactive bash");
      EXPECT_EQ(Statuses(), std::vector<std::string>(lines, "0")) << "interactive bash\n"
                                                                  << run.screen;
    }
    struct stat st;
    EXPECT_NE(::stat(pwned_.c_str(), &st), 0) << "a line made curl write " << pwned_;
  }

  HttpServer server_;
  std::string dir_;
  std::string statuses_;
  std::string pwned_;
};

TEST_F(CurlLines, HostileArchiveRunsOnlyTheArchivedRequests) {
  // After a URL that curl would take for "-K-" (read options from standard
  // input), a header value whose lines are curl options: read as options,
  // they would fetch a page and write it where the archive says.
  const std::string options =
      "x\nurl = \"" + server_.url("/injected") + "\"\noutput = \"" + pwned_ + "\"\n";
  const std::string har = R"({"log":{"version":"1.2","entries":[
    {"request":{"method":"GET","url":"-K-","headers":[{"name":"X-Dash","value":"1"}]}},
    {"request":{"method":"GET","url":)" +
                          J(server_.url("/after-dash")) + R"(,
      "headers":[{"name":"X-Options","value":)" +
                          J(options) + R"(}]}},
    {"request":{"method":"GET","url":)" +
                          J(server_.url("/glob?range=[1-3]&x={a,b}")) + R"(}},
    {"request":{"method":"GET","url":)" +
                          J(server_.url("/crlf")) + R"(,
      "headers":[{"name":"X-Injected","value":"a\r\nX-Evil: 1"},{"name":"X-Fine","value":"1"},
                 {"name":"X-Nul","value":"a\u0000b"},{"name":":authority","value":"x"}],
      "cookies":[{"name":"c","value":"1\r\nX-Evil-Cookie: 2"},{"name":"d","value":"2"}]}},
    {"request":{"method":"GET /smuggled HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET","url":)" +
                          J(server_.url("/bad-method")) + R"(}},
    {"request":{"method":"POST","url":)" +
                          J(server_.url("/bang!?q=!!&r=!-1&s=!$")) + R"(,
      "headers":[{"name":"X-Bang","value":"hi!there !! !$ !-2"}],
      "cookies":[{"name":"c","value":"!x"}],
      "postData":{"mimeType":"text/plain","text":"b!ody\n!!\n^old^new\n!-1"}}},
    {"request":{"method":"PUT","url":)" +
                          J(server_.url("/controls")) + R"(,
      "postData":{"mimeType":"text/plain","text":"tab\there\r\ncr \u001b[31mred\u007f del"}}}
  ]}})";
  std::string err;
  std::string listing = Listing(har, &err);
  EXPECT_NE(
      err.find(
          "level=error msg=\"net/http: invalid method \\\"GET /smuggled HTTP/1.1\\\\r\\\\nX-Evil:"),
      std::string::npos)
      << err;
  const std::vector<Want> wants = {
      {"url starting with a dash", "/", "GET", "", {{"Host", "-K-"}, {"X-Dash", "1"}}, {}},
      {"lines after it still run", "/after-dash", "GET", "", {}, {"X-Options"}},
      {"glob characters sent as they are", "/glob?range=[1-3]&x={a,b}", "GET", "", {}, {}},
      {"header and cookie with line breaks left out",
       "/crlf",
       "GET",
       "",
       {{"X-Fine", "1"}, {"Cookie", "d=2"}},
       {"X-Injected", "X-Evil", "X-Evil-Cookie", "X-Nul"}},
      {"exclamation marks and carets kept",
       "/bang!?q=!!&r=!-1&s=!$",
       "POST",
       "b!ody\n!!\n^old^new\n!-1",
       {{"X-Bang", "hi!there !! !$ !-2"}, {"Cookie", "c=!x"}},
       {}},
      {"control bytes kept", "/controls", "PUT", "tab\there\r\ncr \x1b[31mred\x7f del", {}, {}},
  };
  RunBothShells(listing, wants);
}

TEST_F(CurlLines, RecordedMethodsHeadersAndBodiesArrive) {
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv!\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline\n\n^x\r\n--XyZ--\r\n";
  const std::string har = R"({"log":{"version":"1.2","entries":[
    {"request":{"method":"PUT","url":)" +
                          J(server_.url("/put")) + R"(,
      "headers":[{"name":"Content-Type","value":"application/json"},{"name":"Content-Length","value":"999"}],
      "postData":{"mimeType":"application/json","text":"{\"a\":1}"}}},
    {"request":{"method":"patch","url":)" +
                          J(server_.url("/patch")) + R"(,
      "headers":[{"name":"content-length","value":"1"}],
      "postData":{"mimeType":"text/plain","text":"patched"}}},
    {"request":{"method":"DELETE","url":)" +
                          J(server_.url("/delete")) + R"(,
      "headers":[{"name":"Content-Length","value":"4"}],
      "postData":{"mimeType":"text/plain","text":"gone"}}},
    {"request":{"method":"head","url":)" +
                          J(server_.url("/head")) + R"(,
      "headers":[{"name":"Accept","value":"text/html"}]}},
    {"request":{"method":"get","url":)" +
                          J(server_.url("/get")) + R"(,
      "headers":[{"name":"X-Empty","value":""},{"name":"Cookie","value":"z=9; y=8"}],
      "cookies":[{"name":"z","value":"9"},{"name":"y","value":"8"}]}},
    {"request":{"method":"post","url":)" +
                          J(server_.url("/form")) + R"(,
      "headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"},
                 {"name":"Content-Length","value":"42"}],
      "postData":{"mimeType":"application/x-www-form-urlencoded",
                  "params":[{"name":"a b","value":""},{"name":"c&d=@","value":""}]}}},
    {"request":{"method":"POST","url":)" +
                          J(server_.url("/multipart")) + R"(,
      "headers":[{"name":"Content-Type","value":"multipart/form-data; boundary=XyZ"},
                 {"name":"Content-Length","value":"1"}],
      "postData":{"mimeType":"multipart/form-data; boundary=XyZ","text":)" +
                          J(multipart) + R"(}}},
    {"request":{"method":"MKCOL","url":)" +
                          J(server_.url("/mkcol")) + R"(}}
  ]}})";
  const std::vector<Want> wants = {
      {"put body, length counted",
       "/put",
       "PUT",
       "{\"a\":1}",
       {{"Content-Length", "7"}, {"Content-Type", "application/json"}},
       {}},
      {"lower-case patch", "/patch", "PATCH", "patched", {{"Content-Length", "7"}}, {}},
      {"delete body", "/delete", "DELETE", "gone", {{"Content-Length", "4"}}, {}},
      {"head without a wait for a body", "/head", "HEAD", "", {{"Accept", "text/html"}}, {}},
      // The archived Cookie header goes out once, the cookies list not beside it.
      {"lower-case get, empty header, cookies once",
       "/get",
       "GET",
       "",
       {{"X-Empty", ""}, {"Cookie", "z=9; y=8"}},
       {"Content-Length"}},
      {"parameters form-encoded",
       "/form",
       "POST",
       "a+b=&c%26d%3D%40=",
       {{"Content-Length", "17"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       {}},
      {"multipart text with its line ends",
       "/multipart",
       "POST",
       multipart,
       {{"Content-Type", "multipart/form-data; boundary=XyZ"},
        {"Content-Length", std::to_string(multipart.size())}},
       {}},
      {"other method", "/mkcol", "MKCOL", "", {}, {}},
  };
  RunBothShells(Listing(har), wants);
}

}  // namespace
}  // namespace velmic::testing
