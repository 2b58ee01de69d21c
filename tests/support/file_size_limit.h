// FileSizeLimit: while it lives, no file of the process may grow past a given size (a write
// past it fails with EFBIG instead of raising SIGXFSZ), so a test can make a save's write fail.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/resource.h>

namespace quillon::test {

class FileSizeLimit {
public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  // Whether the limit is in force.
  [[nodiscard]] bool ok() const { return ok_; }

private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
  bool ok_ = false;
};

} // namespace quillon::test
