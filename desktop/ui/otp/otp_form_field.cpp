/*
 * Edits a login's one-time password as a hidden draft detail paired by position with a secret form
 * slot. Each frame form_row finds the detail with otp_index, prepares a hint for the slot's text,
 * runs slot_input, and then adds or drops the detail to match what was typed. protect_form applies
 * hide_setup_key to move keys typed into plain details into their slots, and check_form parses the
 * typed values and reports the first bad one. Detail i and slot i must keep the same index
 * throughout, so removals act on both.
 */
#include "desktop/ui/otp/otp_form_field.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "vault/items_store/otp.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::desktop::ui::otp {
namespace {

using owner::model::DetailDraft;
using owner::model::ItemDraft;
using owner::owner_store::SecretForm;

constexpr std::string_view kOtpName = "One-time password";

std::string_view trimmed(std::string_view s) { return tovrel::text::trim_white_space(s); }

// Ignores outer white space and the case of ASCII letters only, so " one-time PASSWORD" matches
// kOtpName. The sizes are compared first because std::equal here reads as many characters from b
// as a has.
bool same_name(std::string_view a, std::string_view b) {
  a = trimmed(a);
  b = trimmed(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

// "One-time password", or the first "One-time password N" from 2 on that no detail has.
std::string fresh_otp_name(const ItemDraft& draft) {
  auto taken = [&](std::string_view name) {
    return std::any_of(draft.details.begin(), draft.details.end(),
                       [&](const DetailDraft& d) { return same_name(d.label, name); });
  };
  if (!taken(kOtpName)) return std::string(kOtpName);
  for (int n = 2;; ++n) {
    std::string name = fmt::format("{} {}", kOtpName, n);
    if (!taken(name)) return name;
  }
}

// Field state is remembered by index, so after a removal shifts the later details it would belong
// to the wrong rows; hence the whole index range is forgotten.
void forget_detail_fields(std::string_view prefix) {
  for (std::size_t i = 0; i < owner::owner_store::kMaxDetails; ++i) forget_secret_field(fmt::format("{}-detail-{}", prefix, i));
}

// The hint for a non-empty trimmed slot text, read again only when the text changed.
const OtpHintCache& hint_for(OtpHintCache& cache, std::string_view text) {
  if (cache.valid && cache.text.equals(text)) return cache;
  cache.text = SecretText(text);  // the old copy wipes itself
  cache.valid = true;
  auto parsed = vault::otp::Totp::parse(text);
  cache.ok = parsed.has_value();
  cache.hint = parsed ? fmt::format("Tovrel makes a {}-digit code every {} seconds.", parsed->digits, parsed->period)
                      : std::string(vault::otp::error_text(parsed.error()));
  return cache;  // the parsed secret bytes wipe themselves here
}

}  // namespace

void wipe_text(std::string& text) {
  if (!text.empty()) tovrel::wipe(text.data(), text.size());
  text.clear();
}

void presize_slot(SecretText& slot) { slot.bytes().reserve(kSlotCapacity); }

kit::Response slot_input(SecretText& slot, std::string_view id, std::string_view hint) {
  SecretBytes& buffer = slot.bytes();
  presize_slot(slot);
  buffer.resize(kSlotCapacity);  // within the capacity: the text stays where it is
  kit::Response r = kit::secure_input(buffer, id, hint);
  // Back to the text alone; what the edit left past its end is wiped.
  buffer.resize(kit::secret_field_text(buffer).size());
  return r;
}

std::size_t otp_index(const ItemDraft& draft) {
  for (std::size_t i = 0; i < draft.details.size(); ++i) {
    if (draft.details[i].hidden && vault::otp::is_otp_label(draft.details[i].label)) return i;
  }
  return draft.details.size();
}

void form_row(kit::Section& section, std::string_view prefix, ItemDraft& draft, SecretForm& form,
              OtpHintCache& cache) {
  if (draft.category != vault::CredentialKind::Login) return;
  const std::size_t index = otp_index(draft);
  // For a stored detail an empty slot means keep the value, so removal needs its own button; for
  // an unstored one an empty slot means there is no detail.
  const bool stored = index < draft.details.size() && draft.details[index].stored_field.has_value();
  // Returns before detail_values is indexed, as positions from kMaxDetails on have no slot.
  if (index >= owner::owner_store::kMaxDetails) {
    section.row([] {
      kit::paragraph(fmt::format("This login has {} custom details. Remove one to add a one-time password.",
                                 owner::owner_store::kMaxDetails),
                     kit::Type::Caption, kit::colour::secondary);
    });
    return;
  }
  SecretText& slot = form.detail_values[index];
  std::pair<std::string, kit::Tone> hint;
  {
    const std::string_view typed = trimmed(slot.view());
    if (!typed.empty()) {
      const auto& h = hint_for(cache, typed);
      hint = {h.hint, h.ok ? kit::Tone::Neutral : kit::Tone::Bad};
    } else {
      cache.clear();
      hint = {stored ? "Leave blank to keep the stored value." : "Optional. Paste the setup key or the otpauth link of the website.",
              kit::Tone::Neutral};
    }
  }
  const std::string id = fmt::format("{}-detail-{}", prefix, index);
  section.field_with_hint(kOtpName, std::pair<std::string_view, kit::Tone>(hint.first, hint.second), [&] {
    kit::Response r = slot_input(slot, id, stored ? "Unchanged" : "Setup key or otpauth:// link");
    if (kit::AccessNode* n = kit::access_node(r.id)) n->label = std::string(kOtpName);
    return r;
  });
  const std::size_t before = draft.details.size();
  if (stored) {
    const kit::Response remove = section.clickable_row("Remove one-time password", [] {
      kit::label(kit::text("Remove one-time password", kit::Type::Body).color(kit::colour::error));
    });
    if (remove.clicked) {
      draft.details.erase(draft.details.begin() + static_cast<std::ptrdiff_t>(index));
      form.remove_detail(index);
    }
  } else {
    const bool empty = trimmed(slot.view()).empty();
    if (index == draft.details.size()) {
      // A new detail is pushed at the end, which is position index, so it pairs with the slot
      // already holding the typed text.
      if (!empty) {
        draft.details.push_back(DetailDraft{true, fresh_otp_name(draft), {}, std::nullopt});
      } else {
        slot.clear();
      }
    } else if (empty) {
      draft.details.erase(draft.details.begin() + static_cast<std::ptrdiff_t>(index));
      form.remove_detail(index);
    }
  }
  // Only a removal shifts positions, so adding a detail leaves the remembered field state, and
  // with it the typing in progress, alone.
  if (draft.details.size() < before) {
    cache.clear();
    forget_detail_fields(prefix);
  }
}

bool hide_setup_key(std::string_view prefix, std::size_t index, DetailDraft& detail, SecretText& slot) {
  if (detail.hidden) return false;
  // Either sign is enough: a one-time password link is moved whatever the detail is called.
  if (!vault::otp::is_otp_label(detail.label) && !vault::otp::is_totp_uri(detail.value)) return false;
  presize_slot(slot);
  detail.hidden = true;
  // trimmed returns a view into detail.value, so the copy has to come before the wipe. The text is
  // appended, so anything already in the slot would stay in front of it.
  slot.append(trimmed(detail.value));
  wipe_text(detail.value);
  forget_secret_field(fmt::format("{}-detail-{}", prefix, index));
  // The key was typed into the plain value input, whose edit state still holds it.
  kit::forget_text_field(fmt::format("{}-detail-value-{}", prefix, index));
  return true;
}

bool protect_form(std::string_view prefix, ItemDraft& draft, SecretForm& form) {
  bool moved = false;
  const std::size_t n = std::min(draft.details.size(), owner::owner_store::kMaxDetails);
  // The call stands left of ||, so it runs for each detail even after one has moved; the other
  // order would stop at the first.
  for (std::size_t i = 0; i < n; ++i) moved = hide_setup_key(prefix, i, draft.details[i], form.detail_values[i]) || moved;
  return moved;
}

std::optional<std::string> check_form(const ItemDraft& draft, const SecretForm& form) {
  for (std::size_t i = 0; i < draft.details.size(); ++i) {
    const DetailDraft& d = draft.details[i];
    // A detail past the last slot counts as untyped, and untyped ones are skipped, so a stored
    // value left blank raises no error.
    const std::string_view typed = i < form.detail_values.size() ? trimmed(form.detail_values[i].view()) : std::string_view();
    if (!d.hidden || !vault::otp::is_otp_label(d.label) || typed.empty()) continue;
    auto parsed = vault::otp::Totp::parse(typed);
    if (!parsed) return fmt::format("{}: {}", trimmed(d.label), vault::otp::error_text(parsed.error()));
  }
  return std::nullopt;
}

}  // namespace tovrel::desktop::ui::otp
