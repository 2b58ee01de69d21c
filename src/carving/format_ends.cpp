// Which format a rule's extension or category names, and the walk that finds its end.
#include "carving/format_ends.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace quillon {

namespace {

constexpr auto kNames = std::to_array<std::pair<std::string_view, FileFormat>>({
    {"jpg", FileFormat::Jpeg},      {"jpeg", FileFormat::Jpeg},     {"jpe", FileFormat::Jpeg},
    {"jfif", FileFormat::Jpeg},     {"png", FileFormat::Png},       {"gif", FileFormat::Gif},
    {"bmp", FileFormat::Bmp},       {"dib", FileFormat::Bmp},       {"pdf", FileFormat::Pdf},
    {"zip", FileFormat::Zip},       {"docx", FileFormat::Zip},      {"xlsx", FileFormat::Zip},
    {"pptx", FileFormat::Zip},      {"odt", FileFormat::Zip},       {"ods", FileFormat::Zip},
    {"odp", FileFormat::Zip},       {"jar", FileFormat::Zip},       {"apk", FileFormat::Zip},
    {"epub", FileFormat::Zip},      {"7z", FileFormat::SevenZip},   {"rtf", FileFormat::Rtf},
    {"wav", FileFormat::Riff},      {"avi", FileFormat::Riff},      {"webp", FileFormat::Riff},
    {"riff", FileFormat::Riff},     {"ani", FileFormat::Riff},      {"mp3", FileFormat::Mp3},
    {"mp4", FileFormat::IsoMedia},  {"m4a", FileFormat::IsoMedia},  {"m4v", FileFormat::IsoMedia},
    {"mov", FileFormat::IsoMedia},  {"qt", FileFormat::IsoMedia},   {"3gp", FileFormat::IsoMedia},
    {"heic", FileFormat::IsoMedia}, {"heif", FileFormat::IsoMedia}, {"avif", FileFormat::IsoMedia},
    {"ogg", FileFormat::Ogg},       {"oga", FileFormat::Ogg},       {"ogv", FileFormat::Ogg},
    {"opus", FileFormat::Ogg},      {"mkv", FileFormat::Matroska},  {"mka", FileFormat::Matroska},
    {"webm", FileFormat::Matroska}, {"wmv", FileFormat::Asf},       {"wma", FileFormat::Asf},
    {"asf", FileFormat::Asf},
});

} // namespace

FileFormat formatOfName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto &[known, format] : kNames) {
    if (lower == known) {
      return format;
    }
  }
  return FileFormat::Unknown;
}

std::optional<std::uint64_t> formatEnd(FileFormat format, FindBytes &bytes) {
  switch (format) {
  case FileFormat::Jpeg:
    return jpegEnd(bytes);
  case FileFormat::Png:
    return pngEnd(bytes);
  case FileFormat::Gif:
    return gifEnd(bytes);
  case FileFormat::Bmp:
    return bmpEnd(bytes);
  case FileFormat::Pdf:
    return pdfEnd(bytes);
  case FileFormat::Zip:
    return zipEnd(bytes);
  case FileFormat::SevenZip:
    return sevenZipEnd(bytes);
  case FileFormat::Rtf:
    return rtfEnd(bytes);
  case FileFormat::Riff:
    return riffEnd(bytes);
  case FileFormat::Mp3:
    return mp3End(bytes);
  case FileFormat::IsoMedia:
    return isoMediaEnd(bytes);
  case FileFormat::Ogg:
    return oggEnd(bytes);
  case FileFormat::Matroska:
    return matroskaEnd(bytes);
  case FileFormat::Asf:
    return asfEnd(bytes);
  case FileFormat::Unknown:
    break;
  }
  return std::nullopt;
}

} // namespace quillon
