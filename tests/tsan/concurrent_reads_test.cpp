// Several threads read one image at once through the positional readAt, and every byte is
// compared with the raw disk. Built with ThreadSanitizer, so a race in a reader's caches fails
// the test even when the bytes happen to come out right. The ranges are random, with many of
// them placed on grain, table, block and extent boundaries, on holes and on the disk's end.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "disk/vdi_reader.h"
#include "disk/vhd_reader.h"
#include "disk/vmdk_reader.h"
#include "disk/vmdk_split_reader.h"
#include "disk/volume_view.h"
#include "support/file_util.h"
#include "support/temp_dir.h"
#include "support/vmdk_builder.h"
#include "support/vmdk_delta_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <thread>

namespace quillon::test {
namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kReadsPerThread = 300;

// The first wrong read of one thread.
struct Fault {
  bool found = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t firstWrongByte = 0;
  bool readFailed = false;
};

// A random range: often on or just before a multiple of unit (a grain, block or extent
// boundary) or near the disk's end, otherwise anywhere up to a little past the end.
std::pair<std::uint64_t, std::uint64_t> randomRange(std::mt19937_64 &rng, std::uint64_t diskBytes,
                                                    std::uint64_t unit) {
  const auto below = [&rng](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  std::uint64_t offset = 0;
  switch (below(4)) {
  case 0:
    offset = below(diskBytes / unit + 1) * unit;
    offset -= std::min(offset, below(3) * 512 + below(2) * below(512));
    break;
  case 1:
    offset = diskBytes - std::min(diskBytes, below(2 * unit));
    break;
  default:
    offset = below(diskBytes + unit);
    break;
  }
  // Lengths from one byte to a few boundaries, at most about 1 MiB so that the checks stay
  // quick under the sanitizer.
  const std::uint64_t span = std::min<std::uint64_t>(unit, 512 * 1024);
  std::uint64_t length = 0;
  switch (below(3)) {
  case 0:
    length = 1 + below(1024);
    break;
  case 1:
    length = (1 + below(2 * span / 512)) * 512;
    break;
  default:
    length = 1 + below(2 * span);
    break;
  }
  return {offset, length};
}

// How many bytes of the range at offset lie on the disk; the rest lies past its end and reads
// as zeros.
std::uint64_t rawPart(const std::vector<std::uint8_t> &raw, std::uint64_t offset,
                      std::uint64_t length) {
  return offset < raw.size() ? std::min<std::uint64_t>(length, raw.size() - offset) : 0;
}

bool matches(const std::vector<std::uint8_t> &got, const std::vector<std::uint8_t> &raw,
             std::uint64_t offset) {
  const std::uint64_t n = rawPart(raw, offset, got.size());
  const std::uint8_t *tail = got.data() + n;
  const std::uint64_t zeros = got.size() - n;
  return std::memcmp(got.data(), raw.data() + (n == 0 ? 0 : offset), n) == 0 &&
         (zeros == 0 || (tail[0] == 0 && std::memcmp(tail, tail + 1, zeros - 1) == 0));
}

std::uint64_t firstWrongByte(const std::vector<std::uint8_t> &got,
                             const std::vector<std::uint8_t> &raw, std::uint64_t offset) {
  const std::uint64_t n = rawPart(raw, offset, got.size());
  for (std::uint64_t b = 0; b < got.size(); ++b) {
    if (got[b] != (b < n ? raw[offset + b] : 0)) {
      return b;
    }
  }
  return got.size();
}

// Reads from kThreads threads at once, all started together, and returns each thread's first
// wrong read.
std::vector<Fault> readTogether(const VolumeView &view, const std::vector<std::uint8_t> &raw,
                                std::uint64_t unit, std::uint64_t seed) {
  std::vector<Fault> faults(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed * 100 + t);
      std::vector<std::uint8_t> buffer;
      start.arrive_and_wait();
      for (unsigned i = 0; i < kReadsPerThread && !faults[t].found; ++i) {
        const auto [offset, length] = randomRange(rng, raw.size(), unit);
        buffer.assign(length, 0xEE);
        const bool ok = view.readAt(offset, buffer);
        if (!ok || !matches(buffer, raw, offset)) {
          faults[t] = {true, offset, length, firstWrongByte(buffer, raw, offset), !ok};
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  return faults;
}

void expectNoFault(const std::vector<Fault> &faults) {
  for (unsigned t = 0; t < faults.size(); ++t) {
    const Fault &f = faults[t];
    EXPECT_FALSE(f.found) << "thread " << t << ": read of " << f.length << " bytes at " << f.offset
                          << (f.readFailed
                                  ? " failed"
                                  : " is wrong from byte " + std::to_string(f.firstWrongByte));
  }
}

// The containers made by the real tools from one 12 MiB disk (fixtures/containers.tar.xz).
class ConcurrentReads : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "containers.tar.xz",
                               dir_->path()));
    raw_ = new std::vector<std::uint8_t>(readFileBytes(dir_->path() / "disk.raw"));
  }
  static void TearDownTestSuite() {
    delete raw_;
    raw_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path at(const char *name) { return dir_->path() / name; }

  static TempDir *dir_;
  static std::vector<std::uint8_t> *raw_;
};
TempDir *ConcurrentReads::dir_ = nullptr;
std::vector<std::uint8_t> *ConcurrentReads::raw_ = nullptr;

TEST_F(ConcurrentReads, EveryContainerGivesTheRawDiskToEveryThread) {
  constexpr std::uint64_t kGrain = 64 * 1024; // qemu-img's VMDK grains
  const auto descriptor = [] {
    auto r = std::make_unique<FileReadSeekVmdkSplit>();
    r->descriptorMode = true;
    return r;
  };
  const struct {
    const char *file;
    std::unique_ptr<readWriteInterface> reader;
    std::uint64_t unit;
  } cases[] = {
      {"sparse.vmdk", std::make_unique<FileReadSeekVmdk>(), kGrain},
      {"stream.vmdk", std::make_unique<FileReadSeekVmdk>(), kGrain}, // decompressed grains
      {"dynamic.vhd", std::make_unique<FileReadSeekVHD>(), 2 * 1024 * 1024},
      {"dynamic.vdi", std::make_unique<FileReadSeekVdi>(), 1024 * 1024},
      {"pieces.vmdk", descriptor(), 1000 * 512}, // extent files from sectors 0, 5000, 14000
  };
  std::uint64_t seed = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(c.reader->open(at(c.file))) << c.reader->lastError();
    ASSERT_EQ(c.reader->sectorCount() * 512, raw_->size());
    expectNoFault(
        readTogether(VolumeView(*c.reader, 0, raw_->size() + 4096), *raw_, c.unit, seed++));
  }
}

// QCOW2 images made by qemu-img (fixtures/qcow2.tar.xz): more inflated clusters than the cache
// keeps, and a layer of subclusters whose other pieces the threads read through its base.
TEST(ConcurrentReadsQcow2, CompressedClustersAndSubclusterLayers) {
  TempDir dir;
  ASSERT_TRUE(extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "qcow2.tar.xz", dir.path()));
  std::uint64_t seed = 100;
  for (const auto &[image, state] :
       {std::pair{"compressed.qcow2", "state0.raw"}, std::pair{"sub.qcow2", "state1.raw"}}) {
    SCOPED_TRACE(image);
    NullProgress progress;
    std::string error;
    const auto reader = openReader(ReaderChoice{}, dir.path() / image, progress, error);
    ASSERT_NE(reader, nullptr) << error;
    const std::vector<std::uint8_t> raw = readFileBytes(dir.path() / state);
    expectNoFault(readTogether(VolumeView(*reader, 0, raw.size()), raw, 64 * 1024, seed++));
  }
}

// Extents with tiny grain tables and more grains than the caches keep, so the threads keep
// evicting tables and decompressed grains that another thread may still be copying from.
TEST(ConcurrentReadsBuilt, SplitSetOfSparseExtentsUnderCacheEviction) {
  TempDir dir;
  std::vector<std::uint8_t> raw;
  std::string descriptor = "createType=\"twoGbMaxExtentSparse\"\n";
  for (const bool compressed : {false, true}) {
    SparseVmdkLayout s;
    s.capacity = compressed ? 2500 : 3000;
    s.compressed = compressed;
    s.reverseGrainOrder = true;
    for (std::uint64_t g = 0; g * s.grainSize < s.capacity; ++g) {
      if (g % 7 != 3) { // a hole in every seven grains
        s.grains[g] = static_cast<std::uint8_t>(g * 5 + 1);
      }
    }
    s.forcedEntries = {{20, 1}, {41, 1}}; // grains written as zeros
    const std::string name = compressed ? "d-s002.vmdk" : "d-s001.vmdk";
    writeFileBytes(dir / name, buildSparseVmdk(s));
    descriptor += "RW " + std::to_string(s.capacity) + " SPARSE \"" + name + "\"\n";
    for (std::uint64_t sector = 0; sector < s.capacity; ++sector) {
      const auto bytes = expectedSector(s, sector);
      raw.insert(raw.end(), bytes.begin(), bytes.end());
    }
  }
  descriptor += "RW 64 ZERO\n";
  raw.resize(raw.size() + 64 * 512, 0);
  writeFileText(dir / "d.vmdk", descriptor);

  FileReadSeekVmdkSplit reader;
  reader.descriptorMode = true;
  ASSERT_TRUE(reader.open(dir / "d.vmdk")) << reader.lastError();
  ASSERT_EQ(reader.sectorCount() * 512, raw.size());
  // Boundaries every grain (8 sectors); tables every 4 grains; the extents at 3000 and 5500.
  expectNoFault(readTogether(VolumeView(reader, 0, raw.size() + 4096), raw, 8 * 512, 7));
  // A volume that starts inside the first extent and ends inside the second.
  const std::uint64_t start = 2900 * 512 + 17;
  const std::vector<std::uint8_t> volume(raw.begin() + static_cast<std::ptrdiff_t>(start),
                                         raw.begin() + 3300 * 512);
  expectNoFault(readTogether(VolumeView(reader, start, volume.size()), volume, 8 * 512, 8));
}

// vmfsSparse and SESparse deltas over a flat base, changed in every third 4 KiB block: the
// threads walk stored grains, the parent's bytes and zero grains across many grain tables.
TEST(ConcurrentReadsBuilt, VmdkDeltasOverTheirBase) {
  TempDir dir;
  constexpr std::uint64_t kSectors = 40960; // 20 MiB
  std::vector<std::uint8_t> base(kSectors * 512);
  for (std::uint64_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<std::uint8_t>((i * 131 + i / 4096) % 255 + 1);
  }
  writeFileBytes(dir / "base-flat.vmdk", base);
  writeFileText(dir / "base.vmdk", flatVmdkDescriptor("ba5e0001", kSectors, "base-flat.vmdk"));
  std::vector<std::uint8_t> state = base;
  for (std::uint64_t block = 0; block < base.size() / 4096; block += 3) {
    for (std::uint64_t i = block * 4096; i < (block + 1) * 4096; ++i) {
      state[i] = block % 7 == 0 ? 0 : static_cast<std::uint8_t>(i * 7 + block);
    }
  }
  std::uint64_t seed = 200;
  for (const auto &[kind, grainSize] :
       {std::pair{VmdkDeltaKind::VmfsSparse, 1}, std::pair{VmdkDeltaKind::SeSparse, 8}}) {
    VmdkDeltaLayout layout = deltaBetween(kind, grainSize, base, state);
    layout.parentCid = "ba5e0001";
    const BuiltVmdkDelta built = buildVmdkDelta(layout, "top-delta.vmdk");
    writeFileBytes(dir / "top-delta.vmdk", built.extent);
    writeFileText(dir / "top.vmdk", built.descriptor);
    NullProgress progress;
    std::string error;
    const auto reader = openReader(ReaderChoice{}, dir / "top.vmdk", progress, error);
    ASSERT_NE(reader, nullptr) << error;
    expectNoFault(readTogether(VolumeView(*reader, 0, state.size()), state, 4096, seed++));
  }
}

} // namespace
} // namespace quillon::test
