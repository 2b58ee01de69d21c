// FileListModel: the detail list beside the tree: one row per file of the clicked folder (or
// the clicked file), or the rows of a search. Each row has a check box: a tree row's box is its
// tree item's, a search row keeps its own. Sorting uses values, not texts (sizes as numbers,
// times as times); FileListFilter shows only deleted rows or names containing a text.
#pragma once

#include "browse/fs_browser.h"
#include "browse/tree_growth.h"
#include "core/item_tree.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QSortFilterProxyModel>

#include <optional>
#include <vector>

namespace quillon::ui {

class FileListModel final : public QAbstractTableModel {
  Q_OBJECT
public:
  // The value a column sorts by.
  static constexpr int kSortRole = Qt::UserRole + 1;
  // Whether the row's file is deleted.
  static constexpr int kDeletedRole = Qt::UserRole + 2;

  explicit FileListModel(QObject *parent = nullptr);

  // The rows of a tree click: their check boxes are the tree items'.
  void showTreeRows(FsBrowser *browser, ItemTree *tree, std::vector<ListRow> rows);
  // Starts a list of search results (empty), to which appendSearchRow adds.
  void startSearchRows(FsBrowser *browser);
  void appendSearchRow(ListRow row, bool deleted);
  void clear();

  [[nodiscard]] bool holdsSearchResults() const { return search_; }
  [[nodiscard]] const ListRow &row(int r) const { return rows_[static_cast<std::size_t>(r)].row; }
  [[nodiscard]] bool rowChecked(int r) const;
  [[nodiscard]] bool rowDeleted(int r) const { return rows_[static_cast<std::size_t>(r)].deleted; }
  // Checks or unchecks every row (the header's check box).
  void setAllChecked(bool checked);
  [[nodiscard]] bool allChecked() const;
  // The tree's check boxes changed: the rows follow.
  void treeChecksChanged();

  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  bool setData(const QModelIndex &index, const QVariant &value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;

signals:
  void checksChanged();

private:
  struct Row {
    ListRow row;
    bool deleted = false;
    bool checked = false; // search rows
    mutable std::optional<EntryMetadata> metadata; // read when the list is first sorted
  };
  [[nodiscard]] QVariant sortValue(const Row &row, int column) const;

  FsBrowser *browser_ = nullptr;
  ItemTree *tree_ = nullptr;
  bool search_ = false;
  std::vector<Row> rows_;
};

// Shows the rows of deleted files only, and/or those whose name contains a text (any case).
class FileListFilter final : public QSortFilterProxyModel {
  Q_OBJECT
public:
  explicit FileListFilter(QObject *parent = nullptr);
  void setDeletedOnly(bool only);
  void setNameText(const QString &text);

protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
  bool deletedOnly_ = false;
  QString name_;
};

// A header whose first section carries a check box for every row of the list.
class CheckHeader final : public QHeaderView {
  Q_OBJECT
public:
  explicit CheckHeader(QWidget *parent = nullptr);
  void setChecked(bool checked);
  [[nodiscard]] bool isChecked() const { return checked_; }
  // Where the box is drawn in the first section.
  [[nodiscard]] QRect checkBoxRect(const QRect &section) const;

signals:
  void toggled(bool checked);

protected:
  void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override;
  void mousePressEvent(QMouseEvent *event) override;

private:
  bool checked_ = false;
};

} // namespace quillon::ui
