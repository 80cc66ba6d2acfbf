// The app's side of the AutoFill handler: the owner session as the handler reads it, the
// owner-check slot as AutoFill sees it, and the end of an AutoFill check once it passed.
#include "app/desktop_app/app.hpp"
#include "native/autofill_handling.hpp"
#include "owner/store_session/autofill_logins.hpp"
#include "owner/store_session/passkeys.hpp"

namespace tovrel::desktop {
namespace {

namespace ps = passkey_socket;

// Keeps both the code and the message, so the handler sees the session's own error and not a
// general one.
Error as_error(const owner::model::ModelError& e) { return Error{std::string(e.code), e.message}; }

// Carries a session result over to the handler's Result type when the value type is the same on
// both sides. The result is taken by value so that its content can be moved out. Methods whose
// value has to be reshaped do the same error step by hand.
template <class T>
Result<T> passed(owner::owner_store::ModelResult<T> result) {
  if (!result) return std::unexpected(as_error(result.error()));
  return std::move(*result);
}

// Fields are filled by position, so their order must follow PlatformLogin. Title and username are
// both text, and swapping them would still compile. A login without a code field gives false for
// the flag and an empty string for the name, so the flag is what tells the two cases apart.
ps::PlatformLogin platform_login(const owner::owner_store::browser::SystemLogin& login) {
  return {login.title,
          login.username,
          login.websites,
          login.code_field.has_value(),
          static_cast<std::uint64_t>(login.id),
          static_cast<std::uint64_t>(login.revision),
          login.has_password,
          login.has_passkey,
          login.code_field.value_or(std::string())};
}

// Presents the owner session through the handler's interface. It holds only a reference to the app
// and keeps no state between calls. Item ids are unsigned on the handler's side and signed in the
// session, which is why each method that takes an item casts it.
class SessionForAutoFill final : public ps::PlatformSession {
 public:
  explicit SessionForAutoFill(DesktopApp& app) : app_(app) {}
  ps::PlatformVault vault_state() override {
    // The missing vault is tested first, so that it is reported as none and never as locked or
    // unlocked.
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
  // There are three outcomes: an error from the session, success with no value when the login does
  // not exist, and success with the login. A caller must therefore test the result and then the
  // optional inside it.
  Result<std::optional<ps::PlatformLogin>> system_login(std::uint64_t item) override {
    auto login = app_.owner.session.system_login(static_cast<std::int64_t>(item));
    if (!login) return std::unexpected(as_error(login.error()));
    // The single star reaches the inner optional; the line before has already ruled out an error.
    if (!*login) return std::nullopt;
    return platform_login(**login);
  }
  Result<std::string> item_title(std::uint64_t item) override {
    // Reads the item's full details and hands back the name alone.
    auto details = app_.owner.session.details(static_cast<std::int64_t>(item));
    if (!details) return std::unexpected(as_error(details.error()));
    return details->name;
  }
  Result<vault::passkey::PasskeyAssertion> sign_passkey(const ps::OwnerAction& action,
                                                        const ps::OwnerProof& proof) override {
    // The action and the owner's proof go to the session unchanged. This class does not inspect a
    // proof, here or in the other methods that take one.
    return passed(app_.owner.session.sign_passkey(action, proof));
  }
  Result<vault::passkey::PasskeyCreated> create_passkey(const ps::OwnerAction& action,
                                                       const ps::OwnerProof& proof) override {
    return passed(app_.owner.session.create_passkey(action, proof));
  }
  Result<ps::SystemFilled::LoginValues> system_fill(std::string_view rid, std::uint64_t item, std::string_view title,
                                                    const ps::OwnerProof& proof) override {
    auto values = app_.owner.session.system_fill(rid, static_cast<std::int64_t>(item), title, proof);
    if (!values) return std::unexpected(as_error(values.error()));
    // The result is local and ends here, so the username and password are moved out of it and not
    // copied.
    return ps::SystemFilled::LoginValues{std::move(values->username), std::move(values->password)};
  }
  Result<ps::SystemFilled::CodeValues> system_code(std::string_view rid, std::uint64_t item, std::string_view field,
                                                   const ps::OwnerProof& proof) override {
    auto code = app_.owner.session.system_code(rid, static_cast<std::int64_t>(item), field, proof);
    if (!code) return std::unexpected(as_error(code.error()));
    return ps::SystemFilled::CodeValues{std::move(code->digits), code->seconds_left};
  }
  Status record_fill(std::uint64_t item, std::string_view where) override {
    // Only success or failure matters to the handler, so whatever a successful call returns is
    // dropped.
    auto recorded = app_.owner.session.record_fill(static_cast<std::int64_t>(item), where);
    if (!recorded) return std::unexpected(as_error(recorded.error()));
    return {};
  }

 private:
  DesktopApp& app_;
};

// Gives the handler access to the app's owner-check dialog, which other parts of the app can use
// too. The handler can therefore meet an open check that holds no platform ticket.
class ChecksForAutoFill final : public ps::PlatformChecks {
 public:
  explicit ChecksForAutoFill(DesktopApp& app) : app_(app) {}
  bool open() const override { return app_.owner_check_running(); }
  // Returns null both when no dialog is open and when the open one carries no platform ticket.
  // Otherwise the pointer leads into the dialog itself, so it must not be kept once the dialog
  // closes.
  ps::PlatformTicket* held_ticket() override {
    auto* dialog = app_.owner_dialog();
    return dialog && dialog->platform_ticket ? &*dialog->platform_ticket : nullptr;
  }
  void ask(ps::PlatformOwnerRequest request, ps::PlatformTicket ticket, bool allow_reuse) override {
    owner_check::HeldTickets held;
    // The ticket moves into the dialog with the request. From then on held_ticket is the way to
    // reach it.
    held.platform = std::move(ticket);
    app_.open_owner_check(owner_check::OwnerRequest::of(std::move(request)), owner_check::Behind::Platform,
                          std::move(held));
    // Runs after the dialog is open. The caller's allow_reuse is passed on as it came, with
    // Platform named as the source.
    app_.start_local_owner(broker::approvals::owner_auth::ReuseSource::Platform, allow_reuse);
  }
  bool native_check_starts() const override {
    // Any state of the helper other than Works counts as no native check.
    return app_.flows.touch_id_helper.kind == owner_check::TouchIdHelper::Kind::Works;
  }
  void close() override { app_.close_owner_check(); }

 private:
  DesktopApp& app_;
};

class StatusForAutoFill final : public browser::StatusLine {
 public:
  explicit StatusForAutoFill(DesktopApp& app) : app_(app) {}
  void plain(std::string text) override { app_.set_status(text, Tone::Note); }
  void ok(std::string text) override { app_.set_status(text, Tone::Ok); }
  void error(std::string text) override { app_.set_status(text, Tone::Error); }

 private:
  DesktopApp& app_;
};

class WindowForAutoFill final : public browser::GuiContext {
 public:
  explicit WindowForAutoFill(DesktopApp& app) : app_(app) {}
  void request_repaint() override { app_.repaint(); }
  void request_repaint_after(browser::Clock::duration delay) override {
    // The handler's clock may count in another unit, so the delay is converted to the nanoseconds
    // used here.
    app_.repaint_after(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
  }
  void bring_to_front() override {
    app_.raise_window();
    app_.request_attention();
    app_.repaint();
  }

 private:
  DesktopApp& app_;
};

}  // namespace

// Wraps the app in four short-lived adapters and lets the handler do the work. PlatformApp refers
// to them, so they are declared before it and nothing may keep it after this call. The two
// functions below follow the same pattern.
void DesktopApp::handle_platform(const std::string& op, const json::Json& payload,
                                 passkey_socket::PlatformTicket ticket) {
  SessionForAutoFill session(*this);
  ChecksForAutoFill checks(*this);
  StatusForAutoFill status(*this);
  WindowForAutoFill gui(*this);
  // The result is passed by address because it belongs to the app and outlives these locals.
  ps::PlatformApp app{session, checks, status, gui, &platform.platform_result};
  // The ps:: prefix is needed, since the bare name would find this member function. The ticket is
  // moved, so the handler owns it from here.
  ps::handle_platform(app, op, payload, std::move(ticket));
}

void DesktopApp::finish_platform_owner_check(const passkey_socket::PlatformOwnerRequest& request,
                                             passkey_socket::PlatformTicket ticket,
                                             const owner_check::OwnerProof& proof) {
  SessionForAutoFill session(*this);
  ChecksForAutoFill checks(*this);
  StatusForAutoFill status(*this);
  WindowForAutoFill gui(*this);
  ps::PlatformApp app{session, checks, status, gui, &platform.platform_result};
  // The delivery fence is made from the proof and the session's slot at the moment of this call,
  // and travels with the proof to the handler.
  ps::finish_platform_check(app, request, std::move(ticket), proof, proof.delivery_fence(owner.session.slot()));
}

// Takes no request or ticket. The handler can find a ticket that the dialog still holds through
// checks.
void DesktopApp::expire_platform_owner_check() {
  SessionForAutoFill session(*this);
  ChecksForAutoFill checks(*this);
  StatusForAutoFill status(*this);
  WindowForAutoFill gui(*this);
  ps::PlatformApp app{session, checks, status, gui, &platform.platform_result};
  ps::expire_platform_check(app);
}

}  // namespace tovrel::desktop
