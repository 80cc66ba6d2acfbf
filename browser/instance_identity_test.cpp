/*
 * Checks the rules an unsafe browser instance's identity must keep: which values are valid, how it
 * is described to the owner, how it passes through JSON, and what makes two identities differ. The
 * tests start from one valid Chrome value and change a few fields on a fresh copy, so a failure
 * points at what was changed. JSON shape and validity are tested apart, since a record can be
 * readable and still break the value rules.
 */
#include "browser/instance_identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovrel::browser::trust {
namespace {

// The fields are filled by position, so this list has to follow the declaration order of
// InstanceIdentity; two swapped strings would still compile.
InstanceIdentity chrome() {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/Users/me/Library/Application Support/Google/Chrome", "9222",
          {"remote-debugging-port"}};
}

// Builds a new chrome() on each call, so a change made for one case cannot reach another, and
// untouched fields keep their valid values.
InstanceIdentity with(const std::function<void(InstanceIdentity&)>& change) {
  InstanceIdentity id = chrome();
  change(id);
  return id;
}

TEST(InstanceIdentity, ValidityRules) {
  struct Case {
    std::string what;
    InstanceIdentity identity;
    bool valid;
  };
  // Limits are tried on both sides: 16 switches pass and 17 fail, port 65535 passes and 65536
  // fails. The 16 are one switch repeated, so duplicates are accepted. The row with both extension
  // switches keeps port 9222 from chrome(), so a port does not need its own switch in the list.
  // The overlong switch has 16 + 65 = 81 bytes, the overlong folder 1 + 700 = 701.
  const std::vector<Case> cases = {
      {"a debugging port", chrome(), true},
      {"extension switch only", with([](auto& i) { i.debugging = "none"; i.unsafe_switches = {"load-extension"}; }), true},
      {"pipe", with([](auto& i) { i.debugging = "pipe"; i.unsafe_switches = {"remote-debugging-pipe"}; }), true},
      {"both extension switches",
       with([](auto& i) { i.unsafe_switches = {"disable-extensions-except", "load-extension"}; }), true},
      {"empty component", with([](auto& i) { i.profile_dir = "/Users//me"; }), true},
      {"16 switches", with([](auto& i) { i.unsafe_switches.assign(16, "remote-debugging-port"); }), true},
      {"port 65535", with([](auto& i) { i.debugging = "65535"; }), true},
      {"bundle id of 128 bytes", with([](auto& i) { i.bundle_id = std::string(128, 'b'); }), true},
      {"no switch", with([](auto& i) { i.unsafe_switches.clear(); }), false},
      {"17 switches", with([](auto& i) { i.unsafe_switches.assign(17, "remote-debugging-port"); }), false},
      {"switch with dashes", with([](auto& i) { i.unsafe_switches = {"--remote-debugging-port"}; }), false},
      {"a safe switch", with([](auto& i) { i.unsafe_switches = {"incognito"}; }), false},
      {"switch of 81 bytes",
       with([](auto& i) { i.unsafe_switches = {"remote-debugging" + std::string(65, 'x')}; }), false},
      {"relative folder", with([](auto& i) { i.profile_dir = "Library/Chrome"; }), false},
      {"dot component", with([](auto& i) { i.profile_dir = "/Users/./me"; }), false},
      {"dot-dot component", with([](auto& i) { i.profile_dir = "/Users/me/.."; }), false},
      {"folder of 701 bytes", with([](auto& i) { i.profile_dir = "/" + std::string(700, 'p'); }), false},
      {"bundle id of 129 bytes", with([](auto& i) { i.bundle_id = std::string(129, 'b'); }), false},
      {"right-to-left override", with([](auto& i) { i.bundle_id = "com.google.\u202EChrome"; }), false},
      {"zero-width space", with([](auto& i) { i.bundle_id = "com.google.\u200BChrome"; }), false},
      {"line feed in team", with([](auto& i) { i.team_id = "EQHX\nZ8M8AV"; }), false},
      {"empty team", with([](auto& i) { i.team_id = ""; }), false},
      {"team of 33 bytes", with([](auto& i) { i.team_id = std::string(33, 'T'); }), false},
      {"port with leading zero", with([](auto& i) { i.debugging = "09222"; }), false},
      {"port with sign", with([](auto& i) { i.debugging = "+9222"; }), false},
      {"port 0", with([](auto& i) { i.debugging = "0"; }), false},
      {"port 65536", with([](auto& i) { i.debugging = "65536"; }), false},
      {"unknown transport", with([](auto& i) { i.debugging = "socket"; }), false},
  };
  // The label is printed because a bare true/false mismatch would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.identity.valid(), c.valid) << c.what;
}

TEST(InstanceIdentity, DescriptionNamesBrowserFolderAndTransport) {
  // The folder is shortened to its last two components, so /Users/me/Library/Application
  // Support/Google/Chrome is shown as …/Google/Chrome.
  EXPECT_EQ(chrome().description(),
            "Google Chrome instance (data folder \u2026/Google/Chrome, remote debugging on port 9222) \u2014 all its "
            "profiles");
  // A folder of exactly two components still gets the ellipsis in front.
  EXPECT_EQ(with([](auto& i) {
              i.bundle_id = "net.imput.helium";
              i.profile_dir = "/data/helium";
              i.debugging = "pipe";
            }).description(),
            "Helium instance (data folder \u2026/data/helium, remote debugging via pipe) \u2014 all its profiles");
  // This bundle id has no friendly name here and is shown as it stands. With debugging set to
  // "none", the text speaks of extension switches instead of a transport.
  EXPECT_EQ(with([](auto& i) {
              i.bundle_id = "org.example.Browser";
              i.debugging = "none";
              i.unsafe_switches = {"load-extension"};
            }).description(),
            "org.example.Browser instance (data folder \u2026/Google/Chrome, unsafe extension switches) \u2014 all "
            "its profiles");
}

TEST(InstanceIdentity, JsonIsCompactInFieldOrderAndReadsBackInAnyOrder) {
  const InstanceIdentity id = chrome();
  EXPECT_EQ(id.write(),
            R"({"bundle_id":"com.google.Chrome","team_id":"EQHXZ8M8AV","profile_dir":"/Users/me/Library/Application Support/Google/Chrome","debugging":"9222","unsafe_switches":["remote-debugging-port"]})");
  // Writing and reading back must lose nothing, because identities are compared field by field.
  EXPECT_EQ(InstanceIdentity::read(id.write()), id);
  // The guard sorts its keys and may escape "/".
  auto sorted = InstanceIdentity::read(
      R"({"bundle_id":"com.google.Chrome","debugging":"9222","profile_dir":"\/Users\/me\/Library\/Application Support\/Google\/Chrome","team_id":"EQHXZ8M8AV","unsafe_switches":["remote-debugging-port"]})");
  EXPECT_EQ(sorted, id);
}

TEST(InstanceIdentity, StrictJsonRefusesExtraMissingAndMistypedKeys) {
  // In order: an extra key, a missing key, a number, a null and a plain string in the wrong place,
  // a repeated key, an array, and text that is no JSON.
  const std::vector<std::string> refused = {
      R"({"bundle_id":"b","team_id":"t","profile_dir":"/p","debugging":"none","unsafe_switches":["load-extension"],"pid":1})",
      R"({"bundle_id":"b","team_id":"t","profile_dir":"/p","debugging":"none"})",
      R"({"bundle_id":"b","team_id":"t","profile_dir":"/p","debugging":9222,"unsafe_switches":["load-extension"]})",
      R"({"bundle_id":"b","team_id":null,"profile_dir":"/p","debugging":"none","unsafe_switches":["load-extension"]})",
      R"({"bundle_id":"b","team_id":"t","profile_dir":"/p","debugging":"none","unsafe_switches":"load-extension"})",
      R"({"bundle_id":"b","bundle_id":"b","team_id":"t","profile_dir":"/p","debugging":"none","unsafe_switches":[]})",
      R"(["bundle_id"])",
      "not json",
  };
  for (const auto& text : refused) {
    auto read = InstanceIdentity::read(text);
    // ASSERT leaves the test here, since error() may be called only on a failed result.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().code, "invalid_input");
  }
}

TEST(InstanceIdentity, SwitchOrderMakesAnotherInstance) {
  // The switch list is compared position by position, so the same two switches in reverse order
  // are unequal.
  const InstanceIdentity a = with([](auto& i) { i.unsafe_switches = {"load-extension", "remote-debugging-port"}; });
  const InstanceIdentity b = with([](auto& i) { i.unsafe_switches = {"remote-debugging-port", "load-extension"}; });
  EXPECT_NE(a, b);
  EXPECT_EQ(a, with([](auto& i) { i.unsafe_switches = {"load-extension", "remote-debugging-port"}; }));
  EXPECT_NE(chrome(), with([](auto& i) { i.debugging = "9223"; }));
}

}  // namespace
}  // namespace tovrel::browser::trust
