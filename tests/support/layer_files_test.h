// LayerFilesTest: a test fixture for snapshot layers written as files: images are written into
// a fresh folder (subfolders made as needed) and opened through the reader factory, which
// follows their chains; messages go to a recorder and a failure's reason to error.
#pragma once

#include "core/progress.h"
#include "disk/reader_factory.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillon::test {

class LayerFilesTest : public ::testing::Test {
protected:
  std::filesystem::path write(const std::vector<std::uint8_t> &image,
                              const std::filesystem::path &name) {
    const std::filesystem::path p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    writeFileBytes(p, image);
    return p;
  }

  std::unique_ptr<readWriteInterface> open(const std::filesystem::path &p, ReaderChoice c = {}) {
    error.clear();
    return openReader(c, p, progress, error);
  }

  TempDir dir;
  RecordingProgress progress;
  std::string error;
};

} // namespace quillon::test
