// The records that hold an HTTP Archive (HAR 1.2) in memory.
//
// Plain values, filled once by Decode (decode.h) and only read afterwards, so
// they may be shared between threads without locks once decoded.  Fields the
// key rule never fills (see the field tables in field_tables.cpp) stay
// empty.  The texts Decode fills are views into the Har's text store
// (text.h): records copied out of a Har are valid while a copy of that Har
// exists.
// Fields are in declaration order; the order matters to the key rule's tables.
// A member named after its type is declared with the type qualified
// (`har::Content Content`), and so is every Text of a record with a member
// named Text: within a record, the member's name hides the type.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "har/text.h"

namespace velmic::har {

struct Creator {
  Text Name;
  Text Version;
  Text Comment;
};

struct Browser {
  Text Name;
  Text Version;
  Text Comment;
};

struct PageTiming {
  int64_t OnContentLoad = 0;
  int64_t OnLoad = 0;
  Text Comment;
};

struct Page {
  Text StartedDateTime;
  Text ID;
  Text Title;
  har::PageTiming PageTiming;
  Text Comment;
};

struct Cookie {
  Text Name;
  Text Value;
  Text Path;
  Text Domain;
  Text Expires;
  Text HTTPOnly;
  bool Secure = false;
  bool Comment = false;
};

// A name/value pair: a header or a query-string parameter.
struct NVP {
  Text Name;
  Text Value;
  Text Comment;
};

// A member's value kept as text whatever its JSON kind: a string decoded, a
// number or true/false as written; null, an object or a list leave it empty.
// It never makes a read error: producers write some members with varying
// kinds (a posted value as the number 7).
struct LooseText {
  Text text;
};

struct PostParam {
  Text Name;
  Text Value;  // never filled: its key is shared (see field_tables.cpp)
  Text FileName;
  Text ContentType;
  Text Comment;
  // What the archive holds under "value", "fileName" and "contentType",
  // for replaying the body the parameters describe.
  LooseText RecordedValue;
  LooseText RecordedFileName;
  LooseText RecordedContentType;
};

struct PostData {
  har::Text MimeType;
  std::vector<PostParam> Params;
  har::Text Text;
  har::Text Comment;
};

struct Request {
  Text Method;
  Text URL;
  Text HTTPVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  std::vector<NVP> QueryString;
  har::PostData PostData;
  int64_t HeaderSize = 0;
  int64_t BodySize = 0;
  Text Comment;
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
  Text StatusText;
  Text HTTPVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  har::Content Content;
  Text RedirectURL;
  int64_t HeadersSize = 0;
  int64_t BodySize = 0;
  Text Comment;
};

struct CacheObject {
  Text Expires;
  Text LastAccess;
  Text ETag;
  int64_t HitCount = 0;
  Text Comment;
};

struct Cache {
  CacheObject BeforeRequest;
  CacheObject AfterRequest;
  Text Comment;
};

struct PageTimings {
  int64_t Blocked = 0;
  int64_t DNS = 0;
  int64_t Connect = 0;
  int64_t Send = 0;
  int64_t Wait = 0;
  int64_t Receive = 0;
  int64_t Ssl = 0;
  Text Comment;
};

// One recorded request and its response.
struct Entry {
  Text Pageref;
  Text StartedDateTime;
  float Time = 0;
  har::Request Request;
  har::Response Response;
  har::Cache Cache;
  har::PageTimings PageTimings;
  Text ServerIPAddress;
  Text Connection;
  Text Comment;
};

struct Log {
  Text Version;
  har::Creator Creator;
  har::Browser Browser;
  std::vector<Page> Pages;
  std::vector<Entry> Entries;
  Text Comment;
};

// The document root.
struct Har {
  har::Log Log;
  // The bytes of the texts Decode filled: shared by the copies of a Har,
  // and kept as long as any of them exists.
  std::shared_ptr<TextStore> texts;
};

}  // namespace velmic::har
