// This computer as a device of a relay team that is not a vault's sync team: the owner-questions
// team, through which the owner's phone sees and answers this computer's questions. It wraps one
// sign-in session made from the vault's membership record and gives the questions client
// its authenticated calls.
//
// Thread-safety: shared between the questions client and its workers; the session beneath
// serialises sign-ins, and each call blocks only its own thread.
#pragma once

#include <memory>

#include "questions/client.hpp"
#include "sync/relay_client/session.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync::relay::member {

// The relay address of a membership row, with its certificate pin and other ways.
SyncResult<RelayUrl> membership_relay_url(const vault::trusted_device::RelayMembership& membership);
// `url` with the trust that the vault's membership of `team_id` keeps: its pin and other
// ways when `url` has no pin; unchanged when the membership has no pin or the same one;
// WrongVault when `url` is pinned to another certificate.
SyncResult<RelayUrl> membership_url(vault::Vault& vault, RelayUrl url, std::string_view team_id);
// Stores a pinned address's pin and other ways with the vault's membership of `team_id`;
// an address without a pin stores nothing.
SyncStatus keep_membership_trust(vault::Vault& vault, const RelayUrl& url, std::string_view team_id);

class Member final : public questions::client::RelayMember {
 public:
  static SyncResult<std::shared_ptr<Member>> from_membership(const vault::trusted_device::RelayMembership& membership);
  // Damaged for an invalid team id or device number 0; the key bytes are wiped either way.
  static SyncResult<std::shared_ptr<Member>> with_url(RelayUrl url, std::string_view team_id, std::uint64_t device_id,
                                                      SecretBytes key_pkcs8);

  // One authenticated call; a set `stop` makes it fail as locked without sending, and a
  // failure after the session closed or `stop` was set is reported as locked too.
  std::expected<json::Json, questions::client::MemberFailure> call_until(std::string_view method,
                                                                         std::string_view path,
                                                                         const std::optional<json::Json>& body,
                                                                         std::chrono::seconds wait,
                                                                         const std::atomic<bool>* stop) override;
  std::optional<std::uint64_t> device_id() const override { return session_->device_id(); }
  // The key this computer signs in with; it also signs what this computer publishes through the team.
  const relay_crypto::DeviceKey& device_key() const { return *session_->key().device_key(); }
  // Ends running calls; later calls fail as locked.
  void close() { session_->close(); }
  // The device key the member signs in with; answers from this computer are signed with it too.
  const relay_crypto::DeviceKey& key() const { return *session_->key().device_key(); }
  // The same member whose calls a closed `cancel` cuts at once, also in a long poll, where
  // closing the whole session would end every other call too. A closed cancel fails the
  // call as locked.
  std::shared_ptr<Member> cut_by(std::shared_ptr<relay_http::Cancel> cancel) const {
    return std::make_shared<Member>(session_, std::move(cancel));
  }

  explicit Member(std::shared_ptr<Session> session, std::shared_ptr<relay_http::Cancel> cancel = nullptr)
      : session_(std::move(session)), cancel_(std::move(cancel)) {}

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<relay_http::Cancel> cancel_;  // none: the session's own
};

}  // namespace tovrel::sync::relay::member
