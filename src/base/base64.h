// Base64 in its standard alphabet with padding.
#pragma once

#include <string>
#include <string_view>

namespace velmic {

std::string Base64(std::string_view in);

}  // namespace velmic
