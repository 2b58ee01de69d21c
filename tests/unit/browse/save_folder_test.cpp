// Saving a folder: the texts of the procedure, the folder structure, hostile names, loops.
#include "browse/save_folder.h"
#include "browse/tree_growth.h"
#include "core/progress.h"
#include "core/worker_control.h"
#include "support/fake_browser.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace quillon::test {
namespace {

std::string readText(const std::filesystem::path &p) {
  const auto bytes = readFileBytes(p);
  return {bytes.begin(), bytes.end()};
}

std::set<std::string> treeBelow(const std::filesystem::path &root) {
  std::set<std::string> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(e.path().lexically_relative(root).string() +
               (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  return out;
}

TEST(SaveFolder, WritesTheContentsWithTheirFoldersAndReportsInTheSystemsTexts) {
  FakeBrowser fs;
  const auto docs = fs.folder(-1, "Docs");
  fs.file(docs, "a.txt", std::string(3000, 'a'));
  const auto sub = fs.folder(docs, "Sub");
  fs.file(sub, "b.txt", "bee");
  fs.folder(sub, "EmptyOne");
  const auto self = fs.folder(docs, "."); // a self-reference is neither entered nor counted
  fs.file(self, "hidden.txt", "x");

  TempDir out;
  RecordingProgress progress;
  WorkerControl control;
  const SaveReport report = saveFolder(fs, std::int64_t{docs}, out.path(), progress, control);
  EXPECT_EQ(report.status, SaveReport::Status::Done);
  EXPECT_EQ(report.counted, 2U);
  EXPECT_EQ(report.written, 2U);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(treeBelow(out.path()),
            (std::set<std::string>{"a.txt", "Sub/", "Sub/b.txt", "Sub/EmptyOne/"}));
  EXPECT_EQ(readText(out / "Sub" / "b.txt"), "bee");

  const auto messages = progress.messages();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].text, "number of files found inside this folder = 2 .do u want to "
                              "continue dumping these files..?");
  EXPECT_EQ(messages[0].buttons, MessageButtons::YesNo);
  EXPECT_EQ(messages[1].text, "Saving process done");
  EXPECT_EQ(progress.range(), (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_TRUE(progress.sawStatus("saving File  " + (out.path() / "").string() + "a.txt"));
  const auto second = progress.secondStatuses();
  EXPECT_NE(std::find(second.begin(), second.end(), "File size: 2 kb"), second.end());
  EXPECT_EQ(second.back(), "");
}

TEST(SaveFolder, EntriesWithTheSameNameDoNotOverwriteEachOther) {
  // A live file and a deleted one of the same name in one folder: both are kept.
  FakeBrowser fs;
  const auto docs = fs.folder(-1, "Docs");
  fs.file(docs, "report.txt", "live");
  fs.at(fs.file(docs, "report.txt", "deleted")).deleted = true;
  fs.file(docs, "notes", "one");
  fs.file(docs, "notes", "two");
  TempDir out;
  RecordingProgress progress;
  WorkerControl control;
  const SaveReport report = saveFolder(fs, std::int64_t{docs}, out.path(), progress, control);
  EXPECT_EQ(report.written, 4U);
  EXPECT_EQ(treeBelow(out.path()),
            (std::set<std::string>{"report.txt", "report (2).txt", "notes", "notes (2)"}));
  EXPECT_EQ(readText(out / "report.txt") + readText(out / "report (2).txt"), "livedeleted");
}

TEST(SaveFolder, PartialFilesAreCountedAndTheirWarningsKeptWhileFailuresAreNot) {
  FakeBrowser fs;
  const auto docs = fs.folder(-1, "Docs");
  fs.file(docs, "whole.txt", "w");
  fs.at(fs.file(docs, "short.txt", "s")).missing = "its cluster chain ends after 1 of its 9 bytes";
  fs.file(docs, ".."); // no file can have this name
  TempDir out;
  RecordingProgress progress;
  WorkerControl control;
  const SaveReport report = saveFolder(fs, std::int64_t{docs}, out.path(), progress, control);
  EXPECT_EQ(report.status, SaveReport::Status::Done);
  EXPECT_EQ(report.written, 2U);
  EXPECT_EQ(report.partial, 1U);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{(out / "short.txt").string() +
                                      ": its cluster chain ends after 1 of its 9 bytes"}));
  ASSERT_EQ(report.failures.size(), 1U);
  EXPECT_NE(report.failures[0].find("cannot be used"), std::string::npos) << report.failures[0];
  EXPECT_EQ(readText(out / "short.txt"), "s");
  EXPECT_EQ(progress.messages().back().text, "Saving process done");
}

TEST(SaveFolder, NoOutputFolderDeclinedAndStoppedSavesWriteNothing) {
  FakeBrowser fs;
  const auto docs = fs.folder(-1, "Docs");
  fs.file(docs, "a.txt", "a");
  TempDir out;
  WorkerControl control;

  RecordingProgress noFolder;
  EXPECT_EQ(saveFolder(fs, std::int64_t{docs}, {}, noFolder, control).status,
            SaveReport::Status::NoOutputFolder);
  ASSERT_EQ(noFolder.messages().size(), 1U);
  EXPECT_EQ(noFolder.messages()[0].text, "select output folder");

  RecordingProgress declined;
  declined.scriptAnswers({MessageAnswer::No});
  EXPECT_EQ(saveFolder(fs, std::int64_t{docs}, out.path(), declined, control).status,
            SaveReport::Status::Declined);
  EXPECT_EQ(declined.messages().size(), 1U);

  // After a Stop the question and the closing text still come, but nothing is written.
  control.requestStop();
  RecordingProgress stopped;
  EXPECT_EQ(saveFolder(fs, std::int64_t{docs}, out.path(), stopped, control).status,
            SaveReport::Status::Stopped);
  ASSERT_EQ(stopped.messages().size(), 2U);
  EXPECT_EQ(stopped.messages()[1].text, "Saving process done");
  EXPECT_TRUE(treeBelow(out.path()).empty());

  // A file, ROOT through the Save button, and a placeholder are not folders to save.
  WorkerControl fresh;
  RecordingProgress none;
  EXPECT_EQ(saveFolder(fs, std::int64_t{2}, out.path(), none, fresh).status,
            SaveReport::Status::NotAFolder);
  ItemTree tree;
  const ItemHandle root = tree.insert(kNoItem, kRootItemText, IconKind::Folder);
  const ItemHandle placeholder = tree.insertPlaceholder(root);
  EXPECT_EQ(saveSelectedFolder(fs, tree, root, out.path(), none, fresh).status,
            SaveReport::Status::NotAFolder);
  EXPECT_EQ(saveSelectedFolder(fs, tree, placeholder, out.path(), none, fresh).status,
            SaveReport::Status::NotAFolder);
  EXPECT_TRUE(none.messages().empty());
}

TEST(SaveFolder, AnEmptyFolderStillAsksAndFinishes) {
  FakeBrowser fs;
  const auto empty = fs.folder(-1, "Empty");
  TempDir out;
  RecordingProgress progress;
  WorkerControl control;
  EXPECT_EQ(saveFolder(fs, std::int64_t{empty}, out.path(), progress, control).status,
            SaveReport::Status::Done);
  ASSERT_EQ(progress.messages().size(), 2U);
  EXPECT_NE(progress.messages()[0].text.find("= 0 .do u"), std::string::npos);
}

TEST(SaveFolder, HostileNamesStayInsideTheOutputFolder) {
  FakeBrowser fs;
  const auto up = fs.folder(-1, "..");
  fs.file(up, "../../escape.txt", "x");
  const auto slash = fs.folder(-1, "a/b\\c");
  fs.file(slash, "f.txt", "y");
  const auto nameless = fs.folder(-1, "");
  fs.file(nameless, "loose.txt", "z");
  const auto spaces = fs.folder(-1, "   ");
  fs.file(spaces, "s.txt", "s");

  TempDir work;
  const auto out = work.path() / "out";
  std::filesystem::create_directory(out);
  // A symbolic link planted where a folder goes must not be followed.
  std::filesystem::create_directory(work.path() / "elsewhere");
  std::filesystem::create_directory_symlink(work.path() / "elsewhere", out / "a_b_c");

  RecordingProgress progress;
  WorkerControl control;
  const SaveReport report = saveFolder(fs, ItemData{}, out, progress, control);
  EXPECT_EQ(report.written, 4U);
  EXPECT_TRUE(std::filesystem::is_empty(work.path() / "elsewhere"));
  EXPECT_EQ(treeBelow(work.path()),
            (std::set<std::string>{"elsewhere/", "out/", "out/__/", "out/__/.._.._escape.txt",
                                   "out/a_b_c", "out/a_b_c1/", "out/a_b_c1/f.txt", "out/loose.txt",
                                   "out/___/", "out/___/s.txt"}));
}

TEST(SaveFolder, LoopingAndRunawayFolderChainsEnd) {
  FakeBrowser fs;
  const auto a = fs.folder(-1, "A");
  const auto b = fs.folder(a, "B");
  fs.file(b, "f.txt", "f");
  fs.at(b).children.push_back(a); // B contains A again
  fs.at(a).children.push_back(a); // and A itself
  const std::int64_t top = fs.folder(-1, "D");
  std::int64_t deep = top;
  for (int i = 0; i < 3000; ++i) {
    deep = fs.folder(deep, "d");
  }
  fs.file(deep, "bottom.txt", "b");

  EXPECT_EQ(countFiles(fs, ItemData{}), 1U) << "files below the depth bound are not reached";
  TempDir out;
  RecordingProgress progress;
  WorkerControl control;
  const SaveReport report = saveFolder(fs, std::int64_t{a}, out.path(), progress, control);
  EXPECT_EQ(report.written, 1U);
  EXPECT_EQ(readText(out / "B" / "f.txt"), "f");

  // The runaway chain ends at the depth bound and says so.
  TempDir deepOut;
  const SaveReport deepReport = saveFolder(fs, ItemData{top}, deepOut.path(), progress, control);
  EXPECT_EQ(deepReport.written, 0U);
  ASSERT_EQ(deepReport.failures.size(), 1U);
  EXPECT_NE(deepReport.failures[0].find("folders nest too deep"), std::string::npos);
}

} // namespace
} // namespace quillon::test

namespace quillon::test {
namespace {

// Saving what is checked: a fully checked folder is saved whole (opened or not), a partly
// checked one is entered, and the copy keeps the folders between ROOT and each target.
TEST(SaveChecked, CheckedItemsAreSavedWithTheirFoldersAndOneQuestion) {
  FakeBrowser fs;
  const auto docs = fs.folder(-1, "Docs");
  fs.file(docs, "a.txt", "aa");
  const auto letters = fs.folder(docs, "Letters");
  fs.file(letters, "l1.txt", "one");
  fs.file(letters, "l2.txt", "two");
  const auto photos = fs.folder(-1, "Photos"); // never opened in the tree
  fs.file(photos, "p.jpg", "jpeg");
  fs.file(-1, "top.txt", "top");
  fs.file(docs, "b.txt", "left unchecked");

  ItemTree tree;
  const ItemHandle root = fillTopLevel(fs, tree);
  tree.setChecked(root, false);
  EXPECT_TRUE(checkedTargets(fs, tree).empty());

  // Docs opened; its file a.txt and the unopened Photos are checked.
  const ItemHandle docsItem = tree.children(root)[0];
  expanding(fs, tree, docsItem);
  const ItemHandle aItem = tree.children(docsItem)[0];
  const ItemHandle lettersItem = tree.children(docsItem)[1];
  tree.setChecked(aItem, true);
  tree.setChecked(lettersItem, true);
  tree.setChecked(tree.children(root)[1], true);
  const std::vector<SaveTarget> targets = checkedTargets(fs, tree);
  ASSERT_EQ(targets.size(), 3U);
  EXPECT_EQ(targets[0].folders, std::vector<std::string>{"Docs"});
  EXPECT_EQ(targets[1].record, ItemData{letters});
  EXPECT_EQ(targets[2].record, ItemData{photos});
  EXPECT_TRUE(targets[2].folders.empty());

  TempDir out;
  RecordingProgress progress;
  WorkerControl control;
  const SaveReport report = saveTargets(fs, targets, out.path(), progress, control);
  EXPECT_EQ(report.status, SaveReport::Status::Done);
  EXPECT_EQ(report.counted, 4U);
  EXPECT_EQ(report.written, 4U);
  EXPECT_EQ(treeBelow(out.path()),
            (std::set<std::string>{"Docs/", "Docs/a.txt", "Docs/Letters/", "Docs/Letters/l1.txt",
                                   "Docs/Letters/l2.txt", "Photos/", "Photos/p.jpg"}));
  EXPECT_EQ(readText(out / "Docs" / "Letters" / "l2.txt"), "two");
  const auto messages = progress.messages();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].text, "number of files found inside this folder = 4 .do u want to "
                              "continue dumping these files..?");
  EXPECT_EQ(messages[1].text, "Saving process done");

  // ROOT checked: everything, straight into the output folder.
  tree.setChecked(root, true);
  const std::vector<SaveTarget> all = checkedTargets(fs, tree);
  ASSERT_EQ(all.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(all[0].record));
  TempDir everything;
  EXPECT_EQ(saveTargets(fs, all, everything.path(), progress, control).written, 6U);
  EXPECT_TRUE(std::filesystem::exists(everything / "top.txt"));
}

} // namespace
} // namespace quillon::test
