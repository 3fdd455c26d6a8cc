// Writes the texts the install puts beside the program, from the command
// table the program itself runs: `velmic_docs man DATE` the manual page,
// `velmic_docs completion SHELL` a completion script.  Run by the build.
#include <iostream>
#include <string>

#include "cli/docs.h"
#include "velmic/velmic_app.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const velmic::cli::App app = velmic::cli::VelmicApp();
  if (what == "man" && argc == 3) {
    velmic::cli::WriteManPage(app, argv[2], std::cout);
  } else if (what == "completion" && argc == 3) {
    if (velmic::Error e = velmic::cli::WriteCompletion(app, argv[2], std::cout)) {
      std::cerr << "velmic_docs: " << e.message() << "\n";
      return 2;
    }
  } else {
    std::cerr << "usage: velmic_docs man DATE | velmic_docs completion bash|zsh|fish\n";
    return 2;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
