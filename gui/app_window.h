#pragma once
// The main window of dravik-gui: a facade over the markup's AppWindow
// component. The application writes its properties, installs handlers for
// its seven callbacks and runs it; everything the window shows follows from
// the properties through the markup's bindings.
//
// Everything here belongs to the thread that created the window (the UI
// thread). Other threads post work to that thread's event loop and reach
// the window through a WeakAppWindow.
#include <QImage>
#include <functional>
#include <memory>
#include <string>

#include "gui/peer_model.h"
#include "rt/result.h"

class QObject;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace velmora::gui {

class AppWindow;
class CallbackBridge;

// A handle that does not keep the window alive. It upgrades only on the
// window's own thread and only while the window exists.
class WeakAppWindow {
 public:
  WeakAppWindow() = default;
  std::shared_ptr<AppWindow> upgrade() const;

 private:
  friend class AppWindow;
  explicit WeakAppWindow(std::weak_ptr<AppWindow> w) : window_(std::move(w)) {}
  std::weak_ptr<AppWindow> window_;
};

class AppWindow : public std::enable_shared_from_this<AppWindow> {
 public:
  // Builds the window (hidden) with every property at its initial value and
  // no handlers. Creates the UI platform for this thread when there is none
  // yet. Fails with the platform's error.
  static Result<std::shared_ptr<AppWindow>> create();
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Shows the window, runs the UI event loop until it ends (closing the
  // window ends it) and hides the window again.
  Status run();

  // Properties written by the application (and read back where it needs to).
  void set_status_text(const std::string& v);
  std::string status_text() const;
  void set_status_badge_text(const std::string& v);
  std::string status_badge_text() const;
  void set_status_kind(int v);
  int status_kind() const;
  void set_relay_text(const std::string& v);
  std::string relay_text() const;
  void set_my_address(const std::string& v);
  std::string my_address() const;
  void set_my_key(const std::string& v);
  std::string my_key() const;
  void set_version_text(const std::string& v);
  std::string version_text() const;
  void set_update_button_text(const std::string& v);
  std::string update_button_text() const;
  void set_update_available(bool v);
  bool update_available() const;
  void set_service_button_text(const std::string& v);
  std::string service_button_text() const;
  void set_service_installed(bool v);
  bool service_installed() const;
  void set_busy(bool v);
  bool busy() const;
  void set_connect_dialog_open(bool v);
  bool connect_dialog_open() const;
  void set_invite_link(const std::string& v);
  std::string invite_link() const;
  void set_invite_qr(const QImage& v);
  QImage invite_qr() const;
  void set_peer_input_text(const std::string& v);  // also focuses the key field
  std::string peer_input_text() const;
  void set_peer_name_text(const std::string& v);
  std::string peer_name_text() const;
  // The participant list. The window starts with an empty list of its own;
  // the application hands it its shared list once.
  void set_peers(std::shared_ptr<PeerModel> model);
  std::shared_ptr<PeerModel> peers() const;

  // Handlers of the callbacks. A new handler replaces the previous one; a
  // callback without a handler does nothing.
  void on_add_participant(std::function<void(std::string text, std::string name)> f);
  void on_copy_text(std::function<void(std::string text)> f);
  void on_new_invite(std::function<void()> f);
  void on_paste(std::function<void()> f);
  void on_remove_participant(std::function<void(std::string key)> f);
  void on_restart_service(std::function<void()> f);
  void on_check_update(std::function<void()> f);

  WeakAppWindow weak() { return WeakAppWindow(weak_from_this()); }

  // The window itself, for the application's window-level needs (raising it,
  // grabbing it in tests).
  QQuickWindow* quick_window() const { return window_; }
  // An element of the window found by its name (`key_field`, `status_badge`),
  // or null.
  QQuickItem* element(const char* name) const;

 private:
  friend class CallbackBridge;
  friend class WeakAppWindow;
  AppWindow() = default;
  void write(const char* name, const QVariant& v);
  QVariant read(const char* name) const;
  void set_string(const char* name, const std::string& v);
  std::string get_string(const char* name) const;

  std::unique_ptr<QQmlEngine> engine_;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<CallbackBridge> bridge_;
  std::shared_ptr<PeerModel> peers_;

  std::function<void(std::string, std::string)> add_participant_;
  std::function<void(std::string)> copy_text_;
  std::function<void()> new_invite_;
  std::function<void()> paste_;
  std::function<void(std::string)> remove_participant_;
  std::function<void()> restart_service_;
  std::function<void()> check_update_;
};

}  // namespace velmora::gui
