#include "wire/tls_client.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "wire/errno_text.h"
#include "http/hostport.h"

namespace velmic::net {
namespace {

// The libssl functions used, bound once.  OpenSSL 3 initialises itself on
// first use, from any thread.
struct SslApi {
  decltype(&TLS_client_method) tls_client_method;
  decltype(&SSL_CTX_new_ex) ctx_new_ex;
  decltype(&SSL_CTX_free) ctx_free;
  decltype(&SSL_CTX_set_options) ctx_set_options;
  decltype(&SSL_CTX_ctrl) ctx_ctrl;
  decltype(&SSL_CTX_set_verify) ctx_set_verify;
  decltype(&SSL_CTX_load_verify_locations) ctx_load_verify_locations;
  decltype(&SSL_CTX_set_alpn_protos) ctx_set_alpn_protos;
  decltype(&X509_get_default_cert_file) default_cert_file;
  decltype(&X509_get_default_cert_dir) default_cert_dir;
  decltype(&SSL_new) ssl_new;
  decltype(&SSL_free) ssl_free;
  decltype(&SSL_set_fd) set_fd;
  decltype(&SSL_ctrl) ssl_ctrl;
  decltype(&SSL_set1_host) set1_host;
  decltype(&SSL_get0_param) get0_param;
  decltype(&X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
  decltype(&SSL_connect) connect;
  decltype(&SSL_get_error) get_error;
  decltype(&SSL_get_verify_result) get_verify_result;
  decltype(&SSL_write) write;
  decltype(&SSL_read) read;
  decltype(&SSL_has_pending) has_pending;
  decltype(&SSL_shutdown) shutdown;
  decltype(&ERR_get_error) err_get_error;
  decltype(&ERR_clear_error) err_clear_error;
  decltype(&ERR_error_string_n) err_error_string_n;
  decltype(&X509_verify_cert_error_string) verify_cert_error_string;
  decltype(&OSSL_LIB_CTX_new) lib_ctx_new;
  decltype(&OSSL_LIB_CTX_free) lib_ctx_free;
  decltype(&OSSL_PROVIDER_do_all) provider_do_all;
  decltype(&OSSL_PROVIDER_get0_name) provider_get0_name;
  decltype(&OSSL_PROVIDER_load) provider_load;
  decltype(&OSSL_PROVIDER_unload) provider_unload;
  decltype(&EVP_default_properties_is_fips_enabled) fips_enabled;
  decltype(&EVP_default_properties_enable_fips) enable_fips;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_DigestInit_ex) digest_init;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final;
};

struct Loaded {
  SslApi api{};
  std::string error;  // why it could not be loaded
};

Loaded LoadSsl() {
  Loaded l;
  void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    l.error = std::string("tls: cannot load libssl: ") + (why ? why : "libssl.so.3");
    return l;
  }
  bool ok = true;
  auto bind = [&](const char* symbol, auto* fn) {
    void* p = dlsym(lib, symbol);  // libcrypto's symbols come through libssl's handle
    if (p == nullptr) {
      if (ok) l.error = std::string("tls: cannot load libssl: no ") + symbol + " in it";
      ok = false;
      return;
    }
    *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(p);
  };
  SslApi& a = l.api;
  bind("TLS_client_method", &a.tls_client_method);
  bind("SSL_CTX_new_ex", &a.ctx_new_ex);
  bind("SSL_CTX_free", &a.ctx_free);
  bind("SSL_CTX_set_options", &a.ctx_set_options);
  bind("SSL_CTX_ctrl", &a.ctx_ctrl);
  bind("SSL_CTX_set_verify", &a.ctx_set_verify);
  bind("SSL_CTX_load_verify_locations", &a.ctx_load_verify_locations);
  bind("SSL_CTX_set_alpn_protos", &a.ctx_set_alpn_protos);
  bind("X509_get_default_cert_file", &a.default_cert_file);
  bind("X509_get_default_cert_dir", &a.default_cert_dir);
  bind("SSL_new", &a.ssl_new);
  bind("SSL_free", &a.ssl_free);
  bind("SSL_set_fd", &a.set_fd);
  bind("SSL_ctrl", &a.ssl_ctrl);
  bind("SSL_set1_host", &a.set1_host);
  bind("SSL_get0_param", &a.get0_param);
  bind("X509_VERIFY_PARAM_set1_ip_asc", &a.param_set1_ip_asc);
  bind("SSL_connect", &a.connect);
  bind("SSL_get_error", &a.get_error);
  bind("SSL_get_verify_result", &a.get_verify_result);
  bind("SSL_write", &a.write);
  bind("SSL_read", &a.read);
  bind("SSL_has_pending", &a.has_pending);
  bind("SSL_shutdown", &a.shutdown);
  bind("ERR_get_error", &a.err_get_error);
  bind("ERR_clear_error", &a.err_clear_error);
  bind("ERR_error_string_n", &a.err_error_string_n);
  bind("X509_verify_cert_error_string", &a.verify_cert_error_string);
  bind("OSSL_LIB_CTX_new", &a.lib_ctx_new);
  bind("OSSL_LIB_CTX_free", &a.lib_ctx_free);
  bind("OSSL_PROVIDER_do_all", &a.provider_do_all);
  bind("OSSL_PROVIDER_get0_name", &a.provider_get0_name);
  bind("OSSL_PROVIDER_load", &a.provider_load);
  bind("OSSL_PROVIDER_unload", &a.provider_unload);
  bind("EVP_default_properties_is_fips_enabled", &a.fips_enabled);
  bind("EVP_default_properties_enable_fips", &a.enable_fips);
  bind("EVP_sha256", &a.sha256);
  bind("EVP_MD_CTX_new", &a.md_ctx_new);
  bind("EVP_MD_CTX_free", &a.md_ctx_free);
  bind("EVP_DigestInit_ex", &a.digest_init);
  bind("EVP_DigestUpdate", &a.digest_update);
  bind("EVP_DigestFinal_ex", &a.digest_final);
  return l;
}

const Loaded& Ssl() {
  static const Loaded loaded = LoadSsl();
  return loaded;
}

// The oldest error OpenSSL queued on this thread, as text; the queue is
// emptied.
std::string QueuedError(const SslApi& a, unsigned long* first_code) {
  unsigned long code = a.err_get_error();
  if (first_code) *first_code = code;
  char buf[256] = {};
  if (code != 0) a.err_error_string_n(code, buf, sizeof buf);
  a.err_clear_error();
  std::string s = buf;
  // "error:0A00010B:SSL routines::wrong version number": the reason is the
  // part a reader can use.
  if (size_t colon = s.rfind(':'); colon != std::string::npos) s.erase(0, colon + 1);
  return s;
}

// A library context for one thread, with the providers the process's own
// default context has (the OpenSSL configuration may name others than
// "default"); `lib` null, which means the default context, when one of them
// cannot be loaded again by its name alone.
struct LibContext {
  OSSL_LIB_CTX* lib = nullptr;
  std::vector<OSSL_PROVIDER*> providers;  // loaded into lib
};

void FreeLibContext(const SslApi& a, LibContext* l) {
  for (OSSL_PROVIDER* p : l->providers) a.provider_unload(p);
  if (l->lib != nullptr) a.lib_ctx_free(l->lib);
  *l = LibContext();
  a.err_clear_error();
}

LibContext MakeLibContext(const SslApi& a) {
  struct Names {
    const SslApi* api;
    std::vector<std::string> list;
  } names{&a, {}};
  a.provider_do_all(
      nullptr,
      [](OSSL_PROVIDER* p, void* arg) {
        auto* n = static_cast<Names*>(arg);
        n->list.emplace_back(n->api->provider_get0_name(p));
        return 1;
      },
      &names);
  LibContext l;
  l.lib = a.lib_ctx_new();
  if (l.lib == nullptr) return l;
  for (const std::string& name : names.list) {
    OSSL_PROVIDER* p = a.provider_load(l.lib, name.c_str());
    if (p == nullptr) {
      FreeLibContext(a, &l);
      return l;
    }
    l.providers.push_back(p);
  }
  if (a.fips_enabled(nullptr) == 1 && a.enable_fips(l.lib, 1) != 1) FreeLibContext(a, &l);
  return l;
}

// Makes `ctx` offer `groups` (OpenSSL's names, colon-separated) in that
// order, the first one's key share sent at once; false when OpenSSL refuses
// the list.  The OpenSSL configuration's own choice of groups, applied when
// the context was made, is replaced.
bool SetGroups(const SslApi& a, SSL_CTX* ctx, const std::string& groups) {
  const bool ok =
      a.ctx_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(groups.c_str())) == 1;
  a.err_clear_error();
  return ok;
}

Result<SSL_CTX*> MakeContext(const SslApi& a, OSSL_LIB_CTX* lib, const std::string& ca_file,
                             const std::string& ca_dir, const std::string& groups) {
  SSL_CTX* ctx = a.ctx_new_ex(lib, nullptr, a.tls_client_method());
  if (ctx == nullptr) return {nullptr, Error("tls: cannot create a context: " + QueuedError(a, nullptr))};
  // Each request is a fresh client: nothing carries over to a later
  // handshake.
  a.ctx_set_options(ctx, SSL_OP_NO_TICKET);
  a.ctx_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  a.ctx_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  if (a.ctx_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) {
    a.ctx_free(ctx);
    return {nullptr, Error("tls: cannot set ALPN")};
  }
  if (!groups.empty() && !SetGroups(a, ctx, groups)) {
    a.ctx_free(ctx);
    return {nullptr, Error("tls: cannot offer the key-exchange groups " + groups)};
  }
  // A file or directory given replaces the system's of the same kind; the
  // other kind stays the system's.
  const char* file = ca_file.empty() ? a.default_cert_file() : ca_file.c_str();
  const char* dir = ca_dir.empty() ? a.default_cert_dir() : ca_dir.c_str();
  if (a.ctx_load_verify_locations(ctx, file, nullptr) != 1 && !ca_file.empty()) {
    a.ctx_free(ctx);
    return {nullptr, Error("tls: cannot load the trusted certificates: error setting certificate "
                           "file: " + ca_file)};
  }
  a.err_clear_error();
  if (a.ctx_load_verify_locations(ctx, nullptr, dir) != 1 && !ca_dir.empty()) {
    a.ctx_free(ctx);
    return {nullptr, Error("tls: cannot load the trusted certificates: error setting certificate "
                           "path: " + ca_dir)};
  }
  a.err_clear_error();
  return {ctx, Error()};
}

// The contexts of one set of trusted roots and offered groups.  Never
// freed: a session keeps using its library context, which counts no
// references, after the thread that made it has ended.
struct Context {
  std::string ca_file;
  std::string ca_dir;
  std::string groups;
  OSSL_LIB_CTX* lib = nullptr;  // null: the default one
  SSL_CTX* ctx = nullptr;
};

std::mutex contexts_mu;
// Under contexts_mu.  Every context made, and those whose thread has ended,
// for the next new thread to take instead of making its own: a program that
// starts threads again and again holds no more contexts than it ever ran
// threads at once.
std::vector<std::unique_ptr<Context>>* made_contexts = nullptr;
std::vector<Context*>* idle_contexts = nullptr;

// This thread's contexts, handed back when it ends.
struct ThreadContexts {
  std::vector<Context*> held;
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    if (held.empty()) return;
    std::lock_guard<std::mutex> lock(contexts_mu);
    idle_contexts->insert(idle_contexts->end(), held.begin(), held.end());
  }
};
thread_local ThreadContexts thread_contexts;

Result<SSL_CTX*> ContextFor(const SslApi& a, const std::string& ca_file, const std::string& ca_dir,
                            const std::string& groups) {
  auto fits = [&](const Context* c) {
    return c->ca_file == ca_file && c->ca_dir == ca_dir && c->groups == groups;
  };
  std::vector<Context*>& held = thread_contexts.held;
  for (const Context* c : held) {
    if (fits(c)) return {c->ctx, Error()};
  }
  {
    std::lock_guard<std::mutex> lock(contexts_mu);
    if (made_contexts == nullptr) {
      made_contexts = new std::vector<std::unique_ptr<Context>>();
      idle_contexts = new std::vector<Context*>();
    }
    for (auto it = idle_contexts->begin(); it != idle_contexts->end(); ++it) {
      Context* c = *it;
      if (fits(c)) {
        idle_contexts->erase(it);
        held.push_back(c);
        return {c->ctx, Error()};
      }
    }
  }
  // Made outside the lock: loading the roots takes a while, and other
  // threads are making their own meanwhile.
  LibContext lib = MakeLibContext(a);
  auto made = MakeContext(a, lib.lib, ca_file, ca_dir, groups);
  if (!made.ok()) {
    FreeLibContext(a, &lib);
    return made;
  }
  auto c = std::make_unique<Context>(Context{ca_file, ca_dir, groups, lib.lib, made.value});
  held.push_back(c.get());
  std::lock_guard<std::mutex> lock(contexts_mu);
  made_contexts->push_back(std::move(c));
  return made;
}

// The verification failure as the transports word it.
Error VerifyFailure(const SslApi& a, long verify, const std::string& host) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error(ErrorKind::kTLSNameMismatch, prefix + "certificate is not valid for " + host);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Error(ErrorKind::kTLSUnknownAuthority,
                   prefix + "certificate signed by unknown authority");
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Error(ErrorKind::kTLSExpired, prefix + "certificate has expired or is not yet valid");
    default:
      return Error(ErrorKind::kTLSHandshake, prefix + a.verify_cert_error_string(verify));
  }
}

}  // namespace

struct TlsSession::Impl {
  const SslApi* api = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  std::string host;
  ~Impl() {
    if (ssl != nullptr) api->ssl_free(ssl);
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>> TlsSession::Start(int fd, const std::string& host,
                                                      const std::string& ca_file,
                                                      const std::string& ca_dir,
                                                      const std::string& groups) {
  const Loaded& loaded = Ssl();
  if (!loaded.error.empty()) return {nullptr, Error(loaded.error)};
  const SslApi& a = loaded.api;
  auto ctx = ContextFor(a, ca_file, ca_dir, groups);
  if (!ctx.ok()) return {nullptr, ctx.error};
  auto impl = std::make_unique<Impl>();
  impl->api = &a;
  impl->fd = fd;
  impl->host = host;
  impl->ssl = a.ssl_new(ctx.value);
  if (impl->ssl == nullptr || a.set_fd(impl->ssl, fd) != 1) {
    return {nullptr, Error("tls: cannot create a session: " + QueuedError(a, nullptr))};
  }
  bool names_ok;
  if (IsIPLiteral(host)) {
    // No SNI for an address; the certificate must name the address.
    names_ok = a.param_set1_ip_asc(a.get0_param(impl->ssl), host.c_str()) == 1;
  } else {
    names_ok = a.ssl_ctrl(impl->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          const_cast<char*>(host.c_str())) == 1 &&
               a.set1_host(impl->ssl, host.c_str()) == 1;
  }
  if (!names_ok) return {nullptr, Error("tls: cannot use the host name " + host)};
  // Records are read as they come, several in one read of the socket,
  // instead of a read for each record's header and one for its body.
  (void)a.ssl_ctrl(impl->ssl, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  return {std::unique_ptr<TlsSession>(new TlsSession(std::move(impl))), Error()};
}

TlsSession::Step TlsSession::Handshake(Error* err) {
  const SslApi& a = *impl_->api;
  a.err_clear_error();
  errno = 0;
  const int rc = a.connect(impl_->ssl);
  if (rc == 1) return Step::kOk;
  const int why = a.get_error(impl_->ssl, rc);
  if (why == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (why == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  const int saved_errno = errno;
  const long verify = a.get_verify_result(impl_->ssl);
  unsigned long code = 0;
  std::string detail = QueuedError(a, &code);
  if (verify != X509_V_OK) {
    *err = VerifyFailure(a, verify, impl_->host);
  } else if (ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER) {
    *err = Error(ErrorKind::kTLSHandshake, "tls: first record does not look like a TLS handshake");
  } else if (why == SSL_ERROR_SYSCALL || why == SSL_ERROR_ZERO_RETURN || detail.empty()) {
    // A reset or a close in the middle of the handshake is the connection's
    // failure, the same whatever was being said on it.
    const ErrorKind kind = saved_errno != 0
                               ? TransferErrnoKind(saved_errno, ErrorKind::kTLSHandshake)
                               : ErrorKind::kTLSHandshake;
    *err = Error(kind, "tls: handshake failed: " +
                           (saved_errno != 0 ? SocketErrnoText(saved_errno)
                                             : std::string("the server closed the connection")));
  } else {
    *err = Error(ErrorKind::kTLSHandshake, "tls: handshake failed: " + detail);
  }
  return Step::kError;
}

TlsSession::Step TlsSession::Write(std::string_view data, size_t* written, Error* err) {
  const SslApi& a = *impl_->api;
  a.err_clear_error();
  errno = 0;
  const int n = a.write(impl_->ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
  if (n > 0) {
    *written = static_cast<size_t>(n);
    return Step::kOk;
  }
  const int why = a.get_error(impl_->ssl, n);
  if (why == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (why == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  const int saved_errno = errno;
  std::string detail = QueuedError(a, nullptr);
  *err = Error(TransferErrnoKind(saved_errno, ErrorKind::kWriteFailed),
               "write: " + (saved_errno != 0 ? SocketErrnoText(saved_errno) : detail));
  return Step::kError;
}

TlsSession::Step TlsSession::Read(char* buf, size_t size, size_t* got, Error* err) {
  const SslApi& a = *impl_->api;
  a.err_clear_error();
  errno = 0;
  const int n = a.read(impl_->ssl, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return Step::kOk;
  }
  const int why = a.get_error(impl_->ssl, n);
  if (why == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (why == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  if (why == SSL_ERROR_ZERO_RETURN) return Step::kEof;
  const int saved_errno = errno;
  unsigned long code = 0;
  std::string detail = QueuedError(a, &code);
  // A close without the closing alert reads as the end too: servers do it.
  if (why == SSL_ERROR_SYSCALL && saved_errno == 0) return Step::kEof;
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Step::kEof;
  *err = Error(TransferErrnoKind(saved_errno, ErrorKind::kReadFailed),
               "read: " + (saved_errno != 0 ? SocketErrnoText(saved_errno) : detail));
  return Step::kError;
}

bool TlsSession::HasPending() const { return impl_->api->has_pending(impl_->ssl) == 1; }

void TlsSession::Close() {
  const SslApi& a = *impl_->api;
  a.err_clear_error();
  (void)a.shutdown(impl_->ssl);
  a.err_clear_error();
}

Result<std::unique_ptr<Sha256>> Sha256::New() {
  const Loaded& loaded = Ssl();
  if (!loaded.error.empty()) return {nullptr, Error(loaded.error)};
  const SslApi& a = loaded.api;
  EVP_MD_CTX* ctx = a.md_ctx_new();
  if (ctx == nullptr || a.digest_init(ctx, a.sha256(), nullptr) != 1) {
    const std::string why = QueuedError(a, nullptr);
    a.md_ctx_free(ctx);
    return {nullptr, Error("sha256: " + (why.empty() ? std::string("not available") : why))};
  }
  return {std::unique_ptr<Sha256>(new Sha256(ctx)), {}};
}

Sha256::~Sha256() { Ssl().api.md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  (void)Ssl().api.digest_update(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (Ssl().api.digest_final(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Error CheckTlsGroups(const std::string& groups) {
  const Loaded& loaded = Ssl();
  // Without OpenSSL no https request goes out at all, and each says why.
  if (!loaded.error.empty()) return Error();
  const SslApi& a = loaded.api;
  SSL_CTX* ctx = a.ctx_new_ex(nullptr, nullptr, a.tls_client_method());
  if (ctx == nullptr) return Error("cannot check the groups: " + QueuedError(a, nullptr));
  Error problem;
  if (!SetGroups(a, ctx, groups)) {
    // OpenSSL only says that the list as a whole was refused: find the name
    // it does not know, or the group named twice.
    std::vector<std::string> names;
    for (size_t at = 0;;) {
      const size_t colon = groups.find(':', at);
      names.push_back(groups.substr(at, colon == std::string::npos ? colon : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    for (size_t i = 0; i < names.size() && !problem; ++i) {
      if (names[i].empty()) {
        problem = Error("an empty group name");
      } else if (!SetGroups(a, ctx, names[i])) {
        problem = Error("unknown group " + names[i]);
      }
      for (size_t j = 0; j < i && !problem; ++j) {
        if (!SetGroups(a, ctx, names[j] + ":" + names[i])) {
          problem = Error(names[j] == names[i]
                              ? names[i] + " named twice"
                              : names[j] + " and " + names[i] + " are the same group");
        }
      }
    }
    if (!problem) problem = Error("not a list of groups OpenSSL takes");
  }
  a.ctx_free(ctx);
  return problem;
}

}  // namespace velmic::net
