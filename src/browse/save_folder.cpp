// The save procedure and the folder walks behind it.
#include "browse/save_folder.h"

#include "browse/folder_walk.h"
#include "core/output_files.h"
#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"

#include <algorithm>
#include <optional>

namespace quillon {

namespace {

// The folder an image's folder name becomes inside parent. A name that cannot be a path
// component (".." or only white space) gets underscores instead, so its contents are still
// saved; a name taken by something that is not a folder gets a numbered variant.
std::optional<std::filesystem::path> folderFor(const std::filesystem::path &parent,
                                               const std::string &name, std::string &error) {
  std::string component = safeComponent(name);
  if (component.empty()) {
    component.assign(std::max<std::size_t>(1, std::min(name.size(), kMaxNameBytes)), '_');
  }
  if (auto made = makeFolderInside(parent, component, &error)) {
    return made;
  }
  const std::filesystem::path other = uniqueFolder(parent, component);
  std::error_code ec;
  if (other.parent_path() == parent && std::filesystem::create_directory(other, ec)) {
    return other;
  }
  return std::nullopt;
}

} // namespace

void noteSaved(const SaveResult &saved, const std::filesystem::path &meant, SaveReport &report) {
  switch (saved.status) {
  case SaveStatus::Partial:
    ++report.partial;
    report.warnings.push_back(saved.path.string() + ": " + saved.warning);
    if (saved.unreadable) {
      report.incomplete.push_back(saved.path);
    }
    [[fallthrough]];
  case SaveStatus::Complete:
    ++report.written;
    report.bytes += saved.bytes;
    break;
  case SaveStatus::Failed:
    report.failures.push_back(meant.string() + ": " + saved.error);
    break;
  case SaveStatus::Stopped:
    report.status = SaveReport::Status::Stopped;
    break;
  }
}

void addReport(const SaveReport &part, SaveReport &total) {
  total.counted += part.counted;
  total.handled += part.handled;
  total.written += part.written;
  total.partial += part.partial;
  total.skipped += part.skipped;
  total.bytes += part.bytes;
  total.failures.insert(total.failures.end(), part.failures.begin(), part.failures.end());
  total.warnings.insert(total.warnings.end(), part.warnings.begin(), part.warnings.end());
  total.incomplete.insert(total.incomplete.end(), part.incomplete.begin(), part.incomplete.end());
}

std::uint64_t countFiles(FsBrowser &browser, const ItemData &folder, WorkerControl *control) {
  std::uint64_t count = 0;
  walkBelow(
      browser, folder, 0, control, [&](const ItemData &, const EntryInfo &, int) { ++count; },
      [](const ItemData &, const EntryInfo &, int, int) { return true; },
      [](const ItemData &, const EntryInfo &, int) {});
  return count;
}

void saveFolderContents(FsBrowser &browser, const ItemData &folder,
                        const std::filesystem::path &out, Progress &progress,
                        WorkerControl &control, std::uint64_t &counter, SaveReport &report) {
  const bool finished = walkBelow(
      browser, folder, out, &control,
      [&](const ItemData &file, const EntryInfo &info, const std::filesystem::path &path) {
        progress.setPosition(counter);
        ++counter;
        ++report.handled;
        progress.setStatus("saving File  " + (path / "").string() + info.name);
        progress.setSecondStatus(
            format("File size: %llu kb", static_cast<unsigned long long>(info.statusSize / 1024)));
        if (!browser.writesFile(info)) {
          ++report.skipped;
        } else {
          noteSaved(browser.saveFile(file, path), path / info.name, report);
        }
        progress.setSecondStatus("");
      },
      [&](const ItemData &record, const EntryInfo &info, const std::filesystem::path &path,
          std::filesystem::path &inner) {
        progress.setPosition(counter);
        if (info.name.empty()) {
          return true; // a nameless folder's contents go where it stands
        }
        // The orphan folder is no folder of the volume: with nothing in it, it is not made.
        if (info.name == kOrphanFolderName && countFiles(browser, record, &control) == 0) {
          return false;
        }
        std::string error;
        if (auto made = folderFor(path, info.name, error)) {
          inner = *made;
          return true;
        }
        // Its files could not be written anywhere under their folder: count them as failed.
        report.failures.push_back((path / info.name).string() + ": " + error);
        return false;
      },
      [&](const ItemData &, const EntryInfo &info, const std::filesystem::path &path) {
        report.failures.push_back((path / info.name).string() +
                                  ": folders nest too deep to be followed");
      });
  if (!finished) {
    report.status = SaveReport::Status::Stopped;
  }
}

namespace {

// The question before a save, with the number of files counted.
bool userGoesOn(Progress &progress, std::uint64_t counted) {
  progress.setRange(0, counted);
  return progress.message(format("number of files found inside this folder = %lld .do u want to "
                                 "continue dumping these files..?",
                                 static_cast<long long>(counted)),
                          kAppTitle, MessageIcon::Question,
                          MessageButtons::YesNo) == MessageAnswer::Yes;
}

bool isFolderRecord(FsBrowser &browser, const ItemData &record) {
  return std::holds_alternative<std::monostate>(record) ||
         (browser.owns(record) && browser.info(record).folder);
}

// The folder out/folders..., made of safe names; nullopt (with the failure noted) when one
// cannot be made.
std::optional<std::filesystem::path> targetFolder(const std::filesystem::path &out,
                                                  const std::vector<std::string> &folders,
                                                  SaveReport &report) {
  std::filesystem::path at = out;
  for (const std::string &name : folders) {
    std::string error;
    const auto made = folderFor(at, name, error);
    if (!made) {
      report.failures.push_back((at / name).string() + ": " + error);
      return std::nullopt;
    }
    at = *made;
  }
  return at;
}

} // namespace

SaveReport saveFolder(FsBrowser &browser, const ItemData &folder, const std::filesystem::path &out,
                      Progress &progress, WorkerControl &control) {
  SaveReport report;
  if (out.empty()) {
    progress.inform(kSelectOutputFolderText);
    report.status = SaveReport::Status::NoOutputFolder;
    return report;
  }
  if (!isFolderRecord(browser, folder)) {
    report.status = SaveReport::Status::NotAFolder;
    return report;
  }
  report.counted = countFiles(browser, folder);
  if (!userGoesOn(progress, report.counted)) {
    report.status = SaveReport::Status::Declined;
    return report;
  }
  std::uint64_t counter = 0;
  saveFolderContents(browser, folder, out, progress, control, counter, report);
  progress.setPosition(report.counted);
  progress.inform(kSavingDoneText);
  return report;
}

std::vector<SaveTarget> checkedTargets(FsBrowser &browser, const ItemTree &tree) {
  std::vector<SaveTarget> targets;
  const ItemHandle root = tree.rootItem();
  if (root == kNoItem) {
    return targets;
  }
  // Partly checked folders are entered; the stack keeps tree order.
  struct Pending {
    ItemHandle item;
    std::vector<std::string> folders;
  };
  std::vector<Pending> stack{{root, {}}};
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    const CheckImage image = tree.checkImage(at.item);
    const ItemData &record = tree.data(at.item);
    if (image == CheckImage::Checked && tree.icon(at.item) != IconKind::Placeholder &&
        (std::holds_alternative<std::monostate>(record) || browser.owns(record))) {
      targets.push_back({record, std::move(at.folders)});
      continue;
    }
    if (image != CheckImage::Tristate) {
      continue;
    }
    std::vector<std::string> inner = at.folders;
    if (at.item != root) {
      inner.push_back(tree.text(at.item));
    }
    const std::vector<ItemHandle> &children = tree.children(at.item);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back({*it, inner});
    }
  }
  return targets;
}

SaveReport saveTargets(FsBrowser &browser, const std::vector<SaveTarget> &targets,
                       const std::filesystem::path &out, Progress &progress,
                       WorkerControl &control) {
  SaveReport report;
  if (out.empty()) {
    progress.inform(kSelectOutputFolderText);
    report.status = SaveReport::Status::NoOutputFolder;
    return report;
  }
  for (const SaveTarget &t : targets) {
    report.counted += isFolderRecord(browser, t.record) ? countFiles(browser, t.record) : 1;
  }
  if (!userGoesOn(progress, report.counted)) {
    report.status = SaveReport::Status::Declined;
    return report;
  }
  std::uint64_t counter = 0;
  for (const SaveTarget &t : targets) {
    if (report.status == SaveReport::Status::Stopped || control.stopRequested()) {
      report.status = SaveReport::Status::Stopped;
      break;
    }
    const auto folder = targetFolder(out, t.folders, report);
    if (!folder) {
      continue;
    }
    if (std::holds_alternative<std::monostate>(t.record)) {
      saveFolderContents(browser, t.record, *folder, progress, control, counter, report);
      continue;
    }
    const EntryInfo info = browser.info(t.record);
    if (info.folder) {
      std::string error;
      if (const auto inner = folderFor(*folder, info.name, error)) {
        saveFolderContents(browser, t.record, *inner, progress, control, counter, report);
      } else {
        report.failures.push_back((*folder / info.name).string() + ": " + error);
      }
      continue;
    }
    progress.setPosition(counter);
    ++counter;
    ++report.handled;
    progress.setStatus("saving File  " + (*folder / "").string() + info.name);
    if (!browser.writesFile(info)) {
      ++report.skipped;
    } else {
      noteSaved(browser.saveFile(t.record, *folder), *folder / info.name, report);
    }
  }
  progress.setPosition(report.counted);
  progress.inform(kSavingDoneText);
  return report;
}

SaveReport saveSelectedFolder(FsBrowser &browser, const ItemTree &tree, ItemHandle selected,
                              const std::filesystem::path &out, Progress &progress,
                              WorkerControl &control) {
  if (out.empty()) {
    progress.inform(kSelectOutputFolderText);
    SaveReport report;
    report.status = SaveReport::Status::NoOutputFolder;
    return report;
  }
  if (!tree.valid(selected) || tree.icon(selected) == IconKind::Placeholder ||
      std::holds_alternative<std::monostate>(tree.data(selected))) {
    SaveReport report;
    report.status = SaveReport::Status::NotAFolder;
    return report;
  }
  return saveFolder(browser, tree.data(selected), out, progress, control);
}

} // namespace quillon
