// The header fields the image page shows, read through the readers' own header helpers.
#include "disk/image_information.h"

#include "core/text_format.h"
#include "disk/image_file.h"
#include "disk/reader.h"
#include "disk/reader_factory.h"
#include "disk/vdi_reader.h"
#include "disk/vhd_reader.h"
#include "disk/vmdk_descriptor.h"
#include "disk/vmdk_reader.h"

#include <array>
#include <limits>

namespace quillon {

namespace {

constexpr std::size_t kHeaderBytes = 512;
constexpr std::uint64_t kBytesPerMB = 1024 * 1024;

// Disk size in sectors to bytes; nullopt when the product does not fit.
std::optional<std::uint64_t> sectorsToBytes(std::uint64_t sectors) {
  if (sectors > std::numeric_limits<std::uint64_t>::max() / kSectorSize) {
    return std::nullopt;
  }
  return sectors * kSectorSize;
}

// Fills the size and geometry; a geometry of all zeros means the header records none.
ImageInformation makeInformation(std::string container, std::string formatVersion,
                                 std::uint64_t diskBytes, std::uint64_t cylinders,
                                 std::uint64_t heads, std::uint64_t sectorsPerTrack) {
  ImageInformation info;
  info.container = std::move(container);
  info.formatVersion = std::move(formatVersion);
  info.diskBytes = diskBytes;
  info.sizeText = format("%llu MB", static_cast<unsigned long long>(diskBytes / kBytesPerMB));
  if (cylinders != 0 || heads != 0 || sectorsPerTrack != 0) {
    info.cylinders = std::to_string(cylinders);
    info.heads = std::to_string(heads);
    info.sectorsPerTrack = std::to_string(sectorsPerTrack);
  }
  return info;
}

std::string versionText(std::uint32_t version) {
  return format("%u.%u", version >> 16, version & 0xFFFF);
}

std::optional<ImageInformation> vmdkInformation(const ImageFile &file) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  if (!file.readAt(0, header)) {
    return std::nullopt;
  }
  const std::optional<std::string> text = readEmbeddedVmdkDescriptor(file, header);
  if (!text) {
    return std::nullopt;
  }
  const VmdkDescriptor d = parseVmdkDescriptor(*text);
  if (d.info.createType.empty()) {
    return std::nullopt;
  }
  std::uint64_t sectors = 0;
  for (const VmdkExtent &e : d.extents) {
    if (e.sectorCount > std::numeric_limits<std::uint64_t>::max() - sectors) {
      return std::nullopt;
    }
    sectors += e.sectorCount;
  }
  const std::optional<std::uint64_t> bytes = sectorsToBytes(sectors);
  if (!bytes) {
    return std::nullopt;
  }
  ImageInformation info = makeInformation("VMDK", d.info.version, *bytes, 0, 0, 0);
  // The descriptor's geometry is text already; it is shown as written.
  info.cylinders = d.info.cylinders;
  info.heads = d.info.heads;
  info.sectorsPerTrack = d.info.sectors;
  return info;
}

std::optional<ImageInformation> vhdInformation(const ImageFile &file) {
  const std::optional<VhdFooterInfo> footer = readVhdFooter(file);
  if (!footer) {
    return std::nullopt;
  }
  return makeInformation("VHD", versionText(footer->formatVersion), footer->currentSize,
                         footer->cylinders, footer->heads, footer->sectorsPerTrack);
}

std::optional<ImageInformation> vdiInformation(const ImageFile &file) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  if (!file.readAt(0, header)) {
    return std::nullopt;
  }
  const std::optional<VdiHeader> h =
      parseVdiHeader(std::span(header).first(std::min<std::uint64_t>(file.size(), kHeaderBytes)));
  // Another major version keeps size and geometry elsewhere; guessing would show wrong values.
  if (!h || h->version >> 16 != VdiHeader::kMajorVersion) {
    return std::nullopt;
  }
  return makeInformation("VDI", versionText(h->version), h->diskSize, h->cylinders, h->heads,
                         h->sectors);
}

} // namespace

std::optional<ImageInformation> readImageInformation(const std::filesystem::path &path) {
  // No exception leaves the engine: a failed allocation reads as no information.
  try {
    const DetectedFormat kind = detectImageFormat(path);
    if (kind != DetectedFormat::VmdkSparse && kind != DetectedFormat::Vhd &&
        kind != DetectedFormat::Vdi) {
      return std::nullopt;
    }
    ImageFile file;
    if (!file.open(path)) {
      return std::nullopt;
    }
    switch (kind) {
    case DetectedFormat::VmdkSparse:
      return vmdkInformation(file);
    case DetectedFormat::Vhd:
      return vhdInformation(file);
    case DetectedFormat::Vdi:
      return vdiInformation(file);
    default:
      return std::nullopt;
    }
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

} // namespace quillon
