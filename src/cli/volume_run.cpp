// Opening one volume of an image for the file-system commands: the options they share, the
// volume given by row or by hand, and its scan.
#include "cli/volume_run.h"

#include "cli/interrupt_stops.h"
#include "session/fs_registry.h"
#include "session/wizard_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillon::cli {

namespace {

// --fs as the volume list page stores a type chosen by hand.
std::string customFsType(const std::string &fs) {
  const std::optional<FsKind> kind = fsKindFromName(fs);
  if (!kind) {
    throw UsageError{
        "--fs must be NTFS, FAT16, FAT32, FAT64 (exFAT), EXTX (ext2, ext3, ext4) or HFS+"};
  }
  return typeChosenByHand(*kind);
}

} // namespace

ScanOptions scanOptions(const Args &args) {
  ScanOptions o;
  o.stopRule = StopRule::EndsRun; // Ctrl-C ends the command; nothing is listed
  const std::string mode = args.value("mode").value_or("standard");
  if (mode == "standard") {
    o.mode = ScanMode::Standard;
  } else if (mode == "advanced") {
    o.mode = ScanMode::Advanced;
  } else if (mode == "deep") {
    o.mode = ScanMode::Deep;
  } else {
    throw UsageError{"--mode must be standard, advanced or deep"};
  }
  if (o.mode != ScanMode::Advanced &&
      (args.has("candidate") || args.has("sectors-per-cluster") || args.has("heap"))) {
    throw UsageError{"--candidate, --sectors-per-cluster and --heap go with --mode advanced"};
  }
  if (args.has("heap")) {
    o.advanced.heap =
        static_cast<std::size_t>(std::min<std::uint64_t>(args.number("heap", 0), 1U << 30));
  }
  o.formatted = args.flag("formatted");
  o.advanced.candidate =
      static_cast<std::size_t>(std::min<std::uint64_t>(args.number("candidate", 0), 1U << 30));
  if (args.has("sectors-per-cluster")) {
    const std::uint64_t n = args.number("sectors-per-cluster", 0);
    if (n == 0 || n > 4096) {
      throw UsageError{"--sectors-per-cluster must be between 1 and 4096"};
    }
    o.advanced.sectorsPerCluster = static_cast<std::uint32_t>(n);
  }
  return o;
}

void checkVolumeArgs(const Args &args) {
  checkDiscoveryArgs(args);
  const bool custom = args.has("start") || args.has("end") || args.has("fs");
  if (args.has("volume") == custom) {
    throw UsageError{"give either --volume N or --start SECTOR --end SECTOR --fs TYPE"};
  }
  if (custom && (!args.has("start") || !args.has("end") || !args.has("fs"))) {
    throw UsageError{"a custom volume needs --start, --end and --fs"};
  }
  if (custom && args.number("start", 0) > args.number("end", 0)) {
    throw UsageError{"--start " + *args.value("start") + " lies after --end " + *args.value("end")};
  }
  if (!args.has("volume") && (args.has("from") || args.has("to") || args.flag("scan") ||
                              args.flag("no-skip") || args.flag("gpt"))) {
    throw UsageError{"--gpt, --scan, --from, --to and --no-skip go with --volume"};
  }
}

// Opens the image and picks the volume. Returns 0, or the exit code of the failure reported.
int openVolume(const Args &args, const std::string &image, VolumeRun &s,
               const ReaderChoice *choice) {
  std::string error;
  if (!s.session.openImage(choice != nullptr ? *choice : readerChoice(args), image, error)) {
    return failure("cannot open " + image, error);
  }
  if (args.has("volume")) {
    const std::string wanted = std::to_string(args.number("volume", 0));
    std::vector<VolumeRecord> records;
    const int rc = discoverVolumes(args, s.session, records);
    s.progress.finish();
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const VolumeRecord &r) { return r.number == wanted; });
    if (it == records.end()) {
      return failure("no volume " + wanted,
                     rc != 0
                         ? std::string("the partition table cannot be read: ") + std::strerror(rc)
                         : std::to_string(records.size()) + " volumes were found");
    }
    s.volume = *it;
  } else {
    const std::uint64_t end = args.number("end", 0);
    const CustomVolume custom = customVolume(
        args.number("start", 0), end, customFsType(*args.value("fs")), s.session.diskSectors());
    if (!custom.record) {
      return failure("cannot use the custom volume", custom.refusal);
    }
    if (custom.cut) {
      std::fprintf(stderr,
                   "quillon-cli: warning: --end %llu lies past the end of the disk; the volume "
                   "is cut at sector %llu\n",
                   static_cast<unsigned long long>(end),
                   static_cast<unsigned long long>(custom.endSector));
    }
    s.volume = *custom.record;
  }
  s.scan = s.session.openVolume(s.volume);
  if (!s.scan) {
    return failure("cannot read volume " + s.volume.number,
                   "its file system is " + s.volume.fsType +
                       "; NTFS, FAT16, FAT32, exFAT, ext2/3/4 and HFS+ volumes can be read");
  }
  s.browser = &s.scan->browser();
  s.tree = &s.scan->tree();
  return 0;
}

// Opens the image, picks the volume and scans it. Returns 0 or the exit code of a failure.
int openAndScan(const Args &args, const std::string &image, VolumeRun &s,
                const ReaderChoice *choice) {
  const ScanOptions options = scanOptions(args);
  if (const int rc = openVolume(args, image, s, choice); rc != 0) {
    return rc;
  }
  ScanOutcome outcome;
  {
    const InterruptStops interrupts(s.control);
    outcome = s.scan->scan(options);
  }
  s.progress.finish();
  switch (outcome.status) {
  case ScanOutcome::Status::Scanned:
    return 0;
  case ScanOutcome::Status::Refused:
    throw UsageError{outcome.why};
  case ScanOutcome::Status::Stopped:
  case ScanOutcome::Status::Failed:
    break;
  }
  return failure(outcome.what, outcome.why);
}

} // namespace quillon::cli
