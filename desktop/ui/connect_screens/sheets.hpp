// The one modal sheet of the hosted account screen: which sheet is open with what it shows
// or what the owner typed, and what the owner pressed in a frame. A sheet never acts; it
// edits only its own fields and hands every decision back to the screen as a `SheetChoice`.
// Secret texts (recovery words, link codes) are `SecretText`, wiped when the sheet is dropped
// or replaced.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::connect {

struct Sheet {
  struct Create {
    std::string name;
    std::string device;  // the name of this computer
  };
  struct RecoveryCode {
    std::string account_id;
    SecretText words;
    bool not_recorded = false;  // the new code could not be written to the account file
  };
  struct Recover {
    std::string account_id;  // as typed
    SecretText words;        // as typed
    std::string device;      // the name of this computer
  };
  struct AddDevice {
    SecretText code;
    std::uint64_t expires_at = 0;
  };
  struct JoinAsked {
    std::string name;
    std::string platform;
    std::string words;
    std::uint64_t join = 0;  // the key of the pending join shown
  };
  struct DeviceAdded {
    std::string name;
  };
  struct Revoke {
    std::string name;
    std::uint64_t index = 0;  // the device's position in the account's device list
    bool this_mac = false;
  };
  struct Forget {};
  struct JoinCode {
    SecretText code;     // as pasted
    std::string device;  // the name this computer joins as
  };
  struct JoinWaiting {
    std::string name;   // the device that confirms
    std::string words;  // empty once that device confirmed earlier
    std::optional<std::string> note;
  };
  struct Joined {};
  struct Invite {
    std::string kind;  // "team", any other word a family
    std::string role = "member";
    std::optional<std::string> link;
    std::uint64_t expires_at = 0;
    bool role_choice = false;
  };
  struct RemoveMember {
    std::string account_id;
    std::string name;
    std::string kind;
    bool leaving = false;  // this account leaves instead of removing another member
  };
  struct JoinGroup {
    std::string link;      // as typed
    bool refused = false;  // the service refused: this account is in another group
  };
  struct RequestSent {
    std::string organizer;
  };
  struct DeleteAccount {};
  struct MembersFirst {};

  using Value = std::variant<Create, RecoveryCode, Recover, AddDevice, JoinAsked, DeviceAdded, Revoke, Forget, JoinCode,
                             JoinWaiting, Joined, Invite, RemoveMember, JoinGroup, RequestSent, DeleteAccount,
                             MembersFirst>;
  Value value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  T* get() { return std::get_if<T>(&value); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
};

struct SheetChoice {
  enum class Kind : std::uint8_t { Cancel, Confirm, Refuse, Done, Copy };
  Kind kind = Kind::Cancel;
  SecretText text;  // Copy only: what goes on the clipboard

  static SheetChoice of(Kind kind) { return {kind, SecretText()}; }
};

// Draws the QR code of a text into the current window.
using QrPainter = std::function<void(std::string_view)>;

// The open sheet for one frame: "connect-sheet", 420 points wide. `busy` is true while an
// account task or the session-open task runs; `message` is the screen's message line,
// shown in red under the body; `now` is unix seconds.
std::optional<SheetChoice> sheet(Sheet& open, bool busy, const std::optional<std::string>& message, std::uint64_t now,
                                 const QrPainter& painter);

// "m:ss" of the seconds left until `expires_at`, never below zero.
std::string expires_in(std::uint64_t expires_at, std::uint64_t now);
// The first 26 characters of a link code followed by "…".
std::string code_preview(std::string_view code);
// The platform word of a device: "Linux", "iPhone", else "Mac".
std::string_view platform_label(std::string_view platform);
// What "Copy" on the recovery code sheet puts on the clipboard.
SecretText recovery_copy_text(std::string_view account_id, std::string_view words);

// The text typed into a secret field of a sheet (its buffer is zero-padded).
std::string_view typed(const SecretText& text);

// The live check of the recovery form: whether it can go on, and the hints under the id
// and under the words.
struct RecoverCheck {
  bool ready = false;
  std::optional<std::string> id_hint;
  std::optional<std::string> words_hint;
};
RecoverCheck recover_check(std::string_view account_id, std::string_view words, std::string_view device);
// The typed account id as the service knows it: trimmed, ASCII capitals folded.
std::string folded_account_id(std::string_view typed);

// The notice after a recovery, with the number of vault copies the service deleted when known.
std::string recovered_line(std::optional<std::uint64_t> deleted);
// The notice of a recovery-code change made on another device.
std::string recovery_changed(std::optional<std::string_view> device, std::optional<std::uint64_t> at);

}  // namespace tovrel::desktop::ui::connect
