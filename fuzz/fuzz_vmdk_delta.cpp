// Fuzz target: the extents of VMDK snapshot deltas (vmfsSparse "COWD" and SESparse). The input
// after the first byte is the extent file; the first byte picks how it is reached: through a
// VMFSSPARSE or SESPARSE descriptor opened by the reader factory, which finds the flat parent
// beside it and reads through to it; through a descriptor opened alone, serving the sectors the
// extent's header gives; or as a file by itself.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "disk/vmdk_reader.h"
#include "disk/vmdk_split_reader.h"
#include "fuzz_file_support.h"

#include <string>

namespace {

constexpr std::uint64_t kParentSectors = 128;

// The parent every descriptor names: a flat VMDK of a few sectors (shorter than most deltas, so
// reads also run past its end).
void writeParent() {
  static const bool written = [] {
    const std::string descriptor = "# Disk DescriptorFile\nversion=1\nCID=ba5e0001\n"
                                   "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\nRW " +
                                   std::to_string(kParentSectors) + " FLAT \"base-flat.bin\" 0\n";
    quillon::fuzz::writeScratchFile(
        "base.vmdk", reinterpret_cast<const std::uint8_t *>(descriptor.data()), descriptor.size());
    const std::string data(kParentSectors * 512, '\x5A');
    quillon::fuzz::writeScratchFile(
        "base-flat.bin", reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
    return true;
  }();
  (void)written;
}

std::filesystem::path writeDescriptor(const char *type, const char *sectors) {
  const std::string text = std::string("# Disk DescriptorFile\nversion=1\nCID=5e1da000\n"
                                       "parentCID=ba5e0001\nparentFileNameHint=\"base.vmdk\"\n"
                                       "RW ") +
                           sectors + " " + type + " \"delta-extent.vmdk\"\n";
  return quillon::fuzz::writeScratchFile(
      "delta.vmdk", reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  writeParent();
  const auto extent = quillon::fuzz::writeScratchFile("delta-extent.vmdk", data + 1, size - 1);
  const char *type = (data[0] & 4) != 0 ? "SESPARSE" : "VMFSSPARSE";
  switch (data[0] % 4) {
  case 0:
  case 1: {
    const auto descriptor = writeDescriptor(data[0] % 4 == 0 ? "VMFSSPARSE" : "SESPARSE", "16384");
    quillon::NullProgress progress;
    std::string error;
    if (const auto r = quillon::openReader(quillon::ReaderChoice{}, descriptor, progress, error)) {
      quillon::fuzz::readSpans(*r);
    }
    break;
  }
  case 2: {
    quillon::FileReadSeekVmdkSplit r;
    r.descriptorMode = true;
    if (r.open(writeDescriptor(type, "0"))) {
      quillon::fuzz::readSpans(r);
    }
    break;
  }
  default: {
    quillon::FileReadSeekVmdk r;
    if (r.open(extent)) {
      quillon::fuzz::readSpans(r);
    }
    break;
  }
  }
  return 0;
}
