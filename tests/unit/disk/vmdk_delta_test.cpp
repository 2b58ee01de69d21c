// VMDK snapshot deltas in the vmfsSparse (COWD) and SESparse extent formats, over a flat VMDK
// base: the chain reads as the state the delta holds, zero grains hide the parent's bytes, what
// the delta does not hold is the parent's (zeros when read alone), and damaged tables and headers
// cost only what they map. The built pairs also read the same through qemu-img where installed.
#include "core/byte_order.h"
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "disk/vmdk_reader.h"
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/layer_files_test.h"
#include "support/vmdk_delta_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillon {
namespace {

using test::VmdkDeltaKind;
using test::VmdkDeltaLayout;
using Bytes8 = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSectors = 40960; // 20 MiB: two SESparse grain tables, ten vmfsSparse
constexpr char kBaseCid[] = "ba5e0001";

struct Format {
  VmdkDeltaKind kind;
  std::uint64_t grainSize; // sectors
  const char *container;
  std::size_t fieldBytes; // of the header's fields and the table entries
};

// vmfsSparse deltas use one-sector grains; SESparse grains are 4 KiB.
constexpr Format kCowd{VmdkDeltaKind::VmfsSparse, 1, "VMDK vmfsSparse delta", 4};
constexpr Format kSe{VmdkDeltaKind::SeSparse, 8, "VMDK SESparse delta", 8};
constexpr Format kFormats[] = {kCowd, kSe};

// A base without a zero byte, so that zeros read from a chain come from the delta.
Bytes8 basePattern() {
  Bytes8 disk(kSectors * 512);
  for (std::uint64_t i = 0; i < disk.size(); ++i) {
    disk[i] = static_cast<std::uint8_t>((i * 131 + i / 4096) % 255 + 1);
  }
  return disk;
}

// The base with a stretch rewritten across grain edges, 8 KiB zeroed and a write in the second
// SESparse grain table.
Bytes8 childState(const Bytes8 &base) {
  Bytes8 s = base;
  for (std::uint64_t i = 40000; i < 70000; ++i) {
    s[i] = static_cast<std::uint8_t>((i * 7) % 253 + 2);
  }
  std::fill_n(s.begin() + 256 * 1024, 8 * 1024, 0);
  std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(17 * kMiB + 123), 5000, 0xC3);
  return s;
}

class VmdkDeltaTest : public test::LayerFilesTest {
protected:
  void SetUp() override {
    write(base_, "base-flat.vmdk");
    test::writeFileText(dir / "base.vmdk",
                        test::flatVmdkDescriptor(kBaseCid, kSectors, "base-flat.vmdk"));
  }

  // farGrains: SESparse grains get indexes past 4096, whose high bits lie apart from the low
  // ones in a table entry (at the cost of 16 MiB of empty room in the file).
  [[nodiscard]] VmdkDeltaLayout layoutFor(const Format &f, bool farGrains = false) const {
    VmdkDeltaLayout layout = test::deltaBetween(f.kind, f.grainSize, base_, state_);
    layout.parentCid = kBaseCid;
    layout.firstGrainIndex = farGrains && f.kind == VmdkDeltaKind::SeSparse ? 4093 : 0;
    return layout;
  }

  // Writes top.vmdk and its extent top-delta.vmdk; returns the descriptor's path.
  std::filesystem::path writeDelta(const VmdkDeltaLayout &layout) {
    const test::BuiltVmdkDelta built = test::buildVmdkDelta(layout, "top-delta.vmdk");
    write(built.extent, "top-delta.vmdk");
    test::writeFileText(dir / "top.vmdk", built.descriptor);
    return dir / "top.vmdk";
  }

  static Bytes8 readAll(const readWriteInterface &r, bool *ok = nullptr) {
    Bytes8 out(r.sectorCount() * 512, 0xEE);
    const bool read = r.readAt(0, out);
    if (ok != nullptr) {
      *ok = read;
    }
    return out;
  }

  // What the delta holds by itself: its grains and zero grains, zeros elsewhere.
  [[nodiscard]] Bytes8 heldAlone(const VmdkDeltaLayout &layout) const {
    Bytes8 alone(state_.size(), 0);
    const std::uint64_t grainBytes = layout.grainSize * 512;
    for (const auto &[grain, bytes] : layout.grains) {
      std::copy(bytes.begin(), bytes.end(),
                alone.begin() + static_cast<std::ptrdiff_t>(grain * grainBytes));
    }
    return alone;
  }

  const Bytes8 base_ = basePattern();
  const Bytes8 state_ = childState(base_);
};

TEST_F(VmdkDeltaTest, ChainReadsAsTheStateTheDeltaHolds) {
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.container);
    const VmdkDeltaLayout layout = layoutFor(f, true);
    ASSERT_FALSE(layout.zeroGrains.empty());
    const auto top = writeDelta(layout);
    const std::size_t said = progress.messages().size();
    const auto r = open(top);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(progress.messages().size(), said);
    EXPECT_EQ(r->kindText(), f.container);
    ASSERT_NE(r->parent(), nullptr);
    EXPECT_EQ(r->parent()->layerId(), kBaseCid);
    ASSERT_EQ(r->sectorCount(), kSectors);
    bool ok = false;
    EXPECT_TRUE(readAll(*r, &ok) == state_);
    EXPECT_TRUE(ok);
    // Reads that start and end inside grains, cross tables and the stored stretches.
    for (const auto &[offset, length] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{39999, 30002},
                                                              {256 * 1024 - 3, 9000},
                                                              {2 * kMiB - 700, 1400},
                                                              {16 * kMiB - 100, kMiB + 5000}}) {
      Bytes8 part(length);
      ASSERT_TRUE(static_cast<const readWriteInterface &>(*r).readAt(offset, part));
      EXPECT_TRUE(std::equal(part.begin(), part.end(),
                             state_.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "at " << offset;
    }

    // Read alone, or its extent opened without the descriptor: what only the parent holds
    // reads as zeros, and a warning says so.
    const Bytes8 alone = heldAlone(layout);
    ReaderChoice noParent;
    noParent.noParent = true;
    for (const auto &[file, choice] :
         {std::pair{top, noParent}, std::pair{dir / "top-delta.vmdk", ReaderChoice{}}}) {
      SCOPED_TRACE(file.filename().string());
      const std::size_t before = progress.messages().size();
      const auto single = open(file, choice);
      ASSERT_NE(single, nullptr) << error;
      EXPECT_EQ(single->kindText(), f.container);
      EXPECT_TRUE(readAll(*single) == alone);
      const auto messages = progress.messages();
      ASSERT_EQ(messages.size(), before + 1);
      EXPECT_NE(messages.back().text.find("reads as zeros"), std::string::npos)
          << messages.back().text;
    }
  }
}

// qemu-img reads both formats; the chains it reads must be the ones we read.
TEST_F(VmdkDeltaTest, PeerToolReadsTheSameChain) {
  const std::filesystem::path tool = "/usr/bin/qemu-img";
  if (!std::filesystem::exists(tool)) {
    GTEST_SKIP() << "qemu-img is not installed";
  }
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.container);
    const auto top = writeDelta(layoutFor(f, true));
    const auto out = dir / "out.raw";
    const test::CliResult run =
        test::runProgram(tool.string(), {"convert", "-O", "raw", top.string(), out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto r = open(top);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_TRUE(test::readFileBytes(out) == readAll(*r));
    EXPECT_TRUE(test::readFileBytes(out) == state_);
  }
}

// Table entries and directory entries that point outside the file, or that no writer makes:
// the bytes they map cannot be read (zeros, and the read says it failed); the rest reads on.
TEST_F(VmdkDeltaTest, DamagedEntriesCostOnlyWhatTheyMap) {
  constexpr std::uint64_t kAt = 12 * kMiB; // the parent's in the delta as built
  const struct {
    const char *what;
    const Format &format;
    bool tableEntry;  // value becomes the table entry of grain at; else it is written, as
    std::uint64_t at; // wide as the format's fields, at this byte of the extent
    std::uint64_t value;
    std::uint64_t from; // the disk bytes that cannot be read
    std::uint64_t to;
  } cases[] = {
      {"grain past the end", kCowd, true, kAt / 512, 0x7FFFFFF0, kAt, kAt + 512},
      {"grain past the end", kSe, true, kAt / 4096, 0x3123000000004567, kAt, kAt + 4096},
      {"unknown kind", kSe, true, kAt / 4096, 0x4000000000000000, kAt, kAt + 4096},
      {"unallocated with bits", kSe, true, kAt / 4096, 5, kAt, kAt + 4096},
      // The last vmfsSparse table (the directory is at sector 4, its length in the header at
      // 24), and an SESparse table index past the table area (the directory is at sector 2).
      {"table past the end", kCowd, false, 4 * 512 + 9 * 4, 0x7FFFFFF0, 18 * kMiB, 20 * kMiB},
      {"directory too short", kCowd, false, 24, 9, 18 * kMiB, 20 * kMiB},
      {"table past the area", kSe, false, 2 * 512 + 8, 0x1000000000000005, 16 * kMiB, 20 * kMiB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.format.container) + ": " + c.what);
    VmdkDeltaLayout layout = layoutFor(c.format);
    if (c.tableEntry) {
      layout.forcedEntries[c.at] = c.value;
    }
    const auto top = writeDelta(layout);
    if (!c.tableEntry) {
      Bytes8 extent = test::readFileBytes(dir / "top-delta.vmdk");
      putLe(extent, c.at, c.value, c.format.fieldBytes);
      write(extent, "top-delta.vmdk");
    }
    const auto r = open(top);
    ASSERT_NE(r, nullptr) << error;
    bool ok = true;
    const Bytes8 got = readAll(*r, &ok);
    EXPECT_FALSE(ok);
    Bytes8 expected = state_;
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(c.from),
              expected.begin() + static_cast<std::ptrdiff_t>(c.to), 0);
    EXPECT_TRUE(got == expected);
  }
}

// A damaged header is refused with its reason, whether the extent is opened alone or through
// its descriptor (whose disk then reads as zeros in its place); an SESparse journal that still
// holds writes is only a warning.
TEST_F(VmdkDeltaTest, DamagedHeadersAreRefusedWithTheirReason) {
  const struct {
    const Format &format;
    std::uint64_t at; // the header field written over
    std::uint64_t value;
    std::string message;
    bool refused = true;
  } cases[] = {
      {kCowd, 16, 0, "damaged vmfsSparse header: grain size 0"},
      {kCowd, 20, 0x7FFFFFF0, "damaged vmfsSparse header: the grain directory lies outside"},
      {kSe, 8, 0x300000001, "SESparse version 300000001 is not read"},
      {kSe, 16, 1ULL << 60, "damaged SESparse header: capacity 1152921504606846976"},
      {kSe, 32, 1ULL << 40, "grain tables of 1099511627776 sectors"},
      {kSe, 192, 1ULL << 40, "damaged SESparse header: the grains lie outside the file"},
      {kSe, 512 + 24, 1, "top-delta.vmdk: the SESparse journal holds writes", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    writeDelta(layoutFor(c.format));
    Bytes8 extent = test::readFileBytes(dir / "top-delta.vmdk");
    putLe(extent, c.at, c.value, c.format.fieldBytes);
    const auto file = write(extent, "top-delta.vmdk");

    FileReadSeekVmdk alone;
    EXPECT_EQ(alone.open(file), !c.refused);
    EXPECT_EQ(alone.lastError().find(c.message) != std::string::npos, c.refused)
        << alone.lastError();

    const std::size_t before = progress.messages().size();
    const auto r = open(dir / "top.vmdk");
    ASSERT_NE(r, nullptr) << error;
    const auto messages = progress.messages();
    ASSERT_GT(messages.size(), before);
    EXPECT_NE(messages[before].text.find(c.message), std::string::npos) << messages[before].text;
    EXPECT_TRUE(readAll(*r) == (c.refused ? Bytes8(state_.size(), 0) : state_));
  }
}

} // namespace
} // namespace quillon
