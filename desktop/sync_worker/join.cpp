/*
 * Turns the state of a join into what the window shows, words its errors, and carries out its last
 * steps: cancelling it or adopting the downloaded vault. `join_view` and `join_error` just read
 * their input. The two end functions answer with a sentence for the owner when the relay could not
 * be told, or with nothing when there is nothing to say.
 */
#include "desktop/sync_worker/join.hpp"

#include "desktop/sync_worker/relay_work.hpp"

namespace tovrel::desktop::ui::sync::relay {

using tsync::RelayRefusal;
using tsync::SyncError;
using tsync::SyncErrorKind;

namespace {

constexpr std::string_view kNotHeard =
    "The relay did not hear that this computer cancelled. The link ends on its own within 10 minutes. If the other computer "
    "shows this computer, select \u201cRefuse\u201d there.";
constexpr std::string_view kNotRemoved =
    "Tovrel could not remove this computer from the relay. The other computer shows it in \u201cDevices\u2026\u201d: remove it "
    "there.";

}  // namespace

std::optional<JoinView> join_view(const std::optional<Join>& join, const std::optional<std::string>& vault) {
  // A join is shown just for the vault it was started with. Two empty values compare equal, so a
  // join started without a vault shows while none is open.
  if (!join || join->vault != vault) return std::nullopt;
  // Phases that look alike to the owner share one view, so a change from Requesting to Resolving
  // leaves the window as it was.
  switch (join->phase) {
    case Phase::Requesting:
    case Phase::Resolving:
    case Phase::LookingUp:
      return JoinView{JoinView::Kind::Sending, {}, {}};
    case Phase::Waiting:
      return JoinView{JoinView::Kind::Words, join->words, {}};
    case Phase::Downloading:
      return JoinView{JoinView::Kind::Downloading, join->name, {}};
    case Phase::Downloaded:
      return JoinView{JoinView::Kind::Ready, join->name, {}};
    case Phase::Adopting:
    case Phase::Enabling:
      return JoinView{JoinView::Kind::Opening, join->name, {}};
    case Phase::Passphrase:
      return JoinView{JoinView::Kind::OtherPassphrase, join->name, {}};
    case Phase::Departed:
      return JoinView{JoinView::Kind::Departed, join->question, join->take_label};
    case Phase::UnverifiedHistory:
      return JoinView{JoinView::Kind::UnverifiedHistory, join->question, join->take_label};
  }
  return std::nullopt;
}

std::string join_error(SyncError error) {
  if (error.kind() == SyncErrorKind::OtherVault) return "The relay copy holds another vault. Nothing changed.";
  // Compares the inner kind too, so other vault errors go on to the general wording of
  // `call_error`.
  if (error == SyncError::vault(vault::VaultErrorKind::WrongKeyOrCorrupt)) {
    return "The passphrase does not open this vault. Nothing changed on this computer. Type it again.";
  }
  if (error == SyncError::relay(RelayRefusal::JoinRefused)) {
    return "The other computer refused, or the link expired. Make a new link on the other computer.";
  }
  return call_error(error);
}

std::optional<std::string> end_pending(std::shared_ptr<const PendingJoin> pending) {
  auto only = sole(std::move(pending));
  // Without a pointer from `sole` there is nothing to cancel through, which the owner reads as the
  // same outcome as a failed cancel.
  if (!only || !only->cancel()) return std::string(kNotHeard);
  return std::nullopt;
}

std::optional<std::string> end_joined(std::shared_ptr<const JoinedDevice> joined) {
  auto only = sole(std::move(joined));
  // Unlike in `end_pending`, just a missing pointer is reported; the result of `cancel` is
  // ignored.
  if (!only) return std::string(kNotRemoved);
  (void)only->cancel();  // the relay ends a device that never synced on its own too
  return std::nullopt;
}

// Takes the bundle by value and returns it with `result` filled in, so the caller gets the inputs
// back along with the outcome. `joined` and `download` are dereferenced untested and must be set.
Adopted adopt(Adopted adopted, const std::filesystem::path& state_dir) {
  const auto state_path = state_dir / (adopted.state_id + ".json");
  adopted.result = adopted.joined->adopt(*adopted.download, adopted.path, state_path, adopted.passphrase.view());
  return adopted;
}

}  // namespace tovrel::desktop::ui::sync::relay
