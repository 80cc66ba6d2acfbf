// What one answer of the relay's question list does to the other computers' questions: which
// records are kept, which leave, where the list cursor goes and what the window is told.
// The list loop ("tovrel-questions-list") calls it with the `remote` mutex held.
// Pure apart from the state it is given; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "questions/client.hpp"
#include "desktop/questions_worker/remote.hpp"

namespace tovrel::questions::worker {

// At most this many listed records wait to be opened; the rest are listed again later.
inline constexpr std::size_t kMaxPendingRemote = 100;
// A listed record may expire at most this far ahead.
inline constexpr std::uint64_t kMaxRemoteAhead = 600;
inline constexpr std::size_t kMaxRemoteCiphertext = 43'712;
inline constexpr std::size_t kMaxRemoteSenderName = 256;
// The key id of the sealed pairing hand-off, which is no question for this computer.
inline constexpr std::string_view kHandoffKeyId = "c011ec7000000001";

inline constexpr std::string_view kRemoteRefreshFailed =
    "Requests from other computers could not be refreshed. Tovrel will try again.";
inline constexpr std::string_view kRemoteNeedsSync = "Sync this vault to read a request from another computer.";
inline constexpr std::string_view kRemoteUnreadable =
    "A request from another computer could not be read. Sync this vault or update Tovrel.";

// The record is one this computer could answer, by its form alone.
bool well_formed(const client::QuestionRecord& record, std::uint64_t now);

// Takes one list answer that was asked with `cursor`.
void take_list(Remote& remote, const client::Result<client::QuestionList>& answer, std::uint64_t cursor,
               std::string_view team_id, std::span<const vault::questions::QuestionKey> keys,
               std::span<const vault::TrustedDevice> devices, std::uint64_t now);

}  // namespace tovrel::questions::worker
