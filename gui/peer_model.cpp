/*
 * Holds the participant rows and serves each to the views as one value under a single role. Rows
 * stay as UTF-8 PeerItem and are converted to PeerData whenever a view reads them. A change to one
 * row signals that row alone, while a new list resets the model.
 */
#include "gui/peer_model.h"

namespace velmora::gui {
namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

PeerData PeerData::from(const PeerItem& item) {
  PeerData d;
  d.address = q(item.address);
  d.avatar = q(item.avatar);
  d.key = q(item.key);
  d.name = q(item.name);
  d.relay_note = q(item.relay_note);
  d.rtt_text = q(item.rtt_text);
  d.link_text = q(item.link_text);
  d.traffic_text = q(item.traffic_text);
  d.link_kind = item.link_kind;
  return d;
}

PeerModel::PeerModel(QObject* parent) : QAbstractListModel(parent) {}

std::optional<PeerItem> PeerModel::row(size_t index) const {
  if (index >= rows_.size()) return std::nullopt;
  return rows_[index];
}

bool PeerModel::set_row(size_t index, PeerItem item) {
  if (index >= rows_.size()) return false;
  // An equal row still counts as success but sends no dataChanged, so repeating the same data
  // causes no view updates.
  if (rows_[index] == item) return true;
  rows_[index] = std::move(item);
  const QModelIndex at = createIndex(static_cast<int>(index), 0);
  emit dataChanged(at, at, {PeerRole});
  return true;
}

void PeerModel::set_rows(std::vector<PeerItem> rows) {
  // Compared before the move replaces rows_; the signal waits until after the reset, so its
  // listeners already read the new count.
  const bool count_changes = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (count_changes) emit countChanged();
}

int PeerModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent reports zero.
  return parent.isValid() ? 0 : count();
}

QVariant PeerModel::data(const QModelIndex& index, int role) const {
  if (role != PeerRole || !index.isValid() || index.row() < 0 ||
      static_cast<size_t>(index.row()) >= rows_.size())
    return {};
  return QVariant::fromValue(PeerData::from(rows_[static_cast<size_t>(index.row())]));
}

QHash<int, QByteArray> PeerModel::roleNames() const { return {{PeerRole, "peer"}}; }

}  // namespace velmora::gui
