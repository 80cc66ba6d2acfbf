// The owner's operations on the vault file as a whole: a new passphrase, an encrypted
// backup copy, restoring a backup as a new vault file, the conflict copies a sync merge
// left, and whether an item form still matches its stored item. Declared on OwnerSession;
// this header holds their sentences.
#pragma once

#include <string_view>

namespace tovrel::owner::owner_store {

inline constexpr std::string_view kChangeUnfinished =
    "The passphrase change did not finish. Unlock the vault with the old passphrase. If it does not open, use the "
    "new passphrase. If neither opens, restore a backup.";
inline constexpr std::string_view kCurrentPassphraseWrong =
    "The current passphrase is incorrect. The passphrase did not change.";
inline constexpr std::string_view kChangeBusy =
    "Another program uses the vault file. The passphrase did not change. The vault is locked. Close the other "
    "program, then unlock with the old passphrase.";
inline constexpr std::string_view kChangeStorage =
    "The passphrase did not change. The vault is locked. Unlock it with the old passphrase.";

}  // namespace tovrel::owner::owner_store
