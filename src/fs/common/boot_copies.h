// The copies of their boot sector that file systems keep (FAT32's backup boot sector, exFAT's
// backup boot region, NTFS's last sector, HFS+'s alternate volume header): when the main one
// does not describe the volume, the copy is read, and the user is told so in the same words
// whatever the file system.
#pragma once

#include "core/progress.h"

#include <string>

namespace quillon {

inline constexpr char kBackupBootSectorText[] =
    "the boot sector does not describe the volume: read through the backup boot sector";

// Says so the first time for a volume (a parser reads its boot sector again between modes);
// noted is the parser's own flag.
inline void noteBackupBootSector(Progress &progress, bool &noted) {
  if (!noted) {
    noted = true;
    progress.inform(std::string("warning: ") + kBackupBootSectorText);
  }
}

} // namespace quillon
