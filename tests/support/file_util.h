// Small file helpers for tests: whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillon::test {

[[nodiscard]] std::vector<std::uint8_t> readFileBytes(const std::filesystem::path &p);
[[nodiscard]] std::string readFileText(const std::filesystem::path &p);
void writeFileBytes(const std::filesystem::path &p, const std::vector<std::uint8_t> &bytes);
void writeFileText(const std::filesystem::path &p, const std::string &text);
// Unpacks a committed fixture archive (.tar.xz) into a folder; false when tar fails.
[[nodiscard]] bool extractArchive(const std::filesystem::path &archive,
                                  const std::filesystem::path &into);
// The regular files below a folder, as paths relative to it, sorted.
[[nodiscard]] std::vector<std::filesystem::path> filesBelow(const std::filesystem::path &root);
// The tab-separated fields of a line of a fixture manifest.
[[nodiscard]] std::vector<std::string> tabFields(const std::string &line);
// 64-bit FNV-1a of the bytes as 16 lower-case hex digits (the fixture manifests' fingerprint).
[[nodiscard]] std::string fnv1aHex(const std::vector<std::uint8_t> &bytes);

} // namespace quillon::test
