// CRC-32C (Castagnoli): the checksum of the VHDX headers, region tables and log
// entries and of the test builders that make such images.
#pragma once

#include <cstdint>
#include <span>

namespace quillon {

// The CRC-32C of bytes, continuing from a previous result (0 to start).
[[nodiscard]] std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0);

} // namespace quillon
