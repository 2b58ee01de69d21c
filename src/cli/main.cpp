// quillon-cli: the command line over the recovery engine.
#include "cli/commands.h"
#include "cli/help_text.h"
#include "core/text_format.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  using namespace quillon::cli;
  quillon::settleLocalTimeZone();
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty()) {
    std::fputs(overviewText().c_str(), stderr);
    return 2;
  }
  if (all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
    const CommandHelp *help = all.size() > 1 ? findCommandHelp(all[1]) : nullptr;
    std::fputs((help != nullptr ? commandHelpText(*help) : overviewText()).c_str(), stdout);
    return 0;
  }
  if (all[0] == "--version") {
    std::printf("%s\n", versionText().c_str());
    return 0;
  }
  // COMMAND --help (anywhere among its words) prints that command's options.
  if (std::find(all.begin() + 1, all.end(), "--help") != all.end() ||
      std::find(all.begin() + 1, all.end(), "-h") != all.end()) {
    std::string name = all[0];
    if (name == "signatures" && all.size() > 1 && !all[1].starts_with("-")) {
      name += " " + all[1];
    }
    if (const CommandHelp *help = findCommandHelp(name)) {
      std::fputs(commandHelpText(*help).c_str(), stdout);
      return 0;
    }
    if (all[0] == "signatures") {
      std::fputs((commandHelpText(*findCommandHelp("signatures add")) + "\n" +
                  commandHelpText(*findCommandHelp("signatures list")))
                     .c_str(),
                 stdout);
      return 0;
    }
  }
  const std::map<std::string, int (*)(const std::vector<std::string> &)> commands = {
      {"info", runInfo},
      {"volumes", runVolumes},
      {"image", runImage},
      {"ls", runLs},
      {"save", runSave},
      {"search", runSearch},
      {"candidates", runCandidates},
      {"carve", runCarve},
      {"signatures", runSignatures},
      {"diff", runDiff}};
  // A file-size limit then makes a write fail like a full disk does (the file is removed and
  // reported) instead of killing the process in the middle of a file.
  std::signal(SIGXFSZ, SIG_IGN);
  const auto it = commands.find(all[0]);
  if (it == commands.end()) {
    std::fprintf(stderr, "quillon-cli: unknown command '%s'\n%s", all[0].c_str(),
                 overviewText().c_str());
    return 2;
  }
  try {
    return it->second({all.begin() + 1, all.end()});
  } catch (const UsageError &e) {
    std::fprintf(stderr, "quillon-cli: %s: %s\n", all[0].c_str(), e.text.c_str());
    return 2;
  }
}
