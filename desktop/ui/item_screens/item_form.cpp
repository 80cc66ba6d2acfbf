/*
 * Draws the form for adding or editing a credential and writes what is typed straight into the
 * caller's ItemDraft and SecretForm. Plain text lives in the draft and secret text in the form's
 * slots; a custom detail uses the same index in both, so adding, hiding and removing must keep the
 * two in step. Each frame item_form first lets otp::protect_form look over the draft, then draws
 * the fields of the kind, the secrets, the agent settings, the custom details and the notes.
 * Saving is left to the caller.
 */
#include "desktop/ui/item_screens/item_form.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/text.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/otp/otp_form_field.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "vault/items_store/otp.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using owner::model::DetailDraft;
using owner::model::ExtraField;
using owner::model::ItemDraft;
using owner::owner_store::SecretForm;
using vault::CredentialKind;

// Limit on a detail's name, counted in characters and not bytes.
constexpr std::size_t kNameChars = 31;

// The order must match kind_index, which form_kind uses to pick an entry.
constexpr std::array<KindText, 5> kKinds{{
    {"API key", "Required: Name and API token.", "Stripe live key"},
    {"Login",
     "Required: Name, Username, Password. Website is needed for browser filling (https://example.com/login).",
     "GitHub"},
    {"SSH key", "Required: Name and private key. Passphrase is optional.", "Deploy key"},
    {"Database", "Required: Name, Host, Database, Username, Password.", "Production Postgres"},
    {"Custom", "Required: Name, field name (letters, digits, underscores), and value.", "Webhook secret"},
}};

// A plain field that only some kinds have. `variant` ends the input's id, so it must be unique
// among the fields of a form; `label` is what the owner reads.
struct ExtraText {
  ExtraField field;
  std::string_view variant;
  std::string_view label;
  std::string_view hint;
};
// extra_text uses the enum's number as the index, so the entries must stay in the order of
// ExtraField's enumerators. A new field in the middle of the enum needs its row in the same place.
constexpr std::array<ExtraText, 6> kExtras{{
    {ExtraField::Username, "Username", "Username", "name@example.com"},
    {ExtraField::Website, "Website", "Website", "https://example.com/login"},
    {ExtraField::Host, "Host", "Host", "db.example.com"},
    {ExtraField::DatabaseName, "DatabaseName", "Database name", "app"},
    {ExtraField::FieldName, "FieldName", "Field name", "webhook_secret"},
    {ExtraField::PublicLabel, "PublicLabel", "Public key", "Optional"},
}};

// The order here is the order on screen. An API key has no extra fields.
std::vector<ExtraField> kind_fields(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::Login: return {ExtraField::Username, ExtraField::Website};
    case CredentialKind::SshKey: return {ExtraField::PublicLabel};
    case CredentialKind::Database: return {ExtraField::Username, ExtraField::Host, ExtraField::DatabaseName};
    case CredentialKind::Custom: return {ExtraField::FieldName};
    case CredentialKind::ApiKey: break;
  }
  return {};
}

const ExtraText& extra_text(ExtraField field) { return kExtras[static_cast<std::size_t>(field)]; }

// Names the input for assistive technology. Without an access node for it there is nothing to do.
void label_input(const kit::Response& r, std::string label) {
  if (kit::AccessNode* n = kit::access_node(r.id)) n->label = std::move(label);
}

// Cuts `text` to its first `chars` characters.
void cut_chars(std::string& text, std::size_t chars) {
  std::size_t at = 0, count = 0;
  // Steps over whole characters, so the cut never falls inside one: 32 times "é" is 64 bytes and
  // is cut to 62, which is 31 characters.
  while (at < text.size() && count < chars) {
    at += tovrel::text::decode_utf8(text, at).length;
    ++count;
  }
  if (at < text.size()) text.resize(at);
}

// The name used in tooltips and accessible labels: " PIN " gives "PIN" in quotes, and a blank
// label at index 0 gives detail 1.
std::string row_name(const DetailDraft& detail, std::size_t index) {
  const std::string_view name = tovrel::text::trim_white_space(detail.label);
  return name.empty() ? fmt::format("detail {}", index + 1) : fmt::format("\"{}\"", name);
}

// Text inside opens the section even if its key was never expanded, so filled-in fields are not
// overlooked. The key is stored only when the owner clicks.
bool disclosure_open(UiState& ui, std::string_view key, bool has_text, std::string_view label) {
  bool open = ui.is_expanded(key) || has_text;
  if (kit::disclosure(open, label).changed) ui.set_expanded(key, open);
  return open;
}

}  // namespace

const KindText& form_kind(CredentialKind kind) { return kKinds[kind_index(kind)]; }

// The inverse of kind_at; both must change together with kKinds when a kind is added.
std::size_t kind_index(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::ApiKey: return 0;
    case CredentialKind::Login: return 1;
    case CredentialKind::SshKey: return 2;
    case CredentialKind::Database: return 3;
    case CredentialKind::Custom: break;
  }
  return 4;
}

CredentialKind kind_at(std::size_t index) {
  constexpr std::array<CredentialKind, 5> kinds{CredentialKind::ApiKey, CredentialKind::Login, CredentialKind::SshKey,
                                                CredentialKind::Database, CredentialKind::Custom};
  // An index past the end falls back to the last kind, so 9 gives Custom.
  return kinds[std::min<std::size_t>(index, 4)];
}

// Draws the secret inputs of one kind, each bound directly to its slot in the form. The
// placeholder tells the owner what a blank field means: required for a new credential, unchanged
// or optional when editing.
void secret_rows(kit::Section& section, std::string_view prefix, CredentialKind kind, SecretForm& form,
                 std::string_view placeholder) {
  auto row = [&](std::string_view name, std::string_view label, SecretText& slot, std::string_view hint) {
    section.field(label, [&] {
      kit::Response r = otp::slot_input(slot, fmt::format("{}-{}", prefix, name), hint);
      label_input(r, std::string(label));
      return r;
    });
  };
  switch (kind) {
    case CredentialKind::ApiKey: row("token", "Token", form.token, placeholder); break;
    case CredentialKind::Login:
    case CredentialKind::Database: row("password", "Password", form.password, placeholder); break;
    case CredentialKind::SshKey:
      row("private", "Private key", form.private_key, placeholder);
      // A key's passphrase may be left out even for a new credential, so "Required" turns into
      // "Optional" here; "Unchanged" is passed on as it is.
      row("phrase", "Key passphrase", form.passphrase, placeholder == "Required" ? "Optional" : placeholder);
      break;
    case CredentialKind::Custom: row("custom", "Secret value", form.custom_value, placeholder); break;
  }
}

// Moves a detail's text between the plain draft and its secret slot, so that it is held in one of
// them and not both.
void set_hidden(std::string_view prefix, std::size_t index, DetailDraft& detail, SecretText& slot, bool hidden) {
  if (hidden) {
    detail.hidden = true;
    otp::presize_slot(slot);
    // Spaces at the ends are dropped on the way in: " 1234 " is stored as "1234".
    slot.append(tovrel::text::trim_white_space(detail.value));
    // The plain copy must be wiped once the slot has the text, or the secret would stay in the
    // draft.
    otp::wipe_text(detail.value);
  } else {
    detail.hidden = false;
    detail.value.append(slot.view());
    slot.clear();
    // A plain detail no longer stands for a stored hidden value. If it is hidden again, its blank
    // input therefore reads "Value" and not "Unchanged".
    detail.stored_field.reset();
  }
  // Neither input may keep the text that just moved out of it.
  forget_secret_field(fmt::format("{}-detail-{}", prefix, index));
  kit::forget_text_field(fmt::format("{}-detail-value-{}", prefix, index));
}

// Draws the table of custom details. A click on Remove only sets `remove`; erasing inside the loop
// would shift details and slots while later rows are still being drawn.
void detail_rows(kit::Section& section, std::string_view prefix, std::vector<DetailDraft>& details, SecretForm& form,
                 std::optional<std::size_t> skip, std::optional<std::size_t>& remove) {
  constexpr float kHidden = 40, kRemove = 28, kGap = 8;
  section.row([&] {
    const float avail = kit::available_width();
    // 92 is the room for the toggle, the remove button and three gaps (40 + 28 + 3 * 8), and 150
    // is for the name. A width of 600 gives 358 for the value and 150 for the name; a width of 300
    // falls back to the minimums, 120 and 150. The rows below repeat the sum and must stay equal
    // to it, or the headings drift from their columns.
    const float value_w = std::max(avail - 92 - 150, 120.0f);
    const float name_w = std::max(avail - value_w - kHidden - kRemove - 3 * kGap, 150.0f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    auto head = [&](float x, std::string_view t) {
      ImGui::SetCursorScreenPos(ImVec2(p.x + x, p.y));
      kit::label(kit::text(t, kit::Type::Caption).color(kit::colour::secondary));
    };
    head(0, "Name");
    head(name_w + kGap, "Value");
    head(name_w + value_w + 2 * kGap, "Hidden");
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + 14));
    // The headings are placed by hand, so this tells the layout how much room they took.
    ImGui::Dummy(ImVec2(avail, 0));
  });
  // The index also picks the slot in form.detail_values, so rows stop at the greatest number of
  // details.
  const std::size_t n = std::min(details.size(), owner::owner_store::kMaxDetails);
  for (std::size_t i = 0; i < n; ++i) {
    // Skipping leaves a gap and does not renumber: ids and slots go by the detail's real index.
    if (skip && *skip == i) continue;
    DetailDraft& d = details[i];
    SecretText& slot = form.detail_values[i];
    section.row([&] {
      const float avail = kit::available_width();
      const float value_w = std::max(avail - 92 - 150, 120.0f);
      const float name_w = std::max(avail - value_w - kHidden - kRemove - 3 * kGap, 150.0f);
      const std::string name = row_name(d, i);
      kit::with_width(name_w, [&] {
        const kit::Response r = kit::text_input(d.label, fmt::format("{}-detail-label-{}", prefix, i), "Name");
        cut_chars(d.label, kNameChars);
        label_input(r, fmt::format("Name of {}", name));
      });
      ImGui::SameLine(0, kGap);
      // Runs before the value is drawn, so a label just changed to a one-time password already
      // gets the masked input in this frame.
      bool moved = otp::hide_setup_key(prefix, i, d, slot);
      const std::string value_id = fmt::format("{}-detail-value-{}", prefix, i);
      kit::with_width(value_w, [&] {
        kit::Response r;
        if (d.hidden) {
          r = otp::slot_input(slot, fmt::format("{}-detail-{}", prefix, i), d.stored_field ? "Unchanged" : "Value");
        } else {
          r = kit::text_input(d.value, value_id, "Value");
        }
        label_input(r, fmt::format("Value of {}", name));
        // Checked again after the input, because the text typed or pasted in this frame may itself
        // be a setup key.
        if (otp::hide_setup_key(prefix, i, d, slot)) {
          moved = true;
          // The accessibility node may still hold the text of the plain input, so it is wiped as
          // well.
          if (kit::AccessNode* node = kit::access_node(r.id)) otp::wipe_text(node->value);
        }
      });
      // This frame may have drawn the key in the plain field: it is thrown away and drawn
      // again with the masked one, so the key never shows.
      if (moved) kit::request_discard("A setup key is hidden");
      ImGui::SameLine(0, kGap);
      // A hidden one-time password cannot be made plain with the toggle; the owner would have to
      // change its label.
      const bool locked = d.hidden && vault::otp::is_otp_label(d.label);
      // The toggle works on a copy. Only set_hidden may change d.hidden, because the text has to
      // move at the same time.
      bool on = d.hidden;
      const kit::Response t = kit::toggle(on, fmt::format("Hidden: {}", name));
      if (t.hovered) {
        kit::set_tooltip("%s", locked ? "A one-time password is always hidden"
                                       : "Hidden: masked, and showing it needs your passphrase");
      }
      if (t.changed && !locked && on != d.hidden) set_hidden(prefix, i, d, slot, on);
      ImGui::SameLine(0, kGap);
      const std::string remove_name = fmt::format("Remove {}", name);
      const kit::Response x =
          kit::button_named(kit::Icon::Close, "", remove_name, kit::ButtonRole::Link, 0, kit::ButtonSize::Small);
      if (x.hovered) kit::set_tooltip("%s", remove_name.c_str());
      if (x.clicked) remove = i;
    });
  }
}

// Removes the detail and its slot together, so the remaining ones still match by index. An index
// out of range is ignored.
void remove_detail(std::string_view prefix, ItemDraft& draft, SecretForm& form, std::size_t index) {
  if (index >= draft.details.size()) return;
  draft.details.erase(draft.details.begin() + static_cast<std::ptrdiff_t>(index));
  form.remove_detail(index);  // wipes the slot and moves the later ones down
  // Input state is kept under an id with the index in it, and the later details have just moved
  // down by one. All of it is dropped, so no input goes on with its former neighbour's text.
  for (std::size_t i = 0; i < owner::owner_store::kMaxDetails; ++i) {
    forget_secret_field(fmt::format("{}-detail-{}", prefix, i));
  }
}

// Draws the whole form for one frame. `prefix` starts the ids of its inputs and its disclosure
// keys, which keeps two forms apart. `editing` moves the secrets to a section of their own, where
// a blank field keeps the stored value, and `passkey_only` changes the wording there to say that a
// password is optional.
void item_form(UiState& ui, ItemDraft& draft, SecretForm& form, std::string_view prefix, bool editing,
               bool passkey_only) {
  ItemForms& forms = ui.item_forms;
  const KindText& kind = form_kind(draft.category);
  if (!editing) kit::paragraph(kind.required, kit::Type::Caption, kit::colour::secondary);
  // The request is used up at once, so the name takes the focus in one frame and the owner can
  // then move on.
  const bool focus_name = std::exchange(forms.focus_name, false);
  (void)otp::protect_form(prefix, draft, form);
  otp::OtpHintCache& hint = forms.hint(prefix);

  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    s.field("Name", [&] {
      kit::Response r = kit::text_input(draft.name, fmt::format("{}-name", prefix), kind.name_hint);
      label_input(r, "Name");
      if (focus_name) kit::request_focus(r.id);
      return r;
    });
    for (ExtraField f : kind_fields(draft.category)) {
      const ExtraText& t = extra_text(f);
      s.field(t.label, [&] {
        kit::Response r = kit::text_input(owner::model::extra_field(draft, f), fmt::format("{}-{}", prefix, t.variant),
                                          t.hint);
        label_input(r, std::string(t.label));
        // Unlike the name, this asks again on later frames until the field really has the focus,
        // and holds off in a frame where the pointer is pressed or released.
        if (f == ExtraField::Website && editing && forms.focus_website) {
          if (kit::has_focus(r.id)) {
            forms.focus_website = false;
          } else if (!kit::pointer_pressed() && !kit::pointer_released()) {
            kit::request_focus(r.id);
          }
        }
        return r;
      });
    }
    if (!editing) {
      secret_rows(s, prefix, draft.category, form, "Required");
      otp::form_row(s, prefix, draft, form, hint);
    }
  });

  if (editing) {
    const std::string_view note = passkey_only
                                      ? "This login signs in with a passkey. A password is optional. Tovrel keeps the "
                                        "passkey when you save."
                                      : "Leave a field blank to keep the stored value.";
    kit::section("Secret", note, [&](kit::Section& s) {
      secret_rows(s, prefix, draft.category, form, passkey_only ? "Optional" : "Unchanged");
      otp::form_row(s, prefix, draft, form, hint);
    });
  }

  const std::string agent_key = fmt::format("{}-agent-fields", prefix);
  // Opens by itself when a service or project is already filled in.
  if (disclosure_open(ui, agent_key, !draft.service.empty() || !draft.project.empty(), "Agent Settings (Optional)")) {
    kit::section("Where it is used", "Tovrel suggests safe agent settings from the service and the project.",
                 [&](kit::Section& s) {
                   s.field("Service", [&] {
                     kit::Response r =
                         kit::text_input(draft.service, fmt::format("{}-service", prefix), "stripe, github, supabase…");
                     label_input(r, "Service");
                     return r;
                   });
                   s.field("Project", [&] {
                     kit::Response r = kit::text_input(draft.project, fmt::format("{}-project", prefix), "shop");
                     label_input(r, "Project");
                     return r;
                   });
                 });
  }

  // For a login, otp::form_row has its own row for the one-time password, so that detail is left
  // out of the table.
  std::optional<std::size_t> skip;
  if (draft.category == CredentialKind::Login) {
    const std::size_t at = otp::otp_index(draft);
    // An index that is not below the number of details means there is no such detail.
    if (at < draft.details.size()) skip = at;
  }
  // If the one-time password is the only detail, 1 - 1 leaves 0 and the section is not drawn at
  // all.
  const std::size_t shown = draft.details.size() - (skip ? 1 : 0);
  std::optional<std::size_t> remove;
  if (shown > 0) {
    kit::section("Custom details",
                 "A hidden detail is masked, and showing it needs your passphrase. For a hidden detail that is stored, "
                 "leave the value blank to keep it.",
                 [&](kit::Section& s) { detail_rows(s, prefix, draft.details, form, skip, remove); });
  }
  // Done after the table is finished, when no row refers to the details any more.
  if (remove) remove_detail(prefix, draft, form, *remove);
  if (draft.details.size() < owner::owner_store::kMaxDetails) {
    if (kit::button_named(std::nullopt, "Add custom detail", std::nullopt, kit::ButtonRole::Link, 0,
                          kit::ButtonSize::Small)
            .clicked) {
      // The table is already drawn, so the empty row first appears in the next frame.
      draft.details.push_back(DetailDraft{});
    }
  }
  kit::space(10);

  const std::string notes_key = fmt::format("{}-notes", prefix);
  // The same string is the disclosure's key and the id of the text area.
  if (disclosure_open(ui, notes_key, !draft.notes.empty(), "Notes")) {
    kit::space(4);
    kit::Response r = kit::text_area(draft.notes, notes_key, "Anything you want to remember", 3);
    label_input(r, "Notes");
  }
}

}  // namespace tovrel::desktop::ui::items
