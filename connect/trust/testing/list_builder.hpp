// Signed lists as the member devices of an account write them, for tests: every entry
// signed at the list's end with the device key of a fresh signer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connect/device_key.hpp"
#include "connect/session.hpp"
#include "connect/trust/list.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::trust::testing {

using device_key::AccountSigner;
using device_key::ListPoint;
using tovrel_relay::api::ListOp;

// Each call generates a new key pair, so two signers have different keys and can stand in one list
// side by side.
inline std::shared_ptr<const AccountSigner> new_signer() {
  session::GivenKey given(tovrel_relay::device::DeviceKey::generate()->pkcs8().clone());
  return **AccountSigner::open(given);
}

// Signs whatever it is asked to, without applying the list's own rules, so tests can write entries
// that verify_list must refuse. A copy has its own entries and head and shares the root signer.
class ListBuilder {
 public:
  ListBuilder(std::string origin, std::string account, std::shared_ptr<const AccountSigner> root)
      : origin_(std::move(origin)), account_(std::move(account)), root_(std::move(root)) {
    auto signed_root = root_->sign_root(origin_, account_, "Root Mac");
    // entry() runs while entries is still empty, which gives version 1, and sets head for the next
    // signature.
    entries.push_back(entry(ListOp::root, root_->key_text(), std::nullopt, "Root Mac", *root_, *signed_root));
  }

  void device(ListOp op, const AccountSigner& by, std::string_view key, std::optional<std::string> link,
              std::optional<std::string> name) {
    // The enumerator's value is the index, so kListOpWords must keep the order of ListOp.
    const std::string_view word = tovrel_relay::api::kListOpWords[static_cast<std::size_t>(op)];
    // Signing comes first: point_now() must see the list before the push, and link and name are
    // moved away below.
    auto made = by.sign_list_entry(origin_, account_, point_now(), word, key, link, name);
    // A failed ASSERT_TRUE leaves only this helper; the test goes on with the list unchanged.
    ASSERT_TRUE(made) << made.error();
    entries.push_back(entry(op, std::string(key), std::move(link), std::move(name), by, *made));
  }

  void share(ListOp op, const AccountSigner& by, std::optional<std::string> account, std::optional<std::string> root,
             std::optional<std::string> team) {
    const std::string_view word = tovrel_relay::api::kListOpWords[static_cast<std::size_t>(op)];
    auto made = by.sign_share_entry(origin_, account_, point_now(), word, account, root, team);
    ASSERT_TRUE(made) << made.error();
    // key, link_hash and name stay empty, as verify_list refuses a share entry that has them.
    ListEntry e;
    e.version = entries.size() + 1;
    e.op = op;
    e.by = by.key_text();
    e.signature = tovrel_relay::device::encode_b64(made->signature);
    e.account_id = std::move(account);
    e.root = std::move(root);
    e.team_id = std::move(team);
    entries.push_back(std::move(e));
    head = made->entry_hash;
  }

  std::optional<Verified> verify() const { return verify_list(origin_, account_, root_->public_key(), entries); }
  const AccountSigner& root() const { return *root_; }

  std::vector<ListEntry> entries;
  // Hash of the last entry signed here; it does not follow direct edits of entries.
  std::string head;

 private:
  ListPoint point_now() const { return ListPoint{entries.size() + 1, head}; }
  ListEntry entry(ListOp op, std::string key, std::optional<std::string> link, std::optional<std::string> name,
                  const AccountSigner& by, const device_key::SignedEntry& made) {
    ListEntry e;
    e.version = entries.size() + 1;
    e.op = op;
    e.key = std::move(key);
    e.link_hash = std::move(link);
    e.name = std::move(name);
    e.by = by.key_text();
    e.signature = tovrel_relay::device::encode_b64(made.signature);
    head = made.entry_hash;
    return e;
  }

  std::string origin_;
  std::string account_;
  std::shared_ptr<const AccountSigner> root_;
};

}  // namespace tovrel::connect::trust::testing
