// Reader choice by the user's options or by the file's magic.
#include "disk/reader_factory.h"

#include "core/byte_order.h"
#include "core/progress.h"
#include "core/text_format.h"
#include "disk/image_file.h"
#include "disk/qcow2_header.h"
#include "disk/qcow2_reader.h"
#include "disk/vdi_reader.h"
#include "disk/vhd_reader.h"
#include "disk/vhdx_reader.h"
#include "disk/vmdk_descriptor.h"
#include "disk/vmdk_reader.h"
#include "disk/vmdk_split_reader.h"

#include <algorithm>
#include <array>

namespace quillon {

DetectedFormat detectImageFormat(const std::filesystem::path &path) {
  ImageFile file;
  if (!file.open(path)) {
    return DetectedFormat::Unreadable;
  }
  std::array<std::uint8_t, 1024> head{};
  std::array<std::uint8_t, 512> tail{};
  if (!file.readAt(0, head)) {
    return DetectedFormat::Unreadable;
  }
  if (le32(head, 0) == 0x564D444B) { // "KDMV"
    return DetectedFormat::VmdkSparse;
  }
  if (hasBytes(head, 0, "vhdxfile")) {
    return DetectedFormat::Vhdx;
  }
  if (le32(head, 64) == 0xBEDA107F) {
    return DetectedFormat::Vdi;
  }
  if (hasBytes(head, 0, "conectix")) {
    return DetectedFormat::Vhd;
  }
  if (be32(head, 0) == kQcowMagic) { // any version: the reader names those it cannot read
    return DetectedFormat::Qcow2;
  }
  if (hasBytes(head, 0, std::string_view("QED\0", 4))) {
    return DetectedFormat::Qed;
  }
  // A fixed VHD has its footer in the last sector only (older tools wrote 511 bytes).
  for (const std::uint64_t back : {512ULL, 511ULL}) {
    if (file.size() >= back + 512 && file.readAt(file.size() - back, tail) &&
        hasBytes(tail, 0, "conectix")) {
      return DetectedFormat::Vhd;
    }
  }
  if (file.size() < FileReadSeekVmdkSplit::kMaxDescriptorBytes &&
      looksLikeVmdkDescriptor(
          std::string_view(reinterpret_cast<const char *>(head.data()), head.size()))) {
    return DetectedFormat::VmdkDescriptor;
  }
  return DetectedFormat::Raw;
}

namespace {

// A container recognised by its magic that no reader serves: opening it says so.
class UnreadContainer final : public readWriteInterface {
public:
  explicit UnreadContainer(std::string kind) : kind_(std::move(kind)) {}
  bool open(const std::filesystem::path &path) override {
    report(path.filename().string() + " is a " + kind_ + " image, a container that cannot be read");
    return false;
  }
  [[nodiscard]] std::uint64_t sectorCount() const override { return 0; }
  [[nodiscard]] std::string kindText() const override { return kind_; }

protected:
  Run mapRun(std::uint64_t, std::uint64_t maxLength) const override {
    Run run;
    run.kind = Run::Kind::Error;
    run.length = maxLength;
    return run;
  }

private:
  std::string kind_;
};

} // namespace

std::unique_ptr<readWriteInterface> createReader(const ReaderChoice &choice,
                                                 const std::filesystem::path &path) {
  ReaderChoice c = choice;
  if (c.type == ImageType::Auto) {
    switch (detectImageFormat(path)) {
    case DetectedFormat::Vhd:
      c.type = ImageType::Vhd;
      break;
    case DetectedFormat::Vdi:
      c.type = ImageType::Vdi;
      break;
    case DetectedFormat::Vhdx:
      c.type = ImageType::Vhdx;
      break;
    case DetectedFormat::Qcow2:
      c.type = ImageType::Qcow2;
      break;
    case DetectedFormat::Qed:
      return std::make_unique<UnreadContainer>("QED");
    case DetectedFormat::VmdkDescriptor:
      c.type = ImageType::Vmdk;
      c.descriptor = !c.split;
      break;
    case DetectedFormat::VmdkSparse:
      c.type = ImageType::Vmdk;
      break;
    case DetectedFormat::Raw:
      c.type = ImageType::Vmdk;
      if (c.extentType.empty()) {
        c.extentType = "FLAT";
      }
      break;
    case DetectedFormat::Unreadable:
      c.type = ImageType::Vmdk;
      break;
    }
  }
  switch (c.type) {
  case ImageType::Vhd:
    return std::make_unique<FileReadSeekVHD>();
  case ImageType::Vdi: {
    auto r = std::make_unique<FileReadSeekVdi>();
    r->chosenByHand = choice.type == ImageType::Vdi;
    return r;
  }
  case ImageType::Vhdx:
    return std::make_unique<FileReadSeekVhdx>();
  case ImageType::Qcow2: {
    auto r = std::make_unique<FileReadSeekQcow2>();
    r->snapshot = c.snapshot;
    return r;
  }
  case ImageType::Auto:
  case ImageType::Vmdk:
    break;
  }
  if (c.split || c.descriptor) {
    auto r = std::make_unique<FileReadSeekVmdkSplit>();
    r->descriptorMode = c.descriptor;
    r->extentType = c.extentType;
    return r;
  }
  auto r = std::make_unique<FileReadSeekVmdk>();
  r->extentType = c.extentType;
  return r;
}

namespace {

// A file that cannot hold one sector is no disk, whatever its container: left to the readers it
// would open as a disk of 0 sectors and every command would find nothing on it. A text
// descriptor is the exception: it names the extent files that hold the disk.
bool tooSmallForADisk(const ReaderChoice &choice, const std::filesystem::path &path) {
  ImageFile file;
  if (!file.open(path) || file.size() >= kSectorSize || choice.descriptor) {
    return false;
  }
  return detectImageFormat(path) != DetectedFormat::VmdkDescriptor;
}

} // namespace

namespace {

std::string listOf(const std::vector<std::filesystem::path> &paths) {
  std::string out;
  for (const auto &p : paths) {
    out += (out.empty() ? "" : ", ") + p.string();
  }
  return out;
}

// The parent the link leads to: the first candidate that is a file and that accepts, when
// given, takes.
std::optional<std::filesystem::path>
findParent(const std::vector<std::filesystem::path> &tries,
           const std::function<bool(const std::filesystem::path &)> &accepts) {
  for (const auto &p : tries) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && (!accepts || accepts(p))) {
      return p;
    }
  }
  return std::nullopt;
}

// Opens the layers below top, one by one, and gives each layer its parent.
bool openParents(readWriteInterface &top, const ReaderChoice &choice, Progress &progress,
                 std::string &error) {
  readWriteInterface *layer = &top;
  std::error_code ec;
  std::vector<std::filesystem::path> seen{std::filesystem::weakly_canonical(top.openedPath(), ec)};
  for (int depth = 0;; ++depth) {
    const std::optional<ParentLink> link = layer->parentLink();
    const std::string child = layer->openedPath().filename().string();
    if (!link) {
      return true;
    }
    if (choice.noParent) {
      progress.inform("warning: " + child + " is read without its parent " + link->named +
                      ": what only the parent holds reads as zeros");
      return true;
    }
    if (depth >= kMaxChainDepth) {
      error = format("the snapshot chain below %s is deeper than %d layers",
                     top.openedPath().filename().c_str(), kMaxChainDepth);
      return false;
    }
    const bool named = depth == 0 && choice.parent;
    const std::vector<std::filesystem::path> tries =
        named ? std::vector<std::filesystem::path>{*choice.parent} : link->candidates;
    const std::optional<std::filesystem::path> found =
        findParent(tries, named ? nullptr : link->accepts);
    if (!found) {
      error = "cannot find the parent of " + child + ": it names " +
              (link->named.empty() ? std::string("no file") : link->named) +
              (tries.empty() ? std::string() : " (looked for " + listOf(tries) + ")") +
              "; name it with --parent FILE, or read the layer alone with --no-parent";
      return false;
    }
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(*found, ec);
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) {
      error = "the snapshot chain loops: " + child + " names " + found->string() +
              ", which is already in the chain";
      return false;
    }
    seen.push_back(canonical);
    std::unique_ptr<readWriteInterface> parent = createReader(ReaderChoice{}, *found);
    parent->setProgress(&progress);
    if (!parent->open(*found)) {
      error =
          "cannot open " + found->string() + ", the parent of " + child + ": " +
          (parent->lastError().empty() ? std::string("file not opened..") : parent->lastError());
      return false;
    }
    const std::string id = parent->layerId();
    if (!link->expectedId.empty() && !id.empty() && !equalsNoCase(id, link->expectedId)) {
      progress.inform("warning: " + found->filename().string() + " may not be the parent of " +
                      child + ": " + child + " recorded its parent as " + link->expectedId +
                      ", the file is " + id + "; reading on");
    }
    if (parent->sectorCount() != layer->sectorCount()) {
      progress.inform(format("warning: %s holds %llu sectors, its parent %s %llu; reading on",
                             child.c_str(), static_cast<unsigned long long>(layer->sectorCount()),
                             found->filename().c_str(),
                             static_cast<unsigned long long>(parent->sectorCount())));
    }
    readWriteInterface *next = parent.get();
    layer->setParent(std::move(parent));
    layer = next;
  }
}

} // namespace

std::vector<ChainLayer> chainLayers(const readWriteInterface &top) {
  std::vector<ChainLayer> layers;
  if (!top.parentLink() && top.parent() == nullptr) {
    return layers;
  }
  for (const readWriteInterface *layer = &top; layer != nullptr; layer = layer->parent()) {
    ChainLayer out{
        layer->openedPath(), layer->kindText(), layer->sectorCount(), layer->layerId(), "base",
        layer->allocation()};
    if (const std::optional<ParentLink> link = layer->parentLink()) {
      const readWriteInterface *below = layer->parent();
      if (below == nullptr) {
        out.link = "read alone; its parent " + link->named + " is not read";
      } else {
        out.link = "parent " + below->openedPath().filename().string();
        if (!link->expectedId.empty() && !below->layerId().empty() &&
            !equalsNoCase(below->layerId(), link->expectedId)) {
          out.link += " (recorded as " + link->expectedId + ", is " + below->layerId() + ")";
        }
      }
    }
    layers.push_back(std::move(out));
  }
  return layers;
}

std::unique_ptr<readWriteInterface> openReader(const ReaderChoice &choice,
                                               const std::filesystem::path &path,
                                               Progress &progress, std::string &error) {
  if (tooSmallForADisk(choice, path)) {
    error = kTooSmallImageText;
    return nullptr;
  }
  std::unique_ptr<readWriteInterface> reader = createReader(choice, path);
  if (!choice.snapshot.empty() && dynamic_cast<FileReadSeekQcow2 *>(reader.get()) == nullptr) {
    error = "--snapshot chooses a snapshot inside a QCOW2 image; " + path.filename().string() +
            " is not one";
    return nullptr;
  }
  reader->setProgress(&progress);
  if (!reader->open(path)) {
    error = reader->lastError().empty() ? "file not opened.." : reader->lastError();
    return nullptr;
  }
  if (!openParents(*reader, choice, progress, error)) {
    return nullptr;
  }
  // A layer cut short, or whose tables point outside it, is still read; the user is told once.
  for (const readWriteInterface *layer = reader.get(); layer != nullptr; layer = layer->parent()) {
    const std::optional<LayerAllocation> a = layer->allocation();
    for (const std::string &line : a ? allocationFaults(*a) : std::vector<std::string>{}) {
      progress.inform(
          "warning: " +
          (layer == reader.get() ? "" : layer->openedPath().filename().string() + ": ") + line);
    }
  }
  return reader;
}

} // namespace quillon
