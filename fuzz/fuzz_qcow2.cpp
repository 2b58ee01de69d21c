// Fuzz target: FileReadSeekQcow2. The input is opened as a QCOW2 image and, when it opens, read
// at the start, the middle and the end of its disk; then its first snapshot, when it has one.
#include "disk/qcow2_reader.h"
#include "fuzz_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::filesystem::path image = quillon::fuzz::writeScratchFile("image.qcow2", data, size);
  quillon::FileReadSeekQcow2 reader;
  if (!reader.open(image)) {
    return 0;
  }
  quillon::fuzz::readSpans(reader);
  if (!reader.snapshots().empty()) {
    quillon::FileReadSeekQcow2 snapshot;
    snapshot.snapshot = reader.snapshots().front().id;
    if (snapshot.open(image)) {
      quillon::fuzz::readSpans(snapshot);
    }
  }
  return 0;
}
