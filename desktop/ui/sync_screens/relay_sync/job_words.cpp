/*
 * Maps a relay job kind to its fixed progress sentence through a table indexed by the numeric
 * value of the job, so the lookup needs no switch and allocates nothing.
 */
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"

#include <array>

namespace tovrel::desktop::ui::sync::relay {
namespace {

// In the order of `Job`.
constexpr std::array<std::string_view, 19> kSentences = {
    "Tovrel turns relay sync on and uploads the vault\u2026",
    "Tovrel asks the relay for a link\u2026",
    "Tovrel asks the relay for the computers that wait\u2026",
    "Tovrel adds the other computer\u2026",
    "Tovrel refuses the other computer\u2026",
    "Tovrel asks the relay for the computers\u2026",
    "Tovrel removes the computer\u2026",
    "Tovrel asks the relay for the computers of the team\u2026",
    "Tovrel syncs with the relay\u2026",
    "Tovrel asks the relay which computers have the vault\u2026",
    "Tovrel removes this computer from the relay team\u2026",
    "Tovrel uploads the vault of this computer to the relay\u2026",
    "Tovrel checks the passphrase with the relay copy\u2026",
    "Tovrel merges the relay copy and uploads the vault\u2026",
    "Tovrel merges the copy that the device left and uploads the vault\u2026",
    "Tovrel cancels the link\u2026",
    "Tovrel moves the relay copy to Tovrel Connect\u2026",
    "Tovrel deletes the copy on Tovrel Connect\u2026",
    "Tovrel adds your other devices to the copy on Tovrel Connect\u2026",
};
// This compares sizes only. A new job kind needs a larger array and its sentence at the same
// position as in the enum, and ShareConnect has to stay the last kind for the count to hold.
static_assert(kSentences.size() == static_cast<std::size_t>(Job::ShareConnect) + 1, "one sentence per job kind");

}  // namespace

// There is no range check, so `job` has to be a named enumerator. The view points to a string
// literal and stays valid.
std::string_view progress_sentence(Job job) { return kSentences[static_cast<std::size_t>(job)]; }

}  // namespace tovrel::desktop::ui::sync::relay
