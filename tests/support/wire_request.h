// Small builders for transport tests: a GET as the client would hand it to
// a transport, an environment read from a map instead of the process, a
// variable of the process environment set for a scope, and a body writer
// that keeps the body.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "wire/transport.h"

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

// Keeps the body it is given.
class StringWriter : public net::BodyWriter {
 public:
  Error Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Sets `name` in the process environment for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmic::testing
