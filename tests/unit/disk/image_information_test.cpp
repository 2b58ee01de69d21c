// readImageInformation: the header fields of each container, from built images and from images
// made by qemu-img, and the files that hold no such header.
#include "core/byte_order.h"
#include "disk/image_information.h"
#include "support/file_util.h"
#include "support/temp_dir.h"
#include "support/vhd_vdi_builder.h"
#include "support/vmdk_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

namespace quillon {

// gtest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of
// ImageInformation. Without it, failure messages would show raw bytes. The geometry fields print
// as S, H and C, in the same order that expected() takes them.
void PrintTo(const ImageInformation &i, std::ostream *os) {
  *os << "{" << i.container << ", \"" << i.formatVersion << "\", " << i.diskBytes << ", \""
      << i.sizeText << "\", S \"" << i.sectorsPerTrack << "\", H \"" << i.heads << "\", C \""
      << i.cylinders << "\"}";
}

namespace {

using Bytes8 = std::vector<std::uint8_t>;
using test::ChsGeometry;
using test::kMiB;

constexpr std::uint64_t kGiB = 1024 * kMiB;

// A sparse extent of capacity sectors with the given descriptor. Large grains keep the grain
// directory of a big disk small; the image holds no data.
Bytes8 sparseVmdk(std::uint64_t capacity, const std::string &descriptor) {
  // grainSize counts sectors, as capacity does. For the 20 GiB case, 41943040 / 65536 gives 640
  // grains, and 640 / 128 entries per table gives 5 grain tables.
  test::SparseVmdkLayout layout;
  layout.capacity = capacity;
  layout.grainSize = 1U << 16;
  layout.numGTEsPerGT = 128;
  layout.descriptor = descriptor;
  return test::buildSparseVmdk(layout);
}

// The header declares createType monolithicSparse, and body supplies the extent lines. A
// descriptor that lacks createType gives no information, as the second test shows.
std::string descriptor(const std::string &body) {
  return "# Disk DescriptorFile\nversion=1\nCID=0badcafe\nparentCID=ffffffff\n"
         "createType=\"monolithicSparse\"\n\n# Extent description\n" +
         body;
}

// The argument order follows the members of ImageInformation. The geometry values are texts and
// are empty when the header records none.
ImageInformation expected(const char *container, const char *version, std::uint64_t bytes,
                          const char *size, const char *sectors, const char *heads,
                          const char *cylinders) {
  return {container, version, bytes, size, sectors, heads, cylinders};
}

TEST(ImageInformation, EachContainerShowsItsHeaderFields) {
  struct Case {
    const char *name;
    std::function<Bytes8()> image;
    ImageInformation want;
  };
  const Case cases[] = {
      {"20 GiB monolithic sparse VMDK",
       [] {
         // 41943040 sectors of 512 bytes make 20 GiB, shown as 20480 MB. The three ddb.geometry
         // lines give the cylinders, heads and sectors.
         return sparseVmdk(41943040, descriptor("RW 41943040 SPARSE \"big.vmdk\"\n\n#DDB\n"
                                                "ddb.geometry.cylinders = \"41610\"\n"
                                                "ddb.geometry.heads = \"16\"\n"
                                                "ddb.geometry.sectors = \"63\"\n"));
       },
       expected("VMDK", "1", 20 * kGiB, "20480 MB", "63", "16", "41610")},
      {"VMDK: extent lines add up, MB round down, no geometry",
       [] {
         // This descriptor has no "# Disk DescriptorFile" line and declares version 3. Its extents
         // add up to 2048 + 1024 = 3072 sectors, or 1.5 MiB, which shows as "1 MB" because MB
         // round down.
         return sparseVmdk(3072, "version=3\ncreateType=\"twoGbMaxExtentSparse\"\n"
                                 "RW 2048 SPARSE \"a.vmdk\"\nRW 1024 SPARSE \"b.vmdk\"\n");
       },
       expected("VMDK", "3", 3072 * 512, "1 MB", "", "", "")},
      {"fixed VHD",
       [] {
         // The geometry is given as cylinders, heads, sectors, while expected() takes sectors
         // first, so {20, 4, 17} appears as "17", "4", "20".
         return test::buildFixedVhd(3 * kMiB / 2, {20, 4, 17});
       },
       expected("VHD", "1.0", 3 * kMiB / 2, "1 MB", "17", "4", "20")},
      {"dynamic VHD",
       [] {
         return test::buildDynamicVhd({.diskSize = 8 * kGiB, .geometry = {16383, 16, 63}});
       },
       expected("VHD", "1.0", 8 * kGiB, "8192 MB", "63", "16", "16383")},
      {"dynamic VHD whose end is lost: the copy at byte 0",
       [] {
         Bytes8 v = test::buildDynamicVhd({.diskSize = 64 * kMiB, .geometry = {1000, 8, 16}});
         // Cutting the image to 4096 bytes drops the footer at the end of the file, so the fields
         // must come from the copy a dynamic VHD keeps at byte 0.
         v.resize(4096);
         return v;
       },
       expected("VHD", "1.0", 64 * kMiB, "64 MB", "16", "8", "1000")},
      {"dynamic VDI with a legacy geometry",
       [] {
         return test::buildVdi({.diskSize = 4 * kMiB, .geometry = {8, 16, 63}});
       },
       expected("VDI", "1.1", 4 * kMiB, "4 MB", "63", "16", "8")},
      {"fixed VDI without geometry",
       [] { return test::buildVdi({.diskSize = 3 * kMiB, .imageType = 2}); },
       expected("VDI", "1.1", 3 * kMiB, "3 MB", "", "", "")},
  };
  test::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file. Wrapping want in std::optional lets a nullopt result
    // fail with both values printed.
    const std::filesystem::path p = dir / "image";
    test::writeFileBytes(p, c.image());
    EXPECT_EQ(readImageInformation(p), std::optional(c.want));
  }
}

TEST(ImageInformation, FilesWithoutAContainerHeaderGiveNothing) {
  // These two images are built once, and the truncation and version cases below take them by
  // reference.
  const Bytes8 vmdk = sparseVmdk(100, descriptor("RW 100 SPARSE \"x.vmdk\"\n"));
  const Bytes8 vdi = test::buildVdi({});
  struct Case {
    const char *name;
    std::function<Bytes8()> image;
  };
  const Case cases[] = {
      {"empty file", [] { return Bytes8{}; }},
      {"raw disk", [] { return test::diskPatternBytes(0, 64 * 1024); }},
      {"text descriptor",
       [] {
         // A descriptor on its own has no sparse extent header, so valid descriptor text still
         // gives nothing.
         const std::string text = descriptor("RW 100 FLAT \"x-flat.vmdk\" 0\n");
         return Bytes8(text.begin(), text.end());
       }},
      {"sparse extent without a descriptor", [] { return sparseVmdk(100, ""); }},
      {"descriptor without createType",
       [] { return sparseVmdk(100, "version=1\nRW 100 SPARSE \"x.vmdk\"\n"); }},
      {"sparse extent cut after its header",
       [&] { return Bytes8(vmdk.begin(), vmdk.begin() + 512); }},
      {"extent lines beyond any disk size",
       [] { return sparseVmdk(100, descriptor("RW 36028797018963968 SPARSE \"x.vmdk\"\n")); }},
      {"extent lines whose sum wraps",
       [] {
         // In 64-bit arithmetic, 18446744073709551615 + 2 wraps to 1, so the sum check must catch
         // the overflow rather than accept a tiny disk.
         return sparseVmdk(100, descriptor("RW 18446744073709551615 SPARSE \"x.vmdk\"\n"
                                           "RW 2 SPARSE \"y.vmdk\"\n"));
       }},
      {"VHD cookie in a file shorter than a footer",
       [] {
         Bytes8 v = test::vhdFooter(kMiB, 3, 512);
         // The cookie stays at the start, but 100 bytes is less than a whole footer, so the cookie
         // alone must not be taken as a VHD.
         v.resize(100);
         return v;
       }},
      {"VDI cut inside its header", [&] { return Bytes8(vdi.begin(), vdi.begin() + 300); }},
      {"VDI of another major version",
       [&] {
         Bytes8 v = vdi;
         // Offset 68 holds the VDI version with the major number in the high 16 bits, so
         // 0x00020000 is version 2.0.
         putLe(v, 68, 0x00020000, 4);
         return v;
       }},
  };
  test::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path p = dir / "image";
    test::writeFileBytes(p, c.image());
    EXPECT_EQ(readImageInformation(p), std::nullopt);
  }
  // A path that does not exist and a path that is a directory both give nullopt.
  EXPECT_EQ(readImageInformation(dir / "missing.vmdk"), std::nullopt);
  EXPECT_EQ(readImageInformation(dir.path()), std::nullopt);
}

// Images made by qemu-img from one 12 MiB disk, and the sample image.
TEST(ImageInformation, QemuImgImagesShowWhatTheirToolWrote) {
  test::TempDir dir;
  ASSERT_TRUE(test::extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "containers.tar.xz",
                                   dir.path()));
  // 24 × 16 × 63 = 24192 sectors, which is a little under 12 MiB, so the geometry does not have to
  // cover the whole disk size.
  const ImageInformation vmdk = expected("VMDK", "1", 12 * kMiB, "12 MB", "63", "16", "24");
  // qemu-img gives a VHD made with force_size the largest geometry, and a VDI none.
  const ImageInformation vhd = expected("VHD", "1.0", 12 * kMiB, "12 MB", "255", "16", "65535");
  const ImageInformation vdi = expected("VDI", "1.1", 12 * kMiB, "12 MB", "", "", "");
  // A raw disk, a flat extent and one split-sparse piece have no container header of their own, so
  // each gives nullopt.
  const std::pair<const char *, std::optional<ImageInformation>> cases[] = {
      {"sparse.vmdk", vmdk},
      {"stream.vmdk", vmdk},
      {"dynamic.vhd", vhd},
      {"fixed.vhd", vhd},
      {"dynamic.vdi", vdi},
      {"fixed.vdi", vdi},
      {"disk.raw", std::nullopt},
      {"flat.vmdk", std::nullopt},
      {"split-sparse-s001.vmdk", std::nullopt},
  };
  for (const auto &[file, want] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readImageInformation(dir / file), want);
  }
  // The sample image records 130 cylinders for its 64 MiB.
  EXPECT_EQ(readImageInformation(std::filesystem::path(QUILLON_SOURCE_DIR) / "samples/sample.vmdk"),
            expected("VMDK", "1", 64 * kMiB, "64 MB", "63", "16", "130"));
}

} // namespace
} // namespace quillon
