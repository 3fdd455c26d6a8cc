// Base64 in its standard alphabet with padding.
#pragma once

#include <string>
#include <string_view>

namespace velmic {

// `in` in Base64.
std::string Base64(std::string_view in);

// The value of an Authorization header for HTTP Basic authentication:
// "Basic " and the Base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace velmic
