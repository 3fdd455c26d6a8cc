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

// The application with its seven commands in help-screen order: fetch, curl,
// run, validate, dump, load, report, each row holding the handler that opens
// the archive (or parses its options) and calls the command's body.  `load`
// has the options workers/w (integer, 10; a negative one is a usage error),
// duration/d (a span, 60 seconds; a bare number is seconds) and influxurl/u
// (text, kDefaultInfluxURL); load's and report's options may also be set as
// VELMIC_<OPTION>.  The global --quiet/-q keeps the log to warnings and
// errors.  Building it runs nothing.
App VelmicApp();

}  // namespace cli
}  // namespace velmic
