// Placeholder until this command is built.
#include "commands/fetch.h"

namespace velmic::commands {

Error Fetch(Reader&, std::ostream&) { return {}; }

}  // namespace velmic::commands
