// The file-system commands: ls, save, search and candidates over one volume of an image. The
// volume is a row of `volumes` (--volume N, found with the same discovery options) or a custom
// one (--start, --end, --fs). The scan runs on the calling thread; Ctrl-C stops it.
#include "browse/listing.h"
#include "browse/save_folder.h"
#include "browse/search.h"
#include "cli/cli_progress.h"
#include "cli/commands.h"
#include "cli/help_text.h"
#include "cli/interrupt_stops.h"
#include "cli/volume_run.h"
#include "core/item_tree.h"
#include "core/json.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "session/fs_registry.h"
#include "session/session.h"
#include "session/wizard_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quillon::cli {

namespace {

std::string timeText(const std::optional<std::int64_t> &t) {
  return t ? isoUtcText(*t) : std::string("-");
}

std::string entryJson(FsBrowser &browser, const ListedEntry &e) {
  const EntryTimes times = browser.times(e.record);
  JsonObject o;
  o.add("path", joinPath(e.path));
  o.add("type", e.info.folder ? "folder" : "file");
  o.add("deleted", e.info.deleted);
  o.add("orphan", e.orphan);
  o.add("size", e.info.folder ? std::uint64_t{0} : browser.dataSize(e.record));
  for (const auto &[key, value] :
       {std::pair{"created", times.created}, std::pair{"modified", times.modified},
        std::pair{"accessed", times.accessed}}) {
    if (value) {
      o.addUtcTime(key, *value);
    } else {
      o.addNull(key);
    }
  }
  o.add("attributes", browser.attributesText(e.record));
  return o.take();
}

// A path for a terminal line: control characters (a name may hold a newline) become '?'.
std::string printable(std::string text) {
  for (char &c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      c = '?';
    }
  }
  return text;
}

void printEntry(FsBrowser &browser, const ListedEntry &e, bool json) {
  if (json) {
    std::string line = entryJson(browser, e);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else {
    const std::string size = e.info.folder ? "-" : std::to_string(browser.dataSize(e.record));
    std::printf("%-7s%14s  %-21s%-8s %s%s\n", e.info.folder ? "folder" : "file", size.c_str(),
                timeText(browser.times(e.record).modified).c_str(),
                browser.attributesText(e.record).c_str(), printable(joinPath(e.path)).c_str(),
                e.info.deleted ? "  [deleted]" : "");
  }
}

void printHeader(bool json) {
  if (!json) {
    std::printf("%-7s%14s  %-21s%-8s %s\n", "Type", "Size", "Modified", "Attr", "Path");
  }
}

std::vector<ListedEntry> findOrFail(FsBrowser &browser, const std::string &path, int &rc) {
  std::vector<ListedEntry> found = findPath(browser, splitPath(path));
  rc = found.empty() ? failure("no entry " + path, "nothing on the volume has that path") : 0;
  return found;
}

// One table of candidates: a header, then each candidate's label (with its index) and offset.
void printOffsets(const char *header, const char *label, const std::vector<std::uint64_t> &list) {
  std::printf("%-16s%s\n", "Candidate", header);
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::printf("%-16s%llu\n", format(label, static_cast<int>(i)).c_str(),
                static_cast<unsigned long long>(list[i]));
  }
}

} // namespace

int runLs(const std::vector<std::string> &words) {
  const Args args = commandArgs("ls", words);
  if (args.positional().size() != 1) {
    throw UsageError{usageText("ls")};
  }
  checkVolumeArgs(args);
  VolumeRun s;
  if (const int rc = openAndScan(args, args.positional()[0], s); rc != 0) {
    return rc;
  }
  int rc = 0;
  const auto found = findOrFail(*s.browser, args.value("path").value_or("/"), rc);
  if (rc != 0) {
    return rc;
  }
  const bool json = args.flag("json");
  const bool deletedOnly = args.flag("deleted");
  const auto print = [&](const ListedEntry &e) {
    if (!deletedOnly || e.info.deleted) {
      printEntry(*s.browser, e, json);
    }
  };
  printHeader(json);
  const InterruptStops interrupts(s.control);
  for (const ListedEntry &e : found) {
    if (!e.info.folder) {
      print(e);
      continue;
    }
    const bool finished = listBelow(*s.browser, e, args.flag("recursive"), &s.control, print);
    if (!finished) {
      std::fflush(stdout);
      return failure("ls stopped", "the listing is incomplete");
    }
  }
  return 0;
}

int runSave(const std::vector<std::string> &words) {
  const Args args = commandArgs("save", words);
  if (args.positional().size() != 1 || !args.has("out")) {
    throw UsageError{usageText("save")};
  }
  checkVolumeArgs(args);
  const std::filesystem::path out = *args.value("out");
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (!std::filesystem::is_directory(out)) {
    return failure("cannot use " + out.string(), ec ? ec.message() : "not a folder");
  }
  VolumeRun s;
  if (const int rc = openAndScan(args, args.positional()[0], s); rc != 0) {
    return rc;
  }
  std::vector<std::string> paths = args.values("path");
  if (paths.empty()) {
    paths.emplace_back("/");
  }
  // Every path is looked up first: a typo saves nothing.
  std::vector<ListedEntry> chosen;
  for (const std::string &path : paths) {
    int rc = 0;
    const std::vector<ListedEntry> found = findOrFail(*s.browser, path, rc);
    if (rc != 0) {
      return rc;
    }
    chosen.insert(chosen.end(), found.begin(), found.end());
  }
  const InterruptStops interrupts(s.control);
  SaveReport total;
  bool stopped = false;
  for (const ListedEntry &e : chosen) {
    if (!e.info.folder) {
      const SaveResult saved = s.browser->saveFile(e.record, out);
      if (saved.status == SaveStatus::Stopped) {
        stopped = true;
        break;
      }
      noteSaved(saved, out / e.info.name, total);
      if (saved.written()) {
        std::printf("%s\n", printable(saved.path.string()).c_str());
      }
      continue;
    }
    // The question before a folder's save is the wizard's: here the command is the answer.
    const SaveReport report = saveFolder(*s.browser, e.record, out, s.progress, s.control);
    s.progress.finish();
    addReport(report, total);
    if (report.status == SaveReport::Status::Stopped) {
      stopped = true;
      break;
    }
  }
  s.progress.finish();
  for (const std::string &text : total.warnings) {
    std::fprintf(stderr, "quillon-cli: warning: %s\n", text.c_str());
  }
  for (const std::string &why : total.failures) {
    failure("cannot save", why);
  }
  std::printf("%llu %s written into %s, %s", static_cast<unsigned long long>(total.written),
              total.written == 1 ? "file" : "files", out.c_str(), sizeText(total.bytes).c_str());
  if (!total.failures.empty()) {
    std::printf("; %zu could not be written", total.failures.size());
  }
  if (total.skipped != 0) {
    std::printf("; %llu never written by rule ($BadClus)",
                static_cast<unsigned long long>(total.skipped));
  }
  std::printf("\n");
  // Bytes cut off with the image (or unreadable) make a file incomplete, whatever its size says.
  for (const std::filesystem::path &p : total.incomplete) {
    std::printf("incomplete (bytes could not be read from the image): %s\n",
                printable(p.string()).c_str());
  }
  std::fflush(stdout);
  if (stopped) {
    return failure("save stopped", std::to_string(total.written) + " files were saved");
  }
  if (!total.failures.empty() || !total.incomplete.empty()) {
    return failure("save incomplete",
                   format("%zu files could not be written, %zu were written incomplete",
                          total.failures.size(), total.incomplete.size()));
  }
  return 0;
}

int runSearch(const std::vector<std::string> &words) {
  const Args args = commandArgs("search", words);
  if (args.positional().size() != 2) {
    throw UsageError{usageText("search")};
  }
  checkVolumeArgs(args);
  const std::string pattern =
      args.flag("glob") ? globPattern(args.positional()[1]) : args.positional()[1];
  if (const auto why = patternError(pattern)) {
    throw UsageError{"invalid pattern '" + pattern + "': " + *why};
  }
  VolumeRun s;
  if (const int rc = openAndScan(args, args.positional()[0], s); rc != 0) {
    return rc;
  }
  const bool json = args.flag("json");
  const std::optional<ItemData> orphanFolder = s.browser->orphanFolder();
  const std::string orphanName = orphanFolder ? s.browser->info(*orphanFolder).name : std::string();
  printHeader(json);
  s.control.beginRun(StopRule::EndsRun); // Ctrl-C ends the whole search
  const InterruptStops interrupts(s.control);
  const SearchReport report =
      searchTree(*s.browser, *s.tree, pattern, s.progress, s.control, [&](const SearchHit &hit) {
        s.progress.finish();
        ListedEntry e;
        e.record = hit.record;
        e.info = s.browser->info(hit.record);
        e.path = hit.path;
        e.orphan = orphanFolder && hit.path.size() > 1 && hit.path.front() == orphanName;
        printEntry(*s.browser, e, json);
        std::fflush(stdout);
      });
  s.progress.finish();
  if (report.stopped) {
    return failure("search stopped", std::to_string(report.rows) + " files were found so far");
  }
  return 0;
}

int runCandidates(const std::vector<std::string> &words) {
  const Args args = commandArgs("candidates", words);
  if (args.positional().size() != 1) {
    throw UsageError{usageText("candidates")};
  }
  checkVolumeArgs(args);
  if (args.has("mode") || args.has("candidate") || args.has("sectors-per-cluster") ||
      args.has("heap")) {
    throw UsageError{"candidates takes no --mode, --candidate, --sectors-per-cluster or --heap"};
  }
  const auto maximum =
      static_cast<std::int64_t>(std::min<std::uint64_t>(args.number("max", 3), 1U << 30));
  VolumeRun s;
  if (const int rc = openVolume(args, args.positional()[0], s); rc != 0) {
    return rc;
  }
  CandidateOutcome found;
  {
    const InterruptStops interrupts(s.control);
    found = s.scan->candidates(maximum);
  }
  s.progress.finish();
  if (!found.offered) {
    return failure("cannot search " + s.volume.fsType + " volumes for candidates", found.why);
  }
  for (const CandidateTable &table : found.tables) {
    printOffsets(table.header.c_str(), table.labelFormat.c_str(), table.offsets);
  }
  // The cluster sizes are listed when the volume itself told one (its boot sector being lost):
  // that one first, with its evidence, then the others that --sectors-per-cluster takes.
  const bool inferred = std::any_of(found.clusterChoices.begin(), found.clusterChoices.end(),
                                    [](const ClusterChoice &c) { return c.inferred; });
  if (inferred) {
    std::printf("%s\n", found.clusterHeader.c_str());
    for (const ClusterChoice &c : found.clusterChoices) {
      std::printf("%s\n", c.text.c_str());
    }
  }
  return 0;
}

} // namespace quillon::cli
