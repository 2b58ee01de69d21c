// One volume of an image opened for the file-system commands (ls, save, search, candidates,
// diff): the options they share, the volume as a row of `volumes` or given by hand, its scan.
#pragma once

#include "browse/fs_browser.h"
#include "cli/cli_progress.h"
#include "cli/commands.h"
#include "core/item_tree.h"
#include "core/worker_control.h"
#include "session/session.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quillon::cli {
// --mode and the advanced choices; usage errors for options that do not go together.
ScanOptions scanOptions(const Args &args);
// Usage errors for a volume given both ways, or by hand without all of --start, --end, --fs.
void checkVolumeArgs(const Args &args);

// One opened volume and everything that refers to it.
struct VolumeRun {
  CliProgress progress;
  WorkerControl control;
  quillon::Session session{progress, control};
  VolumeRecord volume;
  std::unique_ptr<VolumeScan> scan;
  FsBrowser *browser = nullptr; // the scan's
  ItemTree *tree = nullptr;     // the scan's
};

// Opens the image (as choice says, or as the options say) and picks the volume. Returns 0, or
// the exit code of the failure reported.
int openVolume(const Args &args, const std::string &image, VolumeRun &s,
               const ReaderChoice *choice = nullptr);
// Opens the image, picks the volume and scans it. Returns 0 or the exit code of a failure.
int openAndScan(const Args &args, const std::string &image, VolumeRun &s,
                const ReaderChoice *choice = nullptr);

} // namespace quillon::cli
