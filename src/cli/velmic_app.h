// The description of the velmic application: its name, version, help texts,
// global options and command table.  The handlers are supplied by the front
// end, so that the description can be checked without running any command.
#pragma once

#include <cstdint>

#include "cli/app.h"

namespace velmic {

// The program version, fixed when it is built.
inline constexpr const char* version = "0.1.0-dev";

namespace cli {

inline constexpr const char* kDefaultInfluxURL = "http://localhost:8086/velmic";
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

struct Handlers {
  Action fetch, curl, run, validate, dump, load, report;
};

// The application with its six commands in help-screen order: fetch, curl,
// run, validate, dump, load.  `load` has the options workers/w (integer,
// 10), duration/d (integer seconds, 60; a value whose nanosecond count does
// not fit int64 is a usage error) and influxurl/u (text, kDefaultInfluxURL).
App VelmicApp(Handlers handlers);

}  // namespace cli
}  // namespace velmic
