// ItemTreeModel: the found-item tree as a Qt model. It holds no copy of the tree: it answers
// from the ItemTree and follows it through the tree's observer hook. Placeholders are never
// shown; a folder that still has one reports children and grows them (through the page's grow
// function) when the view fetches them. Rows the tree appends are shown in one batch per
// parent when the model is flushed, so growing a folder of thousands of entries costs one
// insertion for the view. A page may add a second column of details (a carving find's size).
#pragma once

#include "core/item_tree.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>

#include <functional>
#include <set>
#include <vector>

namespace quillon::ui {

class ItemTreeModel final : public QAbstractItemModel, private ItemTreeObserver {
  Q_OBJECT
public:
  using Grow = std::function<void(ItemHandle)>;
  using Detail = std::function<QString(ItemHandle)>;

  explicit ItemTreeModel(QObject *parent = nullptr);
  ~ItemTreeModel() override;

  // Shows tree (nullptr: nothing); grow turns a folder's placeholder into its children. The
  // tree must not change on another thread while it is shown.
  void setTree(ItemTree *tree, Grow grow);
  [[nodiscard]] ItemTree *tree() const { return tree_; }
  // Adds a second column whose text detail gives for each item (none: one column).
  void setDetail(Detail detail);

  [[nodiscard]] ItemHandle itemOf(const QModelIndex &index) const;
  [[nodiscard]] QModelIndex indexOf(ItemHandle item) const;
  // Shows the rows appended to the tree since the last flush.
  void flush();

  QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
  QModelIndex parent(const QModelIndex &child) const override;
  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  bool setData(const QModelIndex &index, const QVariant &value, int role) override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;
  bool hasChildren(const QModelIndex &parent = {}) const override;
  bool canFetchMore(const QModelIndex &parent) const override;
  void fetchMore(const QModelIndex &parent) override;

  // The icon of a file by its name's type, from the desktop's theme.
  [[nodiscard]] static QIcon fileIcon(const QString &name);
  [[nodiscard]] static QIcon folderIcon();

private:
  void aboutToInsert(ItemHandle parent, std::size_t row) override;
  void inserted(ItemHandle item) override;
  void aboutToRemove(ItemHandle parent, std::size_t row) override;
  void removed() override;
  void changed(ItemHandle item) override;
  void aboutToClear() override;
  void cleared() override;

  // Rows of an item the view knows of; counted from the tree the first time it is asked.
  [[nodiscard]] int shown(ItemHandle item) const;
  [[nodiscard]] int visibleCount(ItemHandle item) const;

  ItemTree *tree_ = nullptr;
  Grow grow_;
  Detail detail_;
  mutable std::vector<int> shown_; // by handle; -1: not asked yet
  mutable int shownTop_ = -1;
  std::set<ItemHandle> dirty_; // parents with rows appended since the last flush
  bool flushQueued_ = false;
};

} // namespace quillon::ui
