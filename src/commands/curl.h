// The curl command's body: every archived request as a curl command line.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "commands/replay_options.h"
#include "har/archive.h"

namespace velmic::commands {

// Reads the archive from `r` and returns every entry's command line, each
// followed by two newlines, and the read error: empty when the archive was
// read to its end.  A read error is logged once (by the reader) and the
// conversion goes on with what was read.  An entry whose method run refuses
// has no line; its error is logged as run logs it.
std::pair<std::string, Error> ToCurl(Reader& r);

// Writes the text ToCurl returns to `out`, in pieces as it is made, so that
// the text of a large archive is never held whole, and returns the read
// error as ToCurl does: the caller tells from it that the listing is not
// the whole archive.  Only the entries `options` selects get a line, each
// retargeted by it (its URL and its Host, Origin and Referer headers).
Error WriteCurl(Reader& r, std::ostream& out, const ReplayOptions& options = {});

// The command line of one entry: run by bash, as a script or pasted at an
// interactive prompt, curl sends the archived request:
//  - "curl -X METHOD", with an empty method as GET and a standard method in
//    upper case (net::StandardMethodCase); HEAD as "curl -I";
//  - " -0" for the exact version "HTTP/1.0";
//  - the cookies as one " -b" argument, leaving out a cookie whose name or
//    value holds a byte no header value may hold;
//  - every header that passes run's name and value tests, except
//    Content-Length (curl counts the body it sends); an empty value written
//    "Name;" so that curl sends it empty;
//  - for every method but HEAD, the body: the post data's text, or else its
//    parameters, multipart/form-data parts framed by the recorded boundary
//    or, for any other type, form-encoded name=value pairs joined by "&"
//    (-d, or --data-raw when it starts with "@"); multipart parameters
//    without a recorded boundary give no body and a warning line;
//  - the URL, after "-g" when it holds [ ] { } (curl would expand them) and
//    after "--url" when it starts with "-".
// Each argument is double-quoted with " \ $ ` escaped by a backslash; "!",
// a "^" starting a line and control bytes other than the line feed are
// written outside the double quotes ('!', '^', $'\t', $'\r', $'\xHH').
// A NUL byte cannot be passed and is left out.
// Fails, with no line, when the method is not a token: the error run logs
// for it (net/http: invalid method "GE T").
std::pair<std::string, Error> fromEntry(const har::Entry& entry);

}  // namespace velmic::commands
