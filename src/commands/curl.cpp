// Placeholder until this command is built.
#include "commands/curl.h"

namespace velmic::commands {

std::pair<std::string, Error> ToCurl(Reader&) { return {"", {}}; }
std::pair<std::string, Error> fromEntry(const har::Entry&) { return {"", {}}; }

}  // namespace velmic::commands
