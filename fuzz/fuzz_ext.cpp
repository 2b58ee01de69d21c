// Fuzz target for ext2/ext3/ext4: the input (capped at 8 MiB, padded to whole sectors) is a
// volume. It is scanned in the standard mode (its journal read, the files it shows were deleted
// added), every node is listed through the browse adapter with its list texts and times, the
// top level is put into a tree, and the first few files are saved into a private folder. The
// input is also read as a journal file by itself, so that damaged tags, revokes and transaction
// chains are met without a volume around them.
#include "browse/ext_browser.h"
#include "browse/tree_growth.h"
#include "core/item_tree.h"
#include "core/progress.h"
#include "core/worker_control.h"
#include "disk/memory_reader.h"
#include "fs/ext/ext2.h"
#include "fs/ext/ext_journal.h"
#include "fuzz_browse_support.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace {

// The input as a journal file of whole blocks, walked and every copy looked up as of now.
void walkAsJournal(const std::vector<std::uint8_t> &bytes) {
  std::string why;
  const auto sb = quillon::ext::parseJournalSuperblock(bytes, why);
  if (!sb || bytes.size() < sb->blockSize) {
    return;
  }
  quillon::ext::JournalWalkRules rules;
  rules.journalBlocks = bytes.size() / sb->blockSize;
  rules.volumeBlocks = std::uint64_t{1} << 32;
  const auto index = quillon::ext::indexJournal(
      *sb,
      [&](std::uint64_t position, std::span<std::uint8_t> out) {
        if (position > bytes.size() / sb->blockSize ||
            out.size() > bytes.size() - position * sb->blockSize) {
          return false;
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position * sb->blockSize),
                    out.size(), out.begin());
        return true;
      },
      rules);
  for (const std::uint64_t block : index.blocks()) {
    (void)index.copyAsOf(block, quillon::ext::kJournalNow);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  constexpr std::size_t kMaxVolumeBytes = 8 << 20;
  std::vector<std::uint8_t> volume(data, data + std::min(size, kMaxVolumeBytes));
  walkAsJournal(volume);
  volume.resize((volume.size() + 511) / 512 * 512);
  quillon::MemoryReader reader(std::move(volume));
  quillon::NullProgress progress;
  quillon::WorkerControl control;
  quillon::ext2Class parser(reader, progress, control,
                            quillon::makeVolumeRecord("extX", 0, 8 * 2048));
  if (!parser.standardScan()) {
    return 0;
  }
  quillon::ExtBrowser browser(parser);
  quillon::ItemTree tree;
  quillon::fillTopLevel(browser, tree);
  quillon::fuzz::browseAndSave(browser);
  return 0;
}
