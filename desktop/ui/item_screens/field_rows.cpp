/*
 * Draws the rows of a credential's values and carries out what the owner clicks in them. Data goes
 * one way within a frame: field_inputs reads the session and the details, fields_group draws the
 * rows and only records clicks in a FieldReport, field_notes words the note from that report, and
 * answer acts on it. Secret text stays out of these structures: a row asks the session for a
 * revealed value at the moment it paints it. Showing and copying secrets become owner requests,
 * while hiding takes effect at once.
 */
#include "desktop/ui/item_screens/field_rows.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/site.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/links.hpp"
#include "desktop/ui/item_screens/list_column.hpp"
#include "desktop/ui/item_screens/list_model.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/flows/owner_request.hpp"
#include "browser/page_text.hpp"
#include "owner/store_session/item_reading.hpp"
#include "owner/store_session/passkeys.hpp"
#include "vault/items_store/otp.hpp"

namespace tovrel::desktop::ui::items {
namespace {

constexpr std::string_view kConfirm = "Confirm with the passphrase.";
// Tallest box for a shown secret; a longer one, such as a private key, scrolls inside it.
constexpr float kValueMaxHeight = 180;

// Changes only A to Z, so the bytes of non-ASCII characters pass through untouched and the locale
// plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void tooltip(const kit::Response& r, std::string_view text) {
  // The text goes in as an argument of "%s", so a percent sign in a username or address is not
  // read as a format.
  if (r.hovered) kit::set_tooltip("%s", std::string(text).c_str());
}

kit::Styled body(std::string_view s, ImU32 colour) { return kit::text(s, kit::Type::Body).color(colour); }

// Right-aligned parts of a line, after its left label.
void right_side(const std::function<void()>& parts) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::begin_line(24, true, 10, p.x, p.x + kit::line_available());
  parts();
  kit::end_line();
}

// A failed passkey read counts as having none, so the page is still drawn.
bool has_passkey(AppHost& app, const OwnerDetails& d) {
  if (d.kind != vault::CredentialKind::Login) return false;
  auto pk = app.session().passkey_item(d.id);
  return pk && pk->has_value();
}

// One-time code lines: fields_group skips them among the details because otp::code_rows draws the
// codes, and toggle_with looks up their seeds separately.
bool is_code_line(const DetailLine& line) { return line.hidden && line.code; }

}  // namespace

// A hidden line is never a set-up here, even with the label "OTP", and neither is a line without a
// value. Either sign is enough for a plain one: the label, or a value that is a TOTP URI under any
// other label.
bool looks_like_setup(const DetailLine& line) {
  return !line.hidden && line.value && (vault::otp::is_otp_label(line.label) || vault::otp::is_totp_uri(*line.value));
}

// The prefix ends in a space, so the bare name with nothing after it does not match; "Source
// record" must match exactly.
bool import_source_label(std::string_view label) { return label.starts_with("1Password ") || label == "Source record"; }

std::optional<WebsiteLink> website_link(std::string_view website) {
  const std::string_view trimmed = text::trim_white_space(website);
  if (!browser::site::Website::parse(trimmed)) return std::nullopt;
  std::string scheme = "https";
  std::string_view rest = trimmed;
  if (const auto sep = trimmed.find("://"); sep != std::string_view::npos) {
    scheme = ascii_lower(trimmed.substr(0, sep));
    rest = trimmed.substr(sep + 3);
  }
  // Other schemes, such as ftp, get no link, and website_row then shows the value as plain text.
  if (scheme != "http" && scheme != "https") return std::nullopt;
  WebsiteLink out;
  // The host ends at the first slash, question mark, hash or backslash. It is lowercased for
  // display only; the URL keeps the case as written, since paths can be case-sensitive.
  out.host = ascii_lower(rest.substr(0, rest.find_first_of("/?#\\")));
  out.url = fmt::format("{}://{}", scheme, rest);
  return out;
}

// Gathers what fields_group needs before anything is drawn, so the rows themselves decide little.
// Failed passkey and variable reads simply leave their part out.
FieldInputs field_inputs(AppHost& app, const OwnerDetails& d) {
  FieldInputs in;
  const bool passkey = has_passkey(app, d);
  in.username = passkey ? owner_check::page_text(d.username) : d.username;
  for (const auto& s : d.secrets) {
    // Custom values are drawn from d.details, further down in fields_group; keeping them here
    // would show them twice.
    if (s.name.starts_with("x_")) continue;
    in.secrets.push_back(s);
  }
  // Looks at d.secrets and not the filtered list, so a revealed custom value also turns the Show
  // buttons into Hide.
  in.any_revealed = std::any_of(d.secrets.begin(), d.secrets.end(), [](const auto& s) { return s.revealed; });
  if (auto binding = app.session().env_binding(d.id); binding && *binding) {
    // The default name is not worth a row: for id 7, a binding to TOVREL_ITEM_7 leaves `variable`
    // empty, and a name the owner chose is shown.
    if ((*binding)->env_name != fmt::format("TOVREL_ITEM_{}", d.id)) in.variable = (*binding)->env_name;
  }
  const std::pair<std::string_view, const std::string*> plain[] = {
      {"Host", &d.host},           {"Website", &d.website}, {"Database", &d.database_name},
      {"Public key", &d.public_label}, {"Service", &d.service}, {"Project", &d.project},
  };
  for (const auto& [label, value] : plain) {
    if (!value->empty()) in.plain.emplace_back(label, *value);
  }
  // A website kept as a custom detail counts as well, so the owner is not asked to add an address
  // the credential already has. Blank values do not count.
  const bool detail_site = std::any_of(d.details.begin(), d.details.end(), [](const DetailLine& l) {
    return l.value && !text::trim_white_space(*l.value).empty() && browser::site::is_website_field(l.field, l.label);
  });
  in.offer_website = d.kind == vault::CredentialKind::Login && !passkey && d.website.empty() && !detail_site && !d.archived;
  return in;
}

// Returns whether Copy was clicked; the clipboard is written later, in answer.
bool username_row(detail_rows::Group& group, std::string_view username) {
  bool copy = false;
  group.line([&] {
    kit::label(body("Username", kit::colour::text));
    right_side([&] {
      const kit::Response r = detail_rows::pill_button("Copy", "Copy Username");
      tooltip(r, "Copy the username. It is not a secret, so Tovrel asks for no passphrase and does not clear the clipboard later.");
      copy = r.clicked;
      // Drawn after the button because it is cut to the width the button leaves; the tooltip
      // carries the full name.
      const kit::Response v = kit::label_cut(body(username, kit::colour::secondary), std::max(kit::line_available(), 0.0f));
      tooltip(v, username);
    });
  });
  return copy;
}

// Returns the URL to open when Open was clicked. A value website_link rejects is still shown, but
// as plain text without a button.
std::optional<std::string> website_row(detail_rows::Group& group, std::string_view website) {
  const auto link = website_link(website);
  if (!link) {
    group.pair("Website", body(website, kit::colour::secondary));
    return std::nullopt;
  }
  std::optional<std::string> open;
  group.line([&] {
    kit::label(body("Website", kit::colour::text));
    right_side([&] {
      const kit::Response r = detail_rows::pill_button("Open", fmt::format("Open {} in the browser", link->host));
      tooltip(r, "Open in your default browser");
      if (r.clicked) open = link->url;
      // The row shows only the host, and the whole address is in the tooltip.
      tooltip(kit::label_cut(body(link->host, kit::colour::secondary), std::max(kit::line_available(), 0.0f)), link->url);
    });
  });
  return open;
}

bool add_website_row(detail_rows::Group& group) {
  bool clicked = false;
  group.line([&] {
    kit::label(body("Website", kit::colour::text));
    right_side([&] {
      const kit::Response r = row_link("Add website\u2026", "Add website");
      tooltip(r, "Edit the credential and type the address of its login page. Browser filling needs it.");
      clicked = r.clicked;
    });
  });
  return clicked;
}

// `shown` is about the whole credential and not one row: the button reads "Hide" as soon as one
// value is revealed, because a click hides or shows them together through toggle_with.
bool mask_button(bool shown) {
  const kit::Response r = detail_rows::pill_button(shown ? "Hide" : "Show", shown ? "Hide the secret values" : "Show the secret values");
  tooltip(r, "Show or hide secret values  Ctrl+Shift+H");
  return r.clicked;
}

bool secret_copy_button(std::string_view label) {
  const kit::Response r = detail_rows::pill_button("Copy", fmt::format("Copy {}", label));
  tooltip(r, fmt::format("{} Clipboard clears after 30 seconds if unchanged.", kConfirm));
  return r.clicked;
}

// Paints a revealed value, or a mask when the session holds none, for instance because the reveal
// has run out.
void secret_value(AppHost& app, std::uint64_t item, std::string_view field) {
  const SecretText* value = app.session().revealed_value(item, field);
  if (!value) {
    // The mask has eight dots whatever the value is, so it does not give away the length.
    kit::label(kit::text("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", kit::Type::Plain).sized(17).monospace().color(kit::colour::text));
    return;
  }
  // Painted straight from the session's wiped buffer; the window makes no copy of it.
  const kit::WidgetId id = kit::id_with(kit::id_of("secret-value", item), field);
  // The text is measured and drawn by its begin and end pointers, so no std::string is built and
  // no terminating zero is needed.
  ImFont* font = kit::font_for(400, true);
  const char* begin = value->view().data();
  const char* end = begin + value->size();
  // No wrap width is given: long lines stay whole and scroll sideways in the child window.
  const ImVec2 extent = font->CalcTextSizeA(14, FLT_MAX, 0, begin, end);
  // Text 40 high gets a box of 44; text 300 high gets 180 and scrolls.
  const float h = std::min(extent.y + 4, kValueMaxHeight);
  ImGui::BeginChild(id, ImVec2(kit::available_width(), h), false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoNav);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(font, 14, p, ImGui::GetColorU32(kit::colour::text), begin, end);
  // AddText does not move the cursor, so the Dummy reserves the space. Without it the child would
  // have no content size to scroll over.
  ImGui::Dummy(extent);
  // Dear ImGui needs EndChild after every BeginChild, whatever BeginChild returned, which is why
  // the result is not tested.
  ImGui::EndChild();
}

// One secret's line, with its value on a second row while revealed. Returns whether Show or Hide
// was clicked, and writes the field's name to `copy` only on a Copy click, so rows can share one
// `copy` without clearing each other's result.
bool secret_row(detail_rows::Group& group, AppHost& app, const OwnerDetails& d, std::string_view field,
                std::string_view label, bool any_revealed, bool revealed, std::optional<std::string>& copy) {
  bool toggled = false;
  const auto item = static_cast<std::uint64_t>(d.id);
  // Asked with the revision these details were read at, the same one answer sends along with the
  // copy request.
  const bool copyable = app.session().can_copy_field(d.id, field, d.revision);
  group.line([&] {
    kit::label(body(label, kit::colour::text));
    right_side([&] {
      toggled = mask_button(any_revealed);
      if (copyable && secret_copy_button(label)) copy = std::string(field);
      // `revealed` is this row's own state. A row can therefore read "Hide" and still be masked
      // when only another value is shown.
      if (!revealed) detail_rows::mask();
    });
  });
  if (revealed) {
    group.row([&] {
      kit::space(4);
      secret_value(app, item, field);
    });
  }
  return toggled;
}

// Draws the rows from top to bottom and reports the clicks. Nothing is carried out here, so the
// details and the session's reveals stay as they are while rows still read them.
FieldReport fields_group(AppHost& app, const OwnerDetails& d, const FieldInputs& in) {
  FieldReport report;
  detail_rows::group([&](detail_rows::Group& g) {
    if (!in.username.empty()) report.copy_username = username_row(g, in.username);
    for (std::size_t i = 0; i < in.secrets.size(); ++i) {
      const auto& s = in.secrets[i];
      const bool generic = d.kind == vault::CredentialKind::ApiKey || d.kind == vault::CredentialKind::Custom;
      // An API key or custom credential has one main secret, so its first row is simply called
      // "Secret"; later rows and other kinds use the field's own label.
      const std::string label = i == 0 && generic ? std::string("Secret") : owner::owner_store::field_label(s.name);
      if (secret_row(g, app, d, s.name, label, in.any_revealed, s.revealed, report.copy_field)) report.toggle = true;
    }
    report.codes = otp::code_rows(app, g, d);
    if (in.variable) g.pair("Variable", kit::text(*in.variable, kit::Type::Plain).monospace().color(kit::colour::secondary));
    // The order of the test matters: add_website_row draws the row, so it must run only when the
    // offer stands.
    if (in.offer_website && add_website_row(g)) report.add_website = true;
    for (const auto& [label, value] : in.plain) {
      if (label == "Website") {
        if (auto url = website_row(g, value)) report.open_url = std::move(url);
      } else {
        g.pair(label, body(value, kit::colour::secondary));
      }
    }
    for (const auto& line : d.details) {
      if (is_code_line(line)) continue;
      // Import source lines are left to the page footer, except when the value is a one-time
      // password set-up, which has to stay visible to the owner here.
      if (import_source_label(line.label) && !looks_like_setup(line)) continue;
      if (looks_like_setup(line)) {
        g.row([&] { otp::exposed_content(line); });
      } else if (line.hidden) {
        // A detail line does not say whether it is revealed; that is kept on the secret with the
        // same field name.
        const bool revealed = std::any_of(d.secrets.begin(), d.secrets.end(),
                                          [&](const auto& s) { return s.name == line.field && s.revealed; });
        if (secret_row(g, app, d, line.field, line.label, in.any_revealed, revealed, report.copy_field)) report.toggle = true;
      } else {
        g.pair(line.label, body(line.value.value_or(""), kit::colour::secondary));
      }
    }
  });
  return report;
}

// While a value is shown, the note says how long it stays, with the clipboard note added if a code
// is shown too. Otherwise the codes may supply a note of their own, and with neither no paragraph
// is drawn.
void field_notes(const OwnerDetails& d, const FieldInputs& in, const FieldReport& report) {
  std::optional<std::string> note;
  if (in.any_revealed) {
    note = std::string(kValuesVisible);
    if (report.codes.shown) *note += " " + otp::clipboard_note();
  } else {
    note = report.codes.note();
  }
  if (note) {
    kit::space(6);
    kit::paragraph(*note, kit::Type::Caption, kit::colour::secondary);
  }
  kit::space(12);
  if (!d.notes.empty()) {
    detail_rows::group_label("Notes", std::nullopt);
    detail_rows::group([&](detail_rows::Group& g) {
      g.row([&] { kit::paragraph(d.notes, kit::Type::Body, kit::colour::text); });
    });
    kit::space(12);
  }
}

// At most one action is carried out per call, because each branch excludes the later ones. Copying
// a secret comes first, and adding a website last.
void answer(AppHost& app, const OwnerDetails& d, const FieldReport& report, const FieldInputs& in) {
  const auto item = static_cast<std::uint64_t>(d.id);
  if (report.copy_field) {
    // The revision travels with the request, so it names the state of the credential the owner was
    // looking at.
    app.prepare_owner(owner_check::req::CopyField{item, *report.copy_field, static_cast<std::uint64_t>(d.revision)}, true);
  } else if (report.toggle) {
    // Codes are left out to match the button: its label follows any_revealed, which looks at
    // d.secrets alone.
    toggle_with(app, false);
  } else if (report.codes.action) {
    report.codes.answer(app, item);
  } else if (report.open_url) {
    const std::string& url = *report.open_url;
    // Only http and https addresses are handed to the system to open; anything else is dropped
    // without a message.
    if (url.starts_with("https://") || url.starts_with("http://")) {
      if (!app.open_target(url)) app.set_err("Tovrel could not open the website.");
    }
  } else if (report.copy_username) {
    ImGui::SetClipboardText(in.username.c_str());
    app.set_ok("The username is copied.");
  } else if (report.add_website) {
    open_edit(app, d, false);
    // Picked up by item_form, which asks for focus on the Website field and clears the flag once
    // the field has it.
    app.ui_state().item_forms.focus_website = true;
  }
}

// Decides between hiding and showing from a fresh read of the selected credential, not from what
// was drawn. One revealed value is enough to hide them all; only when none is revealed does it ask
// the owner to reveal.
void toggle_with(AppHost& app, bool include_codes) {
  const auto id = app.selected_item() ? parse_item_id(*app.selected_item()) : std::nullopt;
  if (!id) return;
  auto d = app.session().details(static_cast<std::int64_t>(*id));
  // Does nothing when the details cannot be read, are hidden, or hold no secrets.
  if (!d || d->hidden || d->secrets.empty()) return;
  bool shown = std::any_of(d->secrets.begin(), d->secrets.end(), [](const auto& s) { return s.revealed; });
  if (include_codes) {
    for (const auto& line : d->details) {
      // With the flag, a code whose seed the session holds counts as shown, so the call hides it
      // instead of asking for a reveal.
      if (is_code_line(line) && app.session().code_seed(*id, line.field)) shown = true;
    }
  }
  if (shown) {
    app.session().forget_item_reveals(*id);
    // The details are read again after forgetting, and success is reported only if that read
    // works; otherwise its error is shown.
    auto again = app.session().details(static_cast<std::int64_t>(*id));
    if (again) app.set_ok("The values are hidden.");
    else app.set_err(again.error().message);
    return;
  }
  // Nothing is shown yet at this point: the values appear only once the owner request has been
  // answered.
  app.prepare_owner(owner_check::req::RevealItem{*id}, true);
}

void value_row(kit::Section& section, std::string_view label, std::string_view value) {
  section.row([&] {
    kit::label(kit::text(label, kit::Type::Callout).color(kit::colour::secondary));
    kit::space(4);
    kit::label_wrapped(kit::text(value, kit::Type::Plain).sized(14).monospace().color(kit::colour::text));
  });
}

// The form of secret_row for a section: the label and buttons share a line, and the value or its
// mask is always drawn beneath. Returns whether Show or Hide was clicked.
bool custom_value_row(kit::Section& section, const DetailLine& line, bool any_revealed, AppHost& app,
                      const OwnerDetails& d, std::optional<std::string>& copy) {
  bool toggled = false;
  section.row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    kit::begin_line(24, false, 10, p.x, p.x + kit::available_width());
    kit::label(kit::text(line.label, kit::Type::Callout).color(kit::colour::secondary));
    right_side([&] {
      toggled = mask_button(any_revealed);
      if (app.session().can_copy_field(d.id, line.field, d.revision) && secret_copy_button(line.label)) copy = line.field;
    });
    kit::end_line();
    kit::space(4);
    secret_value(app, static_cast<std::uint64_t>(d.id), line.field);
  });
  return toggled;
}

// Search, filter and whole-vault view are reset first, since any of them could keep the saved
// credential out of the list it should appear in.
void reveal_saved(AppHost& app, std::uint64_t item, std::optional<std::string> folder) {
  UiState& ui = app.ui_state();
  app.search_text().clear();
  ui.list.filter = ListFilter::All;
  ui.list.whole_vault = false;
  const auto tree = folders::FolderTree::load_or_empty(app.session());
  std::size_t steps = 0;
  // Opens the credential's folder and each one above it, so its place in the tree is visible. The
  // step limit ends the walk even if parent links form a loop, and a folder missing from the tree
  // ends it too.
  for (auto at = folder; at && steps++ < folders::kMaxPathNames;) {
    ui.open_folders.insert(*at);
    const auto* f = tree.find(*at);
    at = f ? f->parent_uuid : std::nullopt;
  }
  // Without a folder the place is the list outside any folder, and no folder is opened.
  app.place() = CredentialList{folder};
  select_alone(app, item);
  ui.list.scroll_request = item;
}

}  // namespace tovrel::desktop::ui::items
