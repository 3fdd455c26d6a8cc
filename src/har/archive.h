// The records that hold an HTTP Archive (HAR 1.2) in memory.
//
// Plain values, filled once by Decode (decode.h) and only read afterwards, so
// they may be shared between threads without locks once decoded.  Fields the
// key rule never fills (see the field tables in fields.cpp) stay empty.  The
// texts Decode fills are views into the Har's text store (text.h): records
// copied out of a Har are valid while a copy of that Har exists.
// Fields are in declaration order; the order matters to the key rule's tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "har/text.h"

namespace velmic::har {

struct Creator {
  har::Text Name;
  har::Text Version;
  har::Text Comment;
};

struct Browser {
  har::Text Name;
  har::Text Version;
  har::Text Comment;
};

struct PageTiming {
  int64_t OnContentLoad = 0;
  int64_t OnLoad = 0;
  har::Text Comment;
};

struct Page {
  har::Text StartedDateTime;
  har::Text ID;
  har::Text Title;
  har::PageTiming PageTiming;
  har::Text Comment;
};

struct Cookie {
  har::Text Name;
  har::Text Value;
  har::Text Path;
  har::Text Domain;
  har::Text Expires;
  har::Text HTTPOnly;
  bool Secure = false;
  bool Comment = false;
};

// A name/value pair: a header or a query-string parameter.
struct NVP {
  har::Text Name;
  har::Text Value;
  har::Text Comment;
};

struct PostParam {
  har::Text Name;
  har::Text Value;
  har::Text FileName;
  har::Text ContentType;
  har::Text Comment;
};

struct PostData {
  har::Text MimeType;
  std::vector<PostParam> Params;
  har::Text Text;
  har::Text Comment;
};

struct Request {
  har::Text Method;
  har::Text URL;
  har::Text HTTPVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  std::vector<NVP> QueryString;
  har::PostData PostData;
  int64_t HeaderSize = 0;
  int64_t BodySize = 0;
  har::Text Comment;
};

struct Content {
  int64_t Size = 0;
  int64_t Compression = 0;
  har::Text MimeType;
  har::Text Text;
  har::Text Encoding;
  har::Text Comment;
};

struct Response {
  int64_t Status = 0;
  har::Text StatusText;
  har::Text HTTPVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  har::Content Content;
  har::Text RedirectURL;
  int64_t HeadersSize = 0;
  int64_t BodySize = 0;
  har::Text Comment;
};

struct CacheObject {
  har::Text Expires;
  har::Text LastAccess;
  har::Text ETag;
  int64_t HitCount = 0;
  har::Text Comment;
};

struct Cache {
  CacheObject BeforeRequest;
  CacheObject AfterRequest;
  har::Text Comment;
};

struct PageTimings {
  int64_t Blocked = 0;
  int64_t DNS = 0;
  int64_t Connect = 0;
  int64_t Send = 0;
  int64_t Wait = 0;
  int64_t Receive = 0;
  int64_t Ssl = 0;
  har::Text Comment;
};

// One recorded request and its response.
struct Entry {
  har::Text Pageref;
  har::Text StartedDateTime;
  float Time = 0;
  har::Request Request;
  har::Response Response;
  har::Cache Cache;
  har::PageTimings PageTimings;
  har::Text ServerIPAddress;
  har::Text Connection;
  har::Text Comment;
};

struct Log {
  har::Text Version;
  har::Creator Creator;
  har::Browser Browser;
  std::vector<Page> Pages;
  std::vector<Entry> Entries;
  har::Text Comment;
};

// The document root.
struct Har {
  har::Log Log;
  // The bytes of the texts Decode filled: shared by the copies of a Har,
  // and kept as long as any of them exists.
  std::shared_ptr<TextStore> texts;
};

}  // namespace velmic::har
