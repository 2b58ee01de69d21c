// The detail list, its filter and its header check box.
#include "ui/models/file_list_model.h"

#include "ui/models/item_tree_model.h"

#include <QApplication>
#include <QBrush>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionHeader>

#include <ctime>
#include <limits>

namespace quillon::ui {
namespace {

// A time as seconds for sorting: recorded calendar fields are taken as UTC (they only need to
// order against each other); a missing time sorts first.
qlonglong timeKey(const ListTime &t) {
  if (t.unixSeconds) {
    return *t.unixSeconds;
  }
  if (t.recorded) {
    std::tm copy = *t.recorded;
    return static_cast<qlonglong>(timegm(&copy));
  }
  return std::numeric_limits<qlonglong>::min();
}

} // namespace

FileListModel::FileListModel(QObject *parent) : QAbstractTableModel(parent) {}

void FileListModel::showTreeRows(FsBrowser *browser, ItemTree *tree, std::vector<ListRow> rows) {
  beginResetModel();
  browser_ = browser;
  tree_ = tree;
  search_ = false;
  rows_.clear();
  rows_.reserve(rows.size());
  for (ListRow &r : rows) {
    Row row;
    row.deleted = tree != nullptr && tree->valid(r.item) && tree->deletedLook(r.item);
    if (!row.deleted && browser != nullptr && tree != nullptr && tree->valid(r.item)) {
      row.deleted = browser->info(tree->data(r.item)).deleted;
    }
    row.row = std::move(r);
    rows_.push_back(std::move(row));
  }
  endResetModel();
  emit checksChanged();
}

void FileListModel::startSearchRows(FsBrowser *browser) {
  beginResetModel();
  browser_ = browser;
  search_ = true;
  rows_.clear();
  endResetModel();
  emit checksChanged();
}

void FileListModel::appendSearchRow(ListRow row, bool deleted) {
  const int at = static_cast<int>(rows_.size());
  beginInsertRows({}, at, at);
  Row r;
  r.row = std::move(row);
  r.deleted = deleted;
  rows_.push_back(std::move(r));
  endInsertRows();
}

void FileListModel::clear() {
  beginResetModel();
  rows_.clear();
  search_ = false;
  endResetModel();
  emit checksChanged();
}

bool FileListModel::rowChecked(int r) const {
  const Row &row = rows_[static_cast<std::size_t>(r)];
  if (search_) {
    return row.checked;
  }
  return tree_ != nullptr && tree_->valid(row.row.item) && tree_->isChecked(row.row.item);
}

void FileListModel::setAllChecked(bool checked) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (search_) {
      rows_[i].checked = checked;
    } else if (tree_ != nullptr) {
      listCheckClicked(*tree_, rows_[i].row, checked, false);
    }
  }
  if (!rows_.empty()) {
    emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
  }
  emit checksChanged();
}

bool FileListModel::allChecked() const {
  if (rows_.empty()) {
    return false;
  }
  for (int r = 0; r < rowCount(); ++r) {
    if (!rowChecked(r)) {
      return false;
    }
  }
  return true;
}

void FileListModel::treeChecksChanged() {
  if (!search_ && !rows_.empty()) {
    emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    emit checksChanged();
  }
}

int FileListModel::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FileListModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kListColumns.size());
}

QVariant FileListModel::sortValue(const Row &row, int column) const {
  if (column == 0) {
    return QString::fromStdString(row.row.columns[0]).toLower();
  }
  if (column == 5) {
    return QString::fromStdString(row.row.columns[5]);
  }
  if (!row.metadata && browser_ != nullptr) {
    const ItemData &record =
        search_ || tree_ == nullptr ? row.row.record : tree_->data(row.row.item);
    row.metadata = browser_->metadata(record);
  }
  if (!row.metadata) {
    return {};
  }
  switch (column) {
  case 1:
    return timeKey(row.metadata->created);
  case 2:
    return timeKey(row.metadata->accessed);
  case 3:
    return timeKey(row.metadata->modified);
  case 4:
    return row.metadata->size ? static_cast<qulonglong>(*row.metadata->size) : qulonglong{0};
  default:
    return {};
  }
}

QVariant FileListModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) {
    return {};
  }
  const Row &row = rows_[static_cast<std::size_t>(index.row())];
  const int column = index.column();
  switch (role) {
  case Qt::DisplayRole:
  case Qt::AccessibleTextRole:
    return QString::fromStdString(row.row.columns[static_cast<std::size_t>(column)]);
  case Qt::CheckStateRole:
    if (column == 0) {
      return rowChecked(index.row()) ? Qt::Checked : Qt::Unchecked;
    }
    return {};
  case Qt::DecorationRole:
    if (column == 0) {
      return ItemTreeModel::fileIcon(QString::fromStdString(row.row.columns[0]));
    }
    return {};
  case Qt::ForegroundRole:
    return row.deleted ? QBrush(QColor(0xc0, 0x1c, 0x28)) : QVariant();
  case Qt::TextAlignmentRole:
    return column == 4 ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
  case kSortRole:
    return sortValue(row, column);
  case kDeletedRole:
    return row.deleted;
  default:
    return {};
  }
}

bool FileListModel::setData(const QModelIndex &index, const QVariant &value, int role) {
  if (!index.isValid() || role != Qt::CheckStateRole || index.column() != 0) {
    return false;
  }
  const bool checked = static_cast<Qt::CheckState>(value.toInt()) == Qt::Checked;
  Row &row = rows_[static_cast<std::size_t>(index.row())];
  if (search_) {
    row.checked = checked;
  } else if (tree_ != nullptr) {
    listCheckClicked(*tree_, row.row, checked, false);
  }
  emit dataChanged(index, index, {Qt::CheckStateRole});
  emit checksChanged();
  return true;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < columnCount()) {
    return QString::fromLatin1(kListColumns[static_cast<std::size_t>(section)].header);
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags FileListModel::flags(const QModelIndex &index) const {
  if (!index.isValid()) {
    return Qt::NoItemFlags;
  }
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == 0) {
    f |= Qt::ItemIsUserCheckable;
  }
  return f;
}

FileListFilter::FileListFilter(QObject *parent) : QSortFilterProxyModel(parent) {
  setSortRole(FileListModel::kSortRole);
  setDynamicSortFilter(false);
}

void FileListFilter::setDeletedOnly(bool only) {
  deletedOnly_ = only;
  invalidateFilter();
}

void FileListFilter::setNameText(const QString &text) {
  name_ = text;
  invalidateFilter();
}

bool FileListFilter::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const {
  const QModelIndex name = sourceModel()->index(sourceRow, 0, sourceParent);
  if (deletedOnly_ && !name.data(FileListModel::kDeletedRole).toBool()) {
    return false;
  }
  return name_.isEmpty() || name.data(Qt::DisplayRole).toString().contains(name_, Qt::CaseInsensitive);
}

CheckHeader::CheckHeader(QWidget *parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  setSortIndicatorShown(true);
}

void CheckHeader::setChecked(bool checked) {
  if (checked_ != checked) {
    checked_ = checked;
    viewport()->update();
  }
}

QRect CheckHeader::checkBoxRect(const QRect &section) const {
  QStyleOptionButton option;
  const QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  return {section.left() + 4, section.top() + (section.height() - box.height()) / 2, box.width(),
          box.height()};
}

void CheckHeader::paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const {
  if (logicalIndex != 0) {
    QHeaderView::paintSection(painter, rect, logicalIndex);
    return;
  }
  // The section's background across its width, its label moved right of the box.
  QStyleOptionHeader background;
  initStyleOption(&background);
  background.rect = rect;
  background.section = 0;
  style()->drawControl(QStyle::CE_HeaderSection, &background, painter, this);
  const QRect box = checkBoxRect(rect);
  const int shift = box.width() + 8;
  painter->save();
  painter->setClipRect(rect.adjusted(shift, 0, 0, 0));
  painter->translate(shift, 0);
  QHeaderView::paintSection(painter, rect.adjusted(0, 0, -shift, 0), logicalIndex);
  painter->restore();
  QStyleOptionButton option;
  option.rect = box;
  option.state = QStyle::State_Enabled | (checked_ ? QStyle::State_On : QStyle::State_Off);
  style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, painter, this);
}

void CheckHeader::mousePressEvent(QMouseEvent *event) {
  const int section = logicalIndexAt(event->position().toPoint());
  if (section == 0) {
    const QRect rect(sectionViewportPosition(0), 0, sectionSize(0), height());
    if (checkBoxRect(rect).contains(event->position().toPoint())) {
      checked_ = !checked_;
      viewport()->update();
      emit toggled(checked_);
      return;
    }
  }
  QHeaderView::mousePressEvent(event);
}

} // namespace quillon::ui
