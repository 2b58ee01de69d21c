// Disk-image save worker.
#include "disk/image_save.h"

#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillon {

namespace {

constexpr char kInsufficientSpace[] = "Insufficient Disk Space in saving Location";

// Closes the descriptor when it goes out of scope.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

bool allZero(const std::uint8_t *p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

bool writeAllAt(int fd, const std::uint8_t *p, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

// Writes the non-zero parts of a chunk at offset, in pieces of whole 64 KiB blocks, and leaves
// the all-zero blocks as holes: the file reads the same, and unallocated parts of the disk cost
// neither writes nor space.
bool writeSparse(int fd, const std::uint8_t *p, std::size_t n, std::uint64_t offset) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::size_t start = 0;
  while (start < n) {
    while (start < n && allZero(p + start, std::min(kBlock, n - start))) {
      start += kBlock;
    }
    std::size_t end = start;
    while (end < n && !allZero(p + end, std::min(kBlock, n - end))) {
      end += kBlock;
    }
    end = std::min(end, n);
    if (end > start && !writeAllAt(fd, p + start, end - start, offset + start)) {
      return false;
    }
    start = end;
  }
  return true;
}

// Reads the disk in chunks on its own thread, one chunk ahead of the writer, so that reading
// the image and writing the copy overlap. Chunks come out in disk order. Only the stretches the
// image stores are read: holes (never written, zero grains, through the whole chain) are left
// out of the chunk, neither read nor filled.
class ChunkReader {
public:
  struct Segment {
    std::size_t start = 0; // within the chunk
    std::size_t length = 0;
  };
  struct Chunk {
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kImageSaveChunk);
    std::uint64_t length = 0;
    std::vector<Segment> stored; // the parts of data that were read; the rest are holes
    bool readOk = true;          // false: some bytes could not be read (they are zeros)
    int error = 0;
  };

  ChunkReader(const readWriteInterface &reader, std::uint64_t total)
      : reader_(reader), total_(total) {
    thread_ = std::thread([this] { run(); });
  }
  ~ChunkReader() { finish(); }
  ChunkReader(const ChunkReader &) = delete;
  ChunkReader &operator=(const ChunkReader &) = delete;

  // The next chunk in order; it stays valid until release().
  const Chunk *next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return filled_ > 0; });
    return &chunks_[head_];
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      head_ = (head_ + 1) % chunks_.size();
      --filled_;
    }
    changed_.notify_all();
  }
  // Ends the reading thread (early when the writer stopped).
  void finish() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  void run() {
    std::size_t tail = 0;
    for (std::uint64_t offset = 0; offset < total_;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || filled_ < chunks_.size(); });
        if (cancelled_) {
          return;
        }
      }
      Chunk &c = chunks_[tail];
      c.length = std::min(kImageSaveChunk, total_ - offset);
      c.stored.clear();
      c.readOk = true;
      c.error = 0;
      for (std::uint64_t at = 0; at < c.length;) {
        const readWriteInterface::Stretch s = reader_.stretchAt(offset + at, c.length - at);
        if (!s.hole) {
          errno = 0;
          if (!reader_.readAt(offset + at, std::span(c.data).subspan(at, s.length))) {
            c.readOk = false; // the bytes are zeros; the copy goes on
            c.error = errno != 0 ? errno : EIO;
          }
          c.stored.push_back({static_cast<std::size_t>(at), static_cast<std::size_t>(s.length)});
        }
        at += s.length;
      }
      offset += c.length;
      {
        std::lock_guard lock(mutex_);
        tail = (tail + 1) % chunks_.size();
        ++filled_;
      }
      changed_.notify_all();
    }
  }

  const readWriteInterface &reader_;
  std::uint64_t total_;
  std::array<Chunk, 2> chunks_;
  std::size_t head_ = 0;
  std::size_t filled_ = 0;
  bool cancelled_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

// Learns, before anything is written, whether the disk (and the process's file-size limit) can
// hold total bytes. What the file system reports free answers; only where it reports nothing
// are the bytes reserved, which on a memory-backed file system would cost as much as writing
// them. Returns 0 or ENOSPC.
int reserveSpace(int fd, const std::filesystem::path &output, std::uint64_t total) {
  if (total == 0) {
    return 0;
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(limit.rlim_cur) < total) {
    return ENOSPC;
  }
  struct statvfs free {};
  if (::statvfs(output.parent_path().c_str(), &free) == 0 && free.f_frsize != 0) {
    return static_cast<std::uint64_t>(free.f_bavail) * free.f_frsize < total ? ENOSPC : 0;
  }
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(total));
  if (rc == 0 || rc == ENOSPC || rc == EFBIG) {
    return rc == 0 ? 0 : ENOSPC;
  }
  // The file system cannot reserve space: compare with what it reports free.
  struct statvfs vfs {};
  if (::statvfs(output.parent_path().c_str(), &vfs) == 0 &&
      static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < total) {
    return ENOSPC;
  }
  return 0;
}

// Creates the output file (never replacing one) and learns whether the disk can hold total
// bytes; out then holds a new, empty file. False with the error set (and the message shown)
// when it cannot be made.
bool createImageFile(const std::filesystem::path &output, std::uint64_t total, Progress &progress,
                     FdCloser &out, std::string &error) {
  out.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    progress.inform("File cannot be Created");
    error = format("cannot create %s: %s", output.c_str(), std::strerror(errno));
    return false;
  }
  if (const int rc = reserveSpace(out.fd, output, total); rc != 0) {
    progress.inform(kInsufficientSpace);
    ::close(out.fd);
    out.fd = -1;
    std::error_code ec;
    std::filesystem::remove(output, ec);
    error = kInsufficientSpace;
    return false;
  }
  // Start from a new, empty file: ranges of zeros are then left as holes instead of written,
  // and the file system does not treat the file as one being truncated and rewritten.
  ::close(out.fd);
  out.fd = -1;
  std::error_code removeError;
  std::filesystem::remove(output, removeError);
  out.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    progress.inform("Disk Image file cannot be created");
    error = format("cannot create %s: %s", output.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Copies the disk's total bytes into fd, chunk by chunk, with the save's status texts; a Stop
// ends the copy after the chunk it comes in. Returns the bytes written; failed (with the error
// in result) when a read or a write failed.
std::uint64_t copyDisk(readWriteInterface &reader, int fd, std::uint64_t total,
                       const std::filesystem::path &output, Progress &progress,
                       WorkerControl &control, ImageSaveResult &result, bool &failed) {
  const std::string totalMB = format("%lld", static_cast<long long>(total / 1048576));
  const std::string totalGB =
      format("%Lf", static_cast<long double>(total) / static_cast<long double>(1ULL << 30));

  ChunkReader chunks(reader, total);
  std::uint64_t done = 0;
  std::uint64_t unreadable = 0; // chunks with bytes that could not be read
  int readError = 0;
  while (done < total) {
    const ChunkReader::Chunk *chunk = chunks.next();
    if (!chunk->readOk) {
      // The rest of the disk is still worth having: the bytes that could not be read (a
      // truncated image, a read error) are zeros in the copy, and the copy says so at its end.
      ++unreadable;
      readError = chunk->error;
    }
    const std::uint64_t n = chunk->length;
    bool written = true;
    for (const ChunkReader::Segment &s : chunk->stored) {
      written = written && writeSparse(fd, chunk->data.data() + s.start, s.length, done + s.start);
    }
    if (!written) {
      const int err = errno;
      if (err == ENOSPC) {
        progress.inform(kInsufficientSpace);
        result.error = kInsufficientSpace;
      } else {
        progress.inform(format("Error %d while writing in File", err));
        result.error = format("cannot write %s: %s", output.c_str(), std::strerror(err));
      }
      failed = true;
      break;
    }
    chunks.release();
    done += n;
    if (control.stopRequested()) {
      result.stopped = true;
      break;
    }
    (void)control.checkpoint();
    if (done % (2 * kImageSaveChunk) == 0) {
      progress.setPosition(done / kSectorSize);
    }
    progress.setStatus(format("%lld MB of %s MB or %Lf GB of %s GB Saved",
                              static_cast<long long>(done / 1048576), totalMB.c_str(),
                              static_cast<long double>(done) / static_cast<long double>(1ULL << 30),
                              totalGB.c_str()));
  }
  chunks.finish();
  if (unreadable != 0 && !failed) {
    progress.setStatus(format("Exit with error number %d", readError));
    result.error = format("some of the image could not be read (%s); those bytes are zeros in %s",
                          std::strerror(readError), output.c_str());
    failed = true;
  }
  return done;
}

} // namespace

std::filesystem::path imageOutputPath(const std::filesystem::path &folder,
                                      const std::filesystem::path &imagePath) {
  const std::string name = imagePath.filename().string();
  const std::string base = name.empty() ? "Recovered_diskimg" : name;
  const std::string first = name.empty() ? "Recovered_diskimg.img" : name + ".img";
  std::filesystem::path candidate = folder / first;
  std::error_code ec;
  for (unsigned n = 1; std::filesystem::exists(candidate, ec); ++n) {
    candidate = folder / (std::to_string(n) + (name.empty() ? first : base + ".img"));
  }
  return candidate;
}

ImageSaveResult saveDiskImage(const ReaderChoice &choice, const std::filesystem::path &imagePath,
                              const std::filesystem::path &output, Progress &progress,
                              WorkerControl &control) {
  ImageSaveResult result;
  std::string openError;

  // The image is opened afresh for the copy and closed when it ends, whichever way.
  const std::unique_ptr<readWriteInterface> opened =
      openReader(choice, imagePath, progress, openError);
  if (opened == nullptr) {
    result.error = "cannot open the image: " + openError;
    return result;
  }
  readWriteInterface &reader = *opened;
  const std::uint64_t counted = reader.sectorCount();
  const std::uint64_t sectors = counted != 0 ? counted : reader.imageSize / kSectorSize;
  const std::uint64_t total = sectors * kSectorSize;

  FdCloser out;
  if (!createImageFile(output, total, progress, out, result.error)) {
    return result;
  }

  progress.setRange(0, sectors & 0xFFFFFFFFULL);
  progress.setPosition(0);
  bool failed = false;
  const std::uint64_t done =
      copyDisk(reader, out.fd, total, output, progress, control, result, failed);
  // Skipped zeros at the end still belong to the file.
  if (::ftruncate(out.fd, static_cast<off_t>(done)) != 0 && !failed) {
    failed = true;
    result.error = format("cannot write %s: %s", output.c_str(), std::strerror(errno));
  }
  if (::close(out.fd) != 0 && !failed) {
    failed = true;
    result.error = format("cannot write %s: %s", output.c_str(), std::strerror(errno));
  }
  out.fd = -1;
  result.written = done;
  result.ok = !failed && !result.stopped;
  progress.setStatus(kImageSavedText);
  return result;
}

} // namespace quillon
