// What the paste sheet found in the pasted text, kept while the text stays the same, so
// detection runs only when the text changes and its working copies live in wiped buffers.
// GUI thread only.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "vault/detect/detected.hpp"

namespace tovrel::desktop::ui::new_credential {

class PasteState {
 public:
  // The credentials in `text`, detected again only when it differs from the last text.
  std::span<const vault::detect::Detected> found(std::string_view text);
  // Wipes the remembered text and drops what was found (its values wipe themselves).
  void clear();
  // How many times detection ran (for tests of the "only when it changes" rule).
  std::size_t runs() const { return runs_; }

 private:
  SecretBytes seen_;
  std::vector<vault::detect::Detected> found_;
  bool valid_ = false;
  std::size_t runs_ = 0;
};

}  // namespace tovrel::desktop::ui::new_credential
