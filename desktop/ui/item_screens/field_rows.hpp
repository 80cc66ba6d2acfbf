// A credential's values on its page: the fields group (username, secret values, one-time
// codes, variable, plain values, website, custom details), the note under it and the notes
// group, and what the owner can do with each value. Secret values are masked; showing and
// copying them go through the owner check, and a shown value lives in the owner session
// for 30 seconds; the window keeps no copy. The username is copied without a check.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/detail_rows/detail_rows.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/otp/code_rows.hpp"
#include "owner/store_session/item_views.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

using owner::owner_store::DetailLine;
using owner::owner_store::OwnerDetails;

inline constexpr std::string_view kValuesVisible =
    "The value is visible in this window for 30 seconds, or until you hide it or lock the vault.";

// What the detail body prepares for the fields group.
struct FieldInputs {
  std::string username;
  std::vector<owner::owner_store::SecretLine> secrets;  // without the custom ("x_") ones
  bool any_revealed = false;
  std::optional<std::string> variable;  // a bound variable other than the default name
  std::vector<std::pair<std::string, std::string>> plain;  // (label, value), non-empty only
  bool offer_website = false;
};

// What the group reported this frame.
struct FieldReport {
  bool copy_username = false;
  bool toggle = false;
  std::optional<std::string> copy_field;
  otp::CodeRows codes;
  std::optional<std::string> open_url;
  bool add_website = false;
};

FieldInputs field_inputs(AppHost& app, const OwnerDetails& details);
FieldReport fields_group(AppHost& app, const OwnerDetails& details, const FieldInputs& inputs);
// The note under the group, the notes group and its spacing.
void field_notes(const OwnerDetails& details, const FieldInputs& inputs, const FieldReport& report);
// Carries out the first action the group reported, in the fixed order.
void answer(AppHost& app, const OwnerDetails& details, const FieldReport& report, const FieldInputs& inputs);

bool username_row(detail_rows::Group& group, std::string_view username);
std::optional<std::string> website_row(detail_rows::Group& group, std::string_view website);
bool add_website_row(detail_rows::Group& group);
bool secret_row(detail_rows::Group& group, AppHost& app, const OwnerDetails& details, std::string_view field,
                std::string_view label, bool any_revealed, bool revealed, std::optional<std::string>& copy);
void secret_value(AppHost& app, std::uint64_t item, std::string_view field);
bool mask_button(bool shown);
bool secret_copy_button(std::string_view label);
// Shows or hides all secret values of the selected credential (codes too with the flag).
void toggle_with(AppHost& app, bool include_codes);
void value_row(kit::Section& section, std::string_view label, std::string_view value);
bool custom_value_row(kit::Section& section, const DetailLine& line, bool any_revealed, AppHost& app,
                      const OwnerDetails& details, std::optional<std::string>& copy);
// Brings a just-saved credential into view: its folder place, selected and scrolled to.
void reveal_saved(AppHost& app, std::uint64_t item, std::optional<std::string> folder);

// The URL a website value opens, with the host to show; none when it is no http(s) site.
struct WebsiteLink {
  std::string url;
  std::string host;
};
std::optional<WebsiteLink> website_link(std::string_view website);
// A plain detail whose value is a one-time password set-up (by its label or a TOTP URI).
bool looks_like_setup(const DetailLine& line);
// A detail the page footer shows as an import source ("1Password ..." or "Source record").
bool import_source_label(std::string_view label);

}  // namespace tovrel::desktop::ui::items
