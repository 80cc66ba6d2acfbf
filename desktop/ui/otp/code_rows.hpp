// The one-time code rows of a credential's fields group: each code line masked with Show and
// Copy, or, once the owner check showed its seed, the current code split in two halves with
// its seconds left and a shrinking bar, repainted just after each second. The seed read for
// a frame is wiped as soon as the code is computed; the window keeps none. Set-up keys
// stored as plain details are drawn masked (`exposed_content`).
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/secret.hpp"
#include "desktop/ui/detail_rows/detail_rows.hpp"
#include "owner/store_session/item_views.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::otp {

// The copied code leaves the clipboard after its seconds left, within these bounds.
inline constexpr std::uint64_t kClearAtLeast = 10;
inline constexpr std::uint64_t kClearAtMost = 30;
// Seconds left below which the countdown turns orange.
inline constexpr std::uint64_t kHurry = 6;
// A shown code repaints this long after each whole second.
inline constexpr auto kRepaintSlack = std::chrono::milliseconds(40);

struct CodeAction {
  enum class Kind : std::uint8_t { Show, Hide, Copy };
  Kind kind = Kind::Show;
  std::string field;
  friend bool operator==(const CodeAction&, const CodeAction&) = default;
};

struct ShownCode {
  SecretText digits;  // wiped with the frame that draws it
  std::uint64_t seconds_left = 0;
  std::uint64_t period = 30;
};
// None: the seed is not shown; a code; or the seed's parse error.
using CodeState = std::variant<std::monostate, ShownCode, vault::otp::OtpError>;

struct CodeRows {
  std::optional<CodeAction> action;
  bool shown = false;

  // "The code is visible for 30 seconds, ..." with the clipboard note while a code shows.
  std::optional<std::string> note() const;
  // Carries the asked action out: Show and Copy through the owner check, Hide at once.
  void answer(AppHost& app, std::uint64_t item) const;
};

std::string clipboard_note();
// "123 456": the first half takes the extra digit of an odd length.
SecretText split_code(std::string_view digits);
// The bar's filled share of its width: seconds left over the period, at most 1.
float bar_share(std::uint64_t seconds_left, std::uint64_t period);
// The delay to the next whole second plus the slack, from a time in nanoseconds.
std::chrono::nanoseconds repaint_delay(std::chrono::nanoseconds unix_now);

CodeRows code_rows(AppHost& app, detail_rows::Group& group, const owner::owner_store::OwnerDetails& details);
std::optional<CodeAction> code_row(AppHost& app, detail_rows::Group& group, const owner::owner_store::DetailLine& line,
                                   const CodeState& state);
void show_code(AppHost& app, const ShownCode& code);
bool show_button(std::string_view label);
bool hide_button(std::string_view label);
bool copy_button(std::string_view label);
// A plain detail holding a set-up key: its label, the mask and why the value is hidden.
void exposed_content(const owner::owner_store::DetailLine& line);

}  // namespace tovrel::desktop::ui::otp
