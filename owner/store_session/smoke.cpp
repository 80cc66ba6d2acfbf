/*
 * Drives one owner session through its main operations in a fixed order and returns the text of
 * the first step that fails. Each step builds on the state the previous one left, above all on
 * whether the vault is locked, so steps cannot be moved freely. Where an operation has to be
 * refused, its success is what counts as the failure. The vault, its backup and the restored copy
 * share one directory object that outlives the session.
 */
#include "owner/store_session/smoke.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "owner/store_session/owner_session.hpp"
#include "questions/approval_records/owner_action.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace fs = std::filesystem;
using broker::approvals::owner_auth::OwnerCheck;
using broker::approvals::owner_auth::OwnerGate;
using broker::approvals::owner_auth::act::ShowSecret;

// Fixed test values, none of them a real credential; the secret occurs in neither the
// item's name nor its project.
constexpr std::string_view kSmokePassphrase = "smoke-vault-pass-1";
constexpr std::string_view kWrongPassphrase = "smoke-vault-wrong-2";
constexpr std::string_view kSmokeSecret = "smk_7Qw2Lp9Xv4Rt8Z";

// The private directory of one round trip, removed with everything in it.
class SmokeDir {
 public:
  // mkdtemp() replaces the six X characters in place, so it needs a writable string, and it
  // creates the directory for the current user only. If it fails, path_ stays empty, which made()
  // reports and the destructor takes as nothing to remove.
  SmokeDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "tovrel-smoke-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~SmokeDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);  // best effort: a leftover temporary folder is harmless
  }
  // A copy would remove the directory while the first object still uses it.
  SmokeDir(const SmokeDir&) = delete;
  SmokeDir& operator=(const SmokeDir&) = delete;
  bool made() const { return !path_.empty(); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The proof is bound to one item id, so a caller has to ask for a new one for each item it wants
// to reveal. A refusal comes back as its message text.
std::expected<OwnerProof, std::string> show_proof(const OwnerGate& gate, std::int64_t item) {
  auto proof = gate.authorize(ShowSecret{static_cast<std::uint64_t>(item)}, OwnerCheck::passphrase(kSmokePassphrase));
  if (!proof) return std::unexpected(proof.error().message());
  return std::move(*proof);
}

std::optional<std::string> run(const SmokeDir& dir) {
  const std::string vault = dir.file("smoke.vault");
  const std::string backup = dir.file("smoke.backup");
  const std::string restored = dir.file("smoke.restored");
  OwnerSession session;
  if (auto r = session.create_file(vault, kSmokePassphrase); !r) return r.error().message;
  if (!session.is_locked()) return "a new vault file must start locked";
  // A result that holds a value means the vault opened, so the test is not negated here as it is
  // on the next line.
  if (session.unlock_checked(kWrongPassphrase, false, 0, 2)) return "the wrong passphrase must not unlock the smoke vault";
  if (auto r = session.unlock_checked(kSmokePassphrase, false, 0, 2); !r) return r.error().message;

  model::ItemDraft draft;
  draft.name = "Smoke API key";
  draft.category = vault::CredentialKind::ApiKey;
  draft.project = "Smoke project";
  SecretForm form;
  form.token = SecretText(kSmokeSecret);
  auto added = session.add_in_folder(draft, form, std::nullopt);
  // The form is cleared before the result is looked at, so the secret does not stay in it when the
  // add fails.
  form.clear();
  if (!added) return added.error().message;
  const std::int64_t id = added->id;

  auto by_project = session.search("Smoke project");
  if (!by_project) return by_project.error().message;
  if (by_project->size() != 1) return "search missed the smoke item";
  // An error and an empty list are told apart, so a search that fails cannot pass as one that
  // found no match.
  auto by_secret = session.search(kSmokeSecret);
  if (!by_secret) return by_secret.error().message;
  if (!by_secret->empty()) return "search matched a secret value";

  const OwnerGate gate(session.slot(), nullptr);
  // No item with this id was added. The gate still has to issue the proof, because the step tests
  // that reveal() itself compares the proof with the item.
  auto other = show_proof(gate, id + 1);
  if (!other) return other.error();
  if (session.reveal(id, std::move(*other))) return "reveal accepted a check for another item";
  auto right = show_proof(gate, id);
  if (!right) return right.error();
  auto shown = session.reveal(id, std::move(*right));
  if (!shown) return shown.error().message;
  // The value has to be in the returned view and also in the session's own store of revealed
  // values.
  if (shown->secrets.empty() || session.revealed_value(static_cast<std::uint64_t>(id), "token") == nullptr) {
    return "reveal did not show a value";
  }

  if (auto r = session.lock_ending_runs(nullptr, kLockReason); !r) return r.error().message;
  // On a locked vault details() is expected to succeed with the hidden flag set, not to return an
  // error.
  auto hidden = session.details(id);
  if (!hidden) return hidden.error().message;
  if (!hidden->hidden) return "lock did not hide item details";

  // backup_inner() refuses a locked vault, so the vault is opened again first. Passing no proof
  // skips its owner check.
  if (auto r = session.unlock_checked(kSmokePassphrase, false, 0, 2); !r) return r.error().message;
  if (auto r = session.backup_inner(backup, std::nullopt); !r) return r.error().message;
  if (!session.is_locked()) return "backup must leave the vault locked";
  // A successful restore puts the new file in the session in place of the first one, and locked.
  // The unlock and the search below therefore work on the copy.
  if (auto r = session.restore(backup, restored, kSmokePassphrase); !r) return r.error().message;
  if (auto r = session.unlock_checked(kSmokePassphrase, false, 0, 2); !r) return r.error().message;

  auto kept = session.search("Smoke API key");
  if (!kept) return kept.error().message;
  if (kept->size() != 1) return "restore did not keep the smoke item";
  // The revision comes from the search result just read, and front() is valid because the size was
  // checked to be 1.
  if (auto r = session.delete_item(kept->front().id, static_cast<std::uint64_t>(kept->front().revision)); !r) {
    return r.error().message;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> smoke_roundtrip() {
  const SmokeDir dir;
  if (!dir.made()) return "smoke vault directory was not created";
  return run(dir);  // the session inside is dropped before the directory goes
}

}  // namespace tovrel::owner::owner_store
