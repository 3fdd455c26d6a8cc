// Small builders for transport tests: a GET as the client would hand it to
// a transport, and an environment read from a map instead of the process.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "net/transport.h"

namespace velmic::testing {

// A getenv that answers from `vars` ("" for names not in it).
inline net::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// GET `target` from `scheme`://`host_port`, with Host: `host_port` and no
// other header.
inline net::WireRequest Get(const std::string& host_port, std::string target = "/",
                            std::string scheme = "http") {
  net::WireRequest r;
  r.method = "GET";
  r.url.Scheme = std::move(scheme);
  r.url.Host = host_port;
  r.target = std::move(target);
  r.host = host_port;
  return r;
}

}  // namespace velmic::testing
