// diff: what changed on a volume between two states of its disk. IMAGE is the later state;
// --against names the earlier layer of the same chain (or another copy of the disk). Each
// change is one line: added, removed or changed, the path, and the sizes and modification
// times before and after.
#include "browse/volume_diff.h"
#include "cli/commands.h"
#include "cli/help_text.h"
#include "cli/volume_run.h"
#include "core/json.h"
#include "core/text_format.h"

#include <cstdio>

namespace quillon::cli {
namespace {

std::string stateText(const std::optional<FileState> &s) {
  if (!s) {
    return "-";
  }
  return std::to_string(s->size) + " " + (s->modified ? isoUtcText(*s->modified) : "-");
}

void printChange(const VolumeChange &c, bool json) {
  if (!json) {
    std::printf("%-8s %s  (%s -> %s)\n", changeWord(c.kind), c.path.c_str(),
                stateText(c.before).c_str(), stateText(c.after).c_str());
    return;
  }
  JsonObject o;
  o.add("change", changeWord(c.kind));
  o.add("path", c.path);
  for (const auto &[prefix, state] : {std::pair{"before", c.before}, std::pair{"after", c.after}}) {
    if (state) {
      o.add(std::string(prefix) + "Size", state->size);
      if (state->modified) {
        o.add(std::string(prefix) + "Modified", isoUtcText(*state->modified));
      }
    }
  }
  std::printf("%s\n", o.text().c_str());
}

} // namespace

int runDiff(const std::vector<std::string> &words) {
  const Args args = commandArgs("diff", words);
  if (args.positional().size() != 1 || args.has("against") == args.has("against-snapshot")) {
    throw UsageError{usageText("diff")};
  }
  checkVolumeArgs(args);
  VolumeRun after;
  if (const int rc = openAndScan(args, args.positional()[0], after); rc != 0) {
    return rc;
  }
  // The earlier state: another layer read with its own chain (not --parent, which names the
  // later image's parent), or an internal snapshot of the same image.
  ReaderChoice other = readerChoice(args);
  std::string earlier = args.positional()[0];
  if (const auto snapshot = args.value("against-snapshot")) {
    other.snapshot = *snapshot;
  } else {
    other.parent.reset();
    other.snapshot.clear();
    earlier = *args.value("against");
  }
  VolumeRun before;
  if (const int rc = openAndScan(args, earlier, before, &other); rc != 0) {
    return rc;
  }
  const std::vector<VolumeChange> changes = diffVolumes(*before.browser, *after.browser);
  const bool json = args.flag("json");
  for (const VolumeChange &c : changes) {
    printChange(c, json);
  }
  if (!json && changes.empty()) {
    std::fprintf(stderr, "quillon-cli: no file was added, removed or changed\n");
  }
  return 0;
}

} // namespace quillon::cli
