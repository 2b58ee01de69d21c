// The disk-level commands: info, volumes and image.
#include "cli/cli_progress.h"
#include "cli/commands.h"
#include "cli/help_text.h"
#include "cli/interrupt_stops.h"

#include "core/text_format.h"
#include "core/worker_control.h"
#include "disk/image_save.h"
#include "disk/qcow2_reader.h"
#include "disk/reader.h"
#include "disk/vmdk_descriptor.h"
#include "disk/vmdk_reader.h"
#include "disk/vmdk_split_reader.h"
#include "session/session.h"
#include "volumes/volume_record.h"

#include <cstdio>
#include <cstring>
#include <iostream>

namespace quillon::cli {

namespace {

std::string requireImage(const Args &args, const char *command) {
  if (args.positional().size() != 1) {
    throw UsageError{usageText(command)};
  }
  return args.positional()[0];
}

void printDescriptorInfo(const VmdkDescriptorInfo &info, const std::vector<VmdkExtent> &extents) {
  const std::pair<const char *, const std::string *> rows[] = {
      {"createType", &info.createType}, {"version", &info.version},     {"CID", &info.CID},
      {"parentCID", &info.parentCID},   {"cylinders", &info.cylinders}, {"heads", &info.heads},
      {"sectors", &info.sectors},
  };
  for (const auto &[name, value] : rows) {
    if (!value->empty()) {
      std::printf("%-14s%s\n", (std::string(name) + ":").c_str(), value->c_str());
    }
  }
  for (const VmdkExtent &e : extents) {
    std::printf("extent:       %llu sectors %s \"%s\"\n",
                static_cast<unsigned long long>(e.sectorCount), e.type.c_str(), e.fileName.c_str());
  }
}

} // namespace

ReaderChoice readerChoice(const Args &args) {
  ReaderChoice c;
  const std::string type = args.value("type").value_or("auto");
  if (type == "auto") {
    c.type = ImageType::Auto;
  } else if (type == "vmdk") {
    c.type = ImageType::Vmdk;
  } else if (type == "vhd") {
    c.type = ImageType::Vhd;
  } else if (type == "vdi") {
    c.type = ImageType::Vdi;
  } else if (type == "vhdx") {
    c.type = ImageType::Vhdx;
  } else if (type == "qcow2") {
    c.type = ImageType::Qcow2;
  } else {
    throw UsageError{"--type must be auto, vmdk, vhd, vdi, vhdx or qcow2"};
  }
  c.snapshot = args.value("snapshot").value_or("");
  c.split = args.flag("split");
  c.descriptor = args.flag("descriptor");
  if (const auto parent = args.value("parent")) {
    c.parent = std::filesystem::path(*parent);
  }
  c.noParent = args.flag("no-parent");
  if (c.parent && c.noParent) {
    throw UsageError{"give either --parent FILE or --no-parent"};
  }
  if (const auto et = args.value("extent-type")) {
    if (*et != "SPARSE" && *et != "FLAT") {
      throw UsageError{"--extent-type must be SPARSE or FLAT"};
    }
    c.extentType = *et;
  } else if (c.type == ImageType::Vmdk && !c.descriptor) {
    c.extentType = "SPARSE";
  }
  return c;
}

int failure(const std::string &what, const std::string &why) {
  // A reason that names the failure itself ("cannot open x: cannot open x: ...") says it once.
  const std::string said = what + ": ";
  const std::string reason = why.starts_with(said) ? why.substr(said.size()) : why;
  std::fprintf(stderr, "quillon-cli: %s: %s\n", what.c_str(), reason.c_str());
  return 1;
}

// A snapshot layer's chain, from the opened file down to its base: each layer's container,
// size, identity and how it is linked.
void printChain(const readWriteInterface &top) {
  const std::vector<ChainLayer> layers = chainLayers(top);
  if (layers.empty()) {
    return;
  }
  std::printf("chain:\n");
  for (std::size_t depth = 0; depth < layers.size(); ++depth) {
    const ChainLayer &l = layers[depth];
    const std::string stored =
        l.allocation ? "  " + sizeText(l.allocation->bytes) + " allocated" : std::string();
    std::printf("  %zu  %-24s %-32s %llu sectors%s%s%s  %s\n", depth, l.path.filename().c_str(),
                l.container.c_str(), static_cast<unsigned long long>(l.sectors), stored.c_str(),
                l.id.empty() ? "" : "  id ", l.id.c_str(), l.link.c_str());
  }
}

int runInfo(const std::vector<std::string> &words) {
  const Args args = commandArgs("info", words);
  const std::string image = requireImage(args, "info");
  CliProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::string error;
  if (!session.openImage(readerChoice(args), image, error)) {
    return failure("cannot open " + image, error);
  }
  const readWriteInterface &r = *session.disk();
  const std::uint64_t diskSectorCount = session.diskSectors();
  std::printf("image:        %s\n", image.c_str());
  std::printf("container:    %s\n", r.kindText().c_str());
  std::printf("image size:   %llu bytes\n", static_cast<unsigned long long>(r.imageSize));
  std::printf("disk size:    %llu sectors (%s)\n", static_cast<unsigned long long>(diskSectorCount),
              sizeText(diskSectorCount * kSectorSize).c_str());
  if (const std::optional<LayerAllocation> a = r.allocation()) {
    std::printf("allocated:    %llu %s (%s)\n", static_cast<unsigned long long>(a->units),
                a->unit.c_str(), sizeText(a->bytes).c_str());
    for (const std::string &line : allocationFaults(*a)) {
      std::printf("%s\n", line.c_str());
    }
  }
  if (const auto *v = dynamic_cast<const FileReadSeekVmdk *>(&r)) {
    if (v->isSparse()) {
      std::printf("grain size:   %llu sectors\n", static_cast<unsigned long long>(v->grainSize()));
    }
    printDescriptorInfo(v->descriptorInfo, v->extents);
  } else if (const auto *s = dynamic_cast<const FileReadSeekVmdkSplit *>(&r)) {
    std::printf("extent files: %zu\n", s->extentReaders.size());
    printDescriptorInfo(s->descriptorInfo, s->extents);
  }
  printChain(r);
  if (const auto *q = dynamic_cast<const FileReadSeekQcow2 *>(&r); q && !q->snapshots().empty()) {
    std::printf("snapshots:\n");
    for (const Qcow2Snapshot &s : q->snapshots()) {
      std::printf("  %-6s %-24s %s  %s\n", s.id.c_str(), s.name.c_str(),
                  isoUtcText(s.dateSeconds).c_str(), sizeText(s.diskSize).c_str());
    }
  }
  return 0;
}

void checkDiscoveryArgs(const Args &args) {
  if (!args.flag("scan") && (args.has("from") || args.has("to") || args.flag("no-skip"))) {
    throw UsageError{"--from, --to and --no-skip go with --scan"};
  }
}

int discoverVolumes(const Args &args, Session &session, std::vector<VolumeRecord> &records,
                    const std::function<void(const VolumeRecord &)> &onFound) {
  DiscoveryOptions options;
  options.gpt = args.flag("gpt");
  options.scan = args.flag("scan");
  options.skipFoundVolumes = !args.flag("no-skip");
  options.fromSector = args.number("from", 0);
  options.toSector = args.number("to", 0);
  Discovery found;
  {
    const InterruptStops interrupts(session.control());
    found = session.discoverVolumes(options, onFound);
  }
  records = std::move(found.volumes);
  return found.error;
}

int runVolumes(const std::vector<std::string> &words) {
  const Args args = commandArgs("volumes", words);
  const std::string image = requireImage(args, "volumes");
  checkDiscoveryArgs(args);
  CliProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::string error;
  if (!session.openImage(readerChoice(args), image, error)) {
    return failure("cannot open " + image, error);
  }
  std::vector<VolumeRecord> records;
  const bool json = args.flag("json");
  if (!json) {
    std::printf("%-8s%-14s%-14s%s\n", "Volume", "File System", "Volume Size", "Start Sector");
  }
  auto print = [json, &progress](const VolumeRecord &r) {
    progress.finish();
    if (json) {
      std::printf("%s\n", volumeJson(r).c_str());
    } else {
      std::printf("%-8s%-14s%-14s%lld\n", r.number.c_str(), r.fsType.c_str(),
                  r.volumeSizeText.c_str(), static_cast<long long>(r.startSector));
    }
    std::fflush(stdout);
  };
  const int rc = discoverVolumes(args, session, records, print);
  progress.finish();
  if (rc != 0) {
    return failure("cannot read the partition table", std::strerror(rc));
  }
  // An empty list is an answer, not a failure (the exit code stays 0), but a silent one would
  // look like a broken run.
  if (records.empty()) {
    std::fprintf(stderr, "quillon-cli: %s: %s\n", image.c_str(),
                 args.flag("scan") ? "the scan found no volumes"
                                   : "no volumes were found in the partition table; --scan "
                                     "searches the whole disk for volumes");
  }
  return 0;
}

int runImage(const std::vector<std::string> &words) {
  const Args args = commandArgs("image", words);
  const std::string image = requireImage(args, "image");
  const auto out = args.value("out");
  if (!out) {
    throw UsageError{"image needs --out DIR"};
  }
  std::error_code ec;
  std::filesystem::create_directories(*out, ec);
  if (!std::filesystem::is_directory(*out)) {
    return failure("cannot use " + *out, ec ? ec.message() : "not a folder");
  }
  CliProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::filesystem::path output;
  ImageSaveResult result;
  {
    const InterruptStops interrupts(control);
    result = session.saveDiskImage(readerChoice(args), image, *out, output);
  }
  progress.finish();
  if (result.stopped) {
    return failure("image stopped", output.string() + " holds the first " +
                                        std::to_string(result.written) + " bytes");
  }
  if (!result.ok) {
    return failure("cannot save the disk image", result.error);
  }
  std::printf("%s\n", output.c_str());
  return 0;
}

} // namespace quillon::cli
