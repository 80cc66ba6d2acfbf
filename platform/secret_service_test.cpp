/*
 * Exercises the session's secret store against a real keyring on a private bus, then against a bus
 * whose keyring has been stopped. The fixture skips when the needed programs are missing and fails
 * when the shared session does not start. The second case runs in a child process, which hands its
 * verdict back as an exit code.
 */
#include "platform/secret_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/glib_leaks.hpp"
#include "tests/support/secret_session.hpp"

namespace tovrel::platform {
namespace {

using testing::SecretSession;

constexpr std::string_view kService = "com.ostrun.tovrel.test";

class SessionSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SecretSession::available()) GTEST_SKIP() << "dbus-daemon, gnome-keyring or busctl is not installed";
    ASSERT_NE(SecretSession::shared(), nullptr) << "the private session bus or its keyring did not start";
  }
  // Made when the fixture is constructed, before SetUp asks for the shared session; the first call
  // on it comes in the test body.
  std::unique_ptr<SecretService> store = make_session_secret_service();
};

TEST_F(SessionSecretServiceTest, AnItemIsWrittenReadReplacedAndRemovedByServiceAndAccount) {
  ASSERT_EQ(store->access_group(), "com.ostrun.tovrel");
  EXPECT_EQ(store->find(kService, "one").status, kStatusNotFound);
  EXPECT_EQ(store->read(kService, "one").status, kStatusNotFound);

  // Binary bytes, a zero among them, come back as written.
  const std::string first("\x30\x00\x81\xff key", 8);
  // `first` was built with an explicit length of 8, four raw bytes and the four of " key"; taken
  // as a C string it would end at the zero, after one byte.
  ASSERT_EQ(store->write(kService, "one", SecretBytes(first)).status, kStatusOk);
  ASSERT_EQ(store->write(kService, "two", SecretBytes(std::string_view("other"))).status, kStatusOk);
  EXPECT_EQ(store->find(kService, "one").status, kStatusOk);
  auto read = store->read(kService, "one");
  ASSERT_EQ(read.status, kStatusOk);
  ASSERT_TRUE(read.data);
  EXPECT_EQ(read.data->view(), first);

  // A second write replaces the item; it does not add one beside it.
  ASSERT_EQ(store->write(kService, "one", SecretBytes(std::string_view("second"))).status, kStatusOk);
  EXPECT_EQ(store->read(kService, "one").data->view(), "second");
  EXPECT_EQ(store->remove(kService, "one").status, kStatusOk);
  EXPECT_EQ(store->remove(kService, "one").status, kStatusNotFound);
  EXPECT_EQ(store->read(kService, "one").status, kStatusNotFound);
  EXPECT_EQ(store->read(kService, "two").data->view(), "other");
  // "two" still exists under kService here, so the status shows that the service is part of the
  // lookup.
  EXPECT_EQ(store->read("com.ostrun.tovrel.elsewhere", "two").status, kStatusNotFound);
  EXPECT_EQ(store->remove(kService, "two").status, kStatusOk);
}

// A fresh program: GDBus keeps the session connection of this one.
TEST(SessionSecretServiceAbsent, ASessionWithoutTheServiceHasNoGroupAndRefusesEveryCall) {
  if (!SecretSession::available()) GTEST_SKIP() << "dbus-daemon, gnome-keyring or busctl is not installed";
  // This style runs the test binary anew for the child instead of only forking, so no connection
  // opened by an earlier test is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `refused` sits outside the inner scope because it must outlive the store and the session; one
  // wrong status in the chain makes the exit code 1.
  EXPECT_EXIT(
      {
        bool refused = false;
        {
          SecretSession session;
          session.stop_keyring();
          auto lone = make_session_secret_service();
          refused = !lone->access_group() && lone->find(kService, "a").status == kStatusNotAvailable &&
                    lone->write(kService, "a", SecretBytes(std::string_view("x"))).status == kStatusNotAvailable &&
                    lone->remove(kService, "a").status == kStatusNotAvailable;
        }  // the bus ends here, before the exit that skips destructors
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrel::platform

