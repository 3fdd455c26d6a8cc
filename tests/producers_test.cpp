// Archives written by real producers (tests/data/producers/, recorded by
// scripts/record-producers) replayed end to end: the built binary and the
// real curl against a loopback server that plays the recorded site and keeps
// every request it receives.  The archives name the site as
// http://127.0.0.1:8801 and https://127.0.0.1:8443 (the fixed addresses of
// the recording namespace); each test works on a copy that names the test
// server instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "har/decode.h"
#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kValid[] = "Valid HAR file! \xF0\x9F\x98\x8A\n";

// Every fixture, by producer.
const std::vector<std::string> kAll = {
    "firefox-h1",          "firefox-h2",
    "mitmproxy-h1",        "playwright-embed-h1",
    "playwright-embed-h2", "playwright-attach-h2",
    "playwright-omit-h1",  "playwright-minimal-h2",
    "chrome-har-cdp-h2",   "axios-h1",
};
// Chromium over HTTP/2: pseudo-headers among the request headers.
const std::vector<std::string> kHttp2 = {"playwright-embed-h2", "playwright-attach-h2",
                                         "playwright-minimal-h2", "chrome-har-cdp-h2"};

std::string FixturePath(const std::string& name) {
  return std::string(VELMIC_SOURCE_DIR) + "/tests/data/producers/" + name + ".har";
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool IsHttp(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// The request target of an absolute http URL ("/a?b").
std::string Target(std::string_view url) {
  size_t host = url.find("//");
  size_t path = url.find('/', host + 2);
  return path == std::string_view::npos ? "/" : std::string(url.substr(path));
}

// The conditional request headers.
const std::vector<std::string> kConditional = {"If-None-Match", "If-Modified-Since", "If-Match",
                                               "If-Unmodified-Since", "If-Range"};

bool IsConditional(std::string_view name) {
  return std::any_of(kConditional.begin(), kConditional.end(),
                     [&](const std::string& c) { return EqualNoCase(c, name); });
}

// A fixture copied into a fresh directory with the recorded addresses turned
// into the test server's, and its entries as velmic reads them.
struct Archive {
  std::string name;
  std::string path;
  har::Har har;

  const std::vector<har::Entry>& entries() const { return har.Log.Entries; }
  std::vector<const har::Entry*> HttpEntries() const {
    std::vector<const har::Entry*> out;
    for (const auto& e : entries()) {
      if (IsHttp(e.Request.URL)) out.push_back(&e);
    }
    return out;
  }
  // How many http entries `pred` holds for.
  template <class Pred>
  size_t CountHttp(Pred pred) const {
    auto http = HttpEntries();
    return std::count_if(http.begin(), http.end(), [&](const har::Entry* e) { return pred(*e); });
  }
  std::vector<std::string> OtherURLs() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (!IsHttp(e.Request.URL)) out.push_back(e.Request.URL.str());
    }
    return out;
  }
};

Archive Retarget(const std::string& name, const HttpServer& server) {
  std::string text = ReadFile(FixturePath(name));
  const std::string here = server.host_port();
  ReplaceAll(text, "https://127.0.0.1:8443", "http://" + here);
  ReplaceAll(text, "wss://127.0.0.1:8443", "ws://" + here);
  ReplaceAll(text, "127.0.0.1:8443", here);
  ReplaceAll(text, "127.0.0.1:8801", here);
  Archive a;
  a.name = name;
  a.path = WriteFile(MakeTempDir(), name + ".har", text);
  MemoryReader reader(text);
  auto [har, err] = har::DecodeQuiet(reader);
  EXPECT_FALSE(err) << name << ": " << err.message();
  a.har = std::move(har);
  return a;
}

// The recorded site as the archives saw it: /old is a redirect, a request
// with a condition is answered 304, everything else with a body naming it.
Response Site(const RecordedRequest& r) {
  if (r.target == "/old") return Response::Redirect(302, "/data.json");
  for (const auto& c : kConditional) {
    if (r.HasHeader(c)) return Response::Text(304, "");
  }
  return Response::Text(200, "body of " + r.target);
}

// The test server playing the site, and a fixture retargeted to it.
struct Replayed {
  explicit Replayed(const std::string& name) {
    server.SetHandler(Site);
    archive = Retarget(name, server);
  }
  HttpServer server;
  Archive archive;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The method that must go out for an archived one: a standard method in any
// letter case in upper case, anything else as written.
std::string WireMethod(std::string_view archived) {
  static const std::set<std::string> kStandard = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                  "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  std::string up = Upper(std::string(archived));
  return kStandard.contains(up) ? up : std::string(archived);
}

// For each http entry in order, the index of the request the server received
// for it (the next one with its method and target, after the request matched
// to the entry before), or -1.  Redirected hops and other requests between
// them are passed over.
std::vector<int> MatchEntries(const std::vector<const har::Entry*>& entries,
                              const std::vector<RecordedRequest>& requests) {
  std::vector<int> out;
  size_t next = 0;
  for (const har::Entry* e : entries) {
    const std::string method = WireMethod(e->Request.Method);
    const std::string target = Target(e->Request.URL);
    int found = -1;
    for (size_t i = next; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].target == target) {
        found = static_cast<int>(i);
        next = i + 1;
        break;
      }
    }
    out.push_back(found);
  }
  return out;
}

bool HadCookie(const har::Entry& e) {
  if (!e.Request.Cookies.empty()) return true;
  return std::any_of(e.Request.Headers.begin(), e.Request.Headers.end(),
                     [](const har::NVP& h) { return EqualNoCase(h.Name, "Cookie"); });
}

// The body the archive holds for a request: postData.text, or else its
// params in the urlencoded form.
std::string ArchivedBody(const har::Entry& e) {
  const auto& pd = e.Request.PostData;
  if (!pd.Text.empty() || pd.Params.empty()) return pd.Text.str();
  auto escape = [](std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& p : pd.Params) {
    if (!out.empty()) out += '&';
    out += escape(p.Name) + "=" + escape(p.RecordedValue.text);
  }
  return out;
}

// A loopback port on which nothing listens: the load test's sink when the
// test does not read its points.
int DeadPort() {
  static const RefusingPort refusing;
  return refusing.port();
}

// One run of a replaying command on an archive in a fresh directory;
// `global` are options that go before the command.
ProcessResult Replay(const std::string& command, const Archive& a,
                     std::vector<std::string> global = {}) {
  std::vector<std::string> args = std::move(global);
  args.push_back(command);
  if (command == "load") {
    for (std::string s : {"-w", "1", "-d", "2", "-u"}) args.push_back(s);
    args.push_back("http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic");
  }
  args.push_back(a.path);
  ProcessOptions opts;
  opts.cwd = MakeTempDir();
  opts.timeout_seconds = 60;
  return RunVelmic(args, opts);
}

TEST(ProducerArchives, FetchSavesEveryObjectOfAChromiumHttp2Archive) {
  for (const std::string& name : kHttp2) {
    Replayed site(name);
    HttpServer& server = site.server;
    const Archive& a = site.archive;
    auto http = a.HttpEntries();
    ProcessResult r = Replay("fetch", a);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(Count(r.err, "level=error"), 0u) << name << "\n" << r.err;
    EXPECT_EQ(Count(r.out, "Downloaded "), http.size()) << name << "\n" << r.out;
    auto requests = server.requests();
    auto matched = MatchEntries(http, requests);
    for (size_t i = 0; i < http.size(); ++i) {
      EXPECT_GE(matched[i], 0) << name << ": no request for entry " << http[i]->Request.URL.view();
    }
    for (const auto& req : requests) {
      for (const auto& h : req.HeaderNames()) {
        EXPECT_FALSE(h.starts_with(":")) << name << ": " << req.request_line << " sent " << h;
      }
    }
  }
}

// Browsers and mitmproxy record a cookie both in the Cookie header and in
// request.cookies; it goes out once.
TEST(ProducerArchives, EachCookieGoesOutOnce) {
  for (const std::string command : {"run", "fetch", "load"}) {
    for (const std::string& name : kAll) {
      SCOPED_TRACE(command + " " + name);
      Replayed site(name);
      HttpServer& server = site.server;
      const Archive& a = site.archive;
      ProcessResult r = Replay(command, a);
      EXPECT_EQ(r.status, 0) << r.err;
      auto requests = server.requests();
      size_t with_cookie = 0, wrong = 0;
      std::string example;
      for (const auto& req : requests) {
        auto cookies = req.Headers("Cookie");
        if (cookies.empty()) continue;
        ++with_cookie;
        if (cookies != std::vector<std::string>{"c=3"}) {
          if (wrong++ == 0) example = req.raw;
        }
      }
      // A load test sends thousands: one example is enough.
      EXPECT_EQ(wrong, 0u) << "of " << with_cookie << ", such as\n" << example;
      auto http = a.HttpEntries();
      auto matched = MatchEntries(http, requests);
      for (size_t i = 0; i < http.size(); ++i) {
        if (matched[i] < 0 || !HadCookie(*http[i])) continue;
        EXPECT_EQ(requests[matched[i]].Headers("Cookie"), std::vector<std::string>{"c=3"})
            << http[i]->Request.URL.view();
      }
      EXPECT_GT(with_cookie, 0u);
      if (command == "load") continue;
      // The redirected hop after a recorded 302 carries the cookie too, once.
      for (size_t i = 0; i < http.size(); ++i) {
        if (matched[i] < 0 || Target(http[i]->Request.URL) != "/old" || !HadCookie(*http[i]))
          continue;
        ASSERT_LT(static_cast<size_t>(matched[i]) + 1, requests.size());
        const RecordedRequest& hop = requests[matched[i] + 1];
        EXPECT_EQ(hop.target, "/data.json");
        EXPECT_EQ(hop.Headers("Cookie"), std::vector<std::string>{"c=3"}) << hop.raw;
      }
    }
  }
}

// Each line of `velmic curl`, run by bash with the real curl, ends on its own
// (no body awaited that never comes) and sends the archived method, headers
// and body.
TEST(ProducerArchives, CurlLinesEndAndSendWhatTheArchiveHolds) {
  for (const std::string& name : kAll) {
    SCOPED_TRACE(name);
    Replayed site(name);
    HttpServer& server = site.server;
    const Archive& a = site.archive;
    ProcessResult listing = RunVelmic({"curl", a.path});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // Each command prints its exit status: 28 is curl's time-out.
    ProcessOptions opts;
    opts.timeout_seconds = 180;
    ProcessResult shell = RunProcess({"bash", "-c",
                                      "curl() { command curl -s -o /dev/null --max-time 5 \"$@\"; "
                                      "echo \"exit $? ${*: -1}\"; }\n" +
                                          listing.out},
                                     opts);
    ASSERT_EQ(shell.status, 0) << shell.err;
    std::vector<std::string> exits;
    std::regex exit_line("exit ([0-9]+) (\\S+)");
    for (std::sregex_iterator it(shell.out.begin(), shell.out.end(), exit_line), end; it != end;
         ++it) {
      const std::string code = (*it)[1];
      const std::string url = (*it)[2];
      EXPECT_NE(code, "28") << "hung: " << url;
      if (IsHttp(url)) {
        EXPECT_EQ(code, "0") << url;
      }
      exits.push_back(code);
    }
    EXPECT_EQ(exits.size(), a.entries().size()) << shell.out;

    auto requests = server.requests();
    auto http = a.HttpEntries();
    auto matched = MatchEntries(http, requests);
    for (size_t i = 0; i < http.size(); ++i) {
      const har::Entry& e = *http[i];
      const std::string what = e.Request.Method.str() + " " + e.Request.URL.str();
      ASSERT_GE(matched[i], 0) << "nothing received for " << what;
      const RecordedRequest& got = requests[matched[i]];
      const std::string body = ArchivedBody(e);
      EXPECT_EQ(got.body, body) << what;
      if (!body.empty()) {
        EXPECT_EQ(got.Headers("Content-Length"),
                  std::vector<std::string>{std::to_string(body.size())})
            << what << "\n"
            << got.raw;
      }
      for (const har::NVP& h : e.Request.Headers) {
        // A value-less header, the pseudo-headers, the length (curl's own)
        // and the cookie (sent once, tested above) are not compared here.
        if (h.Value.empty() || h.Name.view().starts_with(":") ||
            EqualNoCase(h.Name, "Content-Length") || EqualNoCase(h.Name, "Cookie")) {
          continue;
        }
        auto values = got.Headers(h.Name);
        EXPECT_THAT(values, ::testing::Contains(std::string(h.Value.view())))
            << what << ": header " << h.Name.view() << "\n"
            << got.raw;
      }
    }
  }
}

// The bodies the producers recorded (text, or parameters only) arrive byte
// for byte with their length, through every command that sends them.
TEST(ProducerArchives, RecordedBodiesArriveByteForByte) {
  for (const std::string command : {"run", "fetch", "load"}) {
    for (const std::string& name : kAll) {
      SCOPED_TRACE(command + " " + name);
      Replayed site(name);
      HttpServer& server = site.server;
      const Archive& a = site.archive;
      // What the archive holds for each method and target it posts to.
      std::map<std::string, std::set<std::string>> bodies;
      for (const har::Entry* e : a.HttpEntries()) {
        const std::string method = WireMethod(e->Request.Method);
        if (method != "POST" && method != "PUT" && method != "PATCH") continue;
        bodies[method + " " + Target(e->Request.URL)].insert(ArchivedBody(*e));
      }
      ASSERT_FALSE(bodies.empty());
      ProcessResult r = Replay(command, a);
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
      size_t checked = 0;
      for (const RecordedRequest& q : server.requests()) {
        auto it = bodies.find(q.method + " " + q.target);
        if (it == bodies.end()) continue;
        ++checked;
        ASSERT_TRUE(it->second.contains(q.body)) << q.raw;
        const std::string length = std::to_string(q.body.size());
        ASSERT_EQ(q.Headers("Content-Length"), std::vector<std::string>{length}) << q.raw;
      }
      EXPECT_GE(checked, bodies.size());
    }
  }
}

// In load, a recorded redirect is one request measured on its own: its debug
// line carries the 302, and its target is asked for only by its own entries.
TEST(ProducerArchives, LoadMeasuresRedirectsOnTheirOwn) {
  for (const std::string name : {"playwright-embed-h1", "mitmproxy-h1", "firefox-h1"}) {
    SCOPED_TRACE(name);
    Replayed site(name);
    HttpServer& server = site.server;
    const Archive& a = site.archive;
    auto has_target = [](std::string t) {
      return [t](const har::Entry& e) { return Target(e.Request.URL) == t; };
    };
    const size_t old_entries = a.CountHttp(has_target("/old"));
    const size_t target_entries = a.CountHttp(has_target("/data.json"));
    ASSERT_GT(old_entries, 0u);
    ProcessResult r = Replay("load", a, {"--debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, size_t> served;
    for (const auto& req : server.requests()) ++served[req.target];
    ASSERT_GT(served["/old"], old_entries) << "not even two passes";
    // A pass cut short by the deadline may lack its last requests.
    EXPECT_LE(served["/data.json"] * old_entries, (served["/old"] + old_entries) * target_entries)
        << "/old " << served["/old"] << ", /data.json " << served["/data.json"];
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\\] " + server.url("/old") + " 302 [0-9]+ms")))
        << r.err.substr(0, 4000);
    EXPECT_THAT(r.err, Not(HasSubstr("] " + server.url("/old") + " 200 ")));
  }
}

TEST(ProducerArchives, LoadRecordsTheRedirectsOwnStatus) {
  if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
  auto influx = InfluxServer::Start();
  ASSERT_NE(influx, nullptr);
  Replayed site("playwright-embed-h1");
  HttpServer& server = site.server;
  const Archive& a = site.archive;
  ProcessResult r =
      RunVelmic({"load", "-w", "2", "-d", "2", "-u", influx->url("/producers"), a.path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::set<std::string>> statuses;
  for (const auto& row : influx->Select("producers", "SELECT * FROM test_result")) {
    std::string url = row.at("URL");
    statuses[url.substr(1, url.size() - 2)].insert(row.at("Status"));
  }
  EXPECT_EQ(statuses[server.url("/old")], std::set<std::string>{"302"});
  EXPECT_EQ(statuses[server.url("/data.json")], std::set<std::string>{"200"});
}

// Recorded revisits carry If-None-Match / If-Modified-Since; fetch leaves
// every condition out and receives the object, while run sends what the
// archive holds.
TEST(ProducerArchives, FetchLeavesOutConditionsAndReceivesTheObject) {
  for (const std::string& name : kAll) {
    SCOPED_TRACE(name);
    Replayed site(name);
    HttpServer& server = site.server;
    const Archive& a = site.archive;
    const size_t heads =
        a.CountHttp([](const har::Entry& e) { return WireMethod(e.Request.Method) == "HEAD"; });
    const size_t conditional = a.CountHttp([](const har::Entry& e) {
      return std::any_of(e.Request.Headers.begin(), e.Request.Headers.end(),
                         [](const har::NVP& h) { return IsConditional(h.Name); });
    });
    if (conditional == 0) continue;
    ProcessResult r = Replay("fetch", a);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& req : server.requests()) {
      for (const auto& h : req.HeaderNames()) EXPECT_FALSE(IsConditional(h)) << req.raw;
    }
    // Only the answers to HEAD are empty.
    EXPECT_EQ(Count(r.out, " [0 bytes]"), heads) << r.out;

    server.ClearRequests();
    ProcessResult run = Replay("run", a);
    EXPECT_EQ(run.status, 0) << run.err;
    size_t sent = 0;
    for (const auto& req : server.requests()) {
      sent += std::any_of(kConditional.begin(), kConditional.end(),
                          [&](const std::string& c) { return req.HasHeader(c); });
    }
    EXPECT_EQ(sent, conditional);
  }
}

// WebSocket entries (and Firefox's data: URLs) are passed over with one line
// each, once per command however many passes a load test makes.
TEST(ProducerArchives, EntriesThatAreNotHttpAreSkippedWithOneLineEach) {
  for (const std::string command : {"run", "fetch", "load"}) {
    for (const std::string name :
         {"firefox-h1", "firefox-h2", "playwright-embed-h1", "playwright-embed-h2"}) {
      SCOPED_TRACE(command + " " + name);
      Replayed site(name);
      HttpServer& server = site.server;
      const Archive& a = site.archive;
      auto others = a.OtherURLs();
      ASSERT_FALSE(others.empty());
      ProcessResult r = Replay(command, a);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Count(r.err, "Skipping "), others.size()) << r.err.substr(0, 4000);
      std::map<std::string, size_t> want;
      for (const auto& u : others) ++want[u];
      for (const auto& [u, n] : want) {
        EXPECT_EQ(
            Count(r.err, "level=warning msg=\"Skipping " + u + ": not an http or https URL\""), n)
            << u << "\n"
            << r.err.substr(0, 4000);
      }
      auto requests = server.requests();
      EXPECT_EQ(
          std::count_if(requests.begin(), requests.end(),
                        [](const RecordedRequest& q) { return q.HasHeader("Sec-WebSocket-Key"); }),
          0);
      if (command == "load") continue;
      EXPECT_EQ(Count(r.err, "level=error"), 0u) << r.err;
      auto http = a.HttpEntries();
      auto matched = MatchEntries(http, server.requests());
      EXPECT_EQ(std::count(matched.begin(), matched.end(), -1), 0) << "an entry was not sent";
      if (command == "fetch") {
        EXPECT_EQ(Count(r.out, "Downloaded "), http.size()) << r.out;
      }
    }
  }
}

// axios-har-tracker records axios's lower-case method names.
TEST(ProducerArchives, LowerCaseMethodsGoOutUpperCase) {
  for (const std::string command : {"run", "fetch", "load"}) {
    SCOPED_TRACE(command);
    Replayed site("axios-h1");
    HttpServer& server = site.server;
    const Archive& a = site.archive;
    ASSERT_EQ(a.entries()[0].Request.Method, "get");
    ProcessResult r = Replay(command, a);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> methods;
    for (const auto& req : server.requests()) methods.insert(req.method);
    EXPECT_EQ(methods, (std::set<std::string>{"GET", "HEAD", "POST", "PUT"}));
  }
  HttpServer server;
  Archive a = Retarget("axios-h1", server);
  ProcessResult listing = RunVelmic({"curl", a.path});
  ASSERT_EQ(listing.status, 0) << listing.err;
  for (const std::string lower : {"get", "post", "put", "head"}) {
    EXPECT_THAT(listing.out, Not(HasSubstr("-X " + lower + " "))) << listing.out;
  }
}

TEST(ProducerArchives, PlainValidateAcceptsEveryProducer) {
  for (const std::string& name : kAll) {
    ProcessResult r = RunVelmic({"validate", FixturePath(name)});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(r.out, kValid) << name;
    EXPECT_EQ(Count(r.err, "level=error"), 0u) << name << "\n" << r.err;
  }
}

// What each producer's archive breaks in the HAR 1.2 format, path by path
// (tests/data/producers/strict/NAME.txt holds what --strict prints).
TEST(ProducerArchives, StrictValidateNamesWhatEachProducerBreaks) {
  for (const std::string& name : kAll) {
    const std::string want =
        ReadFile(std::string(VELMIC_SOURCE_DIR) + "/tests/data/producers/strict/" + name + ".txt");
    ProcessResult r = RunVelmic({"validate", "--strict", FixturePath(name)});
    EXPECT_EQ(r.out, want) << name;
    EXPECT_EQ(r.status, want == kValid ? 0 : 1) << name << "\n" << r.err;
  }
}

}  // namespace
}  // namespace velmic::testing
