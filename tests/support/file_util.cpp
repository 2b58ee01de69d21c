// Whole-file reads and writes for tests.
#include "support/file_util.h"

#include <algorithm>
#include <sstream>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quillon::test {

// A path that cannot be opened gives an empty vector rather than an error. The istreambuf_iterator
// pair reads raw bytes with no formatting or newline handling.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readFileText(const std::filesystem::path &p) {
  const std::vector<std::uint8_t> bytes = readFileBytes(p);
  return {bytes.begin(), bytes.end()};
}

// Trunc drops any earlier content, so the file holds exactly these bytes afterwards.
void writeFileBytes(const std::filesystem::path &p, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void writeFileText(const std::filesystem::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

bool extractArchive(const std::filesystem::path &archive, const std::filesystem::path &into) {
  // Each path is wrapped in single quotes so that a path with spaces reaches tar as one argument.
  // -J makes tar read the archive as xz.
  const std::string cmd = "tar -xJf '" + archive.string() + "' -C '" + into.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// Directories are skipped. Sorting makes the result independent of the iteration order, so a test
// can compare it directly with an expected list.
std::vector<std::filesystem::path> filesBelow(const std::filesystem::path &root) {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files.push_back(std::filesystem::relative(entry.path(), root));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Empty fields between adjacent tabs are kept, but a trailing tab adds no empty last field. For
// example, "a\t\tb" gives {"a", "", "b"}, and "a\t" gives {"a"}.
std::vector<std::string> tabFields(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) {
    out.push_back(f);
  }
  return out;
}

std::string fnv1aHex(const std::vector<std::uint8_t> &bytes) {
  // These are the 64-bit FNV offset basis and prime. Each byte is XORed in before the multiply,
  // which wraps modulo 2^64.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto b : bytes) {
    h = (h ^ b) * 0x100000001b3ULL;
  }
  // The buffer holds 16 hex digits plus the NUL. %016llx zero-pads, so the result always has 16
  // characters.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

} // namespace quillon::test
