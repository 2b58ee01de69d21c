// WizardContext: what the wizard's pages share. The session (its disk outlives the pages), the
// Progress and WorkerControl that the running page's worker reports through, and what the image
// page chose.
#pragma once

#include "core/worker_control.h"
#include "disk/reader_factory.h"
#include "session/session.h"
#include "ui/app/gui_progress.h"

#include <QString>

#include <filesystem>

namespace quillon::ui {

// The image the first page chose and how it is to be read.
struct ImageChoice {
  std::filesystem::path path;
  ReaderChoice reader;

  bool operator==(const ImageChoice &other) const {
    return path == other.path && reader.type == other.reader.type &&
           reader.split == other.reader.split && reader.descriptor == other.reader.descriptor &&
           reader.extentType == other.reader.extentType && reader.parent == other.reader.parent &&
           reader.noParent == other.reader.noParent && reader.snapshot == other.reader.snapshot;
  }
};

struct WizardContext {
  GuiProgress progress;
  WorkerControl control;
  Session session{progress, control};
  ImageChoice chosen;              // what the image page chose last
  std::optional<ImageChoice> open; // what the session's disk was opened from

  // Opens the chosen image unless the session's disk is already that image. False with why.
  bool openChosenImage(std::string &error) {
    if (open && *open == chosen && session.imageOpen()) {
      return true;
    }
    open.reset();
    // The image page has shown what opening the image says (warnings, a lost parent); the
    // error, when there is one, comes back in error.
    progress.setQuietInformation(true);
    const bool opened = session.openImage(chosen.reader, chosen.path, error);
    progress.setQuietInformation(false);
    if (!opened) {
      return false;
    }
    open = chosen;
    return true;
  }
};

} // namespace quillon::ui
