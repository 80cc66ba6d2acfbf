#include "helpers/tool/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tovrel::helpers {

namespace {

// Serves CLIPBOARD while the helper owns it. Clipboard managers that honour the password
// hint (x-kde-passwordManagerHint "secret") neither keep nor show the copy.
class X11Clipboard final : public Clipboard {
 public:
  ~X11Clipboard() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<std::uint64_t> write(SecretBytes text, const std::string& owner) override {
    if (!open()) return std::nullopt;
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    owner_ = owner;
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XFlush(display_);
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
      text_.clear();
      owner_.reset();
      return std::nullopt;
    }
    ++count_;
    return count_;
  }

  std::uint64_t change_count() override {
    std::lock_guard lock(mutex_);
    return count_;
  }

  std::optional<std::string> owner() override {
    std::lock_guard lock(mutex_);
    return owner_;
  }

  void clear() override {
    std::lock_guard lock(mutex_);
    if (display_ == nullptr || !owner_) return;
    XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
    XFlush(display_);
    text_.clear();
    owner_.reset();
    ++count_;
  }

 private:
  bool open() {
    if (display_ != nullptr) return true;
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    plain_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
    hint_ = XInternAtom(display_, "x-kde-passwordManagerHint", False);
    owner_type_ = XInternAtom(display_, "com.ostrun.tovrel.copy-owner", False);
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void serve() {
    const int fd = ConnectionNumber(display_);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (XPending(display_) == 0 && ::poll(&p, 1, 200) <= 0) continue;
      std::lock_guard lock(mutex_);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionClear) {
          // Another program copied something: our copy is gone for good.
          text_.clear();
          owner_.reset();
          ++count_;
        } else if (event.type == SelectionRequest) {
          answer(event.xselectionrequest);
        }
      }
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (owner_) {
      if (request.target == targets_) {
        Atom list[] = {targets_, utf8_, XA_STRING, plain_, hint_, owner_type_};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 6);
        reply.property = property;
      } else if (request.target == utf8_ || request.target == XA_STRING || request.target == plain_) {
        XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace, text_.data(),
                        static_cast<int>(text_.size()));
        reply.property = property;
      } else if (request.target == hint_) {
        static const unsigned char kSecret[] = "secret";
        XChangeProperty(display_, request.requestor, property, utf8_, 8, PropModeReplace, kSecret, 6);
        reply.property = property;
      } else if (request.target == owner_type_) {
        XChangeProperty(display_, request.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owner_->data()), static_cast<int>(owner_->size()));
        reply.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, plain_ = 0, hint_ = 0, owner_type_ = 0;
  SecretBytes text_;
  std::optional<std::string> owner_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace tovrel::helpers
