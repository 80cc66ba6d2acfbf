/*
 * Turns the model's current screen into lines, rows and buttons, and turns the name of a pressed
 * action back into a call on the model. The two directions meet in the action strings: render
 * writes them with list positions, such as "choose:match:0", and perform reads the position back
 * against the model view it is given. That view must hold the same lists as the one that was
 * rendered, or a position names another entry.
 */
#include "helpers/autofill/views.hpp"

namespace tovrel::helpers::autofill {

namespace {

ViewControl cancel_button() { return {"Cancel", "cancel", "cancel"}; }

// Builds one heading line, then up to three sections in a fixed order, then Cancel. An empty list
// gives no section, so without choices just the message and Cancel remain.
void render_choices(const Choices& c, bool show_all, SheetView& out) {
  const bool empty = c.passkeys.empty() && c.matches.empty() && c.others.empty();
  if (empty) {
    out.lines.push_back(c.kind == ChoiceKind::one_time_code ? "Tovrel has no login with a one-time code."
                                                            : "Tovrel has no passkey or login for " + c.site + ".");
  } else if (c.kind == ChoiceKind::password) {
    out.lines.push_back(c.site.empty() ? "Fill a password" : "Fill a password for " + c.site);
  } else if (c.kind == ChoiceKind::passkey) {
    out.lines.push_back("Sign in to " + c.site);
  } else {
    out.lines.push_back("Fill a one-time code");
  }
  const std::string icon = c.kind == ChoiceKind::one_time_code ? "clock" : "key";
  // Drops a detail equal to the title, so that a row does not show the same text twice.
  auto row = [](std::string icon_name, const std::string& title, const std::string& detail, std::string action) {
    return ViewRow{std::move(icon_name), title, detail.empty() || detail == title ? std::string() : detail, std::move(action)};
  };
  if (!c.passkeys.empty()) {
    ViewSection s{"Passkeys", {}, {}};
    for (std::size_t i = 0; i < c.passkeys.size(); ++i) {
      const auto& p = c.passkeys[i];
      // Without a user name the title moves up as the main text and row() drops the equal detail:
      // user "" and title "Example" show "Example" once.
      s.rows.push_back(row("person.badge.key", p.user_name.empty() ? p.title : p.user_name, p.title,
                           "choose:passkey:" + std::to_string(i)));
    }
    out.sections.push_back(std::move(s));
  }
  if (!c.matches.empty()) {
    ViewSection s{c.kind == ChoiceKind::passkey ? "Passwords" : "For this website", {}, {}};
    for (std::size_t i = 0; i < c.matches.size(); ++i)
      s.rows.push_back(row(icon, c.matches[i].title, c.matches[i].username, "choose:match:" + std::to_string(i)));
    out.sections.push_back(std::move(s));
  }
  if (!c.others.empty()) {
    // The other logins stay behind one button with their count until show_all is set; then their
    // rows take its place.
    ViewSection s{"", {}, {}};
    if (!show_all) {
      s.controls.push_back({"Show all logins (" + std::to_string(c.others.size()) + ")", "", "show_all_logins"});
    } else {
      for (std::size_t i = 0; i < c.others.size(); ++i)
        s.rows.push_back(row(icon, c.others[i].title, c.others[i].username, "choose:other:" + std::to_string(i)));
    }
    out.sections.push_back(std::move(s));
  }
  out.buttons.push_back(cancel_button());
}

}  // namespace

SheetView render(const ModelView& view) {
  SheetView out;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, screen::Waiting>) {
          out.lines.push_back(s.locked ? "Unlock your vault in Tovrel. AutoFill goes on when the vault is open."
                                       : "Open Tovrel and unlock your vault. AutoFill goes on when Tovrel is ready.");
          out.busy = true;
          out.buttons = {{"Open Tovrel", "", "open_tovrel"}, cancel_button()};
        } else if constexpr (std::is_same_v<T, screen::Choose>) {
          render_choices(s.choices, view.show_all_logins, out);
        } else if constexpr (std::is_same_v<T, screen::Register>) {
          const std::string account = s.form.account.empty() ? "this account" : s.form.account;
          out.lines.push_back("Save a passkey for " + account + " on " + s.form.site + "?");
          out.lines.push_back(
              "The website named the account. Tovrel keeps the key and asks for your passphrase before it "
              "saves.");
          // The first option means no attach target, so attachable[0] is the second option of the
          // picker.
          out.picker.push_back("A new login");
          for (const auto& a : s.form.attachable)
            out.picker.push_back(a.title + (a.username.empty() ? "" : " (" + a.username + ")"));
          // A name is asked for only while no existing login is the target.
          out.name_field = !view.attach_target.has_value();
          out.buttons = {cancel_button(), {"Save in Tovrel", "default", "save_registration"}};
        } else if constexpr (std::is_same_v<T, screen::Confirm>) {
          out.lines.push_back(s.text);
          out.lines.push_back("Confirm in Tovrel. Tovrel asks for your passphrase.");
          out.busy = true;
          out.buttons = {{"Show Tovrel", "", "open_tovrel"}, cancel_button()};
        } else if constexpr (std::is_same_v<T, screen::Configured>) {
          out.lines.push_back(s.text);
          out.buttons = {{"Done", "default", "done_configuring"}};
        } else if constexpr (std::is_same_v<T, screen::Problem>) {
          out.lines.push_back(s.text);
          out.buttons = {{"Close", "default", "close_problem"}};
        } else {
          out.lines.push_back("Connecting to Tovrel\u2026");
          out.busy = true;
          out.buttons = {cancel_button()};
        }
      },
      view.screen);
  return out;
}

// The fixed names are tried first and reach the model on whatever screen; names with a position or
// a text count just on the screen that has them. The comma operator runs the call and then yields
// true, so true says that the action was known, not that the model's work succeeded.
bool perform(ProviderModel& model, const ModelView& view, const std::string& action) {
  if (action == "cancel") return model.cancel(), true;
  if (action == "open_tovrel") return model.open_tovrel(), true;
  if (action == "close_problem") return model.close_problem(), true;
  if (action == "done_configuring") return model.done_configuring(), true;
  if (action == "save_registration") return model.save_registration(), true;
  if (action == "show_all_logins") return model.set_show_all_logins(true), true;
  const auto* choose = std::get_if<screen::Choose>(&view.screen);
  // Gives nothing when the prefix differs, or when stoul throws because no number follows or it is
  // too large. The callers still have to hold the position against their list.
  auto index = [&](std::string_view prefix) -> std::optional<std::size_t> {
    if (!action.starts_with(prefix)) return std::nullopt;
    try {
      return static_cast<std::size_t>(std::stoul(action.substr(prefix.size())));
    } catch (...) {
      return std::nullopt;
    }
  };
  if (choose != nullptr) {
    const Choices& c = choose->choices;
    // A login picked on the passkey screen fills a password, so just the one-time code kind is
    // carried over.
    const ChoiceKind fill_kind = c.kind == ChoiceKind::one_time_code ? ChoiceKind::one_time_code : ChoiceKind::password;
    if (auto i = index("choose:passkey:"); i && *i < c.passkeys.size()) return model.choose(c.passkeys[*i]), true;
    if (auto i = index("choose:match:"); i && *i < c.matches.size()) return model.choose(c.matches[*i], fill_kind), true;
    // These rows exist only once the list is unfolded, so before that their actions are unknown.
    if (auto i = index("choose:other:"); i && *i < c.others.size() && view.show_all_logins)
      return model.choose(c.others[*i], fill_kind), true;
  }
  if (const auto* reg = std::get_if<screen::Register>(&view.screen)) {
    // Has to come before the "attach:" branch, where "none" is not a number and the action would
    // end as unknown.
    if (action == "attach:none") return model.set_attach_target(std::nullopt), true;
    if (auto i = index("attach:"); i && *i < reg->form.attachable.size())
      return model.set_attach_target(reg->form.attachable[*i].id), true;
    if (action.starts_with("name:")) return model.set_new_title(action.substr(5)), true;
  }
  return false;
}

}  // namespace tovrel::helpers::autofill
