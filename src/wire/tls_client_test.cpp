// TLS sessions against the test nginx: each thread's contexts must verify
// against the roots asked for, whichever thread asks, in which order, and
// after the thread that made them has ended.
#include "wire/tls_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx.h"
#include "support/process.h"
#include "support/socket.h"

namespace velmic::net {
namespace {

using velmic::testing::Socket;
using std::chrono::steady_clock;

// Takes `step` again, waiting as it asks, until it is no longer a wait.
template <typename F>
TlsSession::Step Drive(int fd, F step) {
  for (;;) {
    TlsSession::Step s = step();
    if (s != TlsSession::Step::kWantRead && s != TlsSession::Step::kWantWrite) return s;
    pollfd p{fd, static_cast<short>(s == TlsSession::Step::kWantRead ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, 10000) != 1) return TlsSession::Step::kError;
  }
}

// A connected non-blocking socket and a session on it, handshake done.
struct Connection {
  Socket socket;
  std::unique_ptr<TlsSession> tls;
};

struct Roots {
  std::string ca_file;
  std::string ca_dir;
};

// Connects to `port` for `host` and shakes hands; "" when that worked, else
// the error's text.
std::string Handshake(int port, const std::string& host, const Roots& roots, Connection* out) {
  Connection c;
  c.socket = velmic::testing::ConnectLoopback(port);
  if (c.socket.fd() < 0) return "cannot connect";
  fcntl(c.socket.fd(), F_SETFL, fcntl(c.socket.fd(), F_GETFL) | O_NONBLOCK);
  auto started =
      TlsSession::Start(c.socket.fd(), host, roots.ca_file, roots.ca_dir, kBrowserTlsGroups);
  if (!started.ok()) return started.error.message();
  c.tls = std::move(started.value);
  Error err;
  if (Drive(c.socket.fd(), [&] { return c.tls->Handshake(&err); }) != TlsSession::Step::kOk) {
    return err ? err.message() : "no error text";
  }
  if (out != nullptr) *out = std::move(c);
  return "";
}

// Sends a GET and returns the status line of what came back.
std::string Fetch(Connection& c) {
  const std::string req = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  size_t off = 0;
  Error err;
  while (off < req.size()) {
    size_t n = 0;
    if (Drive(c.socket.fd(), [&] { return c.tls->Write(std::string_view(req).substr(off), &n, &err); }) !=
        TlsSession::Step::kOk) {
      return "write failed: " + err.message();
    }
    off += n;
  }
  std::string got;
  for (;;) {
    char buf[4096];
    size_t n = 0;
    TlsSession::Step s = Drive(c.socket.fd(), [&] { return c.tls->Read(buf, sizeof buf, &n, &err); });
    if (s == TlsSession::Step::kEof) break;
    if (s != TlsSession::Step::kOk) return "read failed: " + err.message();
    got.append(buf, n);
  }
  return got.substr(0, got.find("\r\n"));
}

class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = velmic::testing::SharedNginx();
    ASSERT_NE(nginx_, nullptr);
    nginx_->WriteFile("ok", "ok");
  }

  // The test CA alone in a directory, under its hashed name: roots looked
  // up one by one rather than loaded at once.
  std::string CaDir() {
    const std::string dir = velmic::testing::MakeTempDir();
    velmic::testing::WriteFile(dir, "ca.pem", velmic::testing::ReadFile(nginx_->ca_file()));
    auto r = velmic::testing::RunProcess({"openssl", "rehash", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }

  velmic::testing::Nginx* nginx_ = nullptr;
};

// Each set of roots decides on its own: a context made for one set never
// answers for another, on the same thread or on a new one.
TEST_F(TlsClient, EachSetOfRootsVerifiesOnItsOwnOnEveryThread) {
  const std::string unknown =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  const std::string ca_dir = CaDir();
  struct Case {
    const char* name;
    Roots roots;
    int port;
    std::string host;
    std::string want;  // "" for a handshake that succeeds
  };
  const Case cases[] = {
      {"test CA as the file", {nginx_->ca_file(), ""}, nginx_->https_port(), "127.0.0.1", ""},
      {"test CA by name", {nginx_->ca_file(), ""}, nginx_->https_port(), "localhost", ""},
      {"system roots", {"", ""}, nginx_->https_port(), "127.0.0.1", unknown},
      {"test CA in a directory", {"", ca_dir}, nginx_->https_port(), "127.0.0.1", ""},
      {"untrusted server, test CA", {nginx_->ca_file(), ""}, nginx_->untrusted_https_port(),
       "127.0.0.1", unknown},
      {"wrong name", {nginx_->ca_file(), ""}, nginx_->https_port(), "x.y.localhost",
       "tls: failed to verify certificate: x509: certificate is not valid for x.y.localhost"},
      {"missing file", {"/nonexistent/ca.pem", ""}, nginx_->https_port(), "127.0.0.1",
       "tls: cannot load the trusted certificates: error setting certificate file: "
       "/nonexistent/ca.pem"},
      // A directory is searched at each verification, so one that is not
      // there yet merely finds nothing.
      {"missing directory", {"", "/nonexistent/certs"}, nginx_->https_port(), "127.0.0.1",
       unknown},
  };
  // Every thread goes through the cases in its own order, twice, so each
  // set meets contexts made for the others before it, and threads that
  // start after others ended take over theirs.
  auto run = [&](size_t first, std::vector<std::string>* failures) {
    for (size_t i = 0; i < 2 * std::size(cases); ++i) {
      const Case& c = cases[(first + i) % std::size(cases)];
      const std::string got = Handshake(c.port, c.host, c.roots, nullptr);
      if (got != c.want) failures->push_back(std::string(c.name) + ": got \"" + got + "\"");
    }
  };
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::vector<std::string>> failures(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) threads.emplace_back(run, t * 3, &failures[t]);
    for (auto& t : threads) t.join();
    for (size_t t = 0; t < failures.size(); ++t) {
      for (const std::string& f : failures[t]) ADD_FAILURE() << "wave " << wave << ", thread " << t << ": " << f;
    }
  }
}

// A session goes on working after the thread that started it has ended,
// and so do the sessions of a thread that took over its contexts.
TEST_F(TlsClient, SessionOutlivesTheThreadThatStartedIt) {
  const Roots roots{nginx_->ca_file(), ""};
  Connection early;
  std::string got;
  std::thread([&] { got = Handshake(nginx_->https_port(), "127.0.0.1", roots, &early); }).join();
  ASSERT_EQ(got, "");
  Connection later;
  std::thread([&] { got = Handshake(nginx_->https_port(), "127.0.0.1", roots, &later); }).join();
  ASSERT_EQ(got, "");
  EXPECT_EQ(Fetch(early), "HTTP/1.1 200 OK");
  EXPECT_EQ(Fetch(later), "HTTP/1.1 200 OK");
}

// What a ClientHello offers for the key exchange: the supported_groups
// extension's list and the groups of the key_share extension's shares, as
// their code points.
struct KeyExchangeOffer {
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shares;
  std::string error;  // why the hello could not be read
};

// Reads the offer from `hello`, the first record of a client.
KeyExchangeOffer ReadOffer(const std::string& hello) {
  KeyExchangeOffer offer;
  size_t at = 0;
  bool short_read = false;
  auto take = [&](size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (at >= hello.size()) {
        short_read = true;
        return v;
      }
      v = v << 8 | static_cast<unsigned char>(hello[at++]);
    }
    return v;
  };
  if (take(1) != 22) return {{}, {}, "not a handshake record"};
  at += 4;  // version, length
  if (take(1) != 1) return {{}, {}, "not a ClientHello"};
  at += 3 + 2 + 32;  // length, version, random
  at += take(1);     // session id
  at += take(2);     // cipher suites
  at += take(1);     // compression methods
  const size_t end = at + take(2);
  while (at < end && !short_read) {
    const uint32_t type = take(2);
    const size_t ext_end = at + take(2);
    if (type == 10) {  // supported_groups
      const size_t list_end = at + take(2);
      while (at < list_end && !short_read) {
        offer.groups.push_back(static_cast<uint16_t>(take(2)));
      }
    } else if (type == 51) {  // key_share
      const size_t list_end = at + take(2);
      while (at < list_end && !short_read) {
        offer.shares.push_back(static_cast<uint16_t>(take(2)));
        at += take(2);
      }
    }
    at = ext_end;
  }
  if (short_read || at != end) offer.error = "the hello ends early";
  return offer;
}

// The ClientHello a session offering `groups` sends, read off a listener
// of the test's own.
KeyExchangeOffer CaptureOffer(const std::string& groups) {
  velmic::testing::LoopbackListener listener(4);
  if (!listener.ok()) return {{}, {}, "no listener"};
  Socket client = velmic::testing::ConnectLoopback(listener.port());
  if (!client.valid()) return {{}, {}, "cannot connect"};
  fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  auto started = TlsSession::Start(client.fd(), "localhost", "", "", groups);
  if (!started.ok()) return {{}, {}, started.error.message()};
  Error err;
  // The hello goes out at the first step, which then waits for the answer.
  if (started.value->Handshake(&err) != TlsSession::Step::kWantRead) {
    return {{}, {}, "the handshake did not wait for the server: " + err.message()};
  }
  Socket server(listener.Accept(std::chrono::seconds(5)));
  if (!server.valid()) return {{}, {}, "no connection came in"};
  std::string hello;
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  // The record's length is in its header: read until all of it is in.
  auto whole = [&] {
    if (hello.size() < 5) return false;
    const size_t length = static_cast<size_t>(static_cast<unsigned char>(hello[3])) << 8 |
                          static_cast<unsigned char>(hello[4]);
    return hello.size() >= 5 + length;
  };
  while (!whole()) {
    if (velmic::testing::ReadSome(server.fd(), &hello, deadline) <= 0) {
      return {{}, {}, "the hello ends early"};
    }
  }
  return ReadOffer(hello);
}

// The groups offered, in the order asked for, with the first one's key
// share alone: the default list browsers' whatever the OpenSSL
// configuration prefers (these machines' puts P-384 first), and each list
// on its own context, asked for one after another on the same thread with
// the same roots.
TEST(TlsClientHello, OffersTheGroupsInTheOrderAskedFor) {
  constexpr uint16_t kX25519 = 0x001d, kP256 = 0x0017, kP384 = 0x0018;
  struct Case {
    const char* name;
    std::string groups;
    std::vector<uint16_t> offered;
    uint16_t share;
  };
  const Case cases[] = {
      {"browsers'", kBrowserTlsGroups, {kX25519, kP256, kP384}, kX25519},
      {"P-384 first", "P-384:X25519", {kP384, kX25519}, kP384},
      {"one group, by its other name", "prime256v1", {kP256}, kP256},
      {"browsers' again", kBrowserTlsGroups, {kX25519, kP256, kP384}, kX25519},
  };
  for (const Case& c : cases) {
    const KeyExchangeOffer got = CaptureOffer(c.groups);
    ASSERT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.groups, c.offered) << c.name;
    EXPECT_EQ(got.shares, std::vector<uint16_t>{c.share}) << c.name;
  }
}

// The problems of a list, each named as the usage error shows it.
TEST(TlsClientHello, CheckNamesWhatIsWrongWithAList) {
  struct Case {
    const char* name;
    std::string groups;
    std::string problem;
  };
  const Case cases[] = {
      {"browsers'", kBrowserTlsGroups, ""},
      {"other names, other order", "secp384r1:x25519:prime256v1:P-521:X448", ""},
      {"an unknown name", "X25519:P-999:P-256", "unknown group P-999"},
      {"an unknown name last", "X25519:brainpool", "unknown group brainpool"},
      {"nothing", "", "an empty group name"},
      {"an empty name", "X25519::P-256", "an empty group name"},
      {"a trailing colon", "X25519:", "an empty group name"},
      {"a name twice", "X25519:P-256:X25519", "X25519 named twice"},
      {"a group by both names", "P-384:secp384r1", "P-384 and secp384r1 are the same group"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckTlsGroups(c.groups).message(), c.problem) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net

namespace velmic::net {
namespace {

TEST(Sha256, StandardVectorsWholeAndInPieces) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one block", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {static_cast<size_t>(0), static_cast<size_t>(1), static_cast<size_t>(63)}) {
      auto hash = Sha256::New();
      ASSERT_TRUE(hash.ok()) << hash.error.message();
      if (piece == 0) {
        hash.value->Update(c.message);
      } else {
        for (size_t at = 0; at < c.message.size(); at += piece) {
          hash.value->Update(std::string_view(c.message).substr(at, piece));
        }
      }
      EXPECT_EQ(hash.value->HexDigest(), c.digest) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace velmic::net
