// Recognising a disk that is partitioned with a GUID partition table, so that the volume list
// can read its GPT without being told to. A GPT disk keeps a protective MBR whose only use is
// to cover the disk with one entry of type 0xEE; walked as an MBR it shows that one entry.
#pragma once

#include "core/byte_order.h"

namespace quillon {

class readWriteInterface;

// True when the MBR (sector 0 of the bytes) holds a protective entry of type 0xEE and sector 1
// holds a GPT header that checks: the "EFI PART" signature, a header size from 92 bytes to one
// sector, and a header CRC32 that matches. A disk that passes should be read as a GPT disk: the
// desktop wizard starts with its "GPT format" box ticked, and the command line reads the GPT
// without --gpt.
[[nodiscard]] bool shouldReadAsGpt(Bytes firstTwoSectors);

// The same test on the disk served by reader (its sectors 0 and 1). False when the sectors
// cannot be read.
[[nodiscard]] bool shouldReadAsGpt(const readWriteInterface &reader);

} // namespace quillon
