// Adding a device to a relay team and removing one, through the real app against the relay
// on loopback: the link, a new device that asks with it, the six safety words on both
// sides, the owner check before the confirmation, the team's device list and a removal;
// the sheets' clicks and what a closed sheet leaves behind.
#include <algorithm>
#include <ctime>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "app/desktop_app/vault_registry.hpp"
#include "common/codec.hpp"
#include "questions/device_link.hpp"
#include "relay/records_api/links.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/work_files.hpp"
#include "sync/relay_http/cancel.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/window_texts.hpp"
#include "desktop/ui/settings/place.hpp"
#include "vault/device_records/relay_device.hpp"

namespace tovrel::desktop {
namespace {

namespace auth = broker::approvals::owner_auth;
using namespace std::chrono_literals;

constexpr std::string_view kRelayOrigin = "http://127.0.0.1:8447";

class RelayDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(dir_.path() / "relay", kRelayOrigin);
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    code_ = relay_->team_code();
    ASSERT_TRUE(code_);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    h_.emplace(testing::listed_deps());
    h_->clocks().set_unix_seconds(now);
    id_ = testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    ASSERT_EQ(app().relay_enable_new(id_, kRelayOrigin, code_->clone(), "Test Mac"), std::nullopt);
    ASSERT_TRUE(testing::tasks_end(*h_));
    ASSERT_TRUE(app().vaults.registry->sync_link(id_)->relay);
  }
  void TearDown() override {
    h_.reset();
    relay_.reset();
  }

  DesktopApp& app() { return h_->app(); }
  // The new device's side: it asks to join with the link's code and gets the relay's words.
  std::string ask_to_join(std::string_view link, const sync::relay_crypto::DeviceKey& key, std::string name) {
    const auto code = link.substr(link.find('#') + 1);
    auto request = sync::relay::json_request("POST", "/v1/devices/link", nullptr,
                                             tovrel_relay::api::LinkRequestRef{code, name, key.public_key_b64()});
    EXPECT_TRUE(request);
    auto answer = sync::relay::call<json::Json>(*sync::relay_http::RelayUrl::parse(kRelayOrigin), *request);
    EXPECT_TRUE(answer);
    return answer ? answer->value("safety", "") : "";
  }
  auth::OwnerProof proof_for(const ui::sync::relay::devices::PendingLink& link) {
    return auth::OwnerProof::issue(
        auth::act::AddSyncDevice{link.device_name, codec::base64url_encode(link.public_key), link.id},
        auth::CheckMethod::Passphrase, *app().session().epoch());
  }
  // A link made and one device that asked with it, seen by this computer with its words.
  std::string link_and_request(const sync::relay_crypto::DeviceKey& key, std::string name) {
    retried([&] { app().relay_add_mac_start(id_); });
    if (!app().sync.add || !app().sync.add->link) {
      ADD_FAILURE() << "no link: " << app().sync.add->error.value_or("");
      return {};
    }
    const std::string words = ask_to_join(app().sync.add->link->link, key, std::move(name));
    retried([&] { app().relay_add_mac_poll(); });
    return words;
  }
  template <class F>
  void retried(F&& step) {
    testing::retried_while_synced(app(), step, [&] { return testing::tasks_end(*h_); });
  }
  // Runs `step` on the window's thread while another thread holds the vault, as a sync round
  // does; whether it returned before the vault was let go.
  template <class F>
  bool returns_while_the_vault_is_held(F&& step) {
    std::promise<void> held;
    std::promise<void> returned;
    auto window_returned = returned.get_future().share();
    bool returned_while_held = false;
    std::thread round([&, slot = app().session().slot()] {
      std::lock_guard lock(slot->mutex);
      held.set_value();
      returned_while_held = window_returned.wait_for(30s) == std::future_status::ready;
    });
    held.get_future().wait();
    step();
    returned.set_value();
    round.join();
    return returned_while_held;
  }

  testing::TempDir dir_;
  std::optional<SecretText> code_;
  std::optional<testing::LoopbackRelay> relay_;
  std::optional<testing::DesktopHarness> h_;
  std::string id_;
};

TEST_F(RelayDevices, ADeviceThatShowsTheSameWordsIsAddedAfterTheOwnerCheckAndCanBeRemovedAgain) {
  auto key = *sync::relay_crypto::DeviceKey::generate();
  const std::string relay_words = link_and_request(key, "Work Mac");
  const auto& add = *app().sync.add;
  EXPECT_TRUE(add.link->link.starts_with(std::string(kRelayOrigin) + "/link#tovrel_lnk_"));
  EXPECT_TRUE(add.qr && add.qr->n > 0) << "the link is shown as a QR code too";
  ASSERT_EQ(add.requests.size(), 1u);
  const auto request = add.requests[0];
  ASSERT_TRUE(request.safety);
  EXPECT_TRUE(sync::relay_crypto::same_words(*request.safety, relay_words)) << "both devices show the same words";
  EXPECT_EQ(std::count(request.safety->begin(), request.safety->end(), ' '), 5) << "six words";

  // The owner is asked first; the confirmation names the device and the words.
  app().relay_ask_confirm(request.id);
  ASSERT_TRUE(app().owner_dialog());
  EXPECT_NE(app().owner_dialog()->request.describe().find("Work Mac"), std::string::npos);
  app().close_owner_check();

  // A check for another action, or a stale one, adds nothing.
  retried([&] {
    app().relay_confirm_link(id_, request.id,
                             auth::OwnerProof::issue(auth::act::ChangeTaskMatchLevel{70},
                                                      auth::CheckMethod::Passphrase, *app().session().epoch()));
  });
  EXPECT_EQ(app().status_text, "The owner check was for another action. Tovrel did nothing.");
  auto stale = proof_for(request);
  stale.issued_at -= 61s;
  retried([&] { app().relay_confirm_link(id_, request.id, stale); });
  EXPECT_EQ(app().status_text, "The owner check is too old. Confirm again. Tovrel did nothing.");
  EXPECT_TRUE(app().sync.running.empty());

  retried([&] { app().relay_confirm_link(id_, request.id, proof_for(request)); });
  EXPECT_EQ(app().status_text, "Added. Work Mac receives the vault now.");
  EXPECT_EQ(app().sync.add->added, std::optional<std::string>("Added. Work Mac receives the vault now."));
  EXPECT_FALSE(app().sync.add->link) << "a used link is not shown again";
  EXPECT_TRUE(app().sync.add->requests.empty());

  // The team's list names both computers; this one cannot be removed from it.
  retried([&] { app().relay_load_devices(id_); });
  const auto* listed = std::get_if<std::vector<ui::sync::relay::DeviceView>>(&*app().sync.devices->list);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  const auto other = std::ranges::find(*listed, false, &ui::sync::relay::DeviceView::current);
  ASSERT_NE(other, listed->end());
  EXPECT_EQ(other->name, "Work Mac");

  retried([&] { app().relay_remove_device(id_, other->id, "Work Mac"); });
  EXPECT_EQ(app().status_text,
            "\u201cWork Mac\u201d is removed from the relay. It keeps its copy of the vault, but it cannot sync any more.");
  ASSERT_TRUE(testing::tasks_end(*h_)) << "the list is read again";
  listed = std::get_if<std::vector<ui::sync::relay::DeviceView>>(&*app().sync.devices->list);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// A sync round may hold the vault when the owner confirms: the confirmation waits for the
// vault in its task, not on the window's thread, and goes once the vault is free.
TEST_F(RelayDevices, AConfirmationGivenWhileAnotherThreadHoldsTheVaultGoesOnceItIsFree) {
  auto key = *sync::relay_crypto::DeviceKey::generate();
  link_and_request(key, "Busy Mac");
  ASSERT_EQ(app().sync.add->requests.size(), 1u);
  const auto request = app().sync.add->requests[0];
  auto proof = proof_for(request);

  app().status_text.clear();
  EXPECT_TRUE(returns_while_the_vault_is_held([&] { app().relay_confirm_link(id_, request.id, std::move(proof)); }))
      << "the window's thread waited for the vault";
  EXPECT_EQ(app().status_text, "") << "nothing was said before the relay answered";
  ASSERT_TRUE(testing::tasks_end(*h_));
  EXPECT_EQ(app().status_text, "Added. Busy Mac receives the vault now.");
  EXPECT_TRUE(app().sync.add->requests.empty());
}

// The questions worker, woken by the removal's own change of trust, or a sync round may hold
// the vault when the owner removes a device: the removal waits for it in its task and goes,
// so the owner is not told to wait for a retry that never comes.
TEST_F(RelayDevices, ARemovalGivenWhileAnotherThreadHoldsTheVaultGoesOnceItIsFree) {
  auto key = *sync::relay_crypto::DeviceKey::generate();
  link_and_request(key, "deskB");
  ASSERT_EQ(app().sync.add->requests.size(), 1u);
  const auto request = app().sync.add->requests[0];
  retried([&] { app().relay_confirm_link(id_, request.id, proof_for(request)); });
  ASSERT_EQ(app().status_text, "Added. deskB receives the vault now.");
  retried([&] { app().relay_load_devices(id_); });
  const auto* listed = std::get_if<std::vector<ui::sync::relay::DeviceView>>(&*app().sync.devices->list);
  ASSERT_TRUE(listed);
  const auto other = std::ranges::find(*listed, false, &ui::sync::relay::DeviceView::current);
  ASSERT_NE(other, listed->end());
  const std::uint64_t device = other->id;

  app().status_text.clear();
  EXPECT_TRUE(returns_while_the_vault_is_held([&] { app().relay_remove_device(id_, device, "deskB"); }))
      << "the window's thread waited for the vault";
  EXPECT_EQ(app().status_text, "") << "nothing was said before the relay answered";
  ASSERT_TRUE(testing::tasks_end(*h_));
  EXPECT_EQ(app().status_text,
            "\u201cdeskB\u201d is removed from the relay. It keeps its copy of the vault, but it cannot sync any more.");
  ASSERT_TRUE(testing::tasks_end(*h_)) << "the list is read again";
  listed = std::get_if<std::vector<ui::sync::relay::DeviceView>>(&*app().sync.devices->list);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "the relay dropped the device";
}

TEST_F(RelayDevices, AConfirmationAfterTheLinkExpiredOrTheSheetClosedAddsNothing) {
  auto key = *sync::relay_crypto::DeviceKey::generate();
  link_and_request(key, "Late Mac");
  ASSERT_EQ(app().sync.add->requests.size(), 1u);
  const auto request = app().sync.add->requests[0];

  h_->clocks().set_unix_seconds(request.expires_at);
  app().relay_confirm_link(id_, request.id, proof_for(request));
  EXPECT_EQ(app().status_text, "This pairing code expired. Make a new code.");

  app().relay_sheet_closed();
  EXPECT_FALSE(app().sync.add);
  app().relay_confirm_link(id_, request.id, proof_for(request));
  EXPECT_EQ(app().status_text, "The \u201cAdd a device\u201d sheet is closed. Nothing was added.");
  ASSERT_TRUE(testing::tasks_end(*h_)) << "closing refused the answered request on the relay";
  retried([&] { app().relay_load_devices(id_); });
  const auto* listed = std::get_if<std::vector<ui::sync::relay::DeviceView>>(&*app().sync.devices->list);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "the late device never joined";
}

TEST_F(RelayDevices, ARemovedDeviceLosesItsQuestionsTrustEvenWhenTheRelayCannotBeReached) {
  auto seat = app().session().with_vault([](vault::Vault& v) { return v.relay_device(); });
  ASSERT_TRUE(seat && *seat && **seat);
  const std::string team = (**seat)->team_id;
  auto phone_key = *sync::relay_crypto::DeviceKey::generate();
  const auto trusted = app().session().with_vault([&](vault::Vault& v) {
    auto added = v.register_trusted_device("7d1f0c4e-1f8a-4c5e-9a51-2b3c4d5e6f70", "Ada's iPhone",
                                           vault::trusted_device::TrustedDeviceKind::Iphone, phone_key.public_key(),
                                           std::nullopt);
    EXPECT_TRUE(added);
    EXPECT_TRUE(v.set_trusted_device_relay_id(added->uuid, team, 42));
    return added->uuid;
  });
  ASSERT_TRUE(trusted);

  relay_.reset();
  app().relay_remove_device(id_, 42, "Ada's iPhone");
  // The sync thread soon reports the lost relay on the same status line: the removal's
  // text is looked for frame by frame.
  bool said = app().status_text.starts_with("\u201cAda's iPhone\u201d is not removed. ");
  for (int i = 0; i < 3000 && !said; ++i) {
    h_->frame();
    app().poll_sync();
    said = app().status_text.starts_with("\u201cAda's iPhone\u201d is not removed. ");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(said) << app().status_text;
  auto left = app().session().with_vault([&](vault::Vault& v) { return v.trusted_device_by_relay_id(team, 42); });
  ASSERT_TRUE(left && *left);
  EXPECT_FALSE(**left) << "its questions trust went before the relay was asked";
}

// The other devices list this computer, and its questions name it, by the name its owner gave it
// when relay sync was turned on, not by the computer's host name.
TEST_F(RelayDevices, TheQuestionsThroughTheRelayNameThisMacAsItsOwnerNamedIt) {
  ASSERT_NE(sync::device_name(), "Test Mac") << "the fixture's host name must differ from the name given";
  app().questions_turn_on();
  ASSERT_TRUE(app().owner_dialog()) << app().status_text;
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  auto devices = app().session().with_vault([](vault::Vault& v) { return v.trusted_devices(); });
  ASSERT_TRUE(devices && *devices);
  std::vector<std::string> macs;
  for (const auto& d : **devices) {
    if (d.kind == vault::trusted_device::TrustedDeviceKind::Mac) macs.push_back(d.name);
  }
  EXPECT_EQ(macs, std::vector<std::string>{"Test Mac"});
}

TEST_F(RelayDevices, AnIPhoneThatUsesTheLinkKeepsItsKeyAndTheOlderIPhonesAreOfferedForRemovalOneByOne) {
  // The questions go through the vault's relay team, where two older iPhones are paired: one
  // by the new phone's name, one by its seat in the team.
  app().questions_turn_on();
  ASSERT_TRUE(app().owner_dialog()) << app().status_text;
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  auto seat = app().session().with_vault([](vault::Vault& v) { return v.relay_device(); });
  ASSERT_TRUE(seat && *seat && **seat);
  const std::string team = (**seat)->team_id;
  const auto pair_older = [&](std::string uuid, std::string name, std::uint64_t number) {
    auto key = *sync::relay_crypto::DeviceKey::generate();
    auto added = app().session().with_vault([&](vault::Vault& v) {
      auto made = v.register_trusted_device(uuid, name, vault::trusted_device::TrustedDeviceKind::Iphone, key.public_key(),
                                            std::nullopt);
      EXPECT_TRUE(made && v.set_trusted_device_relay_id(uuid, team, number));
      return made.has_value();
    });
    ASSERT_TRUE(added && *added);
  };
  pair_older("7d1f0c4e-1f8a-4c5e-9a51-2b3c4d5e6f70", "Ada's iPhone", 42);
  pair_older("8e2a1d5f-2a9b-4d6f-8b62-3c4d5e6f7081", "Old Phone", 43);

  auto phone = *sync::relay_crypto::DeviceKey::generate();
  auto answer = *sync::relay_crypto::DeviceKey::generate();
  const auto linked = questions::device_link::link_device_name("Ada's iPhone", answer.public_key());
  ASSERT_TRUE(linked);
  link_and_request(phone, *linked);
  ASSERT_EQ(app().sync.add->requests.size(), 1u);
  const auto request = app().sync.add->requests[0];
  retried([&] { app().relay_confirm_link(id_, request.id, proof_for(request)); });
  // The link's channel hands the phone the question key sealed.
  EXPECT_EQ(app().status_text,
            "Connected. Ada's iPhone can now show requests and answer with Face ID. Turn on request notifications "
            "on the iPhone for push alerts.");
  const auto kept = app().session().with_vault([&](vault::Vault& v) { return v.trusted_devices(); });
  ASSERT_TRUE(kept && *kept);
  const auto added =
      std::ranges::find_if(**kept, [&](const auto& d) { return std::ranges::equal(d.sign_key, phone.public_key()); });
  ASSERT_NE(added, (*kept)->end()) << "the vault keeps the phone's key";
  EXPECT_EQ(added->kind, vault::trusted_device::TrustedDeviceKind::Iphone);
  EXPECT_TRUE(added->relay_devices.contains(team));

  // The sheet asks about each older iPhone in turn; "Keep" only moves on.
  app().ui_state().sheet = ui::sheets::RelayAddDevice{id_};
  h_->ui_frames(2);
  ASSERT_EQ(app().sync.add->older.size(), 2u);
  const auto first = app().sync.add->older[0].first;
  const auto second = app().sync.add->older[1].first;
  const auto asked_about = [&]() -> std::string {
    return app().sync.add && !app().sync.add->older.empty() ? app().sync.add->older[0].first.uuid : std::string();
  };
  EXPECT_EQ(asked_about(), first.uuid);
  ASSERT_TRUE(h_->press("Keep"));
  h_->ui_frames(2);
  EXPECT_EQ(asked_about(), second.uuid);
  EXPECT_FALSE(app().owner_dialog()) << "keeping needs no owner check";

  const auto trusted = [&](const std::string& uuid) {
    auto d = app().session().with_vault([&](vault::Vault& v) { return vault::trusted_device::live_device(v, uuid); });
    return d && *d && (**d).has_value();
  };
  // A proof for another device removes nothing.
  app().questions_remove_older_device(
      second.uuid, team,
      auth::OwnerProof::issue(auth::act::ReplacePairedDevice{first, team}, auth::CheckMethod::Passphrase,
                               *app().session().epoch()));
  EXPECT_TRUE(app().status_text.starts_with("Nothing changed. ")) << app().status_text;
  EXPECT_TRUE(trusted(second.uuid));

  // "Remove" waits for the owner check, then the vault forgets that iPhone alone.
  ASSERT_TRUE(h_->press("Remove"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  EXPECT_NE(app().owner_dialog()->request.describe().find("older paired iPhone"), std::string::npos);
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find("Remove")) << "no older device is left to ask about";
  EXPECT_TRUE(trusted(first.uuid));
  EXPECT_FALSE(trusted(second.uuid)) << app().status_text;
  EXPECT_TRUE(trusted(added->uuid));
}

TEST_F(RelayDevices, AnIPhoneWhoseKeyTheLockedVaultCouldNotKeepIsReportedAsAFailure) {
  auto phone = *sync::relay_crypto::DeviceKey::generate();
  auto answer = *sync::relay_crypto::DeviceKey::generate();
  const auto linked = questions::device_link::link_device_name("Ada's iPhone", answer.public_key());
  ASSERT_TRUE(linked);
  link_and_request(phone, *linked);
  ASSERT_EQ(app().sync.add->requests.size(), 1u);
  const auto request = app().sync.add->requests[0];
  // The confirmation starts (a sync round may hold the vault first); the vault locks after
  // the relay took it and before its answer is applied.
  using ui::sync::relay::Job;
  for (int i = 0; i < 50 && !app().relay_busy(id_, Job::ConfirmLink); ++i) {
    app().relay_confirm_link(id_, request.id, proof_for(request));
    if (!app().relay_busy(id_, Job::ConfirmLink)) {
      ASSERT_TRUE(testing::tasks_end(*h_));
    }
  }
  auto& running = app().sync.running;
  const auto job = std::ranges::find(running, Job::ConfirmLink, &ui::sync::relay::Running::job);
  ASSERT_NE(job, running.end()) << app().status_text;
  auto confirmation = std::move(*job);
  running.erase(job);
  std::optional<ui::sync::relay::Reply> reply;
  while (!reply) {
    // The task wakes the window once its answer is in: read the count before looking.
    const int seen = h_->ctx().repaints();
    auto polled = confirmation.task.poll();
    if (auto* got = std::get_if<ui::sync::relay::Reply>(&polled)) {
      reply = std::move(*got);
      break;
    }
    ASSERT_TRUE(std::holds_alternative<owner_check::Waiting>(polled)) << "the confirmation ended without an answer";
    ASSERT_TRUE(h_->ctx().wait_repaint(seen, 30s)) << "the relay did not answer";
  }
  const auto* confirmed = std::get_if<ui::sync::relay::Reply::Confirmed>(&reply->value);
  ASSERT_TRUE(confirmed && confirmed->device) << "the relay added the phone";
  app().lock_vault();
  app().relay_apply(id_, std::move(*reply));
  EXPECT_EQ(app().status_text,
            "Added Ada's iPhone to the relay, but the vault did not keep its keys: Unlock the vault first.");
  EXPECT_EQ(app().status_tone, Tone::Error) << "the phone cannot answer: not a success";
}

TEST_F(RelayDevices, TheSheetsOpenFromTheVaultSettingsAndForgetTheLinkWhenDone) {
  auto key = *sync::relay_crypto::DeviceKey::generate();
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frame();
  ASSERT_TRUE(h_->press("Add a device\u2026"));
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));
  // The sync thread's own round may have held the vault as the sheet asked: the owner asks again.
  if (app().sync.add && !app().sync.add->link) retried([&] { app().relay_add_mac_start(id_); });
  h_->ui_frame();
  ASSERT_TRUE(app().sync.add && app().sync.add->link) << (app().sync.add ? app().sync.add->error.value_or("") : "");
  ASSERT_TRUE(h_->find("Device link QR code"));
  const std::string link = app().sync.add->link->link;
  ask_to_join(link, key, "Work Mac");
  retried([&] { app().relay_add_mac_poll(); });
  h_->ui_frame();
  ASSERT_TRUE(h_->find("Confirm\u2026"));
  {
    // Drawing the link and closing the sheet leave its code in no freed block.
    testing::FreedMarkerScan scan(std::string_view(link).substr(link.find('#') + 1));
    h_->ui_frame();
    ASSERT_TRUE(h_->press("Done"));
    h_->ui_frame();
    EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the link code";
  }
  EXPECT_FALSE(app().ui_state().sheet);
  EXPECT_FALSE(app().sync.add);
  ASSERT_TRUE(testing::tasks_end(*h_));

  h_->ui_frame();
  ASSERT_TRUE(h_->press("Devices\u2026"));
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));
  // A list that met the sync thread's round says so in its error, and is read again.
  const auto& devices = app().sync.devices;
  if (devices && devices->list && std::holds_alternative<std::string>(*devices->list))
    retried([&] { app().relay_load_devices(id_); });
  h_->ui_frame();
  ASSERT_TRUE(h_->find("This computer"));
  ASSERT_TRUE(h_->press("Done"));
  h_->ui_frame();
  EXPECT_FALSE(app().ui_state().sheet);
  EXPECT_FALSE(app().sync.devices) << "the closed sheet's list goes";
}

// A relay task of `job` for the vault that runs until the hold ends (at the latest when the
// hold goes out of scope), so a frame can show what the window says while it runs.
class HeldJob {
 public:
  HeldJob(DesktopApp& app, const std::string& id, ui::sync::relay::Job job) {
    app.relay_spawn_job(id, job, std::nullopt, [gate = gate_.get_future().share()] {
      gate.wait();
      return ui::sync::relay::Reply{ui::sync::relay::Reply::Nothing{}};
    });
  }
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;
  ~HeldJob() { end(); }
  void end() {
    if (ended_) return;
    ended_ = true;
    gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  bool ended_ = false;
};

TEST_F(RelayDevices, WhileARelayTaskRunsTheSheetOrTheVaultsRowSaysWhatItDoes) {
  using ui::sync::relay::Job;
  const testing::WindowTexts texts;
  const auto shows = [&](std::string_view text) { return texts.shows(text); };
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frames(3);
  const struct {
    Job job;
    std::string_view says;
  } rows[] = {
      {Job::UndoMove, "Tovrel deletes the copy on Tovrel Connect\u2026"},
      {Job::ShareConnect, "Tovrel adds your other devices to the copy on Tovrel Connect\u2026"},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(shows(row.says));
    HeldJob held(app(), id_, row.job);
    h_->ui_frames(2);
    EXPECT_TRUE(shows(row.says)) << row.says;
    held.end();
    ASSERT_TRUE(testing::tasks_end(*h_));
    h_->ui_frames(2);
    EXPECT_FALSE(shows(row.says)) << row.says;
  }

  // The add-a-device sheet, opened by a hand, while it asks the relay for the devices that wait.
  ASSERT_TRUE(h_->click("Add a device\u2026"));
  ASSERT_TRUE(testing::tasks_end(*h_));
  h_->ui_frames(2);
  constexpr std::string_view kAsks = "Tovrel asks the relay for the computers that wait\u2026";
  ASSERT_TRUE(shows("Waiting for the other device\u2026") || shows(kAsks));  // a poll of its own may run
  {
    HeldJob held(app(), id_, Job::PollLinks);
    h_->ui_frames(2);
    EXPECT_TRUE(shows(kAsks));
    EXPECT_FALSE(shows("Waiting for the other device\u2026"));  // the same line, so the sheet keeps its height
  }
  ASSERT_TRUE(testing::tasks_end(*h_));
  ASSERT_TRUE(h_->click("Done"));

  // The devices sheet while the relay is asked which Macs have the vault.
  ASSERT_TRUE(h_->click("Devices\u2026"));
  ASSERT_TRUE(testing::tasks_end(*h_));
  h_->ui_frames(2);
  constexpr std::string_view kReads = "Tovrel asks the relay which computers have the vault\u2026";
  {
    HeldJob held(app(), id_, Job::ReadReceipts);
    h_->ui_frames(2);
    EXPECT_TRUE(shows(kReads));
  }
  ASSERT_TRUE(testing::tasks_end(*h_));
}

}  // namespace
}  // namespace tovrel::desktop
