#include "cli/app.h"

#include "base/ascii.h"

#include <cstdlib>
#include <sstream>

#include "base/quote.h"

namespace velmic::cli {

namespace {

// Appended by GlobalFlags and by RunCommand, so "-h" works at both levels without a table row
// defining it.
Flag HelpFlag() {
  return {.names = {"help", "h"}, .kind = FlagKind::kSwitch, .usage = "show help"};
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string TrimSpace(std::string_view s) { return std::string(Trim(s, " \t\n\r\v\f")); }

std::vector<std::string> CommandNames(const Command& c) {
  std::vector<std::string> names{c.name};
  names.insert(names.end(), c.aliases.begin(), c.aliases.end());
  return names;
}

// The "COMMANDS:" lines, each with a separator before the usage.
std::string CommandLines(const App& app) {
  std::string out;
  for (const Command& c : AllCommands(app)) {
    out += "     " + Join(CommandNames(c), ", ") + "\t" + c.usage + "\n";
  }
  return out;
}

std::string GlobalFlagLines(const App& app) {
  std::string out;
  for (const Flag& f : GlobalFlags(app)) out += "   " + FlagLine(f) + "\n";
  return out;
}

Command BuiltinHelpCommand() {
  return {.name = "help",
          .aliases = {"h"},
          .usage = "Shows a list of commands or help for one command",
          .args_usage = "[command]"};
}

// Returns a pointer into `commands`, or null when nothing matches, so the caller's vector must
// outlive the use of it. The first match wins: a table row named "help" hides the built-in one,
// which AllCommands puts last.
const Command* FindCommand(const std::vector<Command>& commands, std::string_view word) {
  for (const Command& c : commands) {
    if (c.HasName(word)) return &c;
  }
  return nullptr;
}

// The line on standard error that names a usage error's problem, ahead of
// the screen on standard output.
void NameTheProblem(const App& app, const Error& e, std::ostream& err) {
  err << app.name << ": " << e.message() << "\n";
  err.flush();
}

int RunCommand(const App& app, const Command& command, const FlagSet& global,
               const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  std::vector<Flag> flags = command.flags;
  flags.push_back(HelpFlag());
  FlagSet set(std::move(flags));
  auto incorrect = [&](const Error& e) {
    NameTheProblem(app, e, err);
    out << "Incorrect Usage.\n\n";
    PrintCommandHelp(app, command, out);
    return kUsageErrorStatus;
  };
  if (Error e = set.Parse(ReorderCommandWords(words))) return incorrect(e);
  if (Error e = set.Normalize()) {
    NameTheProblem(app, e, err);
    out << e.message() << "\n\n";
    PrintCommandHelp(app, command, out);
    return kUsageErrorStatus;
  }
  if (set.Switch("help")) {
    PrintCommandHelp(app, command, out);
    return 0;
  }
  // The environment's values only where the command is to run: a help
  // screen never fails over them.
  if (Error e = set.ApplyEnvironment(app.getenv ? app.getenv : std::getenv)) return incorrect(e);
  if (!command.action) return HelpAction(app, set.Args(), out, err);
  return command.action(Context{global, set, set.Args(), out, err});
}

}  // namespace

bool Command::HasName(std::string_view word) const {
  if (word == name) return true;
  for (const std::string& a : aliases) {
    if (word == a) return true;
  }
  return false;
}

std::vector<Flag> GlobalFlags(const App& app) {
  std::vector<Flag> flags = app.flags;
  flags.push_back(HelpFlag());
  flags.push_back(
      {.names = {"version", "v"}, .kind = FlagKind::kSwitch, .usage = "print the version"});
  return flags;
}

std::vector<Command> AllCommands(const App& app) {
  std::vector<Command> commands = app.commands;
  commands.push_back(BuiltinHelpCommand());
  return commands;
}

// Makes two passes over each run: the first finds the widest first cell, the second writes the
// padded lines. For "a\tx\nabc\ty\n" the width is 3, so "a" gets 3 + 2 - 1 = 4 blanks and "abc"
// gets 2.
std::string AlignColumns(std::string_view text, char sep) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Each line keeps its newline, so lines copied to the output need none added, and a last line
    // without one stays that way.
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  std::string out;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].find(sep) == std::string_view::npos) {
      out += lines[i++];
      continue;
    }
    size_t end = i;
    size_t width = 0;
    while (end < lines.size() && lines[end].find(sep) != std::string_view::npos) {
      width = std::max(width, RuneCount(lines[end].substr(0, lines[end].find(sep))));
      ++end;
    }
    for (; i < end; ++i) {
      size_t at = lines[i].find(sep);
      std::string_view cell = lines[i].substr(0, at);
      out += cell;
      // The unsigned subtraction cannot wrap: `width` is the maximum over this same run, so it is
      // at least RuneCount(cell).
      out.append(width + 2 - RuneCount(cell), ' ');
      out += lines[i].substr(at + 1);
    }
  }
  return out;
}

std::string FlagLine(const Flag& flag, char sep) {
  std::string names;
  for (size_t i = 0; i < flag.names.size(); ++i) {
    if (i) names += ", ";
    names += flag.names[i].size() == 1 ? "-" : "--";
    names += flag.names[i];
    if (flag.kind != FlagKind::kSwitch) names += " value";
  }
  std::string usage = flag.usage;
  if (flag.kind == FlagKind::kInt) {
    usage += " (default: " + std::to_string(flag.int_default) + ")";
  } else if (flag.kind == FlagKind::kDuration) {
    usage += " (default: " + DurationText(flag.duration_default) + ")";
  } else if (flag.kind == FlagKind::kText && !flag.text_default.empty()) {
    usage += " (default: " + Quote(flag.text_default) + ")";
  }
  return names + sep + TrimSpace(usage);
}

void PrintAppHelp(const App& app, std::ostream& out) {
  std::string s = "NAME:\n   " + app.name;
  if (!app.usage.empty()) s += " - " + app.usage;
  s += "\n\nUSAGE:\n   " + app.usage_text + "\n   \n";
  if (!app.version.empty()) s += "VERSION:\n   " + app.version + "\n   \n";
  if (!app.author_name.empty() || !app.author_email.empty()) {
    s += "AUTHOR(S):\n   " + app.author_name;
    if (!app.author_email.empty()) s += " <" + app.author_email + ">";
    s += "\n   \n";
  }
  // The blank line after the commands and the heading of the options hold no tab, so the two lists
  // form separate runs, each with its own column width.
  s += "COMMANDS:\n" + CommandLines(app) + "\n";
  s += "GLOBAL OPTIONS:\n" + GlobalFlagLines(app) + "   \n";
  if (!app.copyright.empty()) s += "COPYRIGHT:\n   " + app.copyright + "\n   \n";
  out << AlignColumns(s);
}

void PrintCommandListHelp(const App& app, std::ostream& out) {
  std::string s = "NAME:\n   " + app.help_name;
  if (!app.usage.empty()) s += " - " + app.usage;
  s += "\n\nUSAGE:\n   " + app.help_name + " command [command options] " +
       (app.args_usage.empty() ? "[arguments...]" : app.args_usage) + "\n\n";
  s += "COMMANDS:\n" + CommandLines(app) + "\n";
  s += "OPTIONS:\n" + GlobalFlagLines(app) + "   \n";
  out << AlignColumns(s);
}

void PrintCommandHelp(const App& app, const Command& command, std::ostream& out) {
  const std::string help_name = app.help_name + " " + command.name;
  std::string s = "NAME:\n   " + help_name + " - " + command.usage + "\n\nUSAGE:\n   " + help_name;
  if (!command.flags.empty()) s += " [command options]";
  s += " " + (command.args_usage.empty() ? std::string("[arguments...]") : command.args_usage);
  s += "\n";
  if (!command.description.empty()) s += "\nDESCRIPTION:\n   " + command.description + "\n";
  if (!command.flags.empty()) {
    s += "\nOPTIONS:\n";
    for (const Flag& f : command.flags) s += "   " + FlagLine(f) + "\n";
    s += "   \n";
  }
  std::string env;
  for (const Flag& f : command.flags) {
    if (!f.env.empty()) env += "   " + f.env + "\tfor --" + f.names[0] + "\n";
  }
  if (!env.empty()) s += "\nENVIRONMENT:\n" + env + "   The command line overrides them.\n";
  out << AlignColumns(s);
}

void PrintVersion(const App& app, std::ostream& out) {
  out << app.name << " version " << app.version << "\n";
}

int HelpAction(const App& app, const std::vector<std::string>& words, std::ostream& out,
               std::ostream& err) {
  if (words.empty()) {
    PrintAppHelp(app, out);
    return 0;
  }
  if (words[0].empty()) {
    PrintCommandListHelp(app, out);
    return 0;
  }
  const std::vector<Command> commands = AllCommands(app);
  // Only the first word is looked up; any further words are ignored.
  if (const Command* c = FindCommand(commands, words[0])) {
    PrintCommandHelp(app, *c, out);
    return 0;
  }
  err << "No help topic for '" << words[0] << "'\n";
  return 3;
}

// Needed because FlagSet::Parse stops at the first positional word: in "a.har -w 5" the option
// would otherwise be left among the arguments. For "a.har -w 5 b.har", first_option is 1 and
// terminator is 4, which gives "-w 5 b.har a.har"; positionals from behind the options thus end up
// ahead of those that stood in front.
std::vector<std::string> ReorderCommandWords(const std::vector<std::string>& words) {
  size_t first_option = words.size();
  size_t terminator = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      terminator = i;
      break;
    }
    if (w == "-") continue;
    if (first_option == words.size() && !w.empty() && w[0] == '-') first_option = i;
  }
  // Also taken when "--" comes before any option, since the scan ends there. Past this point
  // first_option is below terminator, so the three ranges are in order and do not overlap.
  if (first_option == words.size()) return words;
  std::vector<std::string> out(words.begin() + static_cast<std::ptrdiff_t>(first_option),
                               words.begin() + static_cast<std::ptrdiff_t>(terminator));
  out.insert(out.end(), words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first_option));
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(terminator), words.end());
  return out;
}

int RunApp(const App& app, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  FlagSet global(GlobalFlags(app));
  Error parse_err = global.Parse(args);
  // The alias check comes first and sees the names set before a faulty word.
  if (Error e = global.Normalize()) {
    NameTheProblem(app, e, err);
    out << e.message() << "\n";
    PrintAppHelp(app, out);
    return kUsageErrorStatus;
  }
  if (parse_err) {
    NameTheProblem(app, parse_err, err);
    out << "Incorrect Usage.\n\n";
    PrintAppHelp(app, out);
    return kUsageErrorStatus;
  }
  if (global.Switch("help")) {
    PrintAppHelp(app, out);
    return 0;
  }
  if (global.Switch("version")) {
    PrintVersion(app, out);
    return 0;
  }
  const std::vector<std::string>& words = global.Args();
  if (!words.empty()) {
    const std::vector<Command> commands = AllCommands(app);
    if (const Command* c = FindCommand(commands, words[0])) {
      return RunCommand(app, *c, global, std::vector<std::string>(words.begin() + 1, words.end()),
                        out, err);
    }
  }
  return HelpAction(app, words, out, err);
}

}  // namespace velmic::cli
