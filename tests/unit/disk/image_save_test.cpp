// The disk-image save: output naming, chunked copy with its texts, stop, and the free-space
// refusal that leaves nothing behind.
#include "core/progress.h"
#include "core/worker_control.h"
#include "disk/image_save.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include "support/file_size_limit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace quillon::test {
namespace {

// A FLAT VMDK extent reads the file's bytes as the disk itself, so the copy of a raw pattern file
// must equal that file byte for byte.
ReaderChoice flat() {
  ReaderChoice c;
  c.type = ImageType::Vmdk;
  c.extentType = "FLAT";
  return c;
}

// bytes must be at least 3 MiB. The pattern values run from 1 upward, so zero bytes appear only in
// the hole, and a copy that loses the tail shows up as zeros where the last 4096 bytes should be.
std::vector<std::uint8_t> patternDisk(std::size_t bytes) {
  std::vector<std::uint8_t> d(bytes, 0);
  // Data at the start, a hole of zeros, and data up to the very last byte.
  for (std::size_t i = 0; i < 3 * 1024 * 1024; ++i) {
    d[i] = static_cast<std::uint8_t>(i % 251 + 1);
  }
  for (std::size_t i = bytes - 4096; i < bytes; ++i) {
    d[i] = static_cast<std::uint8_t>(i % 13 + 1);
  }
  return d;
}

TEST(ImageSave, OutputNameSkipsExistingFiles) {
  TempDir dir;
  // The output name is the source file name plus ".img", placed in the output folder.
  EXPECT_EQ(imageOutputPath(dir.path(), "/images/disk.vmdk"), dir / "disk.vmdk.img");
  writeFileText(dir / "disk.vmdk.img", "x");
  // When a name is taken, a counter starting at 1 goes in front of it. An empty source name falls
  // back to "Recovered_diskimg.img".
  EXPECT_EQ(imageOutputPath(dir.path(), "/images/disk.vmdk"), dir / "1disk.vmdk.img");
  writeFileText(dir / "1disk.vmdk.img", "x");
  EXPECT_EQ(imageOutputPath(dir.path(), "/images/disk.vmdk"), dir / "2disk.vmdk.img");
  EXPECT_EQ(imageOutputPath(dir.path(), ""), dir / "Recovered_diskimg.img");
}

TEST(ImageSave, CopiesTheWholeDiskInChunksWithItsTexts) {
  TempDir dir;
  const auto disk = patternDisk(12U << 20);
  writeFileBytes(dir / "disk.raw", disk);
  RecordingProgress rec;
  WorkerControl control;
  const ImageSaveResult r = saveDiskImage(flat(), dir / "disk.raw", dir / "out.img", rec, control);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.written, 12U << 20);
  EXPECT_TRUE(readFileBytes(dir / "out.img") == disk);
  // The copy moves 5 MiB per chunk, so 12 MiB reports at 5, 10 and 12 MB. The GB figure is MB /
  // 1024 to six decimals, so 5 / 1024 shows as 0.004883. The saved text comes last.
  EXPECT_EQ(rec.statuses(),
            (std::vector<std::string>{"5 MB of 12 MB or 0.004883 GB of 0.011719 GB Saved",
                                      "10 MB of 12 MB or 0.009766 GB of 0.011719 GB Saved",
                                      "12 MB of 12 MB or 0.011719 GB of 0.011719 GB Saved",
                                      kImageSavedText}));
  // The range counts 512-byte sectors: 12 MiB / 512 = 24576, and position 20480 is 10 MiB in the
  // same unit.
  EXPECT_EQ(rec.range(), std::make_pair(std::uint64_t{0}, std::uint64_t{24576}));
  EXPECT_EQ(rec.positions(), (std::vector<std::uint64_t>{0, 20480}));
}

TEST(ImageSave, StopAfterTheFirstChunk) {
  TempDir dir;
  writeFileBytes(dir / "disk.raw", patternDisk(12U << 20));
  RecordingProgress rec;
  WorkerControl control;
  // The stop is requested before the call, yet the first 5 MiB chunk is still written. The output
  // keeps that partial data, and the saved text is still the last status.
  control.requestStop(); // seen after the first chunk
  const ImageSaveResult r = saveDiskImage(flat(), dir / "disk.raw", dir / "out.img", rec, control);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(std::filesystem::file_size(dir / "out.img"), 5U << 20);
  EXPECT_EQ(rec.statuses().back(), kImageSavedText);
}

TEST(ImageSave, NotEnoughSpaceRefusesBeforeWritingAndLeavesNoFile) {
  TempDir dir;
  writeFileBytes(dir / "disk.raw", patternDisk(12U << 20));
  RecordingProgress rec;
  WorkerControl control;
  ImageSaveResult r;
  {
    // The limit holds only for this block, so the checks after it run without it. 1 MiB is below
    // the 12 MiB disk, so the save must refuse before writing any status or creating any file.
    const FileSizeLimit limit(1U << 20); // below the disk's size
    ASSERT_TRUE(limit.ok());
    r = saveDiskImage(flat(), dir / "disk.raw", dir / "out.img", rec, control);
  }
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(rec.messages().size(), 1U);
  EXPECT_EQ(rec.messages()[0].text, "Insufficient Disk Space in saving Location");
  // The refusal comes as a message with this caption rather than as a status line.
  EXPECT_EQ(rec.messages()[0].caption, "Quillon(Full) v3.02");
  EXPECT_TRUE(rec.statuses().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "out.img"));
}

TEST(ImageSave, UnopenableImageOrOutput) {
  TempDir dir;
  RecordingProgress rec;
  WorkerControl control;
  // When the image cannot be opened, the reason goes into r.error and no output file is created.
  ImageSaveResult r = saveDiskImage(flat(), dir / "missing.raw", dir / "out.img", rec, control);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot open the image"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.img"));

  writeFileBytes(dir / "disk.raw", patternDisk(4U << 20));
  // The output folders do not exist. rec is shared with the first call, so back() checks the
  // newest message.
  r = saveDiskImage(flat(), dir / "disk.raw", dir / "no" / "such" / "out.img", rec, control);
  EXPECT_FALSE(r.ok);
  ASSERT_FALSE(rec.messages().empty());
  EXPECT_EQ(rec.messages().back().text, "File cannot be Created");
}

} // namespace
} // namespace quillon::test
