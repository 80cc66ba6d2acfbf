// The app's side of the AutoFill handler: the owner session as the handler reads it, and
// the owner-check slot as AutoFill sees it. The window's owner check has no AutoFill
// requests yet, so a call that needs the owner is refused once its own checks passed.
#include "app/desktop/app.hpp"
#include "native/autofill_handling.hpp"
#include "owner/store/autofill_logins.hpp"
#include "owner/store/passkeys.hpp"

namespace tovrel::desktop {
namespace {

namespace ps = passkey_socket;

constexpr std::string_view kNotHere = "Tovrel does not do this for the macOS passkey sheet.";

// The session reports ModelError and the handler expects Error. Code and message are carried over
// unchanged.
Error as_error(const owner::model::ModelError& e) { return Error{std::string(e.code), e.message}; }

// Passes a session result on as it is, with only the error type changed. The value is moved out,
// so the result must not be read afterwards.
template <class T>
Result<T> passed(owner::owner_store::ModelResult<T> result) {
  if (!result) return std::unexpected(as_error(result.error()));
  return std::move(*result);
}

// The fields are filled by position, so this order has to follow the members of PlatformLogin.
// Only whether a code field exists is passed on, not which one.
ps::PlatformLogin platform_login(const owner::owner_store::browser::SystemLogin& login) {
  return {login.title,
          login.username,
          login.websites,
          login.code_field.has_value(),
          static_cast<std::uint64_t>(login.id),
          static_cast<std::uint64_t>(login.revision),
          login.has_password,
          login.has_passkey};
}

// Holds a reference to the app and no state of its own, so each call reads the owner session as it
// is at that moment.
class SessionForAutoFill final : public ps::PlatformSession {
 public:
  explicit SessionForAutoFill(DesktopApp& app) : app_(app) {}
  ps::PlatformVault vault_state() override {
    // Tested before the lock state, so an app with no open vault reports none and not locked.
    if (!app_.vault_open()) return ps::PlatformVault::none;
    return app_.owner.session.is_locked() ? ps::PlatformVault::locked : ps::PlatformVault::unlocked;
  }
  Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(
      std::string_view rp_id, std::span<const std::vector<std::uint8_t>> allowed) override {
    return passed(app_.owner.session.passkeys_for(rp_id, allowed));
  }
  Result<std::vector<vault::passkey::PasskeyInfo>> all_passkeys() override {
    return passed(app_.owner.session.all_passkeys());
  }
  Result<std::optional<vault::passkey::PasskeyInfo>> passkey_of(std::uint64_t item, std::string_view rp_id,
                                                                std::span<const std::uint8_t> credential) override {
    // The handler counts items in unsigned numbers and the session in signed ones, so the ID is
    // converted at this border.
    return passed(app_.owner.session.passkey_of(static_cast<std::int64_t>(item), rp_id, credential));
  }
  Result<std::vector<ps::PlatformLogin>> system_logins() override {
    auto logins = app_.owner.session.system_logins();
    if (!logins) return std::unexpected(as_error(logins.error()));
    std::vector<ps::PlatformLogin> out;
    out.reserve(logins->size());
    for (const auto& login : *logins) out.push_back(platform_login(login));
    return out;
  }
  // Three outcomes are kept apart: a failed read is an error, an unknown item is an empty
  // optional, and a found login is converted.
  Result<std::optional<ps::PlatformLogin>> system_login(std::uint64_t item) override {
    auto login = app_.owner.session.system_login(static_cast<std::int64_t>(item));
    if (!login) return std::unexpected(as_error(login.error()));
    if (!*login) return std::nullopt;
    return platform_login(**login);
  }
  Result<std::string> item_title(std::uint64_t item) override {
    auto details = app_.owner.session.details(static_cast<std::int64_t>(item));
    if (!details) return std::unexpected(as_error(details.error()));
    return details->name;
  }

 private:
  DesktopApp& app_;
};

// Reports a running owner check but never starts one. ask() answers each ticket at once, which is
// why no ticket is ever held and close() has nothing to do.
class ChecksForAutoFill final : public ps::PlatformChecks {
 public:
  explicit ChecksForAutoFill(const DesktopApp& app) : app_(app) {}
  bool open() const override { return app_.owner_check_running(); }
  ps::PlatformTicket* held_ticket() override { return nullptr; }
  // The ticket is used up by the refusal. The request and the flag are ignored, because no request
  // can succeed here.
  void ask(ps::PlatformOwnerRequest, ps::PlatformTicket ticket, bool) override {
    (void)std::move(ticket).fail("unsupported", kNotHere);
  }
  bool native_check_starts() const override { return false; }
  void close() override {}

 private:
  const DesktopApp& app_;
};

// Maps the handler's three kinds of message to tones of the window's status line.
class StatusForAutoFill final : public browser::StatusLine {
 public:
  explicit StatusForAutoFill(DesktopApp& app) : app_(app) {}
  void plain(std::string text) override { app_.set_status(text, Tone::Note); }
  void ok(std::string text) override { app_.set_status(text, Tone::Ok); }
  void error(std::string text) override { app_.set_status(text, Tone::Error); }

 private:
  DesktopApp& app_;
};

// No AutoFill check opens here, so the window is never brought forward for one.
class WakeForAutoFill final : public browser::GuiContext {
 public:
  explicit WakeForAutoFill(std::function<void()> wake) : wake_(std::move(wake)) {}
  void request_repaint() override { wake_(); }
  // The delay is ignored and the window wakes at once. An early wake costs one extra frame, while
  // a dropped one could leave a change undrawn.
  void request_repaint_after(browser::Clock::duration) override { wake_(); }
  void bring_to_front() override {}

 private:
  std::function<void()> wake_;
};

}  // namespace

// The four adapters live on the stack for this one call and are handed over by reference, so
// nothing in the handler may keep them. The ticket is moved along, and from then on answering it
// is the handler's task.
void DesktopApp::handle_platform(const std::string& op, const json::Json& payload,
                                 passkey_socket::PlatformTicket ticket) {
  SessionForAutoFill session(*this);
  ChecksForAutoFill checks(*this);
  StatusForAutoFill status(*this);
  WakeForAutoFill gui(wake());
  ps::PlatformApp app{session, checks, status, gui};
  ps::handle_platform(app, op, payload, std::move(ticket));
}

}  // namespace tovrel::desktop
