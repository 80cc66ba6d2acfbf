// Joining a relay vault from another Mac through two real apps and the in-process relay on
// loopback: one Mac turns relay sync on and makes a device link, the other pastes it, both
// show the same six words, the first confirms, and the second downloads the copy and opens
// it as a new vault of its own; a change made on one then reaches the other. The same link
// pasted again after a failed request presents the same device key; links that cannot
// start a join are refused before the relay is asked.
#include <gtest/gtest.h>

#include "app/desktop/vault_registry.hpp"
#include "connect/client/client.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "relay/directory/directory.hpp"
#include "relay/start/relay.hpp"
#include "sync/state.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace relay_ui = ui::sync::relay;
using relay_ui::Phase;
using testing::listed_deps;

void type_into(SecretBytes& field, std::string_view text) {
  ui::wipe_secret(field);
  std::copy(text.begin(), text.end(), field.data());
}

using namespace std::chrono_literals;

// Frames without drawing, for two apps at once, with the sync poll that takes the relay
// tasks' replies, until `done` holds or `limit` passes.
template <class F>
bool polls_until(testing::DesktopHarness& h, F&& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.frame();
    h.app().poll_sync();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A typed field's text: its bytes up to the first zero (two apps have no current toolkit).
std::string_view typed(const SecretBytes& field) {
  const auto* bytes = reinterpret_cast<const char*>(field.data());
  return {bytes, static_cast<std::size_t>(std::find(bytes, bytes + field.size(), '\0') - bytes)};
}

std::optional<Phase> phase_of(DesktopApp& app) {
  if (!app.sync.joining.join) return std::nullopt;
  return app.sync.joining.join->phase;
}

class RelayJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tovrel_relay::server::Relay::init_empty(settings()));
    auto running = tovrel_relay::server::Relay::start(settings(), {});
    ASSERT_TRUE(running) << running.error().message;
    relay_.emplace(std::move(*running));
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }

  tovrel_relay::config::RelayConfig settings() const {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = dir_.path() / "relay";
    config.backups_dir = dir_.path() / "backups";
    config.public_url = origin_;
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port_);
    return config;
  }

  // A team code as the relay's operator hands it out.
  std::string team_code() {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    auto dir = tovrel_relay::server::directory::Directory::open(settings());
    EXPECT_TRUE(dir);
    auto code = dir->insert_code(false, now + 3600, now);
    EXPECT_TRUE(code);
    return code ? std::string(code->view()) : "";
  }

  // Mac A's vault "Personal" with relay sync on and its first copy on the relay.
  std::string synced_on_a(testing::DesktopHarness& a) {
    DesktopApp& app = a.app();
    const std::string id = testing::open_unlocked(a, a.home() / "v.db", "Personal");
    EXPECT_FALSE(app.relay_enable_new(id, origin_, SecretText(std::string_view(team_code())), "Mac A"));
    EXPECT_TRUE(polls_until(a, [&] { return app.sync.running.empty(); }));
    auto link = app.vaults.registry->sync_link(id);
    EXPECT_TRUE(link && link->relay) << app.status_text;
    app.relay_sync_now(id);
    EXPECT_TRUE(polls_until(a, [&] { return app.sync.running.empty(); }));
    EXPECT_EQ(app.status_text, "Saved to the relay.");
    return id;
  }

  testing::TempDir dir_;
  std::uint16_t port_ = testing::free_port();
  std::string origin_ = "http://127.0.0.1:" + std::to_string(port_);
  std::optional<tovrel_relay::server::RunningRelay> relay_;
};

TEST_F(RelayJoin, TheOtherMacOpensTheVaultOnceTheFirstConfirmsTheSameWordsAndChangesReachIt) {
  testing::DesktopHarness a(listed_deps());
  const std::string a_id = synced_on_a(a);
  auto a_relay = a.app().relay_ready(a_id);
  ASSERT_TRUE(a_relay);
  auto code = a_relay->create_link(connect::client::configured_origin());
  ASSERT_TRUE(code) << code.error().text();

  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  const auto step = [&] {
    app.relay_join_step();
    return phase_of(app);
  };
  type_into(app.sync.joining.link, "  " + code->link + "\n");
  app.relay_join_request(std::nullopt);
  ASSERT_EQ(phase_of(app), Phase::Requesting) << app.sync.setup_error.value_or("");
  ASSERT_TRUE(polls_until(b, [&] { return step() != Phase::Requesting; })) << app.sync.setup_error.value_or("");
  ASSERT_EQ(phase_of(app), Phase::Waiting) << app.sync.setup_error.value_or("");
  EXPECT_TRUE(typed(app.sync.joining.link).empty()) << "the pasted link is wiped";
  const std::string words = app.sync.joining.join->words;
  EXPECT_EQ(std::ranges::count(words, ' '), 5) << words;
  EXPECT_EQ(app.sync.joining.join->name, "Personal");

  // Mac A lists the request with the words it computes itself, and confirms it.
  auto pending = a_relay->pending_links(&*code);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 1u);
  ASSERT_EQ(pending->front().safety, words);
  ASSERT_TRUE(a_relay->confirm_link(pending->front()));

  app.sync.joining.join->next_poll = std::chrono::steady_clock::now();  // rather than wait 5 s
  ASSERT_TRUE(polls_until(b, [&] { return step() == Phase::Downloaded || !phase_of(app); }));
  ASSERT_EQ(phase_of(app), Phase::Downloaded) << app.sync.setup_error.value_or("");
  EXPECT_TRUE(app.sync.joining.focus);

  // A wrong passphrase keeps the download for another try, and leaves no vault behind.
  type_into(app.start_fields.passphrase_input, "not the passphrase");
  app.relay_open_vault();
  ASSERT_TRUE(polls_until(b, [&] { return step() != Phase::Adopting; }));
  ASSERT_EQ(phase_of(app), Phase::Downloaded);
  EXPECT_EQ(app.status_text, "The passphrase does not open this vault. Nothing changed on this Mac. Type it again.");
  EXPECT_TRUE(app.vaults.registry->entries().empty());

  type_into(app.start_fields.passphrase_input, testing::kSyncPassphrase);
  app.relay_open_vault();
  EXPECT_TRUE(typed(app.start_fields.passphrase_input).empty());
  ASSERT_TRUE(polls_until(b, [&] { return !step(); }));
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d is on this Mac. Relay sync is on.");
  ASSERT_TRUE(app.vaults.current);
  const std::string b_id = *app.vaults.current;
  EXPECT_TRUE(app.sync_vault_unlocked(b_id));
  const auto link = app.vaults.registry->sync_link(b_id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_EQ(link->relay->team_id, a.app().vaults.registry->sync_link(a_id)->relay->team_id);
  const auto identity_of = [](testing::DesktopHarness& h) {
    auto identity = h.app().session().with_vault([](vault::Vault& v) { return v.sync_identity(); });
    return identity && *identity ? (*identity)->vault_id : std::string();
  };
  EXPECT_EQ(identity_of(b), identity_of(a));

  // A credential saved on Mac A reaches Mac B through the relay.
  auto added = a.app().session().with_vault([](vault::Vault& v) { return v.add(vault::testing::custom_draft("Mail")); });
  ASSERT_TRUE(added);
  a.app().relay_sync_now(a_id);
  ASSERT_TRUE(polls_until(a, [&] { return a.app().sync.running.empty(); }));
  const auto has_mail = [&] {
    auto found = app.session().with_vault([](vault::Vault& v) {
      auto hits = v.search("Mail");
      return hits && !hits->empty();
    });
    return found && *found;
  };
  EXPECT_TRUE(polls_until(b, [&] {
    if (app.sync.running.empty()) app.relay_sync_now(b_id);
    return has_mail();
  }));
}

TEST_F(RelayJoin, TheSameLinkPastedAgainAfterAFailedRequestPresentsTheSameKeyAndAnotherLinkANewOne) {
  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  relay_->stop();  // every request fails: the relay is gone
  relay_.reset();
  const auto request = [&](const std::string& code) {
    type_into(app.sync.joining.link, code);
    app.sync.relay_address = origin_;
    app.relay_join_request(std::nullopt);
    EXPECT_TRUE(polls_until(b, [&] {
      app.relay_join_step();
      return !phase_of(app);
    }));
    EXPECT_TRUE(app.sync.setup_error) << "the failed request says why";
    EXPECT_TRUE(app.sync.joining.remembered_key) << "a failed request keeps the key";
    return app.sync.joining.remembered_key ? std::string(app.sync.joining.remembered_key->second.view()) : "";
  };
  const std::string first = "tovrel_lnk_t_abcdefghij_" + std::string(64, 'a');
  const std::string second = "tovrel_lnk_t_abcdefghij_" + std::string(64, 'b');
  const std::string key = request(first);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(request(first), key);
  EXPECT_NE(request(second), key);
}

TEST_F(RelayJoin, ALinkThatCannotStartAJoinIsRefusedBeforeTheRelayIsAsked) {
  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  const std::string code = "tovrel_lnk_t_abcdefghij_" + std::string(64, 'a');
  struct Case {
    std::string link;
    std::string relay;
    std::optional<std::string> error;  // none: the sentence of the parse's own error
  };
  const std::vector<Case> cases{
      {" \t ", "", "Paste the link from the other Mac."},
      {"tovrel_lnk_t_abc_" + std::string(64, 'a'), origin_, std::nullopt},  // no team id in the code
      {code, "relay.example.org", std::nullopt},                            // a bare code, no relay address
  };
  for (const auto& c : cases) {
    type_into(app.sync.joining.link, c.link);
    app.sync.relay_address = c.relay;
    app.relay_join_request(std::nullopt);
    ASSERT_TRUE(app.sync.setup_error) << c.link;
    if (c.error) {
      EXPECT_EQ(*app.sync.setup_error, *c.error) << c.link;
    }
    EXPECT_FALSE(app.sync.joining.join) << c.link << ": no join starts";
    EXPECT_TRUE(app.sync.running.empty()) << c.link;
  }
}

}  // namespace
}  // namespace tovrel::desktop
