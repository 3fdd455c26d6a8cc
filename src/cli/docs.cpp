#include "cli/docs.h"

#include <string>

#include "base/ascii.h"

namespace velmic::cli {

namespace {

// Text made safe for roff: backslashes written as \e, hyphens as \- (so
// that options copy from the page as typed), and a line starting with "."
// or "'" led by \& so it is no request.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// A row's description as plain lines: the help screens indent its later
// lines by three blanks.
std::string Unindented(std::string text) {
  for (size_t at; (at = text.find("\n   ")) != std::string::npos;) text.erase(at + 1, 3);
  return text;
}

std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// The option's usage part as the help screens show it, defaults included.
std::string UsagePart(const Flag& f) {
  std::string line = FlagLine(f, '\t');
  return line.substr(line.find('\t') + 1);
}

void ManOption(const Flag& f, std::ostream& out) {
  out << ".TP\n";
  for (size_t i = 0; i < f.names.size(); ++i) {
    if (i) out << ", ";
    out << "\\fB" << Roff(Dashed(f.names[i])) << "\\fR";
    if (f.kind != FlagKind::kSwitch) out << " \\fIvalue\\fR";
  }
  out << "\n" << Roff(UsagePart(f)) << "\n";
  if (!f.env.empty()) out << ".br\nAlso set by \\fB" << Roff(f.env) << "\\fR.\n";
}

std::vector<std::string> Names(const Command& c) {
  std::vector<std::string> names{c.name};
  names.insert(names.end(), c.aliases.begin(), c.aliases.end());
  return names;
}

std::string Joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// Every option name of `flags` (and the help switch), dashed.
std::vector<std::string> OptionWords(const std::vector<Flag>& flags) {
  std::vector<std::string> words;
  for (const Flag& f : flags) {
    for (const std::string& n : f.names) words.push_back(Dashed(n));
  }
  return words;
}

std::vector<Flag> CommandFlags(const Command& c) {
  std::vector<Flag> flags = c.flags;
  flags.push_back({.names = {"help", "h"}, .kind = FlagKind::kSwitch, .usage = "show help"});
  return flags;
}

// What a command's positional words complete to: its own words, the
// command names for the help command, else file names ("").
std::vector<std::string> ArgWords(const App& app, const Command& c) {
  if (!c.arg_words.empty()) return c.arg_words;
  if (c.action) return {};
  std::vector<std::string> words;
  for (const Command& other : AllCommands(app)) {
    for (const std::string& n : Names(other)) words.push_back(n);
  }
  return words;
}

// Inside single quotes of the shells: ' as '\''.
std::string SingleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void Bash(const App& app, std::ostream& out) {
  const std::vector<Command> commands = AllCommands(app);
  std::vector<std::string> command_words;
  for (const Command& c : commands) {
    for (const std::string& n : Names(c)) command_words.push_back(n);
  }
  out << "# bash completion for " << app.name << ", made from its command table\n"
      << "_" << app.name << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    case ${COMP_WORDS[i]} in\n"
      << "      -*) ;;\n"
      << "      *) cmd=${COMP_WORDS[i]}; break ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  local opts= values= words=\n"
      << "  case $cmd in\n"
      << "    '')\n"
      << "      opts=" << SingleQuoted(Joined(OptionWords(GlobalFlags(app)), " ")) << "\n"
      << "      words=" << SingleQuoted(Joined(command_words, " ")) << " ;;\n";
  for (const Command& c : commands) {
    const std::vector<Flag> flags = CommandFlags(c);
    std::vector<std::string> valued;
    for (const Flag& f : flags) {
      if (f.kind == FlagKind::kSwitch) continue;
      for (const std::string& n : f.names) valued.push_back(Dashed(n));
    }
    out << "    " << Joined(Names(c), "|") << ")\n"
        << "      opts=" << SingleQuoted(Joined(OptionWords(flags), " ")) << "\n"
        << "      values=" << SingleQuoted(Joined(valued, " ")) << "\n"
        << "      words=" << SingleQuoted(Joined(ArgWords(app, c), " ")) << " ;;\n";
  }
  out << "    *) return ;;\n"
      << "  esac\n"
      << "  # The value of an option: a file name or anything.\n"
      << "  if [[ -n $cmd && \" $values \" == *\" $prev \"* ]]; then\n"
      << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      << "  elif [[ $cur == -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      << "  elif [[ -n $words ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -o filenames -o bashdefault -F _" << app.name << " " << app.name << "\n";
}

// zsh's [description] text: brackets and backslashes escaped.
std::string ZshDescription(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One _arguments spec per option; the names of one option exclude each
// other: '(--workers -w)'{--workers,-w}'[Number of workers]:value:_files'.
std::string ZshSpecs(const std::vector<Flag>& flags, std::string_view indent) {
  std::string out;
  for (const Flag& f : flags) {
    std::vector<std::string> dashed;
    for (const std::string& n : f.names) dashed.push_back(Dashed(n));
    std::string tail = "[" + ZshDescription(f.usage) + "]";
    if (f.kind != FlagKind::kSwitch) tail += ":value:_files";
    out += " \\\n";
    out += indent;
    if (dashed.size() > 1) {
      out += SingleQuoted("(" + Joined(dashed, " ") + ")") + "{" + Joined(dashed, ",") + "}" +
             SingleQuoted(tail);
    } else {
      out += SingleQuoted(dashed[0] + tail);
    }
  }
  return out;
}

void Zsh(const App& app, std::ostream& out) {
  const std::vector<Command> commands = AllCommands(app);
  out << "#compdef " << app.name << "\n"
      << "# zsh completion for " << app.name << ", made from its command table\n"
      << "_" << app.name << "() {\n"
      << "  local curcontext=$curcontext state line\n"
      << "  local -a commands\n"
      << "  commands=(";
  for (const Command& c : commands) {
    for (const std::string& n : Names(c)) {
      out << "\n    " << SingleQuoted(n + ":" + c.usage);
    }
  }
  out << "\n  )\n"
      << "  _arguments -C" << ZshSpecs(GlobalFlags(app), "    ") << " \\\n"
      << "    '1:command:->command' \\\n"
      << "    '*::argument:->argument' && return\n"
      << "  case $state in\n"
      << "    command) _describe -t commands command commands ;;\n"
      << "    argument)\n"
      << "      case $words[1] in\n";
  for (const Command& c : commands) {
    const std::vector<std::string> words = ArgWords(app, c);
    out << "        " << Joined(Names(c), "|") << ")\n"
        << "          _arguments" << ZshSpecs(CommandFlags(c), "            ") << " \\\n"
        << "            "
        << SingleQuoted(words.empty() ? "*:file:_files" : "*:argument:(" + Joined(words, " ") + ")")
        << " ;;\n";
  }
  out << "      esac ;;\n"
      << "  esac\n"
      << "}\n"
      << "_" << app.name << " \"$@\"\n";
}

void Fish(const App& app, std::ostream& out) {
  const std::vector<Command> commands = AllCommands(app);
  std::vector<std::string> all;
  for (const Command& c : commands) {
    for (const std::string& n : Names(c)) all.push_back(n);
  }
  const std::string name = app.name;
  auto option = [&](const Flag& f, const std::string& condition) {
    out << "complete -c " << name << " -n " << SingleQuoted(condition);
    for (const std::string& n : f.names) out << (n.size() == 1 ? " -s " : " -l ") << n;
    if (f.kind != FlagKind::kSwitch) out << " -r -F";
    out << " -d " << SingleQuoted(f.usage) << "\n";
  };
  out << "# fish completion for " << name << ", made from its command table\n"
      << "complete -c " << name << " -f\n";
  const std::string no_command = "not __fish_seen_subcommand_from " + Joined(all, " ");
  for (const Flag& f : GlobalFlags(app)) option(f, no_command);
  for (const Command& c : commands) {
    for (const std::string& n : Names(c)) {
      out << "complete -c " << name << " -n " << SingleQuoted(no_command) << " -a " << n
          << " -d " << SingleQuoted(c.usage) << "\n";
    }
  }
  for (const Command& c : commands) {
    const std::string seen = "__fish_seen_subcommand_from " + Joined(Names(c), " ");
    for (const Flag& f : CommandFlags(c)) option(f, seen);
    const std::vector<std::string> words = ArgWords(app, c);
    out << "complete -c " << name << " -n " << SingleQuoted(seen);
    if (words.empty()) {
      out << " -F\n";
    } else {
      out << " -a " << SingleQuoted(Joined(words, " ")) << "\n";
    }
  }
}

}  // namespace

void WriteManPage(const App& app, std::string_view date, std::ostream& out) {
  out << ".TH " << AsciiUpper(app.name) << " 1 \"" << date << "\" \""
      << Roff(app.name + " " + app.version) << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << Roff(app.name) << " \\- " << Roff(app.usage) << "\n"
      << ".SH SYNOPSIS\n"
      << ".B " << Roff(app.name) << "\n"
      << "[\\fIglobal options\\fR] \\fIcommand\\fR [\\fIcommand options\\fR] "
         "[\\fIarguments\\fR]\n"
      << ".SH DESCRIPTION\n"
      << ".B " << Roff(app.name) << "\n"
      << Roff(app.usage) << ": " << Roff(app.usage_text)
      << ".\nThe global options come before the command word, the command's own after it.\n"
      << ".SH GLOBAL OPTIONS\n";
  for (const Flag& f : GlobalFlags(app)) ManOption(f, out);
  out << ".SH COMMANDS\n";
  std::vector<const Flag*> with_env;
  std::vector<std::string> env_command;
  const std::vector<Command> commands = AllCommands(app);
  for (const Command& c : commands) {
    out << ".SS \"" << Roff(Joined(Names(c), ", ")) << "\"\n"
        << ".B " << Roff(app.name + " " + c.name) << "\n";
    if (!c.flags.empty()) out << "[\\fIcommand options\\fR]\n";
    out << Roff(c.args_usage.empty() ? "[arguments...]" : c.args_usage) << "\n"
        << ".PP\n"
        << Roff(c.usage) << ".\n";
    if (!c.description.empty()) out << ".PP\n" << Roff(Unindented(c.description)) << "\n";
    if (!c.flags.empty()) out << ".PP\nOptions:\n";
    for (const Flag& f : c.flags) {
      ManOption(f, out);
      if (!f.env.empty()) {
        with_env.push_back(&f);
        env_command.push_back(c.name);
      }
    }
  }
  if (!with_env.empty()) {
    out << ".SH ENVIRONMENT\n"
        << "Each variable gives its option's value when the command line does not.\n";
    for (size_t i = 0; i < with_env.size(); ++i) {
      const Flag& f = *with_env[i];
      out << ".TP\n"
          << ".B " << Roff(f.env) << "\n"
          << Roff(env_command[i] + " " + Dashed(f.names[0])) << "\n";
    }
  }
  if (!app.exit_statuses.empty()) {
    out << ".SH EXIT STATUS\n";
    for (const auto& [status, meaning] : app.exit_statuses) {
      out << ".TP\n" << ".B " << Roff(status) << "\n" << Roff(meaning) << "\n";
    }
  }
  if (!app.author_name.empty()) {
    out << ".SH AUTHORS\n" << Roff(app.author_name);
    if (!app.author_email.empty()) out << " <" << Roff(app.author_email) << ">";
    out << "\n";
  }
  if (!app.copyright.empty()) out << ".SH COPYRIGHT\n" << Roff(app.copyright) << "\n";
}

const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> shells = {"bash", "zsh", "fish"};
  return shells;
}

Error WriteCompletion(const App& app, std::string_view shell, std::ostream& out) {
  if (shell == "bash") {
    Bash(app, out);
  } else if (shell == "zsh") {
    Zsh(app, out);
  } else if (shell == "fish") {
    Fish(app, out);
  } else {
    return Error("unknown shell " + std::string(shell) + ": give bash, zsh or fish");
  }
  return {};
}

}  // namespace velmic::cli
