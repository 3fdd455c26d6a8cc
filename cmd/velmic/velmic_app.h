// The velmic application: its name, version, help texts, global options and
// the command table, a row per command with its handler.  Adding a command is
// one row in velmic_app.cpp plus its body in src/commands/; the help screens,
// the dispatch and the word order of its options all follow from the row.
#pragma once

#include <cstdint>

#include "base/version.h"
#include "cli/app.h"

namespace velmic {

// The program version, fixed when it is built.
inline constexpr const char* version = kVersion;

namespace cli {

inline constexpr const char* kDefaultInfluxURL = "http://localhost:8086/velmic";
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The application with its seven commands in help-screen order: fetch, curl,
// run, validate, dump, load, report, each row holding the handler that opens
// the archive (or parses its options) and calls the command's body.  `load`
// has the options workers/w (integer, 10), duration/d (integer seconds, 60;
// a value whose nanosecond count does not fit int64 is a usage error) and
// influxurl/u (text, kDefaultInfluxURL).  Building it runs nothing.
App VelmicApp();

}  // namespace cli
}  // namespace velmic
