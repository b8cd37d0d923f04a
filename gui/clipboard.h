#pragma once
// Plain text on the system clipboard, for the window's copy and paste.
#include <memory>
#include <optional>
#include <string>

namespace velmora::gui {

// At most this many UTF-16 units are read from the clipboard.
inline constexpr int kClipboardReadLimit = 1048576;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text (UTF-8, possibly empty), or nothing when it holds
  // no text or cannot be read.
  virtual std::optional<std::string> read_text() = 0;
  // True when the text is on the clipboard.
  virtual bool write_text(const std::string& text) = 0;
};

// The application's clipboard (Qt). Needs the UI platform and the UI thread.
std::shared_ptr<Clipboard> system_clipboard();

// The same, as plain calls. A clipboard that cannot be had is tried up to 10
// times with a 20 ms pause after every failed attempt. The text read is cut
// at its first NUL and at kClipboardReadLimit units; unpaired surrogates
// become U+FFFD.
std::optional<std::string> read_clipboard_text();
bool write_clipboard_text(const std::string& text);

}  // namespace velmora::gui
