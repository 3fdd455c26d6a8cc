// Replay requests: the request record and how an archived entry becomes one.
//
// Nothing here logs; creation errors are returned.  The only output is the
// warning line of AddCookie (below) on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "har/archive.h"
#include "http/cookie_jar.h"
#include "http/header.h"
#include "http/url.h"

namespace velmic::net {

// An HTTP request as the client sends it.  A plain value: fill it with
// NewRequest / EntryToRequest, change what you like, hand it to Do (client.h).
struct Request {
  std::string Method;  // a token; NewRequest turns "" into "GET"
  net::URL URL;        // where it goes; an Opaque set by the redirect
                       // hook is sent as the target unescaped
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  net::Header Header;                       // canonical name -> values in the order added
  std::shared_ptr<const std::string> Body;  // null: no body
  int64_t ContentLength = 0;                // of Body
  std::string Host;                         // the Host header's value; "" means URL.Host
};

// The upper-case spelling of a standard method (GET, HEAD, POST, PUT,
// DELETE, OPTIONS, PATCH, TRACE, CONNECT) when `method` equals one apart from
// the case of its ASCII letters; otherwise `method` itself.  Servers match
// methods case-sensitively and refuse "get", which some archive producers
// write; a method of the server's own ("purge") is left as the archive has it.
// The result views a constant or `method`'s bytes.
std::string_view StandardMethodCase(std::string_view method);

// Creates a request with no body.  An empty method becomes "GET", a standard
// method in another case its upper-case spelling (StandardMethodCase).  Fails
// when the method holds a byte that is not a token character
// (net/http: invalid method "GE T") or when `url` does not parse (the URL
// parser's error, which names the URL).  A URL without scheme or host is
// accepted here and refused only when sent.  A host written with a colon and
// no port ("example.com:") loses the colon.
[[nodiscard]] Result<Request> NewRequest(std::string_view method, std::string_view url);

// The body an archived request carries, the same for every command that
// sends or prints it:
//  - none for HEAD (in any letter case): its answer has no body, and a body
//    on it means nothing to servers;
//  - else postData.text when it is not empty, its UTF-8 bytes exactly;
//  - else the parameters, when there are any: for a multipart/form-data type
//    (postData.mimeType, or the archived Content-Type when that is empty) a
//    part per parameter framed by the recorded boundary (the MIME type's, or
//    else the Content-Type header's), so the archived Content-Type still
//    describes the body; for any other type name=value pairs, query-escaped,
//    joined by "&".  Multipart parameters without a recorded boundary give
//    no body (`unframed_multipart`).
// Only the request's own fields are read; the result may view them
// (`text`), so it must not outlive the archive.
struct RecordedBody {
  std::string_view text;  // the archived text, when that is the body
  std::string built;      // the body made from the parameters
  // Multipart parameters that could not be framed: no body.
  bool unframed_multipart = false;

  std::string_view bytes() const { return text.empty() ? std::string_view(built) : text; }
};
[[nodiscard]] RecordedBody RecordedBodyOf(const har::Request& req);

// The request for one archived entry: NewRequest from Request.Method and
// Request.URL; then every archived header, in order, whose name is a valid
// header name and whose value is a valid header value (others are skipped
// silently), under its canonical name.  Each cookie goes in once: when the
// archived Cookie header has a value that is not blank, its values (blank
// ones left out) become one value joined by "; ", the recorded bytes and
// order, and the archived cookie list is not used; otherwise the Cookie
// header is built from every archived cookie with AddCookie.  The body is
// RecordedBodyOf's, in Body and ContentLength (none when it is empty); a
// request with a body and no archived Content-Type gets postData.mimeType as
// its Content-Type when that is a valid value.  Every other field is
// ignored.  On a creation error returns that error and a default Request.
[[nodiscard]] Result<Request> EntryToRequest(const har::Entry& entry);

// The same without the header tests: every archived header is added under
// its canonical name as it is (the Cookie header joined as above).  Sending
// such a request to an http or https URL fails when a name or value is not
// valid.  For fetch.
[[nodiscard]] Result<Request> EntryToRequestUnchecked(const har::Entry& entry);

// Adds one cookie to the request's Cookie header.  Carriage returns and line
// feeds in the name become "-".  Bytes of the value outside 0x20..0x7E and
// the bytes " ; \ are dropped, with one warning line on standard error
// (outside the log): "YYYY/MM/DD hh:mm:ss velmic: invalid byte ';' in
// Cookie.Value; dropping invalid bytes".  A non-empty value beginning or
// ending with a blank or a comma is put in double quotes.  The Cookie header
// becomes its first value + "; " + name=value (when that first value is not
// empty), or name=value alone; later Cookie values are dropped.
void AddCookie(Request& req, std::string_view name, std::string_view value);

// The cookies read back from all values of the request's Cookie header, in
// order (invalid pieces skipped).
std::vector<HttpCookie> RequestCookies(const Request& req);

}  // namespace velmic::net
