// libcurl, loaded the first time it is needed.
//
// Only the commands that reach servers need it; loading it when the program
// starts costs every other command about 9 ms (libcurl brings some thirty
// libraries with it), several times what validating a small archive takes.
// The types and constants still come from libcurl's header.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace velmic::net {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_option_by_id) easy_option_by_id;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_timeout) multi_timeout;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  // From the OpenSSL that libcurl uses, for the protocol a TLS handshake chose.
  decltype(&SSL_get0_alpn_selected) ssl_get0_alpn_selected;
};

// Loads libcurl on the first call (thread-safe) and runs its global set-up;
// a libcurl that cannot be loaded ends the process with the loader's reason.
const CurlApi& Curl();

}  // namespace velmic::net
