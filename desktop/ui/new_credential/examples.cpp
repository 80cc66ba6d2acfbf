#include "desktop/ui/new_credential/examples.hpp"

#include <cstring>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/new_credential/controls.hpp"
#include "desktop/ui/new_credential/paste_field.hpp"

namespace tovrel::desktop::ui::new_credential {
namespace {

void put_sample(SecretBytes& text, std::string_view sample) {
  zeroize_paste(text);
  reserve_paste(text);
  std::memcpy(text.data(), sample.data(), std::min(sample.size(), text.size() - 1));
  // The field shows its summary, not the sample in clear.
  if (kit::has_focus(kit::secret_field_id(kPasteField))) kit::surrender_focus();
}

}  // namespace

bool examples(SecretBytes& text) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = kit::available_width();
  kit::begin_line(22, false, 6, at.x, at.x + width);
  kit::label(kit::text("Examples:", kit::Type::PlainSmall).sized(11).color(kit::colour::hint));
  for (const Example& e : kExamples) {
    if (chip(e.chip, fmt::format("Paste the {} example", e.chip)).clicked) put_sample(text, e.text);
  }
  kit::end_line();
  ImGui::SetCursorScreenPos(at);
  kit::begin_line(22, true, 6, at.x, at.x + width);
  const kit::Response by_hand = link("Fill in by hand\u2026");
  if (by_hand.hovered) kit::set_tooltip("A login, an SSH key, or another kind, field by field");
  kit::end_line();
  return by_hand.clicked;
}

}  // namespace tovrel::desktop::ui::new_credential
