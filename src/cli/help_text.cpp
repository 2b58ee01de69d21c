// quillon-cli's commands and options, and the texts made from them.
#include "cli/help_text.h"

#include <algorithm>

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "0"
#endif

namespace quillon::cli {

namespace {

using G = OptionGroup;

const std::vector<OptionHelp> kImageOptions = {
    {"type", "auto|vmdk|vhd|vdi|vhdx|qcow2",
     "the image's container (default auto: the file's own magic decides)"},
    {"split", "", "a VMDK split into numbered extent files (disk-s001.vmdk, ...)"},
    {"descriptor", "", "the file is a VMDK text descriptor"},
    {"extent-type", "SPARSE|FLAT", "how the VMDK's extent files store the disk"},
    {"parent", "FILE", "a snapshot layer's parent, when it is not where the layer says"},
    {"no-parent", "", "read a snapshot layer alone: what only its parents hold reads as zeros"},
    {"snapshot", "NAME|ID", "open an internal snapshot of a QCOW2 image"},
};

const std::vector<OptionHelp> kDiscoveryOptions = {
    {"gpt", "", "read the GUID partition table"},
    {"scan", "", "search the disk for boot sectors instead of reading the partition table"},
    {"from", "SECTOR", "with --scan: the first sector searched"},
    {"to", "SECTOR", "with --scan: the last sector searched"},
    {"no-skip", "", "with --scan: also search inside the volumes already found"},
};

const std::vector<OptionHelp> kCarveVolumeOptions = {
    {"volume", "N", "the volume in row N of `volumes` (found with the same discovery options)"},
    {"start", "SECTOR", "a volume given by hand: its first sector"},
    {"end", "SECTOR", "a volume given by hand: its last sector"},
    {"fs", "NTFS|FAT16|FAT32|FAT64|EXTX|HFS+", "a volume given by hand: its file system"},
};

const std::vector<OptionHelp> kVolumeOptions = [] {
  std::vector<OptionHelp> options = kCarveVolumeOptions;
  options.insert(
      options.end(),
      {
          {"mode", "standard|advanced|deep",
           "how the volume is read (default standard; deep also finds deleted and lost entries)"},
          {"candidate", "K", "advanced mode: the K-th candidate of `candidates` (default 0)"},
          {"sectors-per-cluster", "N", "advanced mode: the cluster size in sectors"},
          {"heap", "K", "advanced mode, exFAT: the K-th cluster heap candidate"},
          {"formatted", "", "FAT family: the drive was formatted, so chains are not followed"},
      });
  return options;
}();

const std::vector<CommandHelp> kCommands = {
    {"info",
     "IMAGE",
     "Shows the image's container, disk size, bytes allocated, snapshot chain and snapshots.",
     {},
     {G::Image}},
    {"volumes",
     "IMAGE [--gpt] [--scan [--from SECTOR] [--to SECTOR] [--no-skip]] [--json]",
     "Lists the volumes found on the disk, one row each.",
     {{"json", "", "one JSON object per volume"}},
     {G::Image, G::Discovery}},
    {"ls",
     "IMAGE VOLUME [--mode M] [--path P] [--recursive] [--deleted] [--json]",
     "Lists the entries of a folder of the volume (ROOT by default).",
     {{"path", "P", "the folder to list, below ROOT, joined with /"},
      {"recursive", "", "list the folders below too"},
      {"deleted", "", "list only deleted entries"},
      {"json", "", "one JSON object per entry"}},
     {G::Image, G::Discovery, G::Volume}},
    {"save",
     "IMAGE VOLUME --out DIR [--path P]...",
     "Saves files and folders of the volume into DIR, with their times; never replaces a file.",
     {{"out", "DIR", "the folder to save into (made when missing)"},
      {"path", "P",
       "a folder (saved with all below it) or a file to save; may be given several times; "
       "default: everything"}},
     {G::Image, G::Discovery, G::Volume}},
    {"search",
     "IMAGE VOLUME PATTERN [--glob] [--json]",
     "Lists the entries whose names match PATTERN, a regular expression (or a glob with --glob).",
     {{"glob", "", "PATTERN is a shell-style pattern: * ? [abc]"},
      {"json", "", "one JSON object per entry"}},
     {G::Image, G::Discovery, G::Volume}},
    {"candidates",
     "IMAGE VOLUME [--max N]",
     "Lists the candidate tables the advanced mode chooses from.",
     {{"max", "N", "list at most N candidates"}},
     {G::Image, G::Discovery, G::Volume}},
    {"image",
     "IMAGE --out DIR",
     "Copies the whole disk into a raw image file in DIR.",
     {{"out", "DIR", "the folder the raw image is written into"}},
     {G::Image}},
    {"carve",
     "IMAGE [VOLUME] [--signatures FILE] [--no-default] [--free-only] --out DIR [--json]",
     "Finds files by their signatures on the disk or in one volume and writes them into DIR.",
     {{"signatures", "FILE", "a signature file to use as well"},
      {"no-default", "", "use only the --signatures file, not the default one"},
      {"free-only", "",
       "carve only the clusters the volume's file system marks free (all of it when the file "
       "system cannot be read)"},
      {"out", "DIR", "the folder the finds are written into"},
      {"json", "", "one JSON object per find"}},
     {G::Image, G::Discovery, G::CarveVolume}},
    {"diff",
     "IMAGE VOLUME --against OTHER_LAYER | --against-snapshot NAME|ID [--json]",
     "Lists the files added, removed or changed between two states of a disk.",
     {{"against", "OTHER_LAYER", "the earlier state: another layer of the same chain"},
      {"against-snapshot", "NAME|ID", "the earlier state: an internal snapshot of the QCOW2 image"},
      {"json", "", "one JSON object per difference"}},
     {G::Image, G::Discovery, G::Volume}},
    {"signatures add",
     "FILE --ext EXT --start-sig BYTES [OPTIONS]",
     "Adds a signature record to a signature file.",
     {{"ext", "EXT", "the extension the finds are given"},
      {"start-sig", "BYTES", "the first bytes, as hexadecimal bytes separated by commas (* any)"},
      {"start-offset", "N", "where the start signature lies in the file"},
      {"end-sig", "BYTES", "the bytes that end the file"},
      {"size-offset", "N", "where the file's size is stored in its header"},
      {"size-bytes", "N", "how many bytes the stored size has"},
      {"header-size", "N", "the header's size, added to the stored size"},
      {"size-includes-header", "", "the stored size counts the header"},
      {"skip", "N", "bytes to step over before the end signature is looked for"},
      {"approx-size", "N", "the size written when no end is found"},
      {"category", "NAME", "the category the finds are listed under"}},
     {}},
    {"signatures list",
     "FILE [--json]",
     "Lists the records of a signature file.",
     {{"json", "", "one JSON object per record"}},
     {}},
};

std::string optionUsage(const OptionHelp &o) {
  std::string text = "--" + std::string(o.name);
  if (!o.argument.empty()) {
    text += " " + std::string(o.argument);
  }
  return text;
}

// "  --out DIR            the folder ..." with the texts in one column.
void appendOptionLines(std::string &out, const std::vector<OptionHelp> &options) {
  std::size_t width = 0;
  for (const OptionHelp &o : options) {
    width = std::max(width, optionUsage(o).size());
  }
  for (const OptionHelp &o : options) {
    const std::string usage = optionUsage(o);
    out += "  " + usage + std::string(width + 2 - usage.size(), ' ') + std::string(o.text) + "\n";
  }
}

const char *groupTitle(OptionGroup g) {
  switch (g) {
  case G::Image:
    return "Image options";
  case G::Discovery:
    return "Volume discovery (for volumes, and for --volume N)";
  case G::Volume:
  case G::CarveVolume:
    return "VOLUME: --volume N, or --start SECTOR --end SECTOR --fs TYPE";
  }
  return "";
}

// Roff text with its backslashes and leading dots made harmless.
std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
    out.insert(0, "\\&");
  }
  return out;
}

void appendManOptions(std::string &out, const std::vector<OptionHelp> &options) {
  for (const OptionHelp &o : options) {
    out += ".TP\n\\fB\\-\\-" + roff(o.name) + "\\fR";
    if (!o.argument.empty()) {
      out += " \\fI" + roff(o.argument) + "\\fR";
    }
    out += "\n" + roff(o.text) + "\n";
  }
}

} // namespace

const std::vector<CommandHelp> &commandHelps() { return kCommands; }

const CommandHelp *findCommandHelp(std::string_view name) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [name](const CommandHelp &c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

const std::vector<OptionHelp> &groupOptions(OptionGroup group) {
  switch (group) {
  case G::Image:
    return kImageOptions;
  case G::Discovery:
    return kDiscoveryOptions;
  case G::Volume:
    return kVolumeOptions;
  case G::CarveVolume:
    return kCarveVolumeOptions;
  }
  return kImageOptions;
}

AcceptedOptions acceptedOptions(const CommandHelp &command) {
  AcceptedOptions accepted;
  const auto take = [&accepted](const std::vector<OptionHelp> &options) {
    for (const OptionHelp &o : options) {
      (o.argument.empty() ? accepted.flags : accepted.values).insert(std::string(o.name));
    }
  };
  take(command.options);
  for (const OptionGroup g : command.groups) {
    take(groupOptions(g));
  }
  return accepted;
}

std::string versionText() { return std::string("quillon-cli ") + QUILLON_VERSION; }

std::string overviewText() {
  std::string out =
      "usage: quillon-cli COMMAND ...   (quillon-cli COMMAND --help for its options)\n";
  for (const CommandHelp &c : kCommands) {
    out += "  " + std::string(c.name) + " " + std::string(c.synopsis) + "\n";
  }
  out += "VOLUME: --volume N, or --start SECTOR --end SECTOR --fs TYPE\n"
         "Every command that opens an image takes the image options: --type, --split,\n"
         "--descriptor, --extent-type, --parent, --no-parent, --snapshot.\n"
         "quillon-cli --version prints the version.\n";
  return out;
}

std::string usageText(std::string_view command) {
  const CommandHelp *help = findCommandHelp(command);
  return "usage: quillon-cli " + std::string(command) + " " +
         (help != nullptr ? std::string(help->synopsis) : std::string("...")) +
         "  (--help lists the options)";
}

std::string commandHelpText(const CommandHelp &command) {
  std::string out = "usage: quillon-cli " + std::string(command.name) + " " +
                    std::string(command.synopsis) + "\n" + std::string(command.summary) + "\n";
  if (!command.options.empty()) {
    out += "\nOptions:\n";
    appendOptionLines(out, command.options);
  }
  for (const OptionGroup g : command.groups) {
    out += "\n" + std::string(groupTitle(g)) + ":\n";
    appendOptionLines(out, groupOptions(g));
  }
  return out;
}

std::string manPage() {
  std::string out =
      ".TH QUILLON\\-CLI 1 \"\" \"quillon-cli " QUILLON_VERSION "\" \"User Commands\"\n"
      ".SH NAME\nquillon\\-cli \\- recover files from virtual-disk images\n"
      ".SH SYNOPSIS\n";
  for (const CommandHelp &c : kCommands) {
    out += ".B quillon\\-cli " + roff(c.name) + "\n" + roff(c.synopsis) + "\n.br\n";
  }
  out += ".SH DESCRIPTION\n"
         "quillon\\-cli opens VMDK, VHD, VDI, VHDX and QCOW2 images (and snapshot chains of "
         "them) read-only, finds the volumes on them, and lists, searches and saves the files "
         "of NTFS, FAT, exFAT, ext2/3/4 and HFS+ volumes, deleted ones included. It also "
         "carves files by signature and copies whole disks to raw images.\n"
         ".SH COMMANDS\n";
  for (const CommandHelp &c : kCommands) {
    out += ".SS " + roff(c.name) + "\n" + roff(c.summary) + "\n";
    appendManOptions(out, c.options);
  }
  for (const OptionGroup g : {G::Image, G::Discovery, G::Volume}) {
    out += ".SH " +
           roff(g == G::Image       ? "IMAGE OPTIONS"
                : g == G::Discovery ? "VOLUME DISCOVERY"
                                    : "VOLUME") +
           "\n" + roff(groupTitle(g)) + ".\n";
    appendManOptions(out, groupOptions(g));
  }
  out += ".SH EXIT STATUS\n0 on success, 1 on a failure, 2 on a usage error. Errors go to "
         "standard error as \\fBquillon\\-cli: what failed: why\\fR.\n";
  return out;
}

std::string bashCompletion() {
  std::string commands;
  std::string cases;
  for (const CommandHelp &c : kCommands) {
    const std::string name(c.name);
    if (name.find(' ') == std::string::npos) {
      commands += (commands.empty() ? "" : " ") + name;
    } else if (commands.find("signatures") == std::string::npos) {
      commands += " signatures";
    }
    std::string words;
    const AcceptedOptions accepted = acceptedOptions(c);
    for (const auto *set : {&accepted.values, &accepted.flags}) {
      for (const std::string &o : *set) {
        words += (words.empty() ? "--" : " --") + o;
      }
    }
    words += " --help";
    const std::string key =
        name.find(' ') == std::string::npos ? name : name.substr(name.find(' ') + 1);
    cases += "    " + key + ") opts=\"" + words + "\" ;;\n";
  }
  return "# bash completion for quillon-cli\n"
         "_quillon_cli() {\n"
         "  local cur prev cmd opts\n"
         "  cur=${COMP_WORDS[COMP_CWORD]}\n"
         "  prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         commands +
         " --help --version\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  cmd=${COMP_WORDS[1]}\n"
         "  if [ \"$cmd\" = signatures ]; then\n"
         "    if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
         "      COMPREPLY=($(compgen -W \"add list\" -- \"$cur\"))\n"
         "      return\n"
         "    fi\n"
         "    cmd=${COMP_WORDS[2]}\n"
         "  fi\n"
         "  case \"$prev\" in\n"
         "    --out|--against|--parent|--signatures) COMPREPLY=($(compgen -f -- \"$cur\")); return "
         ";;\n"
         "    --type) COMPREPLY=($(compgen -W \"auto vmdk vhd vdi vhdx qcow2\" -- \"$cur\")); "
         "return ;;\n"
         "    --mode) COMPREPLY=($(compgen -W \"standard advanced deep\" -- \"$cur\")); return ;;\n"
         "    --extent-type) COMPREPLY=($(compgen -W \"SPARSE FLAT\" -- \"$cur\")); return ;;\n"
         "    --fs) COMPREPLY=($(compgen -W \"NTFS FAT16 FAT32 FAT64 EXTX HFS+\" -- \"$cur\")); "
         "return ;;\n"
         "  esac\n"
         "  case \"$cmd\" in\n" +
         cases +
         "    *) opts=\"\" ;;\n"
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _quillon_cli quillon-cli\n";
}

} // namespace quillon::cli
