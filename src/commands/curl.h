// The curl command's body: every archived request as a curl command line.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "har/archive.h"

namespace velmic::commands {

// Reads the archive from `r` and returns every entry's command line, each
// followed by two newlines.  A read error is logged once and the conversion
// goes on with what was read.  The error is always empty.
std::pair<std::string, Error> ToCurl(Reader& r);

// Writes the text ToCurl returns to `out`, in pieces as it is made, so that
// the text of a large archive is never held whole.  A read error is logged
// once and returned (the listing holds what was read); otherwise the error
// is empty.
Error WriteCurl(Reader& r, std::ostream& out);

// The command line of one entry.  The error is always empty.
std::pair<std::string, Error> fromEntry(const har::Entry& entry);

}  // namespace velmic::commands
