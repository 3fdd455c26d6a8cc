#include "commands/fetch_dump.h"

#include <string>
#include <utility>
#include <vector>

namespace velmic::commands {

using inspect::Field;
using inspect::MapEntry;
using inspect::Value;

namespace {

Value Text(const std::string& s) { return Value::Text(s); }

Value DescribeJarEntry(const net::CookieJar::Entry& e) {
  return Value::Record("net.CookieJar.Entry", {
                                                  {"Name", Text(e.Name)},
                                                  {"Value", Text(e.Value)},
                                                  {"Domain", Text(e.Domain)},
                                                  {"Path", Text(e.Path)},
                                                  {"Secure", Value::Bool(e.Secure)},
                                                  {"HttpOnly", Value::Bool(e.HttpOnly)},
                                                  {"Persistent", Value::Bool(e.Persistent)},
                                                  {"HostOnly", Value::Bool(e.HostOnly)},
                                                  {"Expires", Value::Int(e.Expires)},
                                                  {"Creation", Value::Int(e.Creation)},
                                                  {"LastAccess", Value::Int(e.LastAccess)},
                                                  {"SeqNum", Value::Uint(e.SeqNum)},
                                                  {"SameSite", Text(e.SameSite)},
                                              });
}

}  // namespace

Value DescribeCookieJar(const net::CookieJar& jar) {
  const auto& entries = jar.Entries();
  std::vector<Value> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(DescribeJarEntry(e));
  return Value::Record("net.CookieJar",
                       {{"entries_", Value::List("[]net.CookieJar.Entry", std::move(items),
                                                 entries.capacity())}});
}

Value DescribeURL(const net::URL& url) {
  // Shown through its text form only, and that with the password hidden: the
  // fields themselves would show it in the clear.
  return Value::Record("net.URL", {}).WithText(url.Redacted());
}

Value DescribeHeader(const net::Header& header) {
  std::vector<MapEntry> entries;
  for (const auto& [name, values] : header) {
    std::vector<Value> items;
    items.reserve(values.size());
    for (const auto& v : values) items.push_back(Text(v));
    entries.push_back({Text(name), Value::List("[]string", std::move(items), values.capacity())});
  }
  return Value::Map("net.Header", std::move(entries));
}

Value DescribeClient(const net::Client& client) {
  Value transport = Value::NullReference("*net.Transport");
  if (client.Transport != nullptr) {
    transport = Value::Reference("*net.Transport", inspect::AddressOf(*client.Transport),
                                 [] { return Value::Record("net.Transport", {}); });
  }
  Value jar = Value::NullReference("*net.CookieJar");
  if (client.Jar) {
    const net::CookieJar* p = client.Jar.get();
    jar = Value::Reference("*net.CookieJar", inspect::AddressOf(*p),
                           [p] { return DescribeCookieJar(*p); });
  }
  return Value::Record(
      "net.Client",
      {
          {"Transport", std::move(transport)},
          {"CheckRedirect",
           Value::Address(reinterpret_cast<uintptr_t>(client.CheckRedirect), "net.RedirectHook")},
          {"Jar", std::move(jar)},
          {"Timeout", Value::Int(client.Timeout)},
      });
}

Value DescribeRequestReference(const net::Request& req) {
  const net::Request* p = &req;
  return Value::Reference("*net.Request", inspect::AddressOf(req), [p] {
    const net::Request& r = *p;
    Value body = Value::NullReference("*string");
    if (r.Body) {
      const std::string* b = r.Body.get();
      body = Value::Reference("*string", inspect::AddressOf(*b), [b] { return Value::Text(*b); });
    }
    return Value::Record("net.Request", {
                                            {"Method", Text(r.Method)},
                                            {"URL", DescribeURL(r.URL)},
                                            {"Proto", Text(r.Proto)},
                                            {"ProtoMajor", Value::Int(r.ProtoMajor, "int")},
                                            {"ProtoMinor", Value::Int(r.ProtoMinor, "int")},
                                            {"Header", DescribeHeader(r.Header)},
                                            {"Body", std::move(body)},
                                            {"ContentLength", Value::Int(r.ContentLength)},
                                            {"Host", Text(r.Host)},
                                        });
  });
}

}  // namespace velmic::commands
