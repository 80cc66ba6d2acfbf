/*
 * Runs the relay in this process on a loopback port and takes an account through creation,
 * reopening, sign-in and sign-out against it. Each fixture test gets its own server, temporary
 * folders and fake key store. Creation leaves two things behind, a key in the store and
 * account.json on disk, and opening the account must bring the matching pair together again. The
 * last test checks the forms of tokens and names and needs no server.
 */
#include "connect/account/account.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "connect/account/creation.hpp"
#include "connect/key_file.hpp"
#include "relay/start/relay.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::account {
namespace {

namespace fs = std::filesystem;
namespace relay = tovrel_relay::server;

// A loopback port nothing listens on now: the relay's public origin must name the port it
// serves, so the port is chosen before it starts.
std::uint16_t free_port() {
  // The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
  // back. Closing the socket lets the relay bind that port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The account service in-process on loopback, and one Mac's data folder and key store.
class HostedAccountTest : public ::testing::Test {
 protected:
  // The port and origin come first because relay_config() reads both. The empty relay is then set
  // up on disk before it is started from the same settings.
  void SetUp() override {
    port = free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(relay::Relay::init_empty(relay_config()));
    auto started = relay::Relay::start(relay_config(), {});
    ASSERT_TRUE(started) << started.error().message;
    server.emplace(std::move(*started));
  }

  tovrel_relay::config::RelayConfig relay_config() const {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = relay_dir.path();
    config.backups_dir = relay_dir / "backups";
    config.public_url = origin;
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    config.connect.account_routes = true;
    config.accounts_per_day = 20;
    config.accounts_max = 100;
    return config;
  }

  client::ConnectClient client() const { return client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)); }

  // Members are destroyed in reverse order, so the running relay goes before the folders it works
  // in. The order also lets account_file use home in its initializer.
  testing::TempDir relay_dir;
  testing::TempDir home;
  std::uint16_t port = 0;
  std::optional<relay::RunningRelay> server;
  std::string origin;
  fs::path account_file = home / "Library/Application Support/Tovrel/connect/account.json";
  testing::FakeSecretService keychain;
  // The deleter does nothing because keychain is a member and not on the heap. It must stay
  // declared before store, which keeps a pointer to it.
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
};

TEST_F(HostedAccountTest, AnAccountIsMadeReopenedAndSignsInWithItsKey) {
  auto made = create_account(client(), store, account_file, "  Ada's family ", "Work Mac");
  ASSERT_TRUE(made) << made.error();
  auto& [account, code] = *made;
  EXPECT_EQ(words::RecoveryCode::parse(code.words().view()).has_value(), true);
  EXPECT_EQ(account.state().name, "Ada's family");
  EXPECT_TRUE(account.state().recovery_unseen);
  // The pending file belongs to a creation under way and must be gone once the account is made.
  EXPECT_FALSE(fs::exists(account_file.parent_path() / kPendingAccountFile));
  struct stat st{};
  ASSERT_EQ(::stat(account_file.c_str(), &st), 0);
  // The mask keeps only the permission bits: the owner may read and write, nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second creation on this Mac stops before any key or network use.
  EXPECT_EQ(create_account(client(), store, account_file, "Other", "Mac").error(),
            ConnectError(ConnectErrorKind::AlreadyMember));

  auto opened = ConnectAccount::open(store, account_file);
  ASSERT_TRUE(opened && *opened) << (opened ? "none" : opened.error().text());
  // The state read back from disk must equal the one creation returned, so nothing is lost in
  // saving.
  EXPECT_EQ((*opened)->state(), account.state());
  ASSERT_TRUE((*opened)->sign_in());
  ASSERT_TRUE((*opened)->token());
  EXPECT_TRUE(valid_token((*opened)->token()->token.view(), account.state().account_id));

  // A handle signed out signs in no more.
  (*opened)->sign_out();
  EXPECT_EQ((*opened)->sign_in().error(), ConnectError(ConnectErrorKind::SignedOut));
}

TEST_F(HostedAccountTest, AKeyThatIsNotTheOneTheFileNamesIsGone) {
  auto made = create_account(client(), store, account_file, "Ada", "Work Mac");
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(device_key::AccountSigner::forget(store), true);
  // Puts a different key in the store. A key is then found, so KeyGone can only come from
  // comparing it with the public key in the account file.
  ASSERT_TRUE(device_key::AccountSigner::open_or_create(store));
  EXPECT_EQ(ConnectAccount::open(store, account_file).error(), ConnectError(ConnectErrorKind::KeyGone));
}

TEST(SignInRules, TokensAndNamesHaveTheirForms) {
  const std::string account = "acc_abcdefgh27";
  const std::string token = "tovrel_act_" + account + "_" + std::string(64, 'a');
  EXPECT_TRUE(valid_token(token, account));
  // The bad tokens lack the first character, name another account of the same length, end in an
  // upper-case digit at the right length, or run one character too long.
  for (const std::string& bad : {token.substr(1), "tovrel_act_acc_abcdefgh26_" + std::string(64, 'a'),
                                 "tovrel_act_" + account + "_" + std::string(63, 'a') + "A", token + "a"})
    EXPECT_FALSE(valid_token(bad, account)) << bad;
  // Only the outer spaces go; the inner space, the apostrophe and the non-ASCII letter stay.
  EXPECT_EQ(clean_name("  Zoë's Mac "), "Zoë's Mac");
  for (const std::string& bad : {std::string(""), std::string("-"), std::string(65, 'x'), std::string("a\tb")})
    EXPECT_EQ(clean_name(bad).error(), ConnectError(ConnectErrorKind::InvalidValue)) << bad;
}

}  // namespace
}  // namespace tovrel::connect::account
