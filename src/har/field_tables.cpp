// The field tables: for every record of archive.h its fields in declaration
// order, each with the JSON key it is filled from (fields.h states the key
// rule and the omit-when-empty rule of kOmitEmpty).  A new field of the
// archive is a member in archive.h and a row here, at the same place.
#include "har/archive.h"
#include "har/field_rows.h"
#include "har/fields.h"

namespace velmic::har {
namespace internal {

// Each specialisation must stand above the first table whose rows refer to it, because Row calls
// Desc for record members and list elements, and a specialisation may not follow a use that would
// instantiate it. So the tables run from the innermost records up to Har; put a new record's table
// above the tables that contain it.
template <>
const RecordDesc& Desc<Creator>() {
  // A function-local static is built once, on the first call, and concurrent first callers wait
  // for it. It also gives the table a fixed address for the rest of the program, which the rows of
  // enclosing tables rely on: they keep a pointer to it.
  static const RecordDesc d = Derive("Creator", {
      FIELD(Creator, Name, "name"),
      FIELD(Creator, Version, "version"),
      FIELD(Creator, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<Browser>() {
  static const RecordDesc d = Derive("Browser", {
      FIELD(Browser, Name, "name"),
      FIELD(Browser, Version, "version"),
      FIELD(Browser, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<PageTiming>() {
  static const RecordDesc d = Derive("PageTiming", {
      FIELD(PageTiming, OnContentLoad, "onContentLoad"),
      FIELD(PageTiming, OnLoad, "onLoad"),
      FIELD(PageTiming, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Page>() {
  // A member may carry the name of a type, as PageTiming does here: FIELD writes
  // decltype(Page::PageTiming), which names the member and takes its type from there.
  static const RecordDesc d = Derive("Page", {
      FIELD(Page, StartedDateTime, "startedDateTime"),
      FIELD(Page, ID, "id"),
      FIELD(Page, Title, "title"),
      FIELD(Page, PageTiming, "pageTiming"),
      FIELD(Page, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<Cookie>() {
  // Six rows, Path to Comment, pass the same kOmitEmpty as their key, so Derive marks them as
  // sharing it; only Name and Value have a key of their own.
  static const RecordDesc d = Derive("Cookie", {
      FIELD(Cookie, Name, "name"),
      FIELD(Cookie, Value, "value"),
      FIELD(Cookie, Path, kOmitEmpty),
      FIELD(Cookie, Domain, kOmitEmpty),
      FIELD(Cookie, Expires, kOmitEmpty),
      FIELD(Cookie, HTTPOnly, kOmitEmpty),
      FIELD(Cookie, Secure, kOmitEmpty),
      FIELD(Cookie, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<NVP>() {
  static const RecordDesc d = Derive("NVP", {
      FIELD(NVP, Name, "name"),
      FIELD(NVP, Value, "value"),
      FIELD(NVP, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<PostParam>() {
  // The keys "value", "fileName" and "contentType" belong to the Recorded members, not to Value,
  // FileName and ContentType, which pass kOmitEmpty. A param with "name" and "value" thus fills
  // Name and RecordedValue.
  static const RecordDesc d = Derive("PostParam", {
      FIELD(PostParam, Name, "name"),
      FIELD(PostParam, Value, kOmitEmpty),
      FIELD(PostParam, FileName, kOmitEmpty),
      FIELD(PostParam, ContentType, kOmitEmpty),
      FIELD(PostParam, Comment, kOmitEmpty),
      FIELD(PostParam, RecordedValue, "value"),
      FIELD(PostParam, RecordedFileName, "fileName"),
      FIELD(PostParam, RecordedContentType, "contentType"),
  });
  return d;
}

template <>
const RecordDesc& Desc<PostData>() {
  static const RecordDesc d = Derive("PostData", {
      FIELD(PostData, MimeType, "mimeType"),
      FIELD(PostData, Params, "params"),
      FIELD(PostData, Text, "text"),
      FIELD(PostData, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<Request>() {
  // Lists with the same element type share one element table and one set of list operations, since
  // both are chosen by the element type alone.
  static const RecordDesc d = Derive("Request", {
      FIELD(Request, Method, "method"),
      FIELD(Request, URL, "url"),
      FIELD(Request, HTTPVersion, "httpVersion"),
      FIELD(Request, Cookies, "cookies"),
      FIELD(Request, Headers, "headers"),
      FIELD(Request, QueryString, "queryString"),
      FIELD(Request, PostData, "postData"),
      FIELD(Request, HeaderSize, "headerSize"),
      FIELD(Request, BodySize, "bodySize"),
      FIELD(Request, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Content>() {
  static const RecordDesc d = Derive("Content", {
      FIELD(Content, Size, "size"),
      FIELD(Content, Compression, kOmitEmpty),
      FIELD(Content, MimeType, "mimeType"),
      FIELD(Content, Text, kOmitEmpty),
      FIELD(Content, Encoding, kOmitEmpty),
      FIELD(Content, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<Response>() {
  // No row states a kind: Row picks it from the member's type, so an int64_t member becomes kInt
  // and a float kFloat. Any type without a branch there is taken for a record, and without a Desc
  // specialisation of its own the program does not link.
  static const RecordDesc d = Derive("Response", {
      FIELD(Response, Status, "status"),
      FIELD(Response, StatusText, "statusText"),
      FIELD(Response, HTTPVersion, "httpVersion"),
      FIELD(Response, Cookies, "cookies"),
      FIELD(Response, Headers, "headers"),
      FIELD(Response, Content, "content"),
      FIELD(Response, RedirectURL, "redirectURL"),
      FIELD(Response, HeadersSize, "headersSize"),
      FIELD(Response, BodySize, "bodySize"),
      FIELD(Response, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<CacheObject>() {
  static const RecordDesc d = Derive("CacheObject", {
      FIELD(CacheObject, Expires, kOmitEmpty),
      FIELD(CacheObject, LastAccess, "lastAccess"),
      FIELD(CacheObject, ETag, "eTag"),
      FIELD(CacheObject, HitCount, "hitCount"),
      FIELD(CacheObject, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<Cache>() {
  // All three rows pass kOmitEmpty, so no field of this record has a key to itself.
  static const RecordDesc d = Derive("Cache", {
      FIELD(Cache, BeforeRequest, kOmitEmpty),
      FIELD(Cache, AfterRequest, kOmitEmpty),
      FIELD(Cache, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<PageTimings>() {
  static const RecordDesc d = Derive("PageTimings", {
      FIELD(PageTimings, Blocked, kOmitEmpty),
      FIELD(PageTimings, DNS, kOmitEmpty),
      FIELD(PageTimings, Connect, kOmitEmpty),
      FIELD(PageTimings, Send, "send"),
      FIELD(PageTimings, Wait, "wait"),
      FIELD(PageTimings, Receive, "receive"),
      FIELD(PageTimings, Ssl, kOmitEmpty),
      FIELD(PageTimings, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<Entry>() {
  // Building this table first completes the tables of the records it holds, as each such row calls
  // their Desc. A record that contained itself, directly or through a list, would re-enter its own
  // static while that is being initialised, which is undefined behaviour.
  static const RecordDesc d = Derive("Entry", {
      FIELD(Entry, Pageref, kOmitEmpty),
      FIELD(Entry, StartedDateTime, "startedDateTime"),
      FIELD(Entry, Time, "time"),
      FIELD(Entry, Request, "request"),
      FIELD(Entry, Response, "response"),
      FIELD(Entry, Cache, "cache"),
      FIELD(Entry, PageTimings, "pageTimings"),
      FIELD(Entry, ServerIPAddress, kOmitEmpty),
      FIELD(Entry, Connection, kOmitEmpty),
      FIELD(Entry, Comment, kOmitEmpty),
  });
  return d;
}

template <>
const RecordDesc& Desc<Log>() {
  static const RecordDesc d = Derive("Log", {
      FIELD(Log, Version, "version"),
      FIELD(Log, Creator, "creator"),
      FIELD(Log, Browser, "browser"),
      FIELD(Log, Pages, kOmitEmpty),
      FIELD(Log, Entries, "entries"),
      FIELD(Log, Comment, "comment"),
  });
  return d;
}

template <>
const RecordDesc& Desc<Har>() {
  // The row expands to Field<Har, decltype(Har::Log), &Har::Log>::Make("Log", "log"): the member's
  // name is the field's name, and the getter turns a Har pointer into the address of its Log.
  static const RecordDesc d = Derive("Har", {
      FIELD(Har, Log, "log"),
  });
  return d;
}

}  // namespace internal

// The root of the descriptions: the other tables are reached from here through the record pointers
// of the rows. The first call builds them all; if that throws, for instance for lack of memory,
// the unfinished statics are built again on the next call. Later calls return the same object.
const RecordDesc& HarDesc() { return internal::Desc<Har>(); }

}  // namespace velmic::har
