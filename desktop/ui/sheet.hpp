// The one modal sheet of the window: which sheet is open, as a value. Opening a sheet is an
// assignment into `UiState::sheet`; closing goes through `close_sheet`, which wipes the
// typed secrets the sheet held. Plain values, compared by variant and payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/ui/vaults/vault_sheet.hpp"

namespace tovrel::desktop::ui {

namespace sheets {
#define TOVREL_UNIT_SHEET(Name) \
  struct Name {                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
struct AddItem {
  bool ask_before_discard = false;
  friend bool operator==(const AddItem&, const AddItem&) = default;
};
TOVREL_UNIT_SHEET(EditItem);
TOVREL_UNIT_SHEET(Declaration);
TOVREL_UNIT_SHEET(Variable);
TOVREL_UNIT_SHEET(Connector);
TOVREL_UNIT_SHEET(RegisterAgent);
TOVREL_UNIT_SHEET(ArchiveItem);
struct RevokeAgent {
  std::string name;
  std::uint64_t id = 0;
  friend bool operator==(const RevokeAgent&, const RevokeAgent&) = default;
};
struct ChooseCredentials {
  std::string name;
  std::uint64_t id = 0;
  friend bool operator==(const ChooseCredentials&, const ChooseCredentials&) = default;
};
TOVREL_UNIT_SHEET(ChangePassphrase);
TOVREL_UNIT_SHEET(Backup);
TOVREL_UNIT_SHEET(Restore);
struct Vaults {
  vaults::VaultSheet sheet;
  friend bool operator==(const Vaults&, const Vaults&) = default;
};
TOVREL_UNIT_SHEET(Import);
TOVREL_UNIT_SHEET(Duplicates);
TOVREL_UNIT_SHEET(ResetCompanion);
TOVREL_UNIT_SHEET(NewCredential);
struct MoveItem {
  std::uint64_t id = 0;
  friend bool operator==(const MoveItem&, const MoveItem&) = default;
};
struct MoveItems {
  std::vector<std::uint64_t> ids;  // compared in order
  friend bool operator==(const MoveItems&, const MoveItems&) = default;
};
struct MoveFolder {
  std::string uuid;
  friend bool operator==(const MoveFolder&, const MoveFolder&) = default;
};
struct NewFolder {
  std::optional<std::string> parent;
  friend bool operator==(const NewFolder&, const NewFolder&) = default;
};
struct RenameFolder {
  std::string uuid;
  friend bool operator==(const RenameFolder&, const RenameFolder&) = default;
};
struct DeleteFolder {
  std::string uuid;
  friend bool operator==(const DeleteFolder&, const DeleteFolder&) = default;
};
struct ShareItem {
  std::uint64_t id = 0;
  friend bool operator==(const ShareItem&, const ShareItem&) = default;
};
TOVREL_UNIT_SHEET(BrainHosting);
// Turning relay sync on for the listed vault `vault`.
struct RelaySetup {
  std::string vault;
  friend bool operator==(const RelaySetup&, const RelaySetup&) = default;
};
// The relay device sheets of a relay-synced vault, by its id.
struct RelayAddDevice {
  std::string vault;
  friend bool operator==(const RelayAddDevice&, const RelayAddDevice&) = default;
};
struct RelayDevices {
  std::string vault;
  friend bool operator==(const RelayDevices&, const RelayDevices&) = default;
};
struct RelayTurnOff {
  std::string vault;
  friend bool operator==(const RelayTurnOff&, const RelayTurnOff&) = default;
};
// Taking the relay's copy that this computer refused, for a relay-synced vault by its id.
struct RelayUseCopy {
  std::string vault;
  friend bool operator==(const RelayUseCopy&, const RelayUseCopy&) = default;
};
// The folder sync sheets of the listed vault `vault`.
struct SyncChooseFolder {
  std::string vault;
  friend bool operator==(const SyncChooseFolder&, const SyncChooseFolder&) = default;
};
struct SyncNewPassphrase {
  std::string vault;
  friend bool operator==(const SyncNewPassphrase&, const SyncNewPassphrase&) = default;
};
struct SyncReplace {
  std::string vault;
  friend bool operator==(const SyncReplace&, const SyncReplace&) = default;
};
struct SyncTurnOff {
  std::string vault;
  friend bool operator==(const SyncTurnOff&, const SyncTurnOff&) = default;
};
// The copy that a device left before it left the account, of a relay-synced vault by its
// id: taking it, or uploading this computer's vault over it.
struct RelayUseDeparted {
  std::string vault;
  friend bool operator==(const RelayUseDeparted&, const RelayUseDeparted&) = default;
};
struct RelayReplaceDeparted {
  std::string vault;
  friend bool operator==(const RelayReplaceDeparted&, const RelayReplaceDeparted&) = default;
};
#undef TOVREL_UNIT_SHEET
}  // namespace sheets

using Sheet = std::variant<sheets::AddItem, sheets::EditItem, sheets::Declaration, sheets::Variable, sheets::Connector,
                           sheets::RegisterAgent, sheets::ArchiveItem, sheets::RevokeAgent, sheets::ChooseCredentials,
                           sheets::ChangePassphrase, sheets::Backup, sheets::Restore, sheets::Vaults, sheets::Import,
                           sheets::Duplicates, sheets::ResetCompanion, sheets::NewCredential, sheets::MoveItem,
                           sheets::MoveItems, sheets::MoveFolder, sheets::NewFolder, sheets::RenameFolder,
                           sheets::DeleteFolder, sheets::ShareItem, sheets::BrainHosting, sheets::RelaySetup,
                           sheets::RelayAddDevice, sheets::RelayDevices, sheets::RelayTurnOff, sheets::RelayUseCopy,
                           sheets::SyncChooseFolder, sheets::SyncNewPassphrase, sheets::SyncReplace,
                           sheets::SyncTurnOff, sheets::RelayUseDeparted, sheets::RelayReplaceDeparted>;

static_assert(std::variant_size_v<Sheet> == 36);

}  // namespace tovrel::desktop::ui
