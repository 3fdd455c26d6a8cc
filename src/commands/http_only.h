// The replaying commands (run, fetch, load) speak HTTP only.  Archives also
// hold WebSocket and other entries; those are passed over with one line each.
#pragma once

#include "har/archive.h"

namespace velmic::commands {

// True, after one warning line naming the URL, when the entry's URL parses
// and its scheme is neither http nor https.  An entry whose URL does not parse
// or has no scheme is not passed over here: sending it gives the usual error.
bool SkipUnlessHttp(const har::Entry& entry);

}  // namespace velmic::commands
