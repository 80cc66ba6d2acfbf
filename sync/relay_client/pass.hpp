// What a relay pass runs on: the vault's signed-in session, built once from the vault's
// relay device record and shared by every pass, poll and clone of the vault's relay sync,
// and the checked session of one pass with its relay transport.
//
// Thread-safety: the slot has one mutex, held only to copy the session in or out, never
// while a session is built or a request runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "sync/relay_client/relay_transport.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/relay_sync.hpp"

namespace tovrel::sync::relay {

class SessionSlot {
 public:
  // The session in the slot, or one built from the vault's relay device record: the record
  // must name the configured relay and hold the key whose public half it lists.
  SyncResult<std::shared_ptr<Session>> session(const RelayConfig& config, VaultAccess& access);
  // The session in the slot, if any; never builds one.
  std::shared_ptr<Session> current() const;
  // Closes the session (its running calls end) and empties the slot.
  void forget();
  const std::shared_ptr<Removal>& removal() const { return removal_; }
  // Puts a session made elsewhere (an account store's, as sync was turned on) in the slot,
  // closing the one it held.
  void put(std::shared_ptr<Session> session);

  // The hosted account's signer, which sessions of an account store sign in with, and the
  // policy they check heads against. A seat that the account key signs for makes no session
  // while either is missing; `needs_account_signer` then tells the desktop to hand them over.
  void set_account_signer(std::shared_ptr<const AccountSigner> signer);
  std::shared_ptr<const AccountSigner> account_signer() const;
  const std::shared_ptr<SignerSlot>& signers() const { return signers_; }
  bool needs_account_signer() const { return needs_account_signer_; }

 private:
  mutable std::mutex mutex_;
  SyncResult<std::shared_ptr<Session>> account_session(RelayUrl url, std::string team_id,
                                                       std::optional<std::uint64_t> device,
                                                       std::span<const std::uint8_t> recorded_key);

  std::shared_ptr<Session> session_;
  std::shared_ptr<Removal> removal_ = std::make_shared<Removal>();
  std::shared_ptr<const AccountSigner> account_signer_;  // under mutex_
  std::shared_ptr<SignerSlot> signers_ = std::make_shared<SignerSlot>();
  std::atomic<bool> needs_account_signer_ = false;
};

// The relay address of a vault's settings, with its pin and other ways.
SyncResult<RelayUrl> configured_url(const RelayConfig& config);

// The transport of one pass from the sync state: where this device stands, and for a
// device without a version the one head it may take.
std::unique_ptr<RelayTransport> pass_transport(std::shared_ptr<Session> session, const SyncState& state);

// The session of one pass over a checked session and its transport.
class PassSession final : public RelaySession {
 public:
  PassSession(std::shared_ptr<Session> session, const SyncState& state);
  transport::SyncTransport& transport() override { return *transport_; }
  SyncStatus send_receipt(std::uint64_t version) override;
  void set_anchor(std::uint64_t version, const std::string& head_hash) override;
  // A head by a device that left the account stays until a current device pushes over it.
  bool wants_push() const override { return transport_->from_departed(); }
  void keep_notes(std::shared_ptr<HeadNotes> notes) override { transport_->set_notes(std::move(notes)); }
  void allow_departed(const DepartedHead& head) override { transport_->set_allowed_departed(head); }
  SyncResult<std::uint64_t> replacement_base(std::uint64_t since) override {
    return transport_->replacement_base(since);
  }
  bool cancelled() const override { return session_->closed(); }
  void set_deadline(std::optional<Clock::time_point> deadline) override { transport_->set_deadline(deadline); }
  RelayTransport& relay() { return *transport_; }

 private:
  std::shared_ptr<Session> session_;
  std::unique_ptr<RelayTransport> transport_;
};

// The connector of a vault's passes: the slot's session, checked against the sync state.
RelayConnector pass_connector(std::shared_ptr<SessionSlot> slot);

}  // namespace tovrel::sync::relay
