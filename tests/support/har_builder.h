// Pieces of archives for tests: JSON text for HAR files written by hand, and
// archive records for unit tests of the code that reads them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "har/archive.h"

namespace velmic::testing {

// `s` as a JSON string literal, quotes included: the double quote and the
// backslash escaped, \n \r \t by name, other control bytes as \u00XX, every
// other byte as it is.
std::string J(std::string_view s);

// One request of an archive written by the end-to-end tests.
struct HarRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::vector<std::pair<std::string, std::string>> cookies = {};
  std::string post_text = "";  // sent as postData of type post_mime when not empty
  std::string post_mime = "text/plain";
  // postData.params, written when not empty (with post_text, empty or not).
  std::vector<std::pair<std::string, std::string>> post_params = {};
};

// The JSON text of a whole archive with an entry per request, in order: each
// entry complete as a browser writes it (start time, an empty 200 response,
// cache and timings), so that every command reads it, the strict check
// included.  Strings are escaped with J.
std::string HarText(const std::vector<HarRequest>& requests);

// An entry whose request has these fields; everything else is left empty.
har::Entry MakeEntry(std::string method, std::string url, std::vector<har::NVP> headers = {},
                     std::vector<har::Cookie> cookies = {}, std::string body = "",
                     std::string version = "HTTP/1.1");

// A post parameter as the archive records it (name, value, file name and
// content type).
har::PostParam P(std::string name, std::string value, std::string file_name = "",
                 std::string content_type = "");

// A cookie with this name and value.  The short names J, P and C are for use
// inside tables of cases.
har::Cookie C(std::string name, std::string value);

}  // namespace velmic::testing
