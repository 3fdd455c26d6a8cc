// What the replaying commands (run, fetch, load, curl) are told about which
// entries to send and where: entry filters and origin retargeting, applied
// once to the archive's entries before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "har/archive.h"
#include "http/retarget.h"

namespace velmic::commands {

struct ReplayOptions {
  net::Retargets targets;            // --target, in the order given
  std::vector<std::string> include;  // --include patterns
  std::vector<std::string> exclude;  // --exclude patterns

  bool Filters() const { return !include.empty() || !exclude.empty(); }
};

// Whether `text` matches the glob `pattern` as a whole: "*" matches any run
// of bytes (none included), "?" exactly one byte, every other byte itself
// (letter case counts).  Time at most the product of the two lengths.
bool GlobMatch(std::string_view pattern, std::string_view text);

// Whether the entry is replayed: its URL, as the archive writes it, matches
// some include pattern (or none is given) and no exclude pattern.
bool Selected(const ReplayOptions& o, const har::Entry& entry);

// Drops the entries that are not Selected, keeping the order of the rest,
// and retargets those (net::RetargetEntry).
void SelectAndRetarget(const ReplayOptions& o, std::vector<har::Entry>& entries);

// One warning line when the entry's recorded body cannot be made (multipart
// parameters without a boundary): it is sent without one.
void WarnIfBodyLost(const har::Entry& entry);

}  // namespace velmic::commands
