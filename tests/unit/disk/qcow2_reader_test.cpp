// FileReadSeekQcow2: L1/L2 mapping, subclusters, zero and compressed clusters, hostile tables
// and refused headers, on images built in memory.
#include "core/byte_order.h"
#include "disk/qcow2_reader.h"
#include "support/file_util.h"
#include "support/qcow2_builder.h"
#include "support/temp_dir.h"
#include "support/vhd_vdi_builder.h"

#include <functional>
#include <gtest/gtest.h>
#include <zlib.h>

namespace quillon {
namespace {

using test::diskPatternBytes;
using test::Qcow2Image;
using test::Qcow2Layout;
using Bytes8 = std::vector<std::uint8_t>;

// Bit 62 of a QCOW2 L2 entry marks the cluster as compressed.
constexpr std::uint64_t kCompressedBit = 1ULL << 62;

// Raw deflate of data, as compressed clusters hold it.
Bytes8 deflateRaw(const Bytes8 &data) {
  z_stream zs{};
  // windowBits -12 asks for raw deflate with no zlib header and a 4096-byte window, which is the
  // form that compressed clusters take.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -12, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound makes the buffer large enough for one Z_FINISH call to end the stream.
  Bytes8 out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<std::uint8_t *>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Appends data at an odd place after the end of the image and returns the compressed L2 entry
// that points to it.
std::uint64_t appendCompressed(Qcow2Image &image, const Qcow2Layout &layout, const Bytes8 &data) {
  const Bytes8 packed = deflateRaw(data);
  // The data starts 100 bytes past the old end, at an offset that is not a multiple of 512, and
  // the gap is filled with 0xEE.
  const std::uint64_t host = image.bytes.size() + 100;
  image.bytes.resize(host, 0xEE);
  image.bytes.insert(image.bytes.end(), packed.begin(), packed.end());
  // The file is then padded with 0xEE up to a multiple of 512 bytes.
  image.bytes.resize((image.bytes.size() + 511) / 512 * 512, 0xEE);
  // In a compressed entry, the host offset takes the low 62 − (clusterBits − 8) bits and the count
  // of extra 512-byte sectors sits above them. With 4096-byte clusters that is 58 bits of offset.
  const std::uint64_t offsetBits = 62 - (layout.clusterBits - 8);
  // This counts the sectors the data touches after its first one. For example, if host % 512 is
  // 300 and the data is 600 bytes, then (300 + 599) / 512 gives 1 extra sector.
  const std::uint64_t extraSectors = (host % 512 + packed.size() - 1) / 512;
  return kCompressedBit | extraSectors << offsetBits | host;
}

class Qcow2ReaderTest : public ::testing::Test {
protected:
  // The snapshot name has to be set before open. On failure the reader's reason is kept in error
  // and the result is null.
  std::unique_ptr<FileReadSeekQcow2> open(const Bytes8 &bytes, std::string snapshot = {}) {
    const std::filesystem::path p = dir / "disk.qcow2";
    test::writeFileBytes(p, bytes);
    auto r = std::make_unique<FileReadSeekQcow2>();
    r->snapshot = std::move(snapshot);
    if (!r->open(p)) {
      error = r->lastError();
      return nullptr;
    }
    return r;
  }
  // The disk's bytes through the const read; ok tells whether every run could be read.
  static Bytes8 read(const readWriteInterface &r, std::uint64_t at, std::size_t n, bool &ok) {
    // The buffer is filled with 0xAB first, so bytes the read fails to write cannot match the
    // expected data.
    Bytes8 out(n, 0xAB);
    ok = r.readAt(at, out);
    return out;
  }

  test::TempDir dir;
  std::string error;
};

TEST_F(Qcow2ReaderTest, StoredClustersReadAsThePatternWhereverTheyLie) {
  // The stored clusters are listed out of disk order, so their places in the file differ from
  // their places on the disk. The layouts cover version 2, 512-byte clusters, and 16 KiB clusters
  // with extended L2 entries.
  const Qcow2Layout layouts[] = {
      {.stored = std::vector<std::uint64_t>{5, 0, 63, 1, 2, 40}},
      {.version = 2, .stored = std::vector<std::uint64_t>{3, 2, 1}},
      {.clusterBits = 9, .diskSize = 128 * 1024, .stored = std::vector<std::uint64_t>{200, 7, 64}},
      {.clusterBits = 14,
       .diskSize = 512 * 1024,
       .extendedL2 = true,
       .stored = std::vector<std::uint64_t>{9, 0, 1}},
  };
  for (const Qcow2Layout &layout : layouts) {
    SCOPED_TRACE(testing::Message() << "v" << layout.version << " bits " << layout.clusterBits);
    const Qcow2Image image = buildQcow2(layout);
    const auto r = open(image.bytes);
    ASSERT_NE(r, nullptr) << error;
    ASSERT_EQ(r->sectorCount() * 512, layout.diskSize);
    // Every byte is zero except the stored clusters, which hold the pattern for their own disk
    // offset.
    Bytes8 expected(layout.diskSize, 0);
    const std::uint64_t cluster = 1ULL << layout.clusterBits;
    for (const std::uint64_t c : *layout.stored) {
      const Bytes8 data = diskPatternBytes(c * cluster, cluster);
      std::copy(data.begin(), data.end(),
                expected.begin() + static_cast<std::ptrdiff_t>(c * cluster));
    }
    bool ok = false;
    EXPECT_TRUE(read(*r, 0, layout.diskSize, ok) == expected);
    EXPECT_TRUE(ok);
    // A read that starts and ends inside clusters.
    EXPECT_TRUE(read(*r, cluster - 3, cluster + 7, ok) ==
                Bytes8(expected.begin() + static_cast<std::ptrdiff_t>(cluster - 3),
                       expected.begin() + static_cast<std::ptrdiff_t>(2 * cluster + 4)));
  }
}

TEST_F(Qcow2ReaderTest, ZeroCompressedAndSubclusterEntriesReadAsTheySay) {
  Qcow2Layout layout{.stored = std::vector<std::uint64_t>{0, 1, 2}};
  Qcow2Image image = buildQcow2(layout);
  const std::uint64_t cluster = 4096;
  // Cluster 1's entry still points at stored data and has bit 63 set. Bit 0, the zero flag, is
  // also set, so the read must give zeros anyway.
  image.putBe64(image.l2EntryOffset(1, layout), (1ULL << 63) | (image.dataOffset + cluster) | 1);
  // Cluster 5 was not stored; its entry now points at the compressed pattern appended past the
  // image.
  image.putBe64(image.l2EntryOffset(5, layout),
                appendCompressed(image, layout, diskPatternBytes(5 * cluster, cluster)));
  auto r = open(image.bytes);
  ASSERT_NE(r, nullptr) << error;
  bool ok = false;
  EXPECT_EQ(read(*r, cluster, cluster, ok), Bytes8(cluster, 0)) << "the zero flag wins";
  EXPECT_EQ(read(*r, 5 * cluster + 10, 100, ok), diskPatternBytes(5 * cluster + 10, 100));
  EXPECT_TRUE(ok);

  // Subclusters: allocated, zero and unallocated pieces of one cluster.
  Qcow2Layout ext{.clusterBits = 14,
                  .diskSize = 64 * 1024,
                  .extendedL2 = true,
                  .stored = std::vector<std::uint64_t>{0}};
  image = buildQcow2(ext);
  const std::uint64_t sub = 512;
  // The second word of an extended entry is the subcluster bitmap, with the allocated bits low and
  // the zero bits high. 0b0101 allocates subclusters 0 and 2, bit 3 zeroes subcluster 3, and
  // subcluster 1 stays unallocated. Only 0 and 2 should read the pattern.
  image.putBe64(image.l2EntryOffset(0, ext) + 8, 0b0101ULL | 0b1000ULL << 32);
  r = open(image.bytes);
  ASSERT_NE(r, nullptr) << error;
  Bytes8 expected(4 * sub, 0);
  for (const std::uint64_t s : {0, 2}) {
    const Bytes8 data = diskPatternBytes(s * sub, sub);
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(s * sub));
  }
  EXPECT_EQ(read(*r, 0, 4 * sub, ok), expected);
  EXPECT_TRUE(ok);
}

TEST_F(Qcow2ReaderTest, HostileTablesCostOnlyTheirClusters) {
  struct Case {
    const char *name;
    Qcow2Layout layout;
    std::function<void(Qcow2Image &, const Qcow2Layout &)> damage;
    std::uint64_t bad;  // a disk offset that must read as an error (zeros)
    std::uint64_t good; // a stored cluster's offset that still reads
  };
  // entryTo builds a damage step that writes value into cluster c's L2 entry.
  const auto entryTo = [](std::uint64_t c, std::uint64_t value) {
    return [=](Qcow2Image &i, const Qcow2Layout &l) { i.putBe64(i.l2EntryOffset(c, l), value); };
  };
  const Qcow2Layout small{.stored = std::vector<std::uint64_t>{0, 1}};
  // Two L2 tables of 512 entries: damage to the first leaves the second.
  const Qcow2Layout tables{.diskSize = 4 * 1024 * 1024,
                           .stored = std::vector<std::uint64_t>{0, 512}};
  const Qcow2Layout ext{.clusterBits = 14,
                        .diskSize = 64 * 1024,
                        .extendedL2 = true,
                        .stored = std::vector<std::uint64_t>{0, 1}};
  const Case cases[] = {
      {"L2 entry past the end of the file", small, entryTo(1, 1ULL << 40), 4096, 0},
      {"L2 entry not on a cluster", small, entryTo(1, 3 * 4096 + 512), 4096, 0},
      {"L1 entry past the end of the file", tables,
       [](Qcow2Image &i, const Qcow2Layout &) { i.putBe64(i.l1Offset, 1ULL << 40); }, 0,
       512 * 4096},
      {"L1 entry not on a cluster", tables,
       [](Qcow2Image &i, const Qcow2Layout &) { i.putBe64(i.l1Offset, i.l2Offset + 512); }, 0,
       512 * 4096},
      {"compressed cluster of garbage", small, entryTo(1, kCompressedBit | 600), 4096, 0},
      {"compressed cluster past the end of the file", small,
       entryTo(1, kCompressedBit | (1ULL << 40)), 4096, 0},
      {"compressed cluster that inflates past the cluster", small,
       [](Qcow2Image &i, const Qcow2Layout &l) {
         // 4097 bytes inflate to one byte more than a 4096-byte cluster can hold.
         i.putBe64(i.l2EntryOffset(1, l), appendCompressed(i, l, Bytes8(4096 + 1, 7)));
       },
       4096, 0},
      {"subcluster both allocated and zero", ext,
       [](Qcow2Image &i, const Qcow2Layout &l) {
         // Setting every allocated bit and also subcluster 0's zero bit contradicts itself.
         i.putBe64(i.l2EntryOffset(1, l) + 8, 0xFFFFFFFFULL | 1ULL << 32);
       },
       16384, 0},
      {"subcluster allocated in an unallocated cluster", ext, entryTo(1, 0), 16384, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Qcow2Image image = buildQcow2(c.layout);
    c.damage(image, c.layout);
    const auto r = open(image.bytes);
    ASSERT_NE(r, nullptr) << error;
    // ok starts as true, so the check after the read proves the read set it to false.
    bool ok = true;
    EXPECT_EQ(read(*r, c.bad, 512, ok), Bytes8(512, 0));
    EXPECT_FALSE(ok);
    EXPECT_EQ(read(*r, c.good, 512, ok), diskPatternBytes(c.good, 512));
    EXPECT_TRUE(ok);
  }
}

TEST_F(Qcow2ReaderTest, BadHeadersAreRefusedWithTheirReason) {
  struct Case {
    const char *name;
    Qcow2Layout layout;
    std::function<void(Qcow2Image &)> damage;
    const char *expected;
  };
  // field writes an n-byte big-endian value at a QCOW2 header offset: 4 is the version, 8 and 16
  // the backing file name's offset and length, 20 the cluster bits, 24 the disk size, 36 and 40
  // the L1 table's size and offset.
  const auto field = [](std::size_t off, std::uint64_t value, std::size_t n) {
    return [=](Qcow2Image &i) { putBe(i.bytes, off, value, n); };
  };
  const Case cases[] = {
      {"cluster bits 8", {}, field(20, 8, 4), "cluster bits 8 (9 to 21 are possible)"},
      {"cluster bits 22", {}, field(20, 22, 4), "cluster bits 22"},
      {"AES", {.cryptMethod = 1}, {}, "encrypted QCOW2 images cannot be read: disk.qcow2 is"},
      {"LUKS", {.cryptMethod = 2}, {}, "encrypted QCOW2 images cannot be read: "},
      {"unknown features",
       {.incompatible = 1ULL << 5 | 1ULL << 9},
       {},
       "incompatible features that cannot be read: bit 5, bit 9"},
      {"version 1", {}, field(4, 1, 4), "QCOW image of version 1"},
      {"L1 table larger than the file", {}, field(36, 1U << 30, 4), "its L1 table"},
      {"L1 table past the end", {}, field(40, 1ULL << 40, 8), "its L1 table"},
      {"absurd disk size", {}, field(24, 1ULL << 60, 8), "a disk of"},
      {"subclusters of small clusters", {.extendedL2 = true}, {}, "subclusters of 12-bit"},
      {"backing file name outside", {}, field(8, 1ULL << 40, 8), "backing file name"},
      {"no snapshot of that name", {}, {}, "has no snapshot snap; it has no snapshots"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Qcow2Image image = buildQcow2(c.layout);
    if (c.damage) {
      c.damage(image);
    }
    // A nonzero name length of 8 is needed so that the misplaced backing name offset gets checked.
    if (std::string(c.name) == "backing file name outside") {
      putBe(image.bytes, 16, 8, 4);
    }
    // Only the last case asks for a snapshot, named "snap". The reasons are matched as substrings
    // of error.
    const auto r = open(image.bytes, std::string(c.name).starts_with("no snapshot") ? "snap" : "");
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

} // namespace
} // namespace quillon
