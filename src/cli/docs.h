// Texts made from the command table for the world outside the program: the
// manual page velmic(1) and the completion scripts of bash, zsh and fish.
// Both follow from the App value as the help screens do, so a row added to
// the table shows up in them with no further edit.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/app.h"

namespace velmic::cli {

// The manual page in roff (man(7)): name, synopsis, description, the global
// options, every command with its options, the environment variables of
// the options that have one, the exit statuses, authors and copyright.
// `date` is the page's date as it is to be shown ("2026-12-21").
void WriteManPage(const App& app, std::string_view date, std::ostream& out);

// The shells WriteCompletion knows, in the order the help names them.
const std::vector<std::string>& CompletionShells();

// The completion script for `shell` ("bash", "zsh" or "fish"): command
// names and aliases, each level's options, the words a command takes
// (Command::arg_words) and file names where a command takes them.  Any
// other shell is the error "unknown shell <name>: give bash, zsh or fish".
[[nodiscard]] Error WriteCompletion(const App& app, std::string_view shell, std::ostream& out);

}  // namespace velmic::cli
