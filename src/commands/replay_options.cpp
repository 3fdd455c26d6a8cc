#include "commands/replay_options.h"

#include <algorithm>

#include "log/log.h"
#include "http/request.h"

namespace velmic::commands {

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  // Where the last "*" was and the text byte it is matching up to: on a
  // mismatch it takes one byte more.  Earlier stars never need to: any run
  // the last one could not cover, they could not either.
  size_t star = std::string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Selected(const ReplayOptions& o, const har::Entry& entry) {
  const std::string_view url = entry.Request.URL;
  auto matches = [url](const std::string& pattern) { return GlobMatch(pattern, url); };
  if (!o.include.empty() && std::none_of(o.include.begin(), o.include.end(), matches)) {
    return false;
  }
  return std::none_of(o.exclude.begin(), o.exclude.end(), matches);
}

void SelectAndRetarget(const ReplayOptions& o, std::vector<har::Entry>& entries) {
  if (o.Filters()) {
    std::erase_if(entries, [&o](const har::Entry& e) { return !Selected(o, e); });
  }
  if (o.targets.empty()) return;
  for (har::Entry& e : entries) net::RetargetEntry(o.targets, e);
}

void WarnIfBodyLost(const har::Entry& entry) {
  if (!net::RecordedBodyOf(entry.Request).unframed_multipart) return;
  log::Warning("No body for ", entry.Request.URL,
               ": its multipart parameters have no recorded boundary");
}

}  // namespace velmic::commands
