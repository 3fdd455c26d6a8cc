#include "net/curl_api.h"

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
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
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
#define VELMIC_BIND(lib, field, symbol) Bind(lib, #symbol, &api.field)
  VELMIC_BIND(curl, global_init, curl_global_init);
  VELMIC_BIND(curl, easy_init, curl_easy_init);
  VELMIC_BIND(curl, easy_cleanup, curl_easy_cleanup);
  VELMIC_BIND(curl, easy_reset, curl_easy_reset);
  VELMIC_BIND(curl, easy_setopt, curl_easy_setopt);
  VELMIC_BIND(curl, easy_getinfo, curl_easy_getinfo);
  VELMIC_BIND(curl, easy_strerror, curl_easy_strerror);
  VELMIC_BIND(curl, easy_option_by_id, curl_easy_option_by_id);
  VELMIC_BIND(curl, multi_init, curl_multi_init);
  VELMIC_BIND(curl, multi_cleanup, curl_multi_cleanup);
  VELMIC_BIND(curl, multi_setopt, curl_multi_setopt);
  VELMIC_BIND(curl, multi_add_handle, curl_multi_add_handle);
  VELMIC_BIND(curl, multi_remove_handle, curl_multi_remove_handle);
  VELMIC_BIND(curl, multi_perform, curl_multi_perform);
  VELMIC_BIND(curl, multi_poll, curl_multi_poll);
  VELMIC_BIND(curl, multi_timeout, curl_multi_timeout);
  VELMIC_BIND(curl, multi_info_read, curl_multi_info_read);
  VELMIC_BIND(curl, multi_strerror, curl_multi_strerror);
  VELMIC_BIND(curl, slist_append, curl_slist_append);
  VELMIC_BIND(curl, slist_free_all, curl_slist_free_all);
  VELMIC_BIND(ssl, ssl_get0_alpn_selected, SSL_get0_alpn_selected);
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
