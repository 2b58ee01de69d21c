// Comparing two states of a volume.
#include "browse/volume_diff.h"

#include "browse/listing.h"

#include <map>

namespace quillon {
namespace {

// The live files below ROOT by path, outside the orphan folder.
std::map<std::string, FileState> liveFiles(FsBrowser &browser, WorkerControl *control) {
  std::map<std::string, FileState> files;
  const std::vector<ListedEntry> root = findPath(browser, {});
  if (root.empty()) {
    return files;
  }
  const std::optional<ItemData> orphans = browser.orphanFolder();
  const std::string orphanName = orphans ? browser.info(*orphans).name : std::string();
  (void)listBelow(browser, root.front(), true, control, [&](const ListedEntry &e) {
    if (e.info.folder || e.info.deleted || (orphans && !e.path.empty() && e.path.front() == orphanName)) {
      return;
    }
    files.emplace(joinPath(e.path),
                  FileState{browser.dataSize(e.record), browser.times(e.record).modified});
  });
  return files;
}

} // namespace

const char *changeWord(VolumeChange::Kind kind) {
  switch (kind) {
  case VolumeChange::Kind::Added:
    return "added";
  case VolumeChange::Kind::Removed:
    return "removed";
  case VolumeChange::Kind::Changed:
    break;
  }
  return "changed";
}

std::vector<VolumeChange> diffVolumes(FsBrowser &before, FsBrowser &after,
                                      WorkerControl *control) {
  const std::map<std::string, FileState> old = liveFiles(before, control);
  const std::map<std::string, FileState> now = liveFiles(after, control);
  std::vector<VolumeChange> changes;
  auto o = old.begin();
  auto n = now.begin();
  while (o != old.end() || n != now.end()) {
    if (n == now.end() || (o != old.end() && o->first < n->first)) {
      changes.push_back({VolumeChange::Kind::Removed, o->first, o->second, std::nullopt});
      ++o;
    } else if (o == old.end() || n->first < o->first) {
      changes.push_back({VolumeChange::Kind::Added, n->first, std::nullopt, n->second});
      ++n;
    } else {
      if (o->second.size != n->second.size || o->second.modified != n->second.modified) {
        changes.push_back({VolumeChange::Kind::Changed, n->first, o->second, n->second});
      }
      ++o;
      ++n;
    }
  }
  return changes;
}

} // namespace quillon
