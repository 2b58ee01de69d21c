// Damaged copies of the fixture volumes, recovered the way a user tries: the standard mode, then
// the mode the file system offers for damaged volumes, with no geometry given. A file counts when
// it comes back byte-identical at the path the undamaged volume saves it to. The number expected
// comes from the volume's layout (tests/fixtures/make_damage_layout.sh, read with the file
// systems' own tools): a file comes back exactly when none of the bytes it needs was touched.
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A need is met while its range, or its alternative (the second copy of a FAT), is untouched.
struct Need {
  ByteRange range;
  std::optional<ByteRange> alternative;
};

struct LaidOutFile {
  std::string fingerprint; // size:FNV-1a, as fileFingerprint gives it
  std::vector<Need> needs;
};

struct Volume {
  std::string archive;
  std::string image;
  std::uint64_t firstSector = 0;
  std::uint64_t lastSector = 0;
  std::string fsType;
  std::vector<LaidOutFile> files;
};

enum class Damage { FirstSector, First8KiB, RandomAtStrides };

const char *damageName(Damage damage) {
  switch (damage) {
  case Damage::FirstSector:
    return "first sector zeroed";
  case Damage::First8KiB:
    return "first 8 KiB zeroed";
  case Damage::RandomAtStrides:
    return "random bytes at strides";
  }
  return "";
}

ByteRange parseRange(const std::string &word) {
  const std::size_t plus = word.find('+');
  return {std::stoull(word.substr(0, plus)), std::stoull(word.substr(plus + 1))};
}

std::map<std::string, Volume> readLayout(const fs::path &tsv) {
  std::map<std::string, Volume> volumes;
  std::ifstream in(tsv);
  Volume *current = nullptr;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = tabFields(line);
    if (fields.size() == 6 && fields[0] == "volume") {
      current = &volumes[fields[2]];
      *current = {fields[1], fields[2], std::stoull(fields[3]), std::stoull(fields[4]),
                  fields[5], {}};
    } else if (fields.size() == 3 && fields[0] == "file" && current != nullptr) {
      LaidOutFile file{fields[1], {}};
      std::stringstream words(fields[2]);
      for (std::string word; words >> word;) {
        const std::size_t bar = word.find('|');
        Need need{parseRange(word.substr(0, bar)), std::nullopt};
        if (bar != std::string::npos) {
          need.alternative = parseRange(word.substr(bar + 1));
        }
        file.needs.push_back(need);
      }
      current->files.push_back(std::move(file));
    }
  }
  return volumes;
}

// What each damage writes over, from the volume's start: the random blocks are a sixteenth of a
// stride, the stride the largest power of two within an eighth of the volume, placed half a
// stride in (where partial encryption of a disk leaves them), and filled from a fixed seed.
std::vector<ByteRange> damagedRanges(Damage damage, std::uint64_t volumeBytes) {
  switch (damage) {
  case Damage::FirstSector:
    return {{0, 512}};
  case Damage::First8KiB:
    return {{0, 8192}};
  case Damage::RandomAtStrides: {
    std::uint64_t stride = 1;
    while (stride * 2 <= volumeBytes / 8) {
      stride *= 2;
    }
    std::vector<ByteRange> ranges;
    for (std::uint64_t at = stride / 2; at + stride / 16 <= volumeBytes; at += stride) {
      ranges.push_back({at, stride / 16});
    }
    return ranges;
  }
  }
  return {};
}

bool touched(const ByteRange &range, const std::vector<ByteRange> &damaged) {
  return std::any_of(damaged.begin(), damaged.end(), [&](const ByteRange &d) {
    return range.offset < d.offset + d.length && d.offset < range.offset + range.length;
  });
}

bool intact(const LaidOutFile &file, const std::vector<ByteRange> &damaged) {
  return std::none_of(file.needs.begin(), file.needs.end(), [&](const Need &need) {
    return touched(need.range, damaged) &&
           (!need.alternative || touched(*need.alternative, damaged));
  });
}

// path below the output folder -> fingerprint, for every file a save wrote.
std::map<std::string, std::string> savedFiles(const fs::path &out) {
  std::map<std::string, std::string> files;
  if (!fs::exists(out)) {
    return files;
  }
  for (const fs::path &f : filesBelow(out)) {
    files[f.string()] = fileFingerprint((out / f).string());
  }
  return files;
}

class DamageSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(extractArchive(fs::path(QUILLON_FIXTURES) / "damage_layout.tar.xz", dir_->path()));
    volumes_ = readLayout(*dir_ / "damage_layout.tsv");
    for (const auto &[image, volume] : volumes_) {
      if (!fs::exists(*dir_ / image)) {
        ASSERT_TRUE(extractArchive(fs::path(QUILLON_FIXTURES) / volume.archive, dir_->path()));
      }
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // The files a save of the volume writes from `image`, in the given mode.
  static std::map<std::string, std::string> save(const Volume &volume, const fs::path &image,
                                                 const std::string &mode) {
    TempDir out;
    (void)runProgram(QUILLON_CLI,
                     {"save", image.string(), "--start", std::to_string(volume.firstSector),
                      "--end", std::to_string(volume.lastSector), "--fs", volume.fsType, "--mode",
                      mode, "--out", (out / "saved").string()});
    return savedFiles(out / "saved");
  }

  // Damages a copy of the volume's image, recovers it in the standard mode and then in the
  // mode for damaged volumes, and checks that exactly the files whose needs are intact come back.
  static void check(const std::string &image, Damage damage) {
    SCOPED_TRACE(image + ": " + damageName(damage));
    ASSERT_EQ(volumes_.count(image), 1U);
    const Volume &volume = volumes_.at(image);
    const std::uint64_t start = volume.firstSector * 512;
    const std::uint64_t bytes = (volume.lastSector + 1) * 512 - start;
    const std::map<std::string, std::string> whole = save(volume, *dir_ / image, "standard");

    const std::vector<ByteRange> damaged = damagedRanges(damage, bytes);
    std::vector<std::uint8_t> raw = readFileBytes(*dir_ / image);
    ASSERT_GE(raw.size(), start + bytes);
    std::mt19937 random(20261213);
    for (const ByteRange &range : damaged) {
      for (std::uint64_t i = 0; i < range.length; ++i) {
        raw[start + range.offset + i] =
            damage == Damage::RandomAtStrides ? static_cast<std::uint8_t>(random()) : 0;
      }
    }
    TempDir copyDir;
    const fs::path copy = copyDir / image;
    writeFileBytes(copy, raw);

    // Fingerprints the layout knows, each with how many of its files are intact. Files of equal
    // bytes are counted together, since a fingerprint cannot tell them apart.
    std::map<std::string, std::pair<int, int>> expected; // fingerprint -> (files, intact)
    for (const LaidOutFile &file : volume.files) {
      auto &[files, intactFiles] = expected[file.fingerprint];
      ++files;
      intactFiles += intact(file, damaged) ? 1 : 0;
    }
    const char *recoveryMode = volume.fsType == "HFS+" ? "deep" : "advanced";
    std::map<std::string, std::string> back = save(volume, copy, "standard");
    if (volume.fsType != "EXTX") { // ext volumes have no other mode
      for (auto &[path, print] : save(volume, copy, recoveryMode)) {
        back.emplace(path, print);
      }
    }

    std::map<std::string, std::vector<std::string>> cameBack, lost; // fingerprint -> paths
    for (const auto &[path, print] : whole) {
      if (expected.count(print) == 0) {
        continue; // not a file of the layout: a system file, or one deleted
      }
      const auto found = back.find(path);
      (found != back.end() && found->second == print ? cameBack : lost)[print].push_back(path);
    }
    int wanted = 0;
    int total = 0;
    std::string wrong;
    for (const auto &[print, tally] : expected) {
      const int n = static_cast<int>(cameBack[print].size());
      wanted += tally.second;
      total += n;
      if (std::count(wrong.begin(), wrong.end(), '\n') >= 10) {
        // enough to see what went wrong
      } else if (n < tally.second) {
        wrong += "\n  lost though untouched: " + lost[print].front();
      } else if (n > tally.second) {
        wrong += "\n  back though hit: " + cameBack[print].front();
      }
    }
    std::printf("%s, %s: %d of %zu files back, %d untouched\n", image.c_str(), damageName(damage),
                total, volume.files.size(), wanted);
    EXPECT_EQ(total, wanted) << "of " << volume.files.size() << " files" << wrong;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::map<std::string, Volume> volumes_;
};

std::unique_ptr<TempDir> DamageSuite::dir_;
std::map<std::string, Volume> DamageSuite::volumes_;

// The copy the file system keeps (NTFS's last sector, FAT32's sector 6, exFAT's backup boot
// region, ext's backup superblock) or a boot sector that holds nothing needed (HFS+ keeps its
// header 1 KiB in) leaves every file readable.
TEST_F(DamageSuite, ZeroedBootSectorsCostNoFile) {
  const struct {
    const char *image;
    Damage damage;
  } cases[] = {
      {"ntfs-disk.raw", Damage::FirstSector}, {"ntfs-disk.raw", Damage::First8KiB},
      {"f32.img", Damage::FirstSector},       {"exfat.img", Damage::FirstSector},
      {"ext4.img", Damage::FirstSector},      {"ext4.img", Damage::First8KiB},
      {"hfsplus.iso", Damage::FirstSector},
  };
  for (const auto &c : cases) {
    check(c.image, c.damage);
  }
}

// Random blocks over the volume cost the files whose data or records they hit, and no other.
TEST_F(DamageSuite, RandomBytesCostOnlyTheFilesTheyHit) {
  for (const char *image :
       {"ntfs-disk.raw", "f16.img", "f32.img", "exfat.img", "ext4.img", "hfsplus.iso"}) {
    check(image, Damage::RandomAtStrides);
  }
}

// No boot sector left, and no copy of it: the advanced mode finds the surviving table and works
// out the cluster size and the data area's start from the volume itself.
TEST_F(DamageSuite, FatAdvancedModeWithoutBootSector) {
  const struct {
    const char *image;
    Damage damage;
  } cases[] = {
      {"f16.img", Damage::FirstSector},
      {"f16.img", Damage::First8KiB},   // the first table's start too; the second is whole
      {"f32.img", Damage::First8KiB},   // the backup boot sector at sector 6 too
      {"exfat.img", Damage::First8KiB}, // the backup boot region's start too
  };
  for (const auto &c : cases) {
    check(c.image, c.damage);
  }
}

// The first 8 KiB of this HFS+ volume hold its volume header (its copy at the end survives) and
// the catalog's header and index nodes; every leaf node, and so every record, survives. The deep
// mode, which scans for catalog leaf nodes, tells their size from the nodes themselves and brings
// every file back.
TEST_F(DamageSuite, HfsPlusWithoutItsCatalogHeaderNode) { check("hfsplus.iso", Damage::First8KiB); }

} // namespace
} // namespace quillon::test
