// The session over one image: opening it, discovery and opening volumes.
#include "session/session.h"

#include "core/progress.h"
#include "core/worker_control.h"
#include "session/disk_volume_bytes.h"
#include "volumes/gpt_header.h"
#include "volumes/partition.h"

namespace quillon {

bool Session::openImage(const ReaderChoice &choice, const std::filesystem::path &path,
                        std::string &error) {
  activeReader_.reset();
  activeReader_ = openReader(choice, path, progress_, error);
  return activeReader_ != nullptr;
}

std::uint64_t Session::diskSectors() const {
  return activeReader_ != nullptr ? activeReader_->sectorCount() : 0;
}

bool Session::looksLikeGpt() const {
  return activeReader_ != nullptr && shouldReadAsGpt(*activeReader_);
}

Discovery Session::discoverVolumes(const DiscoveryOptions &options,
                                   const std::function<void(const VolumeRecord &)> &onFound) {
  Discovery out;
  if (activeReader_ == nullptr) {
    return out;
  }
  Partition partition(*activeReader_, progress_, out.volumes);
  // A disk with a protective MBR and a sound GPT header is read through its GPT; walked as an
  // MBR it would show only the protective entry.
  partition.gptMode = options.gpt || looksLikeGpt();
  partition.control = &control_;
  control_.beginRun();
  if (options.scan) {
    partition.skipFoundVolumes = options.skipFoundVolumes;
    partition.scanStartSector = options.fromSector;
    partition.scanEndSector = options.toSector;
    partition.onVolumeFound = onFound;
    partition.scanBootSectors();
    return out;
  }
  out.error = partition.listPartitions();
  if (onFound) {
    for (const VolumeRecord &r : out.volumes) {
      onFound(r);
    }
  }
  return out;
}

ImageSaveResult Session::saveDiskImage(const ReaderChoice &choice,
                                       const std::filesystem::path &image,
                                       const std::filesystem::path &folder,
                                       std::filesystem::path &output) {
  output = imageOutputPath(folder, image);
  control_.beginRun();
  return quillon::saveDiskImage(choice, image, output, progress_, control_);
}

std::optional<DiskStretch> Session::stretch(std::uint64_t startSector, std::uint64_t wanted) const {
  const std::uint64_t sectors = diskSectors();
  if (startSector >= sectors) {
    return std::nullopt;
  }
  const std::uint64_t room = (sectors - startSector) * kSectorSize;
  return DiskStretch{startSector, std::min(wanted, room), wanted > room};
}

std::unique_ptr<VolumeBytes> Session::carvingBytes(std::uint64_t startSector) const {
  return activeReader_ != nullptr ? std::make_unique<DiskVolumeBytes>(*activeReader_, startSector)
                                  : nullptr;
}

FreeSpace Session::freeSpace(const VolumeRecord &volume, WorkerControl &control) const {
  if (activeReader_ == nullptr) {
    return FreeSpace{std::nullopt, {}, "no image is open", 0};
  }
  return readFreeSpace(*activeReader_, volume, control);
}

ModeAdvice Session::adviseMode(const VolumeRecord &volume) const {
  // A look of its own: no stop of another run ends it.
  WorkerControl control;
  return adviseMode(volume, control);
}

ModeAdvice Session::adviseMode(const VolumeRecord &volume, WorkerControl &control) const {
  if (activeReader_ == nullptr) {
    return {};
  }
  NullProgress quiet; // it tells nothing on the way
  const std::unique_ptr<VolumeScan> scan = openVolumeScan(*activeReader_, volume, quiet, control);
  const ModeAdvice advice = scan ? scan->adviseMode() : ModeAdvice{};
  return control.stopRequested() ? ModeAdvice{} : advice;
}

std::unique_ptr<VolumeScan> Session::openVolume(const VolumeRecord &volume) {
  if (activeReader_ == nullptr) {
    return nullptr;
  }
  return openVolumeScan(*activeReader_, volume, progress_, control_);
}

} // namespace quillon
