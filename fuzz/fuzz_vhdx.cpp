// Fuzz target: FileReadSeekVhdx. The input is opened as a VHDX (headers, region table,
// metadata, BAT, log replay) and, when it opens, read at the start, the middle and the end of
// its disk.
#include "disk/vhdx_reader.h"
#include "fuzz_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  quillon::FileReadSeekVhdx reader;
  if (reader.open(quillon::fuzz::writeScratchFile("image.vhdx", data, size))) {
    quillon::fuzz::readSpans(reader);
  }
  return 0;
}
