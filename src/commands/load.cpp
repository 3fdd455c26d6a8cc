// Placeholder until this command is built.
#include "commands/load.h"

namespace velmic::commands {

Error LoadTest(Reader&, int64_t, std::chrono::nanoseconds, net::URL, std::ostream&) { return {}; }

}  // namespace velmic::commands
