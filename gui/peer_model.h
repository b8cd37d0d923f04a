#pragma once
// The participant list that the main window shows: a growable list of
// PeerItem rows owned by the application and observed by the window.
#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gui {

// One participant as the window shows it. Texts are UTF-8.
struct PeerItem {
  std::string address;
  std::string avatar;
  std::string key;
  std::string name;
  std::string relay_note;
  std::string rtt_text;
  std::string link_text;
  std::string traffic_text;
  int link_kind = 0;  // 1 direct, 2 relayed, anything else no link
  bool operator==(const PeerItem&) const = default;
};

// The same row as the markup reads it (`peer.name`, `peer.link_kind`, ...).
struct PeerData {
  Q_GADGET
  QML_VALUE_TYPE(peerItem)
  Q_PROPERTY(QString address MEMBER address)
  Q_PROPERTY(QString avatar MEMBER avatar)
  Q_PROPERTY(QString key MEMBER key)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString relay_note MEMBER relay_note)
  Q_PROPERTY(QString rtt_text MEMBER rtt_text)
  Q_PROPERTY(QString link_text MEMBER link_text)
  Q_PROPERTY(QString traffic_text MEMBER traffic_text)
  Q_PROPERTY(int link_kind MEMBER link_kind)
 public:
  QString address, avatar, key, name, relay_note, rtt_text, link_text, traffic_text;
  int link_kind = 0;
  bool operator==(const PeerData&) const = default;
  static PeerData from(const PeerItem& item);
};

class PeerModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the application creates the participant list")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { PeerRole = Qt::UserRole + 1 };

  explicit PeerModel(QObject* parent = nullptr);

  int count() const { return static_cast<int>(rows_.size()); }
  size_t size() const { return rows_.size(); }
  // The row at `index`, or nothing when there is no such row.
  std::optional<PeerItem> row(size_t index) const;
  const std::vector<PeerItem>& rows() const { return rows_; }
  // Replaces one row in place; an equal row is left untouched. Returns false
  // when there is no such row.
  bool set_row(size_t index, PeerItem item);
  // Replaces every row at once (the list's views rebuild their rows).
  void set_rows(std::vector<PeerItem> rows);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  std::vector<PeerItem> rows_;
};

}  // namespace velmora::gui
