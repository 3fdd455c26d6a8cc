// The application description, the command table and the dispatch over them:
// global options, the command word, command options, the help screens, the
// version line and the usage errors.
//
// Everything is driven by the App value and its command table, a Command row
// per command (the front end's rows are in cmd/velmic/velmic_app.cpp): the
// command lists and each command's help screen are made from the rows, the
// command word picks the row, and the row's options are parsed from the words
// after it, reordered by ReorderCommandWords.  Output goes to the streams
// passed in, so every screen can be checked as a string.  Not thread-safe.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/flags.h"

namespace velmic::cli {

// What a command's handler is given.
struct Context {
  const FlagSet& global;                 // the global options
  const FlagSet& command;                // the command's own options
  const std::vector<std::string>& args;  // positional words after the options
  std::ostream& out;
  std::ostream& err;
};

// A handler returns the exit status the process is to end with.
using Action = std::function<int(const Context&)>;

// One row of the command table, written with designated initialisers; every
// member has a default, so the ones left out are empty.
struct Command {
  std::string name{};
  std::vector<std::string> aliases{};
  std::string usage{};        // one line, in the command lists
  std::string description{};  // "" = none
  std::string args_usage{};   // "" = "[arguments...]"
  std::vector<Flag> flags{};  // the command's own; the help switch is added
  Action action{};
  // The words the command's argument is one of, for shell completion (the
  // completion command's shells); empty when it takes file names.
  std::vector<std::string> arg_words{};

  bool HasName(std::string_view word) const;
};

struct App {
  std::string name{};
  std::string help_name{};
  std::string version{};
  std::string usage{};       // one-line summary
  std::string usage_text{};  // under USAGE in the application help
  std::string args_usage{};  // in the command-list help
  std::string author_name{};
  std::string author_email{};
  std::string copyright{};
  std::vector<Flag> flags{};        // the help and version switches are added
  std::vector<Command> commands{};  // the built-in help command is added
  // What each exit status means, for the manual page, in order.
  std::vector<std::pair<std::string, std::string>> exit_statuses{};
  // Where options with an environment variable read it; std::getenv when
  // empty.
  std::function<const char*(const char*)> getenv{};
};

// The options known at the global level: the app's own, then help/h and
// version/v.
std::vector<Flag> GlobalFlags(const App& app);
// The commands in table order, the built-in help command last.
std::vector<Command> AllCommands(const App& app);

// Within each run of consecutive lines containing `sep`, pads the text before
// the first separator with blanks to the width (in code points) of the widest
// such text of the run plus two, and drops the separator.  A line without a
// separator ends the run.
std::string AlignColumns(std::string_view text, char sep = '\t');

// One option's line without indent: name part, separator, usage part.
std::string FlagLine(const Flag& flag, char sep = '\t');

void PrintAppHelp(const App& app, std::ostream& out);
void PrintCommandListHelp(const App& app, std::ostream& out);
void PrintCommandHelp(const App& app, const Command& command, std::ostream& out);
void PrintVersion(const App& app, std::ostream& out);

// The built-in help action over positional words: no word gives the
// application help, an empty first word the command-list help, a command's
// name or alias that command's help.  Any other word prints "No help topic
// for '<word>'" on `err` and returns 3; otherwise returns 0.
int HelpAction(const App& app, const std::vector<std::string>& words, std::ostream& out,
               std::ostream& err);

// The words a command's parser is given: when some word before any "--"
// starts with "-" (other than "-" alone), the words from there up to the
// "--" come first, then the words before them, then the "--" and the rest.
std::vector<std::string> ReorderCommandWords(const std::vector<std::string>& words);

// The exit status of a usage error (an undefined option, a malformed or
// missing value, two names of one option), so that scripts can tell a
// mistyped command line from a command that ran.
inline constexpr int kUsageErrorStatus = 2;

// Parses `args` (the process arguments without the program path) and runs
// what they ask for: a screen, a usage error, or a command's handler.
// Returns the exit status: 0 for screens, kUsageErrorStatus for usage errors
// (a line naming the problem goes to `err`, "<name>: unknown option
// --bogus", before the message and the help screen go to `out`), 3 for an
// unknown help topic, else the handler's.
int RunApp(const App& app, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err);

}  // namespace velmic::cli
