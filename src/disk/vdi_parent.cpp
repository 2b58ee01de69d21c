// Candidates for the parent of a differencing VDI image.
#include "disk/vdi_parent.h"

#include "disk/image_file.h"
#include "disk/vdi_reader.h"
#include "disk/vmdk_descriptor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

namespace quillon {

namespace {

// Bounds of the search, so that a crowded folder costs little.
constexpr std::size_t kMaxFolderEntries = 4096; // directory entries looked at per folder
constexpr std::size_t kMaxImagesPerFolder = 64; // .vdi files taken per folder
constexpr std::size_t kMaxSettingsPerFolder = 8;
constexpr std::uintmax_t kMaxSettingsBytes = 4ULL << 20;
constexpr std::size_t kMaxTagBytes = 64 * 1024;
constexpr std::size_t kHeaderReadBytes = 512;

bool hasExtension(const std::filesystem::path &p, std::string_view ext) {
  return equalsNoCase(p.extension().string(), ext);
}

// The regular files of folder with the extension, by name; bounded.
std::vector<std::filesystem::path> filesWithExtension(const std::filesystem::path &folder,
                                                      std::string_view ext, std::size_t most) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  std::size_t looked = 0;
  for (; !ec && it != std::filesystem::directory_iterator() && looked < kMaxFolderEntries;
       it.increment(ec), ++looked) {
    std::error_code typeError;
    if (hasExtension(it->path(), ext) && it->is_regular_file(typeError)) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  if (found.size() > most) {
    found.resize(most);
  }
  return found;
}

std::string unescapeXml(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto &[entity, c] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text[i++];
    }
  }
  return out;
}

// The value of attribute name in the text of one tag (between its name and its '>'); empty
// when absent.
std::string attribute(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  const auto space = [&] {
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i])) != 0) {
      ++i;
    }
  };
  while (i < tag.size()) {
    space();
    const std::size_t nameStart = i;
    while (i < tag.size() && tag[i] != '=' &&
           std::isspace(static_cast<unsigned char>(tag[i])) == 0) {
      ++i;
    }
    const std::string_view key = tag.substr(nameStart, i - nameStart);
    space();
    if (i >= tag.size() || tag[i] != '=') {
      return {};
    }
    ++i;
    space();
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) {
      return {};
    }
    const char quote = tag[i++];
    const std::size_t close = tag.find(quote, i);
    if (close == std::string_view::npos) {
      return {};
    }
    if (key == name) {
      return unescapeXml(tag.substr(i, close - i));
    }
    i = close + 1;
  }
  return {};
}

std::string_view withoutBraces(std::string_view uuid) {
  if (uuid.size() >= 2 && uuid.front() == '{' && uuid.back() == '}') {
    return uuid.substr(1, uuid.size() - 2);
  }
  return uuid;
}

// What a location written in a settings file may be here.
void addLocation(std::vector<std::filesystem::path> &out, const std::string &location,
                 const std::filesystem::path &folder) {
  if (location.empty()) {
    return;
  }
  const bool windows =
      location.find('\\') != std::string::npos || (location.size() >= 2 && location[1] == ':');
  if (!windows) {
    const std::filesystem::path p(location);
    out.push_back(p.is_absolute() ? p : (folder / p).lexically_normal());
  } else if (location.starts_with(".\\") || location.starts_with("..\\") ||
             location.find(':') == std::string::npos) {
    std::string relative = location;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    out.push_back((folder / relative).lexically_normal());
  }
  const std::size_t slash = location.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? location : location.substr(slash + 1);
  if (!name.empty()) {
    out.push_back(folder / name);
  }
}

std::string readSettings(const std::filesystem::path &file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxSettingsBytes) {
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool headerCarries(const std::filesystem::path &file, const std::string &uuid) {
  ImageFile image;
  if (!image.open(file)) {
    return false;
  }
  std::array<std::uint8_t, kHeaderReadBytes> header{};
  const std::size_t n = std::min<std::uint64_t>(image.size(), header.size());
  if (!image.readAt(0, std::span(header).first(n))) {
    return false;
  }
  const std::optional<VdiHeader> h = parseVdiHeader(std::span(header).first(n));
  return h && equalsNoCase(vdiUuidText(h->uuidCreate), uuid);
}

} // namespace

std::vector<std::filesystem::path> vboxHardDiskLocations(std::string_view text,
                                                         std::string_view uuid,
                                                         const std::filesystem::path &folder) {
  constexpr std::string_view kTag = "<HardDisk";
  std::vector<std::filesystem::path> out;
  for (std::size_t at = text.find(kTag); at != std::string_view::npos;
       at = text.find(kTag, at + kTag.size())) {
    const std::size_t nameEnd = at + kTag.size();
    if (nameEnd >= text.size() || std::isspace(static_cast<unsigned char>(text[nameEnd])) == 0) {
      continue; // <HardDisks> and other names
    }
    const std::size_t close = text.find('>', nameEnd);
    if (close == std::string_view::npos || close - nameEnd > kMaxTagBytes) {
      break;
    }
    std::string_view tag = text.substr(nameEnd, close - nameEnd);
    if (tag.ends_with('/')) {
      tag.remove_suffix(1);
    }
    if (equalsNoCase(withoutBraces(attribute(tag, "uuid")), withoutBraces(uuid))) {
      addLocation(out, attribute(tag, "location"), folder);
    }
  }
  return out;
}

ParentLink vdiParentLink(const std::string &parentUuid, const std::filesystem::path &child) {
  ParentLink link;
  if (parentUuid.empty()) {
    link.named = "no parent image (its parent UUID is all zeros)";
    return link;
  }
  link.named = "{" + parentUuid + "}";
  link.expectedId = parentUuid;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::weakly_canonical(child, ec);
  const std::filesystem::path folder = std::filesystem::absolute(child, ec).parent_path();
  std::vector<std::filesystem::path> folders{folder};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    folders.push_back(folder.parent_path());
  }

  std::vector<std::filesystem::path> found;
  for (const auto &f : folders) {
    for (const auto &settings : filesWithExtension(f, ".vbox", kMaxSettingsPerFolder)) {
      const std::vector<std::filesystem::path> listed =
          vboxHardDiskLocations(readSettings(settings), parentUuid, f);
      found.insert(found.end(), listed.begin(), listed.end());
    }
  }
  for (const auto &f : folders) {
    found.push_back(f / ("{" + parentUuid + "}.vdi"));
  }
  for (const auto &f : folders) {
    const std::vector<std::filesystem::path> images =
        filesWithExtension(f, ".vdi", kMaxImagesPerFolder);
    found.insert(found.end(), images.begin(), images.end());
  }
  for (const auto &p : found) {
    std::error_code same;
    if (std::find(link.candidates.begin(), link.candidates.end(), p) == link.candidates.end() &&
        std::filesystem::weakly_canonical(p, same) != self) {
      link.candidates.push_back(p);
    }
  }
  link.accepts = [parentUuid](const std::filesystem::path &p) {
    return headerCarries(p, parentUuid);
  };
  return link;
}

} // namespace quillon
