// The wizard pages' decisions, without widgets.
#include "session/wizard_rules.h"

#include "session/fs_registry.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace quillon {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The "Treat file system as:" item of a kind.
std::optional<std::string_view> treatAsItemOf(FsKind kind) {
  switch (kind) {
  case FsKind::Ntfs:
    return "NTFS";
  case FsKind::Fat16:
    return "FAT16";
  case FsKind::Fat32:
    return "FAT32";
  case FsKind::ExFat:
    return "FAT64";
  case FsKind::Ext:
    return "EXTX";
  case FsKind::HfsPlus:
    return "HFS+";
  case FsKind::Fat12:
  case FsKind::Other:
    break;
  }
  return std::nullopt;
}

} // namespace

std::string typeChosenByHand(FsKind kind) {
  switch (kind) {
  case FsKind::Ntfs:
  case FsKind::Fat16:
  case FsKind::Fat32:
  case FsKind::ExFat:
    return lowered(*treatAsItemOf(kind));
  default:
    return std::string(fsTypeTextOf(kind));
  }
}

std::uint64_t endSectorOf(const VolumeRecord &volume) {
  if (volume.sectorCount == 0) {
    return volume.startSector;
  }
  const std::uint64_t last = volume.sectorCount - 1;
  return volume.startSector > std::numeric_limits<std::uint64_t>::max() - last
             ? std::numeric_limits<std::uint64_t>::max()
             : volume.startSector + last;
}

std::optional<std::size_t> treatAsItemFor(const VolumeRecord &volume) {
  const std::optional<std::string_view> item = treatAsItemOf(volume.kind);
  if (!item) {
    return std::nullopt;
  }
  const auto *at = std::find(kTreatAsItems.begin(), kTreatAsItems.end(), *item);
  return static_cast<std::size_t>(at - kTreatAsItems.begin());
}

std::vector<std::size_t> filteredEntries(const std::vector<VolumeRecord> &volumes) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 1; i < volumes.size(); ++i) {
    if (volumes[i - 1].startSector != std::numeric_limits<std::uint64_t>::max() &&
        volumes[i].startSector == volumes[i - 1].startSector + 1) {
      kept.push_back(i);
    }
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

VolumeListNext volumeListNext(const VolumeRecord *selected, const CustomSettings &custom,
                              std::uint64_t diskSectors) {
  VolumeListNext out;
  if (selected == nullptr) {
    out.message = kSelectVolumeText;
    return out;
  }
  out.volume = *selected;
  const bool raw = custom.ticked && custom.treatAs == kTreatAsRaw;
  if (custom.ticked) {
    std::string type = out.volume.fsType;
    if (raw) {
      type = std::string(kTreatAsRaw);
    } else if (custom.treatAs) {
      if (const std::optional<FsKind> kind = fsKindFromName(*custom.treatAs)) {
        type = typeChosenByHand(*kind);
      }
    }
    const CustomVolume made = customVolume(custom.startSector, custom.endSector, type, diskSectors);
    if (!made.record) {
      out.message = "cannot use the custom volume: " + made.refusal;
      return out;
    }
    const std::string number = out.volume.number;
    out.volume = *made.record;
    out.volume.number = number;
  }
  if (raw) {
    out.go = VolumeListNext::Go::RawRecovery;
    return out;
  }
  if (fileSystemFor(out.volume.kind) == nullptr) {
    out.message = kUnknownVolumeText;
    out.messageHasCaption = false;
    return out;
  }
  out.go = VolumeListNext::Go::RecoveryMode;
  return out;
}

std::vector<ScanMode> offeredModes(const VolumeRecord &volume) {
  const FileSystemEntry *fs = fileSystemFor(volume.kind);
  return fs != nullptr ? fs->modes : std::vector<ScanMode>{ScanMode::Standard};
}

bool offersFormattedBox(const VolumeRecord &volume) {
  return volume.kind == FsKind::Fat16 || volume.kind == FsKind::Fat32 ||
         volume.kind == FsKind::ExFat;
}

std::uint64_t typedNumber(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
    ++at;
  }
  std::uint64_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    value = value * 10 + digit;
  }
  return value;
}

} // namespace quillon
