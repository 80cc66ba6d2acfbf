/*
 * Gives out secret values against an owner proof. `reveal` fills the session's reveal table with
 * an item's secrets, leaving out code fields, and `copy_field` returns a single value. Each passes
 * `unlocked_for` the action that the proof has to match and does its vault work under the guard it
 * gets back. `copy_field` and `can_copy_field` share the rule in `copyable`.
 */
#include "owner/store_session/reveals.hpp"

#include <utility>
#include <vector>

#include "owner/store_session/one_time_codes.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/access/custom_label.hpp"

namespace tovrel::owner::owner_store {

namespace {
using broker::approvals::owner_auth::act::CopySecretField;
using broker::approvals::owner_auth::act::ShowSecret;
}  // namespace

ModelResult<bool> copy::copyable(Vault& vault, std::int64_t item, std::string_view field, std::int64_t revision) {
  // Tested before the item is read, so a hidden name gives false even when the item or revision is
  // stale.
  if (vault::is_hidden_field_name(field)) return false;
  const auto stale = [] { return std::unexpected(fail("stale_item", kStaleItem)); };
  auto details = vault.details(item);
  if (!details || details->revision != revision) return stale();
  const vault::FieldSummary* found = nullptr;
  for (const auto& f : details->fields) {
    if (f.name == field) {
      found = &f;
      break;
    }
  }
  if (!found) return stale();
  if (!found->secret) return false;
  // The value is needed because the name alone does not settle whether a field holds a setup key.
  auto value = vault.reveal(item, field);
  if (!value) return std::unexpected(map_err(value.error()));
  return !vault::access::is_setup_key_field(field, value->view());  // the value is wiped as it goes
}

ModelResult<OwnerDetails> OwnerSession::reveal(std::int64_t item, OwnerProof proof) {
  // Values collect here first, so an error halfway leaves the reveal table as it was. The inner
  // scope releases the guard before the table is filled and `details` is called.
  std::vector<std::pair<std::string, SecretText>> shown;
  {
    auto guard = unlocked_for(std::move(proof), ShowSecret{static_cast<std::uint64_t>(item)});
    if (!guard) return std::unexpected(guard.error());
    if (auto r = (*guard)->record_revealed(item, ""); !r) return std::unexpected(map_err(r.error()));
    auto details = (*guard)->details(item);
    if (!details) return std::unexpected(map_err(details.error()));
    for (const auto& f : details->fields) {
      if (!f.secret) continue;
      auto code = is_code_field(**guard, static_cast<std::uint64_t>(item), f);
      if (!code) return std::unexpected(code.error());
      if (*code) continue;  // one-time-code seeds have their own, separate showing
      auto value = (*guard)->reveal(item, f.name);
      if (!value) return std::unexpected(map_err(value.error()));
      shown.emplace_back(f.name, value->into_zeroizing());
    }
  }
  const Instant now = clock_();
  // Dropped first, so a field that is no longer among the shown ones does not linger from an
  // earlier showing.
  reveals_.forget_item(static_cast<std::uint64_t>(item));
  for (auto& [name, value] : shown) reveals_.put(static_cast<std::uint64_t>(item), std::move(name), std::move(value), now);
  return details(item);
}

ModelResult<SecretText> OwnerSession::copy_field(std::int64_t item, std::string_view field, std::int64_t revision,
                                                 OwnerProof proof) {
  auto guard = unlocked_for(std::move(proof), CopySecretField{std::string(field), static_cast<std::uint64_t>(item),
                                                              static_cast<std::uint64_t>(revision)});
  if (!guard) return std::unexpected(guard.error());
  // Check and read happen under one guard.
  auto ok = copy::copyable(**guard, item, field, revision);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(fail("unsupported_field", copy::kNotCopyable));
  auto value = (*guard)->reveal(item, field);
  if (!value) return std::unexpected(fail("stale_item", copy::kStaleItem));
  SecretText text = value->into_zeroizing();
  if (auto r = (*guard)->record_revealed(item, ""); !r) return std::unexpected(map_err(r.error()));  // text wiped on return
  return text;
}

// Takes no proof and records nothing. Every error, a locked vault included, becomes false.
bool OwnerSession::can_copy_field(std::int64_t item, std::string_view field, std::int64_t revision) {
  auto guard = unlocked();
  if (!guard) return false;
  auto ok = copy::copyable(**guard, item, field, revision);
  return ok && *ok;
}

}  // namespace tovrel::owner::owner_store
