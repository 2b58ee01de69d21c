// Fuzz target: FileReadSeekVdi. The input is opened as a VDI and, when it opens, read at the
// start, the middle and the end of its disk. The same bytes are also scanned as a VM settings
// file for the image locations it lists under a UUID.
#include "disk/vdi_parent.h"
#include "disk/vdi_reader.h"
#include "fuzz_file_support.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  quillon::FileReadSeekVdi reader;
  if (reader.open(quillon::fuzz::writeScratchFile("image.vdi", data, size))) {
    quillon::fuzz::readSpans(reader);
    (void)reader.layerId();
  }
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  (void)quillon::vboxHardDiskLocations(text, "04030201-0605-0807-090a-0b0c0d0e0f10", "/vm");
  return 0;
}
