// SingleInstance: one running wizard per user. A lock file in the user's runtime folder stands
// for the running instance; a lock left behind by an instance that crashed is taken over,
// because its owner's process no longer runs.
#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

namespace quillon::ui {

inline constexpr char kAnotherInstanceText[] = "Another instance of application is already running";

class SingleInstance {
public:
  // folder: where the lock lies (the user's runtime folder when empty).
  explicit SingleInstance(const QString &folder = QString());
  [[nodiscard]] bool acquired() const { return acquired_; }
  [[nodiscard]] QString path() const { return path_; }

private:
  QString path_;
  std::unique_ptr<QLockFile> lock_;
  bool acquired_ = false;
};

} // namespace quillon::ui
