#include "helpers/tool/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tovrel::helpers {

namespace {

using Clock = std::chrono::steady_clock;

// How long the helper waits for the keeper to hold the clipboard, and for an answer of
// whoever holds it.
constexpr std::chrono::milliseconds kKeeperStart{1500};
constexpr std::chrono::milliseconds kOwnerAnswer{1000};

struct Atoms {
  Atom clipboard, targets, timestamp, utf8, plain, hint, owner_type, reply;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        timestamp(XInternAtom(d, "TIMESTAMP", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        plain(XInternAtom(d, "text/plain;charset=utf-8", False)),
        hint(XInternAtom(d, "x-kde-passwordManagerHint", False)),
        owner_type(XInternAtom(d, "com.ostrun.tovrel.copy-owner", False)),
        reply(XInternAtom(d, "TOVREL_CLIPBOARD_REPLY", False)) {}
};

// Waits for an event of `type` on `window`, at most until `deadline`.
bool wait_event(Display* d, Window window, int type, XEvent& event, Clock::time_point deadline) {
  for (;;) {
    if (XCheckTypedWindowEvent(d, window, type, &event)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left));
    XEventsQueued(d, QueuedAfterReading);
  }
}

// The X server's time now, as ICCCM wants selection changes stamped: a property change of
// our own window reports it.
std::optional<Time> server_time(Display* d, Window window, Atom property) {
  XChangeProperty(d, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d);
  XEvent event;
  if (!wait_event(d, window, PropertyNotify, event, Clock::now() + kOwnerAnswer)) return std::nullopt;
  return event.xproperty.time;
}

Window own_window(Display* d) {
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, window, PropertyChangeMask);
  return window;
}

// The process that holds the copy: X hands a selection's contents out from its owner, so
// the copy lives as long as a process serves it, and the one-request helper cannot be that
// process. It reports the time it took the clipboard at (0 for a failure) on `report`, then
// answers requests until another program takes the clipboard or the display goes.
[[noreturn]] void keep(const SecretBytes& text, const std::string& owner, int report) {
  auto fail = [report] {
    const std::uint64_t none = 0;
    (void)!::write(report, &none, sizeof none);
    ::_exit(1);
  };
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) fail();
  const Atoms a(d);
  const Window window = own_window(d);
  const auto taken_at = server_time(d, window, a.reply);
  if (!taken_at) fail();
  XSetSelectionOwner(d, a.clipboard, window, *taken_at);
  if (XGetSelectionOwner(d, a.clipboard) != window) fail();
  const std::uint64_t count = *taken_at;
  (void)!::write(report, &count, sizeof count);
  ::close(report);

  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionClear) ::_exit(0);  // someone else's copy, or our clear
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    auto put = [&](Atom type, int format, const unsigned char* data, int items) {
      XChangeProperty(d, request.requestor, property, type, format, PropModeReplace, data, items);
      reply.property = property;
    };
    if (request.target == a.targets) {
      Atom list[] = {a.targets, a.timestamp, a.utf8, XA_STRING, a.plain, a.hint, a.owner_type};
      put(XA_ATOM, 32, reinterpret_cast<unsigned char*>(list), static_cast<int>(std::size(list)));
    } else if (request.target == a.timestamp) {
      long stamp = static_cast<long>(*taken_at);
      put(XA_INTEGER, 32, reinterpret_cast<unsigned char*>(&stamp), 1);
    } else if (request.target == a.utf8 || request.target == XA_STRING || request.target == a.plain) {
      put(request.target, 8, text.data(), static_cast<int>(text.size()));
    } else if (request.target == a.hint) {
      // Clipboard managers that honour the password hint neither keep nor show the copy.
      static const unsigned char kSecret[] = "secret";
      put(a.utf8, 8, kSecret, 6);
    } else if (request.target == a.owner_type) {
      put(a.utf8, 8, reinterpret_cast<const unsigned char*>(owner.data()), static_cast<int>(owner.size()));
    }
    XSendEvent(d, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
}

// Starts the keeper as a grandchild in a session of its own, so it outlives this helper
// and is nobody's zombie; gives what it reported.
std::optional<std::uint64_t> start_keeper(const SecretBytes& text, const std::string& owner) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t first = ::fork();
  if (first < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (first == 0) {
    ::close(report[0]);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    keep(text, owner, report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  std::uint64_t count = 0;
  std::size_t got = 0;
  const auto deadline = Clock::now() + kKeeperStart;
  while (got < sizeof count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{report[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&count) + got, sizeof count - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got != sizeof count || count == 0) return std::nullopt;
  return count;
}

// The CLIPBOARD selection as seen from a one-request helper: the copy itself lives in a
// keeper process; the change count is the time its holder took the clipboard at (the
// selection's TIMESTAMP), and the owner identity is asked of the holder.
class X11Clipboard final : public Clipboard {
 public:
  ~X11Clipboard() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<std::uint64_t> write(SecretBytes text, const std::string& owner) override {
    return start_keeper(text, owner);  // `text` is wiped when it goes
  }

  std::uint64_t change_count() override {
    if (!open() || XGetSelectionOwner(display_, atoms_->clipboard) == None) return 0;
    auto stamp = ask(atoms_->timestamp);
    if (!stamp || stamp->size() < sizeof(long)) return 0;
    long value = 0;
    std::memcpy(&value, stamp->data(), sizeof value);
    return static_cast<std::uint64_t>(static_cast<unsigned long>(value) & 0xffffffffUL);
  }

  std::optional<std::string> owner() override {
    if (!open() || XGetSelectionOwner(display_, atoms_->clipboard) == None) return std::nullopt;
    auto text = ask(atoms_->owner_type);
    if (!text) return std::nullopt;
    return std::string(text->begin(), text->end());
  }

  void clear() override {
    // Stamped with the time this helper started looking, so a copy another program made
    // since then is left alone.
    if (!open()) return;
    XSetSelectionOwner(display_, atoms_->clipboard, None, opened_at_);
    XSync(display_, False);
  }

 private:
  bool open() {
    if (display_ != nullptr) return true;
    if (tried_) return false;
    tried_ = true;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    atoms_.emplace(display_);
    window_ = own_window(display_);
    auto now = server_time(display_, window_, atoms_->reply);
    if (!now) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return false;
    }
    opened_at_ = *now;
    return true;
  }

  // The holder's answer for one target, as bytes (a format-32 item is a long, as Xlib gives it).
  std::optional<std::vector<unsigned char>> ask(Atom target) {
    XDeleteProperty(display_, window_, atoms_->reply);
    XConvertSelection(display_, atoms_->clipboard, target, atoms_->reply, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    if (!wait_event(display_, window_, SelectionNotify, event, Clock::now() + kOwnerAnswer)) return std::nullopt;
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, atoms_->reply, 0, 1 << 16, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success) {
      return std::nullopt;
    }
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::vector<unsigned char> out(data, data + items * unit);
    if (data != nullptr) XFree(data);
    return out;
  }

  bool tried_ = false;
  Display* display_ = nullptr;
  std::optional<Atoms> atoms_;
  Window window_ = 0;
  Time opened_at_ = CurrentTime;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace tovrel::helpers
