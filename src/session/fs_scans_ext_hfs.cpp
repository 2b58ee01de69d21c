// Opening and scanning ext2/3/4 volumes (the standard mode) and HFS+ volumes (the standard and
// the deep mode).
#include "browse/ext_browser.h"
#include "browse/hfs_browser.h"
#include "core/worker_control.h"
#include "fs/ext/ext2.h"
#include "fs/hfsplus/hfsplus.h"
#include "session/fs_registry.h"

namespace quillon {
namespace {

constexpr char kFatFamilyOptionsText[] = "--heap and --formatted apply to FAT-family volumes only";

class ExtScan final : public ParserScan<ext2Class, ExtBrowser> {
public:
  using ParserScan::ParserScan;

  ScanOutcome runScan(const ScanOptions &options) override {
    if (options.mode != ScanMode::Standard) {
      return failed("ext volumes are read in the standard mode");
    }
    if (options.advanced.heap || options.formatted) {
      return refused(kFatFamilyOptionsText);
    }
    const std::uint64_t begun = control_.stopRequests();
    const bool scanned = parser_->standardScan();
    return finish(begun, scanned, "no " + volume_.fsType + " file system was found on it");
  }

  void reportEnd(const ScanOutcome &) override { parser_->reportScanEnd(); }
};

class HfsScan final : public ParserScan<HFSP, HfsBrowser> {
public:
  using ParserScan::ParserScan;

  ScanOutcome runScan(const ScanOptions &options) override {
    if (options.mode == ScanMode::Advanced) {
      return failed("HFS+ volumes are read in the standard or the deep mode");
    }
    if (options.advanced.heap || options.formatted) {
      return refused(kFatFamilyOptionsText);
    }
    const std::uint64_t begun = control_.stopRequests();
    const bool deep = options.mode == ScanMode::Deep;
    const bool scanned = deep ? parser_->deepScan() : parser_->standardScan();
    return finish(begun, scanned,
                  "no " + volume_.fsType + " file system was found on it" +
                      (deep ? std::string() : " (--mode deep scans the volume for catalog nodes)"));
  }

  // A scan that found no catalog has said "Scanning process Aborted...." already.
  void reportEnd(const ScanOutcome &outcome) override {
    if (outcome.listed) {
      parser_->reportScanEnd();
    }
  }
};

} // namespace

std::unique_ptr<VolumeScan> openExtScan(readWriteInterface &disk, const VolumeRecord &volume,
                                        Progress &progress, WorkerControl &control) {
  return std::make_unique<ExtScan>(disk, volume, progress, control);
}

std::unique_ptr<VolumeScan> openHfsScan(readWriteInterface &disk, const VolumeRecord &volume,
                                        Progress &progress, WorkerControl &control) {
  return std::make_unique<HfsScan>(disk, volume, progress, control);
}

} // namespace quillon
