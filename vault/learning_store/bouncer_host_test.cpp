/*
 * Checks the host rules as a table and then follows one role through a real vault: own server,
 * hosted service, back to this computer. The sequence matters, because each step looks at what the
 * previous row left behind. Activity entries are counted throughout, so that accepted changes are
 * seen to add one each and a refused change none.
 */
#include "vault/learning_store/bouncer_host.hpp"

#include <gtest/gtest.h>

#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using bouncer_host::BouncerHostChange;
using bouncer_host::HostKind;
using testing::query_int;
using testing::query_text;

// Has no default for consent, so each call states the version it relies on.
BouncerHostChange host_change(HostKind kind, std::string url, std::optional<std::string> bearer, std::uint32_t consent) {
  BouncerHostChange c;
  c.kind = kind;
  c.url = std::move(url);
  if (bearer) c.bearer = SecretText(*bearer);
  c.consent_version = consent;
  return c;
}

// Runs check_change alone, without a vault. The what text is printed on failure, since several
// rows share the same address.
TEST(BouncerHostChangeCheck, Table) {
  // Exactly the shortest accepted bearer, so the rows using it also pin the lower limit.
  const std::string bearer16(16, 'b');
  struct Case {
    const char* what;
    BouncerHostChange c;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"this mac", host_change(HostKind::ThisMac, "", std::nullopt, 0), true});
  cases.push_back({"this mac with url", host_change(HostKind::ThisMac, "https://a.example", std::nullopt, 0), false});
  // A port and one trailing slash are both allowed; the slash is gone before validation.
  cases.push_back({"own server", host_change(HostKind::OwnServer, "https://brain.example:8443/", bearer16, 1), true});
  cases.push_back({"plain http", host_change(HostKind::OwnServer, "http://brain.example", bearer16, 1), false});
  cases.push_back({"credentials", host_change(HostKind::OwnServer, "https://me@brain.example", bearer16, 1), false});
  cases.push_back({"path", host_change(HostKind::OwnServer, "https://brain.example/v1", bearer16, 1), false});
  // 8 bytes of scheme plus 193; the next row has one byte less and is accepted.
  cases.push_back({"201 bytes", host_change(HostKind::OwnServer, "https://" + std::string(193, 'a'), bearer16, 1), false});
  cases.push_back({"200 bytes", host_change(HostKind::OwnServer, "https://" + std::string(192, 'a'), bearer16, 1), true});
  cases.push_back({"bearer 15", host_change(HostKind::OwnServer, "https://b.example", std::string(15, 'b'), 1), false});
  // 17 characters, so the length fits and only the space can cause the refusal.
  cases.push_back({"bearer space", host_change(HostKind::OwnServer, "https://b.example", bearer16 + " ", 1), false});
  // The upper limit itself is still accepted.
  cases.push_back({"bearer 512", host_change(HostKind::OwnServer, "https://b.example", std::string(512, 'b'), 1), true});
  cases.push_back({"no consent", host_change(HostKind::OwnServer, "https://b.example", bearer16, 0), false});
  cases.push_back({"connect", host_change(HostKind::Connect, "https://connect.example", std::nullopt, 1), true});
  cases.push_back({"connect bearer", host_change(HostKind::Connect, "https://connect.example", bearer16, 1), false});
  for (const auto& c : cases) EXPECT_EQ(bouncer_host::check_change(c.c).has_value(), c.ok) << c.what;
}

class BouncerHostTest : public testing::SharedVaultTest {};

// Steps share the hosting role and use times 100, 200 and 300, so a stale consent time would show
// which write it came from.
TEST_F(BouncerHostTest, StoreReplaceAndGoBackToThisMac) {
  const auto activity = [&] { return query_int(conn(), "SELECT COUNT(*) FROM activity"); };
  // Taken as a baseline, so the counts below do not depend on the activity table starting empty.
  const auto before = activity();
  ASSERT_TRUE(vault().set_bouncer_host(false, host_change(HostKind::OwnServer, " https://brain.example// ",
                                                     std::string(20, 'x'), 1), 100));
  auto host = vault().bouncer_host(false);
  // Two layers are tested: the call succeeded, and a row exists. An absent row would be a success
  // holding an empty optional.
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->url, "https://brain.example");
  EXPECT_TRUE((*host)->has_bearer);
  EXPECT_EQ((*host)->consented_at, 100u);
  // The entry carries the normalized address, the same text that was stored.
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"), "My server at https://brain.example.");
  auto bearer = vault().bouncer_host_bearer(false);
  ASSERT_TRUE(bearer && *bearer);
  EXPECT_TRUE((*bearer)->equals(std::string(20, 'x')));

  // Hits the existing row of the role, so this covers the update half of the upsert.
  ASSERT_TRUE(vault().set_bouncer_host(false, host_change(HostKind::Connect, "https://connect.example", std::nullopt, 1), 200));
  host = vault().bouncer_host(false);
  EXPECT_EQ((*host)->consented_at, 200u);
  // The earlier bearer must be gone: the upsert overwrites it with NULL and does not keep a value
  // the new kind has no use for.
  EXPECT_FALSE((*host)->has_bearer);
  // The training role has a row of its own and is untouched by changes to hosting.
  EXPECT_FALSE(*vault().bouncer_host(true));

  ASSERT_TRUE(vault().set_bouncer_host(false, host_change(HostKind::ThisMac, "", std::nullopt, 0), 300));
  EXPECT_FALSE(*vault().bouncer_host(false));
  // Three accepted changes, the removal included, make three entries.
  EXPECT_EQ(activity(), before + 3);
  EXPECT_EQ(query_text(conn(), "SELECT operation FROM activity ORDER BY id DESC LIMIT 1"), "change bouncer brain host");

  // Plain http fails validation before the write starts.
  EXPECT_EQ(vault().set_bouncer_host(true, host_change(HostKind::Connect, "http://x", std::nullopt, 1), 1).error(),
            VaultErrorKind::InvalidInput);
  // Still three, so the refused change left no entry.
  EXPECT_EQ(activity(), before + 3);
}

}  // namespace
}  // namespace tovrel::vault
