// Saving a folder: count the files below it, ask whether to go on, then write every file below
// it into the output folder, folders becoming folders. Every name read from the volume becomes
// a path component only after it is made safe, so nothing is written outside the output folder;
// the walk uses an explicit stack and a visited set, so a folder chain that loops or runs deep
// on a damaged volume cannot recurse forever.
#pragma once

#include "browse/fs_browser.h"
#include "core/item_tree.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillon {

class Progress;
class WorkerControl;

// Texts of the save procedure.
inline constexpr char kSelectOutputFolderText[] = "select output folder";
inline constexpr char kSavingDoneText[] = "Saving process done";
inline constexpr char kBusyText[] = "Please wait for other process to complete";

struct SaveReport {
  enum class Status { Done, NoOutputFolder, NotAFolder, Declined, Stopped };
  Status status = Status::Done;
  std::uint64_t counted = 0; // file records below the folder
  std::uint64_t handled = 0; // file records walked
  std::uint64_t written = 0; // files written, whole or in part
  std::uint64_t partial = 0; // of those, files with bytes that could not be read or found
  std::uint64_t skipped = 0; // counted but never written by rule ($BadClus)
  std::uint64_t bytes = 0;   // bytes of the files written
  // One text per file or folder that could not be written ("path: why").
  std::vector<std::string> failures;
  // One text per partial file ("path written: what is missing and why").
  std::vector<std::string> warnings;
  // The files written with bytes that could not be read from the image: incomplete.
  std::vector<std::filesystem::path> incomplete;
};

// Counts one file's outcome into the report; meant is where it was to be written. A file
// stopped midway is neither written nor a failure: the save is Stopped.
void noteSaved(const SaveResult &saved, const std::filesystem::path &meant, SaveReport &report);
// Adds the counts and texts of part to total (several saves reported as one).
void addReport(const SaveReport &part, SaveReport &total);

// File records below a folder (ROOT: the whole top level), following the walks' rules.
[[nodiscard]] std::uint64_t countFiles(FsBrowser &browser, const ItemData &folder,
                                       WorkerControl *control = nullptr);

// The folder walk: writes everything below folder into out (the folder itself is not created),
// reporting "saving File  ..." and "File size: ... kb" for each file and the progress position.
// Ends early when control stops (a file stopped midway is removed). counter grows by one per
// file record walked.
void saveFolderContents(FsBrowser &browser, const ItemData &folder,
                        const std::filesystem::path &out, Progress &progress,
                        WorkerControl &control, std::uint64_t &counter, SaveReport &report);

// The whole procedure for one folder record (ROOT included): needs a non-empty output folder,
// counts, asks "number of files found inside this folder = N .do u want to continue dumping
// these files..?", walks, and reports "Saving process done".
SaveReport saveFolder(FsBrowser &browser, const ItemData &folder, const std::filesystem::path &out,
                      Progress &progress, WorkerControl &control);

// What Save writes when items are checked: a fully checked folder (ROOT included) with
// everything below it, a checked file on its own. folders are the names of the folders between
// ROOT and the target, so the saved copy keeps the volume's layout below the output folder.
struct SaveTarget {
  ItemData record;
  std::vector<std::string> folders;
};

// The targets of the tree's check boxes, in tree order: a fully checked item is one target, a
// partly checked folder is entered, an unchecked item is left out. A checked folder that was
// never opened is saved whole all the same.
[[nodiscard]] std::vector<SaveTarget> checkedTargets(FsBrowser &browser, const ItemTree &tree);

// Saves the targets into out: counts the files of all of them, asks the question of saveFolder
// with that count, writes each folder's contents into out/folders/NAME (ROOT's straight into
// out) and each file into out/folders, and reports "Saving process done".
SaveReport saveTargets(FsBrowser &browser, const std::vector<SaveTarget> &targets,
                       const std::filesystem::path &out, Progress &progress,
                       WorkerControl &control);

// The Save button: the tree's selected item must be a folder record of this parser (ROOT,
// files and placeholders do nothing).
SaveReport saveSelectedFolder(FsBrowser &browser, const ItemTree &tree, ItemHandle selected,
                              const std::filesystem::path &out, Progress &progress,
                              WorkerControl &control);

} // namespace quillon
