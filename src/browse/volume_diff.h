// What changed on a volume between two states of its disk (two layers of a snapshot chain, or
// a layer and a snapshot): the files added, removed and changed, by their paths below ROOT.
// Files whose size or modification time differ are changed; deleted entries and the orphan
// folder are left out, as they are no state the user saw.
#pragma once

#include "browse/fs_browser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class WorkerControl;

struct FileState {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified; // Unix seconds
};

struct VolumeChange {
  enum class Kind { Added, Removed, Changed };
  Kind kind = Kind::Added;
  std::string path;                // names joined with '/'
  std::optional<FileState> before; // absent for Added
  std::optional<FileState> after;  // absent for Removed
};

// The changes from before to after, sorted by path. Empty when control stops the walk.
[[nodiscard]] std::vector<VolumeChange> diffVolumes(FsBrowser &before, FsBrowser &after,
                                                    WorkerControl *control = nullptr);

[[nodiscard]] const char *changeWord(VolumeChange::Kind kind); // "added", "removed", "changed"

} // namespace quillon
