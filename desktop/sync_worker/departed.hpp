// The copies on a relay that the owner decides about: the copy the relay serves, with the
// name of the device that signed it, and the copy that a device left before it left the
// account (or stopped sharing the vault), with the words the sheets say about that device.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "sync/relay_client/head_notes.hpp"

namespace tovrel::desktop::ui::sync::relay {

using ::tovrel::sync::relay::DepartedHead;
using ::tovrel::sync::relay::SignerKey;

// The name shown for a signer this computer has no name for.
inline constexpr std::string_view kUnknownSigner = "a device that this computer does not know";

struct ServedCopy {
  DepartedHead head;
  std::string signer;  // the signing device's name, or kUnknownSigner
  friend bool operator==(const ServedCopy&, const ServedCopy&) = default;
};

struct Departed {
  DepartedHead head;
  std::optional<std::string> name;
  std::optional<std::string> person;  // whose device it was, for a vault someone shares

  // Names the head's signer from the account's removed devices (key to name), else from the
  // devices of the people who share the vault (key to name and person).
  static Departed of(DepartedHead head, const std::map<SignerKey, std::string>& removed,
                     const std::map<SignerKey, std::pair<std::string, std::string>>& others);

  // "A device that left the account", "“Work Mac”" or "“Work Mac” of Ada".
  std::string who() const;
  std::string who_in() const;
  // "{who} saved the last copy {when}…", with the save time `now_unix - signed_at` ago.
  std::string words(std::int64_t now_unix) const;
  // The label of the button that takes the copy.
  std::string use_label() const;
  friend bool operator==(const Departed&, const Departed&) = default;
};

}  // namespace tovrel::desktop::ui::sync::relay
