// The session layer: names of file systems given by hand, the rules each volume's scan applies
// to the options it is given, and the stop count that tells a stopped scan from a failed one.
#include "core/progress.h"
#include "core/worker_control.h"
#include "disk/memory_reader.h"
#include "session/fs_registry.h"
#include "support/fat_builder.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Each name goes through fsKindFromName. The pairs show that letter case does not matter ("FAT16",
// "Fat32", "exFAT"), that "FAT64" and "EXTX" name exFAT and ext, and that FAT12 or an unknown name
// such as "swap" gives no kind.
TEST(FsRegistry, NamesGivenByHandAndKindsThatCannotBeRead) {
  const struct {
    const char *name;
    std::optional<FsKind> kind;
  } names[] = {{"ntfs", FsKind::Ntfs},     {"FAT16", FsKind::Fat16}, {"Fat32", FsKind::Fat32},
               {"exFAT", FsKind::ExFat},   {"FAT64", FsKind::ExFat}, {"ext4", FsKind::Ext},
               {"EXTX", FsKind::Ext},      {"hfs+", FsKind::HfsPlus}, {"FAT12", std::nullopt},
               {"swap", std::nullopt}};
  for (const auto &n : names) {
    EXPECT_EQ(fsKindFromName(n.name), n.kind) << n.name;
  }
  // A kind can exist without a reader: fileSystemFor gives null for Other and for Fat12, so
  // neither can be opened for a scan.
  EXPECT_EQ(fileSystemFor(FsKind::Other), nullptr);
  EXPECT_EQ(fileSystemFor(FsKind::Fat12), nullptr);
}

// What each file system says to options that do not apply to it, before reading anything.
TEST(VolumeScan, OptionsThatDoNotApplyAreRefusedOrFailWithTheirTexts) {
  MemoryReader disk(std::vector<std::uint8_t>(1 << 20));
  NullProgress progress;
  WorkerControl control;
  ScanOptions heap;
  heap.mode = ScanMode::Advanced;
  // An Advanced mode with a heap setting; the FAT16 case below expects these options refused with
  // the exFAT-only --heap text.
  heap.advanced.heap = 0;
  ScanOptions formatted;
  formatted.formatted = true;
  ScanOptions deep;
  deep.mode = ScanMode::Deep;
  ScanOptions advanced;
  advanced.mode = ScanMode::Advanced;
  // Refused marks an option the volume does not take (--heap, formatted), and Failed marks a mode
  // its file system does not read. Because why is matched with find, each text here need only be a
  // part of the full reason.
  const struct {
    const char *type;
    ScanOptions options;
    ScanOutcome::Status status;
    const char *why;
  } cases[] = {
      {"FAT32", deep, ScanOutcome::Status::Failed, "the deep mode reads NTFS volumes"},
      {"FAT16", heap, ScanOutcome::Status::Refused, "--heap applies to exFAT volumes only"},
      {"extX", deep, ScanOutcome::Status::Failed, "ext volumes are read in the standard mode"},
      {"extX", formatted, ScanOutcome::Status::Refused, "apply to FAT-family volumes only"},
      {"HFS+", advanced, ScanOutcome::Status::Failed, "read in the standard or the deep mode"},
      {"FAT64", deep, ScanOutcome::Status::Failed, "the deep mode reads NTFS volumes"},
  };
  for (const auto &c : cases) {
    // 2048 sectors from sector 0 is 2048 × 512 = 1 MiB, the whole blank disk.
    const VolumeRecord volume = makeVolumeRecord(c.type, 0, 2048);
    auto scan = openVolumeScan(disk, volume, progress, control);
    // Stop here if a type has no scan, because the next line would call through a null pointer.
    ASSERT_NE(scan, nullptr) << c.type;
    const ScanOutcome outcome = scan->scan(c.options);
    EXPECT_EQ(outcome.status, c.status) << c.type;
    EXPECT_NE(outcome.why.find(c.why), std::string::npos) << c.type << ": " << outcome.why;
  }
}

TEST(VolumeScan, AFailedScanSaysWhyAndAStoppedOneSaysStopped) {
  NullProgress progress;
  WorkerControl control;
  MemoryReader blank(std::vector<std::uint8_t>(1 << 20));
  const VolumeRecord volume = makeVolumeRecord("FAT32", 0, 2048);
  auto failed = openVolumeScan(blank, volume, progress, control);
  // Default options on a zeroed disk make the FAT32 check of the boot sector fail, and the outcome
  // carries a short what and a separate why.
  const ScanOutcome nothing = failed->scan({});
  EXPECT_EQ(nothing.status, ScanOutcome::Status::Failed);
  EXPECT_EQ(nothing.what, "cannot read the FAT32 volume");
  EXPECT_EQ(nothing.why, "its boot sector does not describe a FAT32 volume");

  // A stop that comes while the scan runs makes the scan a stopped one. Under EndsPhase the
  // scan goes on with what its phases found and lists it; under EndsRun nothing is listed.
  struct StopAtFirstStatus final : Progress {
    explicit StopAtFirstStatus(WorkerControl &c) : control(c) {}
    void setStatus(std::string_view) override {
      // Only the first status requests a stop, so however many statuses a run reports, the count
      // stays at one, as checked at the end of each run.
      if (control.stopRequests() == 0) {
        control.requestStop();
      }
    }
    void setSecondStatus(std::string_view) override {}
    void setRange(std::uint64_t, std::uint64_t) override {}
    void setPosition(std::uint64_t) override {}
    MessageAnswer message(std::string_view, std::string_view, MessageIcon,
                          MessageButtons) override {
      return MessageAnswer::Ok;
    }
    WorkerControl &control;
  } stopping(control);
  // A small FAT32 image whose root holds HELLO.TXT, with its five bytes written in the chain of
  // cluster 3, so a finished phase has something to list.
  test::FatBuilder b(true);
  b.writeRoot({test::fatShortSlot("HELLO.TXT", 0x20, 3, 5)});
  b.writeChain({3}, {'h', 'e', 'l', 'l', 'o'});
  MemoryReader good(b.image);
  for (const StopRule rule : {StopRule::EndsPhase, StopRule::EndsRun}) {
    // A fresh control per run, so stopRequests starts at 0 and the first status of each run
    // triggers exactly one stop.
    WorkerControl runControl;
    StopAtFirstStatus stopping(runControl);
    auto scan = openVolumeScan(good, volume, stopping, runControl);
    ScanOptions options;
    options.stopRule = rule;
    const ScanOutcome stopped = scan->scan(options);
    const bool keeps = rule == StopRule::EndsPhase;
    EXPECT_EQ(stopped.status, ScanOutcome::Status::Stopped);
    EXPECT_EQ(stopped.what, "scan stopped");
    // EndsPhase expects the outcome listed and the tree given a root item; EndsRun expects
    // neither, and the root stays kNoItem.
    EXPECT_EQ(stopped.listed, keeps);
    EXPECT_EQ(scan->tree().rootItem() != kNoItem, keeps);
    EXPECT_EQ(runControl.stopRequests(), 1U);
  }
}

TEST(VolumeScan, AScannedVolumeFillsTheTopLevel) {
  test::FatBuilder b(true);
  b.writeRoot({test::fatShortSlot("HELLO.TXT", 0x20, 3, 5)});
  b.writeChain({3}, {'h', 'e', 'l', 'l', 'o'});
  MemoryReader disk(b.image);
  NullProgress progress;
  WorkerControl control;
  // The record covers the whole image as size / 512 sectors; a 1 MiB image, for example, gives
  // 2048.
  auto scan = openVolumeScan(disk, makeVolumeRecord("FAT32", 0, b.image.size() / 512), progress,
                             control);
  ASSERT_EQ(scan->scan({}).status, ScanOutcome::Status::Scanned);
  const ItemHandle root = scan->tree().rootItem();
  ASSERT_NE(root, kNoItem);
  // Children under the root show that the root directory's entry reached the top level.
  EXPECT_TRUE(scan->tree().hasChildren(root));
}

} // namespace
} // namespace quillon
