// Session: what a front end does with one image, without a front end. It opens the image (the
// reader becomes the process's active reader), finds the volumes on it, builds a volume given
// by hand, and opens a volume for browsing in the recovery mode chosen (VolumeScan). Saving,
// searching and carving then work on the VolumeScan's browser and tree through browse/ and
// carving/. Both the wizard and the command line drive the engine through it.
#pragma once

#include "disk/image_save.h"
#include "disk/reader_factory.h"
#include "session/volume_scan.h"
#include "volumes/volume_record.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillon {

class Progress;
class WorkerControl;

// How the volumes are found: the partition tables (the GPT when asked, or when the disk has a
// protective MBR and a sound GPT header), or a scan of the sectors for boot sectors.
struct DiscoveryOptions {
  bool gpt = false;
  bool scan = false;
  bool skipFoundVolumes = true; // the scan goes on past each volume it lists
  std::uint64_t fromSector = 0;
  std::uint64_t toSector = 0; // 0: to the end of the disk
};

struct Discovery {
  int error = 0; // errno-style: a partition table could not be read (what was found stays)
  std::vector<VolumeRecord> volumes;
};

class Session {
public:
  Session(Progress &progress, WorkerControl &control) : progress_(progress), control_(control) {}

  // Opens the image read-only; false with why in error.
  bool openImage(const ReaderChoice &choice, const std::filesystem::path &path, std::string &error);
  [[nodiscard]] bool imageOpen() const;
  // The open image's disk size in sectors.
  [[nodiscard]] std::uint64_t diskSectors() const;
  // Whether the volume list should read the disk's GPT without being asked (its "GPT format"
  // box starts ticked).
  [[nodiscard]] bool looksLikeGpt() const;

  // Finds the volumes of the open image; onFound is called for each as it is found.
  Discovery discoverVolumes(const DiscoveryOptions &options,
                            const std::function<void(const VolumeRecord &)> &onFound = {});

  // Opens a volume of the open image for browsing; nullptr when its file system cannot be read.
  [[nodiscard]] std::unique_ptr<VolumeScan> openVolume(const VolumeRecord &volume);

  // Copies the whole disk of the image (opened afresh, and closed at the end) into a raw image
  // in folder: folder/NAME.img, or 1NAME.img, 2NAME.img, ... when that exists. output tells
  // which file it is.
  ImageSaveResult saveDiskImage(const ReaderChoice &choice, const std::filesystem::path &image,
                                const std::filesystem::path &folder, std::filesystem::path &output);

  [[nodiscard]] Progress &progress() { return progress_; }
  [[nodiscard]] WorkerControl &control() { return control_; }

private:
  Progress &progress_;
  WorkerControl &control_;
};

} // namespace quillon
