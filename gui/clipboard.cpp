/*
 * Moves plain text between the program and Qt's clipboard, retrying until Qt offers data or a
 * written text reads back equal. The Clipboard object handed out by system_clipboard keeps no
 * state and forwards to the two free functions, which fetch the QClipboard anew on each attempt.
 */
#include "gui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <chrono>
#include <thread>

namespace velmora::gui {
namespace {

constexpr int kAttempts = 10;
constexpr auto kPause = std::chrono::milliseconds(20);

QClipboard* clipboard() {
  // With no QGuiApplication running, callers get null and go through their retries like any other
  // failed attempt.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  return QGuiApplication::clipboard();
}

// UTF-16 units up to the first NUL and at most the read limit, as UTF-8;
// an unpaired surrogate becomes U+FFFD.
std::string to_utf8(const QString& text) {
  qsizetype end = text.indexOf(QChar(u'\0'));
  if (end < 0) end = text.size();
  if (end > kClipboardReadLimit) end = kClipboardReadLimit;
  QString clean;
  clean.reserve(end);
  for (qsizetype i = 0; i < end; ++i) {
    const QChar c = text.at(i);
    // The test against `end` rather than the text's size matters at the read limit: a pair cut in
    // half there leaves a lone high surrogate, which becomes U+FFFD.
    if (c.isHighSurrogate() && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
      clean.append(c);
      clean.append(text.at(++i));
    } else if (c.isSurrogate()) {
      clean.append(QChar(QChar::ReplacementCharacter));
    } else {
      clean.append(c);
    }
  }
  return clean.toStdString();
}

class QtClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override { return read_clipboard_text(); }
  bool write_text(const std::string& text) override { return write_clipboard_text(text); }
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard() { return std::make_shared<QtClipboard>(); }

std::optional<std::string> read_clipboard_text() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    QClipboard* cb = clipboard();
    const QMimeData* data = cb ? cb->mimeData(QClipboard::Clipboard) : nullptr;
    if (data == nullptr) {
      // Sleeps after the last failure too, so ten failed attempts block the calling thread for
      // about 200 ms.
      std::this_thread::sleep_for(kPause);
      continue;
    }
    // Data without text is a final answer and is not retried; only missing data is.
    if (!data->hasText()) return std::nullopt;
    return to_utf8(data->text());
  }
  return std::nullopt;
}

bool write_clipboard_text(const std::string& text) {
  const QString t = QString::fromStdString(text);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    QClipboard* cb = clipboard();
    if (cb != nullptr) {
      cb->setText(t, QClipboard::Clipboard);
      // setText returns no result, so reading the text back is what tells success from failure.
      const QMimeData* data = cb->mimeData(QClipboard::Clipboard);
      if (data != nullptr && data->hasText() && data->text() == t) return true;
    }
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

}  // namespace velmora::gui
