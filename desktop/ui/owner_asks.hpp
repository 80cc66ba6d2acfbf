// What the credential pages ask the owner to confirm before anything is shown or copied:
// reveal an item's values, show or copy one code, copy one field, bring an item back from
// the archive. The request is handed to the window's owner check; the action runs only
// after the owner confirmed it.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

namespace ask {
struct RevealItem {
  std::uint64_t item = 0;
};
struct ShowCode {
  std::string field;
  std::uint64_t item = 0;
};
struct CopyCode {
  std::string field;
  std::uint64_t item = 0;
};
struct CopyField {
  std::uint64_t item = 0;
  std::string field;
  std::uint64_t revision = 0;
};
struct Unarchive {
  std::string title;
  std::uint64_t item = 0;
};
}  // namespace ask

using OwnerAsk = std::variant<ask::RevealItem, ask::ShowCode, ask::CopyCode, ask::CopyField, ask::Unarchive>;

// Hands the request to the owner check, letting a recent check be reused.
void ask_owner(AppHost& app, OwnerAsk request);
// The request handed over last and not yet taken.
std::optional<OwnerAsk> take_owner_ask();

}  // namespace tovrel::desktop::ui::items
