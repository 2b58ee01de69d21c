// The one-instance lock.
#include "ui/app/single_instance.h"

#include <QDir>
#include <QStandardPaths>

namespace quillon::ui {

SingleInstance::SingleInstance(const QString &folder) {
  QString dir = folder;
  if (dir.isEmpty()) {
    dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  }
  if (dir.isEmpty()) {
    dir = QDir::tempPath();
  }
  QDir().mkpath(dir);
  path_ = QDir(dir).filePath(QStringLiteral("quillon.lock"));
  lock_ = std::make_unique<QLockFile>(path_);
  // Never stale by age: a running instance keeps its lock however long it runs. A lock whose
  // process is gone is stale and is removed by tryLock.
  lock_->setStaleLockTime(0);
  acquired_ = lock_->tryLock(0);
}

} // namespace quillon::ui
