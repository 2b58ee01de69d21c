// FileData and the one writer of saved files. A file system describes a file's data as pieces
// in file order (bytes of the volume, zeros, bytes it holds in memory, or a decoder for
// compressed data) with the times the file gets; writeFileData writes any such description into
// an OutputFile and says how it went (Complete, Partial, Failed, Stopped), and readFileData reads
// from it at any offset without writing anything.
#pragma once

#include "core/byte_order.h"
#include "core/byte_ranges.h"
#include "core/output_files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class WorkerControl;

// Reads bytes of the volume a description points into. Bytes that cannot be read are zeros;
// returns false when any could not be read.
using VolumeReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
// Takes decoded bytes in order; returns false to ask the decoder to stop.
using ByteSink = std::function<bool(Bytes bytes)>;
// Gives a piece's bytes, in order, to sink, reading what it needs through read; it may end early
// when sink returns false. Returns false with why in note when the data cannot be decoded;
// returns true with a note when some bytes it gave stand for data it could not recover (the note
// completes "bytes A-B ...").
using PieceDecoder =
    std::function<bool(const VolumeReader &read, const ByteSink &sink, std::string &note)>;

struct FilePiece {
  enum class Kind { Volume, Zeros, Bytes, Decoded };
  Kind kind = Kind::Zeros;
  std::uint64_t fileOffset = 0;
  std::uint64_t length = 0;
  std::uint64_t volumeOffset = 0; // Volume: where the bytes lie
  // Zeros that stand in for data that could not be found: why, completing "bytes A-B ..."
  // ("lie outside the volume and were written as zeros"). Empty for real zeros (holes).
  std::string lost;
  std::vector<std::uint8_t> bytes; // Bytes
  PieceDecoder decode;             // Decoded: gives exactly length bytes or fails
};

// One file's data: pieces that follow one another from offset 0, the times the saved file gets,
// and what the description already knows is missing (a chain that ends early, a record that
// could not be read), which makes a save Partial.
class FileData {
public:
  // Each appends after the pieces already there; an empty piece is not added. Neighbouring
  // volume pieces that follow one another on the volume, and neighbouring zeros with the same
  // reason, become one piece.
  void addVolume(std::uint64_t volumeOffset, std::uint64_t length);
  void addZeros(std::uint64_t length, std::string lost = {});
  void addBytes(Bytes bytes);
  void addDecoded(std::uint64_t length, PieceDecoder decode);
  // Adds to the warning ("; " between texts); an empty text adds nothing.
  void addWarning(std::string_view text);

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] const std::vector<FilePiece> &pieces() const { return pieces_; }
  [[nodiscard]] const std::string &warning() const { return warning_; }

  std::optional<FileTime> accessed;
  std::optional<FileTime> modified;

private:
  FilePiece &append(FilePiece::Kind kind, std::uint64_t length);

  std::vector<FilePiece> pieces_;
  std::uint64_t size_ = 0;
  std::string warning_;
};

enum class SaveStatus {
  Complete, // every byte written as the volume holds it
  Partial,  // written, but some bytes are zeros or missing (zeroRanges and warning say which)
  Failed,   // nothing was left on disk (error says why)
  Stopped,  // a stop was asked for before the file was whole; nothing was left on disk
};

struct SaveResult {
  SaveStatus status = SaveStatus::Failed;
  std::filesystem::path path;        // the file written (Complete, Partial)
  std::vector<ByteRange> zeroRanges; // Partial: bytes of the file written as zeros, not as data
  std::string warning;               // Partial: what is missing and why, the byte ranges named
  std::string error;                 // Failed, Stopped: why no file was left
  std::uint64_t bytes = 0; // Complete, Partial: the file's length
  // Partial: some bytes could not be read from the image (a truncated image, a read error), so
  // the file is incomplete whatever its size says.
  bool unreadable = false;

  [[nodiscard]] bool written() const {
    return status == SaveStatus::Complete || status == SaveStatus::Partial;
  }
};

// The folder under ROOT that gathers entries whose own folder is unknown.
inline constexpr char kOrphanFolderName[] = "ORPHAN_ENTRY";

inline constexpr char kStoppedBeforeWholeText[] = "stopped before the file was whole";
// Why bytes of a volume piece are zeros when they could not be read.
inline constexpr char kUnreadableText[] = "could not be read and were written as zeros";

// A result that wrote nothing, with why.
[[nodiscard]] SaveResult saveFailure(std::string why);

// Writes data into out (open, nothing written yet), reading volume pieces through read in pieces
// of at most 1 MiB, runs of zeros as holes, and closes it with the data's times. Before each
// piece and each further read or decoded part it passes control's checkpoint: a stop removes the
// file (Stopped). A failed write or a piece
// that cannot be decoded removes it too (Failed). Bytes that cannot be read are written as zeros
// and named in the result (Partial), as are the description's own warnings.
SaveResult writeFileData(const FileData &data, const VolumeReader &read, OutputFile &out,
                         WorkerControl &control);
// The same into a new file folder / name (OutputFile::open's rules: never over anything there).
SaveResult saveFileData(const FileData &data, const VolumeReader &read,
                        const std::filesystem::path &folder, std::string_view name,
                        WorkerControl &control);
// The same for a description that could not be made: Failed with why, and no file.
SaveResult saveFileData(const std::optional<FileData> &data, const std::string &why,
                        const VolumeReader &read, const std::filesystem::path &folder,
                        std::string_view name, WorkerControl &control);

// Reads the file's bytes from offset into out: the count placed (less than out.size() at the
// end of the file), or nullopt when a piece the range needs cannot be decoded. Bytes that cannot
// be read are zeros; their ranges (file offsets) are added to unreadable when it is given.
[[nodiscard]] std::optional<std::size_t>
readFileData(const FileData &data, const VolumeReader &read, std::uint64_t offset,
             std::span<std::uint8_t> out, std::vector<ByteRange> *unreadable = nullptr);

} // namespace quillon
