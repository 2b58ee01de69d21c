// The session over one image: opening it, discovery and opening volumes.
#include "session/session.h"

#include "disk/reader.h"
#include "volumes/gpt_header.h"
#include "volumes/partition.h"

namespace quillon {

bool Session::openImage(const ReaderChoice &choice, const std::filesystem::path &path,
                        std::string &error) {
  return openActiveReader(choice, path, progress_, error);
}

bool Session::imageOpen() const { return activeReader != nullptr; }

std::uint64_t Session::diskSectors() const { return diskSectorCount; }

bool Session::looksLikeGpt() const {
  return activeReader != nullptr && shouldReadAsGpt(*activeReader);
}

Discovery Session::discoverVolumes(const DiscoveryOptions &options,
                                   const std::function<void(const VolumeRecord &)> &onFound) {
  Discovery out;
  if (activeReader == nullptr) {
    return out;
  }
  Partition partition(*activeReader, progress_, out.volumes);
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

std::unique_ptr<VolumeScan> Session::openVolume(const VolumeRecord &volume) {
  if (activeReader == nullptr) {
    return nullptr;
  }
  return openVolumeScan(*activeReader, volume, progress_, control_);
}

} // namespace quillon
