// Writing finds to files: choosing the finds below a tree item, one category folder each, and
// copying each find's bytes from the volume through the shared writer.
#include "carving/find_writer.h"

#include "core/file_data.h"
#include "core/output_files.h"
#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"

#include <algorithm>
#include <map>
#include <new>

namespace quillon {

namespace {

std::optional<std::size_t> resultIndex(const myJpg &engine, const ItemTree &tree, ItemHandle item) {
  if (tree.icon(item) != IconKind::File) {
    return std::nullopt;
  }
  const auto *index = std::get_if<std::int64_t>(&tree.data(item));
  if (index == nullptr || *index < 0 ||
      static_cast<std::uint64_t>(*index) >= engine.results.size()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*index);
}

std::string failureText(const std::string &name, const std::string &why) {
  std::string text = name;
  text += ": ";
  text += why;
  return text;
}

// Copies the find's bytes from the volume, cut at the volume's end, through the shared writer.
SaveResult copyFind(const CarvingResult &find, std::uint64_t volumeSize, VolumeBytes &volume,
                    OutputFile &out, WorkerControl &control) {
  FileData data;
  if (find.start < volumeSize) {
    data.addVolume(find.start, std::min(find.size, volumeSize - find.start));
  }
  try {
    return writeFileData(
        data,
        [&volume](std::uint64_t offset, std::span<std::uint8_t> bytes) {
          return volume.read(offset, bytes);
        },
        out, control);
  } catch (const std::bad_alloc &) {
    out.discard();
    return saveFailure("no memory for the copy buffer");
  }
}

} // namespace

std::vector<ItemHandle> findItemsBelow(const myJpg &engine, const ItemTree &tree, ItemHandle item,
                                       FindSelection selection) {
  std::vector<ItemHandle> finds;
  if (!tree.valid(item)) {
    return finds;
  }
  // Depth-first in tree order with an explicit stack (children pushed in reverse).
  std::vector<ItemHandle> stack{item};
  while (!stack.empty()) {
    const ItemHandle h = stack.back();
    stack.pop_back();
    if (resultIndex(engine, tree, h)) {
      finds.push_back(h);
    }
    const std::vector<ItemHandle> &children = tree.children(h);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  if (selection == FindSelection::CheckedOrAll) {
    std::vector<ItemHandle> checked;
    std::copy_if(finds.begin(), finds.end(), std::back_inserter(checked),
                 [&](ItemHandle h) { return tree.isChecked(h); });
    if (!checked.empty()) {
      return checked;
    }
  }
  return finds;
}

FindWriteReport writeFinds(const myJpg &engine, const ItemTree &tree, ItemHandle item,
                           VolumeBytes &volume, const std::filesystem::path &folder,
                           Progress &progress, WorkerControl &control, FindSelection selection,
                           bool endMessage) {
  FindWriteReport report;
  const std::vector<ItemHandle> finds = findItemsBelow(engine, tree, item, selection);
  report.counted = finds.size();
  std::map<std::string, std::filesystem::path> categoryFolders;
  progress.setRange(0, finds.size());
  for (std::size_t i = 0; i < finds.size(); ++i) {
    progress.setPosition(i);
    if (control.stopRequested()) {
      report.stopped = true;
      break;
    }
    const std::string &name = tree.text(finds[i]);
    const CarvingResult &find = engine.results[*resultIndex(engine, tree, finds[i])];
    const std::string &category =
        find.rule < engine.rules.size() ? engine.rules[find.rule].category : std::string();
    progress.setStatus("Saving " + name);

    auto known = categoryFolders.find(category);
    if (known == categoryFolders.end()) {
      std::string error;
      const std::string folderName =
          safeComponent(category).empty() ? std::string(kNoCategoryFolder) : category;
      const auto made = makeFolderInside(folder, folderName, &error);
      if (!made) {
        report.failures.push_back(failureText(name, error));
        continue;
      }
      known = categoryFolders.emplace(category, *made).first;
    }
    OutputFile out;
    if (!out.open(known->second, name)) {
      report.failures.push_back(failureText(name, out.error()));
      continue;
    }
    const SaveResult saved = copyFind(find, engine.volumeSize, volume, out, control);
    if (saved.status == SaveStatus::Stopped) {
      report.stopped = true; // the half-written file is gone
      break;
    }
    if (saved.status == SaveStatus::Failed) {
      report.failures.push_back(failureText(name, saved.error));
      continue;
    }
    if (saved.status == SaveStatus::Partial) {
      report.failures.push_back(failureText(name, saved.warning));
    }
    if (find.start >= engine.volumeSize || find.size > engine.volumeSize - find.start) {
      ++report.cut;
    }
    ++report.written;
    report.paths.push_back(saved.path);
  }
  progress.setPosition(finds.size());
  if (endMessage) {
    progress.inform(report.failures.empty() ? std::string(kSavingDoneText)
                                            : format("%s. %zu file(s) could not be written.",
                                                     kSavingDoneText, report.failures.size()));
  }
  return report;
}

} // namespace quillon
