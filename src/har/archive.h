// The records that hold an HTTP Archive (HAR 1.2) in memory.
//
// Plain values, filled once by Decode (decode.h) and only read afterwards, so
// they may be shared between threads without locks once decoded.  Fields the
// key rule never fills (see the field tables in decode.cpp) stay empty.
// Fields are in declaration order; the order matters to the key rule's tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmic::har {

struct Creator {
  std::string Name;
  std::string Version;
  std::string Comment;
};

struct Browser {
  std::string Name;
  std::string Version;
  std::string Comment;
};

struct PageTiming {
  int64_t OnContentLoad = 0;
  int64_t OnLoad = 0;
  std::string Comment;
};

struct Page {
  std::string StartedDateTime;
  std::string ID;
  std::string Title;
  har::PageTiming PageTiming;
  std::string Comment;
};

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::string Expires;
  std::string HTTPOnly;
  bool Secure = false;
  bool Comment = false;
};

// A name/value pair: a header or a query-string parameter.
struct NVP {
  std::string Name;
  std::string Value;
  std::string Comment;
};

struct PostParam {
  std::string Name;
  std::string Value;
  std::string FileName;
  std::string ContentType;
  std::string Comment;
};

struct PostData {
  std::string MimeType;
  std::vector<PostParam> Params;
  std::string Text;
  std::string Comment;
};

struct Request {
  std::string Method;
  std::string URL;
  std::string HTTPVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  std::vector<NVP> QueryString;
  har::PostData PostData;
  int64_t HeaderSize = 0;
  int64_t BodySize = 0;
  std::string Comment;
};

struct Content {
  int64_t Size = 0;
  int64_t Compression = 0;
  std::string MimeType;
  std::string Text;
  std::string Encoding;
  std::string Comment;
};

struct Response {
  int64_t Status = 0;
  std::string StatusText;
  std::string HTTPVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  har::Content Content;
  std::string RedirectURL;
  int64_t HeadersSize = 0;
  int64_t BodySize = 0;
  std::string Comment;
};

struct CacheObject {
  std::string Expires;
  std::string LastAccess;
  std::string ETag;
  int64_t HitCount = 0;
  std::string Comment;
};

struct Cache {
  CacheObject BeforeRequest;
  CacheObject AfterRequest;
  std::string Comment;
};

struct PageTimings {
  int64_t Blocked = 0;
  int64_t DNS = 0;
  int64_t Connect = 0;
  int64_t Send = 0;
  int64_t Wait = 0;
  int64_t Receive = 0;
  int64_t Ssl = 0;
  std::string Comment;
};

// One recorded request and its response.
struct Entry {
  std::string Pageref;
  std::string StartedDateTime;
  float Time = 0;
  har::Request Request;
  har::Response Response;
  har::Cache Cache;
  har::PageTimings PageTimings;
  std::string ServerIPAddress;
  std::string Connection;
  std::string Comment;
};

struct Log {
  std::string Version;
  har::Creator Creator;
  har::Browser Browser;
  std::vector<Page> Pages;
  std::vector<Entry> Entries;
  std::string Comment;
};

// The document root.
struct Har {
  har::Log Log;
};

}  // namespace velmic::har
