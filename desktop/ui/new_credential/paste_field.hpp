// The paste sheet's text area. The pasted text shows in clear only while the owner edits
// it; otherwise the field shows a masked summary of what was found in it, one line per
// credential, which gives away nothing of a secret but a provider's public key prefix or a
// URL's scheme. The frame in which a paste arrives already draws the text masked.
// GUI thread only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "vault/detect/detected.hpp"

namespace tovrel::desktop::ui::new_credential {

// Characters the field takes; a paste beyond it is cut.
inline constexpr std::size_t kPasteLimit = 65536;
// The buffer the text lives in for the whole edit (four bytes per character at most), so
// typing and pasting never reallocate it and leave copies behind.
inline constexpr std::size_t kPasteReserve = 262144;
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// The field's name among the secret fields (its id and the edit memory `forget` clears).
inline constexpr std::string_view kPasteField = "add-custom";

// Grows the field buffer to `kPasteReserve` bytes, keeping its text; the old buffer is
// wiped as it goes.
void reserve_paste(SecretBytes& text);
// Wipes the whole buffer (keeping its size): the text is empty afterwards.
void zeroize_paste(SecretBytes& text);

kit::Response paste_field(SecretBytes& text, std::span<const vault::detect::Detected> found);
// Whether a paste was taken in this frame or the two before: the text's credentials are read
// by then, and the sheet's Add takes the keyboard's focus.
bool pasted_just_now();

// One summary line per credential, in order.
std::vector<std::string> masked_paste(std::span<const vault::detect::Detected> found);
std::string masked_value(const vault::detect::Detected& credential);

}  // namespace tovrel::desktop::ui::new_credential
