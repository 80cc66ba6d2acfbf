// Puts the head sets of trained candidates on the brain host that answers the bouncer (the
// model server on this computer or the owner's own server), frees room on a full host by
// deleting head sets of replaced candidates, and records in the vault which host holds
// each candidate's head set (`uploaded_to`). A head set is the head file (the candidate's
// checkpoint) with "manifest.json" beside it; its SHA-256 names it on the host.
//
// `place` and `place_all` run on a background thread and take the vault slot's lock only
// for short reads and writes, never during a request; after each re-lock they check that
// the same vault file is still open and unlocked. `current_records` and `missing_on` work
// on the vault the caller holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/bouncer_model/client.hpp"
#include "common/error.hpp"
#include "vault/learning_store/candidate.hpp"
#include "vault/storage/slot.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::broker::heads_place {

// At most this many bytes of "manifest.json" are read to find out that it is too large.
inline constexpr std::size_t kMaxManifestBytes = 12'288;
// The candidates looked at for the active head set and for room freeing.
inline constexpr std::uint64_t kRecentCandidates = 50;

// One head set to send.
struct Upload {
  std::string heads;
  std::filesystem::path head_file;
  std::string manifest;
};

struct Placed {
  std::string host;  // host key
  std::string heads;
  std::vector<std::int64_t> freed;  // candidates whose head sets were deleted to make room
  std::int64_t candidate_id = 0;
  bool uploaded = false;  // false when the host already had it
  friend bool operator==(const Placed&, const Placed&) = default;
};

struct PlaceFailure {
  enum class Kind : std::uint8_t { VaultLocked, NoSuchHeadSet, UploadNotStored, Unusable, NoToken, Refused, NoAnswer, TooLarge };
  Kind kind = Kind::NoAnswer;
  std::string text;                 // Unusable: what is wrong with the head set
  std::optional<std::string> code;  // Refused: the host's error code
  std::uint16_t status = 0;         // Refused: the HTTP status
};

struct PlaceError {
  std::string host;  // host key
  PlaceFailure failure;
  // The owner's sentence.
  std::string message() const;
};

// The records whose head sets belong on the brain host: the candidate of the active head
// set (when one of the 50 newest has it), then the shadow candidate.
vault::Result<std::vector<vault::candidate::CandidateRecord>> current_records(vault::Vault& vault);
// The records not recorded as uploaded to `host_key`.
std::vector<vault::candidate::CandidateRecord> missing_on(const std::vector<vault::candidate::CandidateRecord>& records,
                                                          std::string_view host_key);

// Places one candidate's head set on the client's host and records it.
Expected<Placed, PlaceError> place(const vault::SharedVaultSlot& slot, std::int64_t candidate_id,
                                   const bouncer::BouncerClient& client);
// Places every current head set on the client's host and records them; the first error ends it.
Expected<std::vector<Placed>, PlaceError> place_all(const vault::SharedVaultSlot& slot,
                                                    const bouncer::BouncerClient& client);

}  // namespace tovrel::broker::heads_place
