// The one description of quillon-cli's commands and options. The commands parse exactly the
// options named here, and the overview, each command's --help, the man page and the bash
// completion are all made from it, so none of them can drift from what the program accepts.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::cli {

struct OptionHelp {
  std::string_view name;     // without the dashes: "out"
  std::string_view argument; // "DIR"; empty for a flag
  std::string_view text;     // one line
};

// Options shared by several commands.
enum class OptionGroup { Image, Discovery, Volume, CarveVolume };

struct CommandHelp {
  std::string_view name;     // "ls", or "signatures add"
  std::string_view synopsis; // what follows the name: "IMAGE VOLUME [--path P] ..."
  std::string_view summary;  // one sentence
  std::vector<OptionHelp> options;
  std::vector<OptionGroup> groups;
};

[[nodiscard]] const std::vector<CommandHelp> &commandHelps();
// The command of that name ("signatures add" for a subcommand); null when there is none.
[[nodiscard]] const CommandHelp *findCommandHelp(std::string_view name);
[[nodiscard]] const std::vector<OptionHelp> &groupOptions(OptionGroup group);

// The option names a command accepts, as Args takes them.
struct AcceptedOptions {
  std::set<std::string> values;
  std::set<std::string> flags;
};
[[nodiscard]] AcceptedOptions acceptedOptions(const CommandHelp &command);

[[nodiscard]] std::string versionText();  // "quillon-cli 0.1"
[[nodiscard]] std::string overviewText(); // what `quillon-cli --help` prints
[[nodiscard]] std::string commandHelpText(const CommandHelp &command);
// "usage: quillon-cli ls IMAGE VOLUME ...", the text of a usage error.
[[nodiscard]] std::string usageText(std::string_view command);
[[nodiscard]] std::string manPage();        // roff, section 1
[[nodiscard]] std::string bashCompletion(); // a bash completion script

} // namespace quillon::cli
