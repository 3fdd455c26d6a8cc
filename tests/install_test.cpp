// What the install puts beside the program, and the package: the manual
// page and the completion scripts made from the command table, the tree
// `cmake --install` makes under a prefix, and the .deb of `cpack -G DEB`
// unpacked into an empty root, each run from there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/docs.h"
#include "support/process.h"
#include "velmic/velmic_app.h"

namespace velmic::testing {
namespace {

// The build tree the binary was built in.
std::string BuildDir() {
  std::string binary = VelmicBinary();
  return binary.substr(0, binary.rfind('/'));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool Installed(const char* tool) {
  return RunProcess({"sh", "-c", std::string("command -v ") + tool}).status == 0;
}

// The page as man shows it, plain text, 200 columns wide so that no name is
// split by the line breaks.
ProcessResult Rendered(const std::string& page) {
  ProcessOptions opts;
  opts.env = {"MANWIDTH=200", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8"};
  return RunProcess({"sh", "-c", "man --warnings -l '" + page + "' | col -b"}, opts);
}

// Every command, every option name and every exit status of the table, and
// each environment variable, are on the page, and man has no complaint.
void ExpectFullPage(const std::string& page) {
  ProcessResult r = Rendered(page);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << page;
  const cli::App app = cli::VelmicApp();
  std::vector<std::string> wanted = {"velmic - work with HTTP Archive (.har) files"};
  for (const cli::Flag& f : cli::GlobalFlags(app)) {
    for (const std::string& n : f.names) wanted.push_back((n.size() == 1 ? "-" : "--") + n);
  }
  for (const cli::Command& c : cli::AllCommands(app)) {
    wanted.push_back("velmic " + c.name);
    for (const cli::Flag& f : c.flags) {
      for (const std::string& n : f.names) wanted.push_back((n.size() == 1 ? "-" : "--") + n);
      if (!f.env.empty()) wanted.push_back(f.env);
    }
  }
  for (const auto& [status, meaning] : app.exit_statuses) wanted.push_back(status);
  for (const std::string& w : wanted) {
    EXPECT_NE(r.out.find(w), std::string::npos) << page << ": " << w;
  }
}

TEST(Docs, ManualPageHasEveryCommandOptionAndStatus) {
  if (!Installed("man")) GTEST_SKIP() << "man is not installed";
  ExpectFullPage(BuildDir() + "/docs/velmic.1");
}

// The scripts made at build time are the ones the program prints.
TEST(Docs, CompletionScriptsAreTheProgramsOwn) {
  for (const auto& [shell, file] : std::vector<std::pair<std::string, std::string>>{
           {"bash", "velmic.bash"}, {"zsh", "_velmic"}, {"fish", "velmic.fish"}}) {
    ProcessResult r = RunVelmic({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_EQ(r.out, ReadFile(BuildDir() + "/docs/" + file)) << shell;
  }
}

// bash's completion asked as the shell asks it: the words so far, the word
// being completed.
TEST(Docs, BashCompletesCommandsOptionsAndWords) {
  const std::string dir = MakeTempDir();
  WriteFile(dir, "capture.har", "{}");
  struct Case {
    const char* line;  // the words before the cursor; the last is completed
    std::string want;  // the candidates, one a line
  };
  const std::vector<Case> cases = {
      {"velmic lo", "load\n"},
      {"velmic -", "--debug\n--quiet\n-q\n--help\n-h\n--version\n-v\n"},
      {"velmic load --w", "--workers\n"},
      {"velmic -q report --f", "--from\n--fail-if\n"},
      {"velmic completion ", "bash\nzsh\nfish\n"},
      {"velmic help lo", "load\n"},
      {"velmic validate cap", "capture.har\n"},
      {"velmic load --html cap", "capture.har\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.cwd = dir;
    const std::string script =
        "source <(\"$0\" completion bash)\n"
        "read -ra COMP_WORDS <<< \"$1\"\n"
        "[[ $1 == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_velmic\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ProcessResult r = RunProcess({"bash", "-c", script, VelmicBinary(), c.line}, opts);
    EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

TEST(Docs, FishCompletesCommandsOptionsAndWords) {
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed";
  struct Case {
    const char* line;
    std::string want;  // candidates, each without its description
  };
  const std::vector<Case> cases = {
      {"velmic lo", "load\n"},
      {"velmic load --w", "--workers\n"},
      {"velmic completion ", "bash\nfish\nzsh\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess(
        {"fish", "--no-config", "-c",
         "\"$argv[1]\" completion fish | source; complete -C $argv[2] | string replace -r '\\t.*' ''; true",
         VelmicBinary(), c.line});
    EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

TEST(Docs, ZshScriptIsValid) {
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  ProcessResult r = RunProcess({"zsh", "-n", BuildDir() + "/docs/_velmic"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// cmake --install under a fresh prefix: the program, its page and the three
// scripts where each tool looks for them, the program running from there.
TEST(Install, PutsEverythingUnderThePrefix) {
  const std::string prefix = MakeTempDir() + "/usr";
  ProcessResult r = RunProcess({"cmake", "--install", BuildDir(), "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* file : {"bin/velmic", "share/man/man1/velmic.1",
                           "share/bash-completion/completions/velmic",
                           "share/zsh/vendor-completions/_velmic",
                           "share/fish/vendor_completions.d/velmic.fish"}) {
    EXPECT_TRUE(Exists(prefix + "/" + file)) << file;
  }
  ProcessResult v = RunProcess({prefix + "/bin/velmic", "--version"});
  EXPECT_EQ(v.out, "velmic version 0.1.0-dev\n");
}

// The .deb, unpacked into an empty root as dpkg would install it: the
// program runs from there, and man reads its page there.
TEST(Install, DebianPackageRunsFromAnEmptyRoot) {
  if (!Installed("dpkg-deb") || !Installed("cpack")) GTEST_SKIP() << "dpkg or cpack missing";
  const std::string out = MakeTempDir();
  ProcessOptions opts;
  opts.timeout_seconds = 240;
  ProcessResult made = RunProcess(
      {"cpack", "-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", out}, opts);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ProcessResult found = RunProcess({"sh", "-c", "ls '" + out + "'/velmic_*.deb"});
  ASSERT_EQ(found.status, 0) << made.out;
  const std::string deb = found.out.substr(0, found.out.find('\n'));

  ProcessResult info = RunProcess({"dpkg-deb", "--field", deb, "Package", "Version", "Depends"});
  EXPECT_NE(info.out.find("Package: velmic\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Version: 0.1.0-dev"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("libcurl4"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("libc6"), std::string::npos) << info.out;

  const std::string root = MakeTempDir();
  ProcessResult unpacked = RunProcess({"dpkg", "-x", deb, root});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  ProcessResult v = RunProcess({root + "/usr/bin/velmic", "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "velmic version 0.1.0-dev\n");
  if (Installed("man")) ExpectFullPage(root + "/usr/share/man/man1/velmic.1");
}

}  // namespace
}  // namespace velmic::testing
