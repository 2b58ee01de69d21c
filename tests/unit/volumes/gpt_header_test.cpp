// Whether a disk should be read through its GUID partition table without being told to.
#include "volumes/gpt_header.h"

#include "disk/memory_reader.h"
#include "support/disk_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <zlib.h>

namespace quillon {
namespace {

using test::DiskBuilder;

// Writes the header's CRC again over its (possibly changed) header size.
void resealHeader(DiskBuilder &d) {
  // Sector 1 holds the header. Its CRC field at offset 16 is zeroed first because the CRC is
  // computed with that field as zero.
  const auto h = d.sectors(1);
  putLe(h, 16, 0, 4);
  // The size is capped at 512 so a size of 513 still hashes only the sector's bytes, and the size
  // check then rejects it.
  const std::uint32_t size = std::min<std::uint32_t>(le32(h, 12), 512);
  // zlib's crc32 over size bytes, written back little-endian at offset 16.
  putLe(h, 16, ::crc32(0L, h.data(), size), 4);
}

TEST(GptDisk, AProtectiveEntryAndASoundHeaderMakeAGptDisk) {
  const struct {
    const char *what;
    std::function<void(DiskBuilder &)> change;
    bool gpt;
  } cases[] = {
      {"as partitioning tools leave it", [](DiskBuilder &) {}, true},
      {"a hybrid MBR: the protective entry beside others",
       [](DiskBuilder &d) { d.tableEntry(0, 1, 0xEE, 1, 4000).tableEntry(0, 0, 0x07, 2048, 2048); },
       true},
      {"a header of 512 bytes",
       [](DiskBuilder &d) {
         putLe(d.sectors(1), 12, 512, 4);
         resealHeader(d);
       },
       true},
      {"no protective entry", [](DiskBuilder &d) { d.tableEntry(0, 0, 0x07, 1, 8191); }, false},
      {"a header changed after its CRC was written", [](DiskBuilder &d) { d.sectors(1)[80] ^= 1; },
       false},
      {"a header CRC that is off", [](DiskBuilder &d) { d.sectors(1)[16] ^= 1; }, false},
      {"no signature",
       [](DiskBuilder &d) {
         d.sectors(1)[0] = 'X';
         resealHeader(d);
       },
       false},
      {"a header size under 92 bytes",
       [](DiskBuilder &d) {
         putLe(d.sectors(1), 12, 91, 4);
         resealHeader(d);
       },
       false},
      {"a header size over one sector",
       [](DiskBuilder &d) {
         putLe(d.sectors(1), 12, 513, 4);
         resealHeader(d);
       },
       false},
  };
  for (const auto &c : cases) {
    DiskBuilder d(8192);
    // One partition, sectors 2048 to 4095, on an 8192-sector disk; each case then changes the MBR
    // or the header.
    d.gpt({{test::kLinuxDataGuid, 2048, 4095, u"root"}});
    c.change(d);
    // The first 1024 bytes are sector 0, with the partition table, and sector 1, with the header.
    EXPECT_EQ(shouldReadAsGpt(Bytes(d.bytes()).first(1024)), c.gpt) << c.what;
    const auto reader = d.reader();
    reader->baseOffset = 2048 * 512; // a volume's reads do not hide the disk's first sectors
    EXPECT_EQ(shouldReadAsGpt(*reader), c.gpt) << c.what;
    // The check leaves baseOffset as it found it.
    EXPECT_EQ(reader->baseOffset, 2048U * 512) << c.what;
  }
  // Empty bytes or an empty disk are not GPT.
  EXPECT_FALSE(shouldReadAsGpt(Bytes{}));
  EXPECT_FALSE(shouldReadAsGpt(*DiskBuilder(0).reader()));
}

} // namespace
} // namespace quillon
