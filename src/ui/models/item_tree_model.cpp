// The found-item tree as a Qt model.
#include "ui/models/item_tree_model.h"

#include "ui/widgets/icons.h"

#include <QBrush>
#include <QMimeDatabase>
#include <QTimer>

namespace quillon::ui {
namespace {

constexpr ItemHandle kTop = kNoItem;

Qt::CheckState checkStateOf(CheckImage image) {
  switch (image) {
  case CheckImage::Checked:
    return Qt::Checked;
  case CheckImage::Tristate:
    return Qt::PartiallyChecked;
  case CheckImage::Unchecked:
    break;
  }
  return Qt::Unchecked;
}

} // namespace

ItemTreeModel::ItemTreeModel(QObject *parent) : QAbstractItemModel(parent) {}

ItemTreeModel::~ItemTreeModel() {
  if (tree_ != nullptr) {
    tree_->setObserver(nullptr);
  }
}

void ItemTreeModel::setTree(ItemTree *tree, Grow grow) {
  beginResetModel();
  if (tree_ != nullptr) {
    tree_->setObserver(nullptr);
  }
  tree_ = tree;
  grow_ = std::move(grow);
  shown_.clear();
  shownTop_ = -1;
  dirty_.clear();
  if (tree_ != nullptr) {
    tree_->setObserver(this);
  }
  endResetModel();
}

void ItemTreeModel::setDetail(Detail detail) {
  beginResetModel();
  detail_ = std::move(detail);
  endResetModel();
}

ItemHandle ItemTreeModel::itemOf(const QModelIndex &index) const {
  return index.isValid() ? static_cast<ItemHandle>(index.internalId()) : kTop;
}

QModelIndex ItemTreeModel::indexOf(ItemHandle item) const {
  if (tree_ == nullptr || !tree_->valid(item)) {
    return {};
  }
  const int row = static_cast<int>(tree_->row(item));
  if (row >= shown(tree_->parent(item))) {
    return {};
  }
  return createIndex(row, 0, static_cast<quintptr>(item));
}

int ItemTreeModel::visibleCount(ItemHandle item) const {
  if (tree_ == nullptr || (item != kTop && tree_->hasPlaceholder(item))) {
    return 0;
  }
  return static_cast<int>(tree_->children(item).size());
}

int ItemTreeModel::shown(ItemHandle item) const {
  if (tree_ == nullptr) {
    return 0;
  }
  if (item == kTop) {
    if (shownTop_ < 0) {
      shownTop_ = visibleCount(kTop);
    }
    return shownTop_;
  }
  if (item >= shown_.size()) {
    shown_.resize(tree_->handleCount(), -1);
  }
  if (item >= shown_.size()) {
    return 0;
  }
  if (shown_[item] < 0) {
    shown_[item] = visibleCount(item);
  }
  return shown_[item];
}

void ItemTreeModel::flush() {
  flushQueued_ = false;
  const std::set<ItemHandle> dirty = std::exchange(dirty_, {});
  for (const ItemHandle parent : dirty) {
    if (parent != kTop && (tree_ == nullptr || !tree_->valid(parent))) {
      continue;
    }
    const bool known =
        parent == kTop ? shownTop_ >= 0 : parent < shown_.size() && shown_[parent] >= 0;
    if (!known) {
      continue; // the view never asked: it counts afresh when it does
    }
    const QModelIndex parentIndex = parent == kTop ? QModelIndex() : indexOf(parent);
    if (parent != kTop && !parentIndex.isValid()) {
      // Not shown itself: its count is taken again when it is.
      shown_[parent] = -1;
      continue;
    }
    const int now = visibleCount(parent);
    const int before = shown(parent);
    if (now > before) {
      beginInsertRows(parentIndex, before, now - 1);
      (parent == kTop ? shownTop_ : shown_[parent]) = now;
      endInsertRows();
    }
  }
}

QModelIndex ItemTreeModel::index(int row, int column, const QModelIndex &parent) const {
  const ItemHandle p = itemOf(parent);
  if (tree_ == nullptr || row < 0 || column < 0 || column >= columnCount() || row >= shown(p)) {
    return {};
  }
  return createIndex(row, column, static_cast<quintptr>(tree_->children(p)[row]));
}

QModelIndex ItemTreeModel::parent(const QModelIndex &child) const {
  const ItemHandle item = itemOf(child);
  if (tree_ == nullptr || item == kTop) {
    return {};
  }
  const ItemHandle p = tree_->parent(item);
  return p == kTop ? QModelIndex() : createIndex(static_cast<int>(tree_->row(p)), 0, p);
}

int ItemTreeModel::rowCount(const QModelIndex &parent) const {
  if (parent.column() > 0) {
    return 0;
  }
  return shown(itemOf(parent));
}

int ItemTreeModel::columnCount(const QModelIndex &) const { return detail_ ? 2 : 1; }

bool ItemTreeModel::hasChildren(const QModelIndex &parent) const {
  if (tree_ == nullptr || parent.column() > 0) {
    return false;
  }
  const ItemHandle item = itemOf(parent);
  return item == kTop ? shown(kTop) > 0 : tree_->hasChildren(item);
}

bool ItemTreeModel::canFetchMore(const QModelIndex &parent) const {
  const ItemHandle item = itemOf(parent);
  return tree_ != nullptr && item != kTop && tree_->hasPlaceholder(item);
}

void ItemTreeModel::fetchMore(const QModelIndex &parent) {
  const ItemHandle item = itemOf(parent);
  if (grow_ && canFetchMore(parent)) {
    grow_(item);
  }
  flush();
}

QVariant ItemTreeModel::data(const QModelIndex &index, int role) const {
  const ItemHandle item = itemOf(index);
  if (tree_ == nullptr || !tree_->valid(item)) {
    return {};
  }
  if (index.column() == 1) {
    return role == Qt::DisplayRole || role == Qt::AccessibleTextRole ? detail_(item) : QVariant();
  }
  switch (role) {
  case Qt::DisplayRole:
  case Qt::AccessibleTextRole:
    return QString::fromStdString(tree_->text(item));
  case Qt::DecorationRole:
    return tree_->icon(item) == IconKind::Folder
               ? folderIcon()
               : fileIcon(QString::fromStdString(tree_->text(item)));
  case Qt::ForegroundRole:
    if (tree_->deletedLook(item)) {
      return QBrush(QColor(0xc0, 0x1c, 0x28));
    }
    return {};
  case Qt::CheckStateRole:
    return checkStateOf(tree_->checkImage(item));
  case Qt::ToolTipRole:
    return tree_->deletedLook(item) ? tr("Deleted") : QVariant();
  default:
    return {};
  }
}

bool ItemTreeModel::setData(const QModelIndex &index, const QVariant &value, int role) {
  const ItemHandle item = itemOf(index);
  if (role != Qt::CheckStateRole || index.column() != 0 || tree_ == nullptr ||
      !tree_->valid(item)) {
    return false;
  }
  // A tri-state folder that is clicked becomes checked, as a user means by it.
  const auto state = static_cast<Qt::CheckState>(value.toInt());
  tree_->setChecked(item, state != Qt::Unchecked);
  return true;
}

Qt::ItemFlags ItemTreeModel::flags(const QModelIndex &index) const {
  if (!index.isValid()) {
    return Qt::NoItemFlags;
  }
  if (index.column() != 0) {
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  }
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

void ItemTreeModel::aboutToInsert(ItemHandle, std::size_t) {}

void ItemTreeModel::inserted(ItemHandle item) {
  if (item >= shown_.size()) {
    shown_.resize(item + 1, -1);
  }
  if (tree_->icon(item) == IconKind::Placeholder) {
    return; // never shown; its folder reports children through hasChildren
  }
  dirty_.insert(tree_->parent(item));
  if (!flushQueued_) {
    flushQueued_ = true;
    QTimer::singleShot(0, this, [this] {
      if (flushQueued_) {
        flush();
      }
    });
  }
}

// Only placeholders are ever removed, and those are never shown.
void ItemTreeModel::aboutToRemove(ItemHandle, std::size_t) {}
void ItemTreeModel::removed() {}

void ItemTreeModel::changed(ItemHandle item) {
  const QModelIndex index = indexOf(item);
  if (index.isValid()) {
    emit dataChanged(index, index);
  }
}

void ItemTreeModel::aboutToClear() { beginResetModel(); }

void ItemTreeModel::cleared() {
  shown_.clear();
  shownTop_ = -1;
  dirty_.clear();
  endResetModel();
}

QIcon ItemTreeModel::fileIcon(const QString &name) {
  static QHash<QString, QIcon> bySuffix;
  const int dot = name.lastIndexOf('.');
  const QString suffix = dot > 0 ? name.mid(dot + 1).toLower() : QString();
  const auto found = bySuffix.constFind(suffix);
  if (found != bySuffix.constEnd()) {
    return *found;
  }
  static const QMimeDatabase mimes;
  const QMimeType type = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(type.iconName(),
                                QIcon::fromTheme(type.genericIconName(), themedIcon("file")));
  bySuffix.insert(suffix, icon);
  return icon;
}

QIcon ItemTreeModel::folderIcon() {
  static const QIcon icon = themedIcon(QStringLiteral("folder"));
  return icon;
}

} // namespace quillon::ui
