// Fuzz target: readImageInformation. The input is the whole image file; whatever it holds, the
// call returns, and a result's size text agrees with its byte count.
#include "core/text_format.h"
#include "disk/image_information.h"
#include "fuzz_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto info =
      quillon::readImageInformation(quillon::fuzz::writeScratchFile("image", data, size));
  if (info && info->sizeText != quillon::format("%llu MB", static_cast<unsigned long long>(
                                                               info->diskBytes >> 20))) {
    __builtin_trap();
  }
  return 0;
}
