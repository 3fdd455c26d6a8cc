#include "wire/curl_api.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include "log/log.h"

namespace velmic::net {

namespace {

// The run-time name of libcurl has been the same since 2006; OpenSSL's
// follows its major version.
static_assert(OPENSSL_VERSION_MAJOR == 3, "libssl.so.3 is loaded");
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr const char* kSslLibrary = "libssl.so.3";

void* Open(const char* name) {
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    log::Fatal("Cannot load libcurl: ", why ? why : name);
  }
  return lib;
}

template <typename F>
void Bind(void* lib, const char* symbol, F* fn) {
  void* p = dlsym(lib, symbol);
  if (!p) log::Fatal("Cannot load libcurl: no ", symbol, " in it");
  *fn = reinterpret_cast<F>(p);
}

CurlApi Load() {
  void* curl = Open(kCurlLibrary);
  void* ssl = Open(kSslLibrary);
  CurlApi api{};
#define VELMIC_BIND(name) Bind(curl, "curl_" #name, &api.name)
  VELMIC_BIND(global_init);
  VELMIC_BIND(easy_init);
  VELMIC_BIND(easy_cleanup);
  VELMIC_BIND(easy_reset);
  VELMIC_BIND(easy_setopt);
  VELMIC_BIND(easy_getinfo);
  VELMIC_BIND(easy_strerror);
  VELMIC_BIND(easy_option_by_id);
  VELMIC_BIND(multi_init);
  VELMIC_BIND(multi_cleanup);
  VELMIC_BIND(multi_setopt);
  VELMIC_BIND(multi_add_handle);
  VELMIC_BIND(multi_remove_handle);
  VELMIC_BIND(multi_perform);
  VELMIC_BIND(multi_poll);
  VELMIC_BIND(multi_timeout);
  VELMIC_BIND(multi_info_read);
  VELMIC_BIND(multi_strerror);
  VELMIC_BIND(slist_append);
  VELMIC_BIND(slist_free_all);
  Bind(ssl, "SSL_get0_alpn_selected", &api.ssl_get0_alpn_selected);
#undef VELMIC_BIND
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

}  // namespace

const CurlApi& Curl() {
  static const CurlApi api = Load();
  return api;
}

}  // namespace velmic::net
