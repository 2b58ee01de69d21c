// Finding the parent of a differencing VDI image. The image names its parent only by the
// parent's UUID, so the parent is looked for where its tools keep images: listed under that UUID
// in a VM settings file (.vbox), or among the .vdi files beside the child and one folder up
// (snapshots lie in a folder below the VM's base images).
#pragma once

#include "disk/reader.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The parent link of the differencing image child whose uuidLinkage is parentUuid (as
// vdiUuidText gives it). Candidates, in this order, without repeats and without child itself:
// the locations that .vbox files in child's folder and the folder above list under parentUuid,
// then "{parentUuid}.vdi" in both folders, then the other .vdi files of both folders by name.
// Every folder listing and file read is bounded. accepts takes a file only when its header's
// uuidCreate is parentUuid.
[[nodiscard]] ParentLink vdiParentLink(const std::string &parentUuid,
                                       const std::filesystem::path &child);

// The image files that a VM settings text lists as <HardDisk uuid="{uuid}" location="...">
// under uuid (compared without braces, ignoring case); relative locations are resolved against
// folder, Windows paths tried by their file name in folder.
[[nodiscard]] std::vector<std::filesystem::path>
vboxHardDiskLocations(std::string_view text, std::string_view uuid,
                      const std::filesystem::path &folder);

} // namespace quillon
