// Placeholder until this command is built.
#include "commands/run.h"

namespace velmic::commands {

Error Run(Reader&, std::ostream&) { return {}; }

}  // namespace velmic::commands
