// Placeholder until this command is built.
#include "commands/validate.h"

namespace velmic::commands {

std::pair<bool, Error> Validate(Reader&, std::ostream&) { return {false, {}}; }

}  // namespace velmic::commands
