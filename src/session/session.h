// Session: what a front end does with one image, without a front end. It opens the image (its
// reader, the active reader, is the session's disk), finds the volumes on it, and opens a volume
// for browsing in the recovery mode chosen (VolumeScan) or a stretch of the disk for carving.
// Saving, searching and carving then work on the VolumeScan's browser and tree, or on the
// carving bytes, through browse/ and carving/. Both the wizard and the command line drive the
// engine through it. Opening another image replaces the disk; no thread may read the old one
// then.
#pragma once

#include "carving/volume_bytes.h"
#include "disk/image_save.h"
#include "disk/reader.h"
#include "disk/reader_factory.h"
#include "session/free_space.h"
#include "session/volume_scan.h"
#include "volumes/volume_record.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// A stretch of the disk: from startSector, bytes long.
struct DiskStretch {
  std::uint64_t startSector = 0;
  std::uint64_t bytes = 0;
  bool cut = false; // it was asked to run past the end of the disk and ends there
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
  [[nodiscard]] bool imageOpen() const { return activeReader_ != nullptr; }
  // The open image's disk (null when none is open), for reads from any thread.
  [[nodiscard]] const readWriteInterface *disk() const { return activeReader_.get(); }
  // The open image's disk size in sectors.
  [[nodiscard]] std::uint64_t diskSectors() const;
  // Whether the volume list should read the disk's GPT without being asked (its "GPT format"
  // box starts ticked).
  [[nodiscard]] bool looksLikeGpt() const;

  // Finds the volumes of the open image; onFound is called for each as it is found.
  Discovery discoverVolumes(const DiscoveryOptions &options,
                            const std::function<void(const VolumeRecord &)> &onFound = {});

  // The recovery mode to start the volume in: the advanced mode when its file system's own
  // records cannot be read but a bounded look finds what the advanced mode needs.
  [[nodiscard]] ModeAdvice adviseMode(const VolumeRecord &volume) const;
  // The same, ended early (with no advice) when control is asked to stop.
  [[nodiscard]] ModeAdvice adviseMode(const VolumeRecord &volume, WorkerControl &control) const;

  // Opens a volume of the open image for browsing; nullptr when its file system cannot be read.
  [[nodiscard]] std::unique_ptr<VolumeScan> openVolume(const VolumeRecord &volume);

  // The stretch of the open disk from startSector that is wanted bytes long, cut at the end of
  // the disk; nullopt when it starts at or past the end.
  [[nodiscard]] std::optional<DiskStretch> stretch(std::uint64_t startSector,
                                                   std::uint64_t wanted) const;
  // The clusters the volume's file system marks free (free_space.h), for carving them alone;
  // control is the carving run's, so a stop ends the reading too.
  [[nodiscard]] FreeSpace freeSpace(const VolumeRecord &volume, WorkerControl &control) const;

  // The disk from startSector on as the carving engine and the find writer read it: offsets
  // count from startSector. It reads through the session's disk, which must stay open while it
  // is used, and may be read from any thread.
  [[nodiscard]] std::unique_ptr<VolumeBytes> carvingBytes(std::uint64_t startSector) const;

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
  std::unique_ptr<readWriteInterface> activeReader_;
};

} // namespace quillon
