// What the one-time password field of a form remembers between frames: the hint for the
// text it was last read from. GUI thread only.
#pragma once

#include <string>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::otp {

// The hint of the one-time password field for the text it was worked out from. The text
// is a wiped copy; comparing against it decides whether the setting must be read again.
struct OtpHintCache {
  SecretText text;
  bool valid = false;
  bool ok = false;
  std::string hint;

  void clear() {
    text.clear();
    valid = false;
    ok = false;
    hint.clear();
  }
};

}  // namespace tovrel::desktop::ui::otp
