// Placeholder until this command is built.
#include "commands/dump.h"

namespace velmic::commands {

void Dump(Reader&, std::ostream&) {}

}  // namespace velmic::commands
