/*
 * Checks the pure helpers behind the credential page, with no window or session: the link made
 * from a website value, the sorting of detail lines, and the footer text.
 */
#include "desktop/ui/item_screens/field_rows.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/item_screens/detail_body.hpp"

namespace tovrel::desktop::ui::items {
namespace {

TEST(WebsiteRow, OpensHttpAndHttpsSitesAsWritten) {
  const auto bare = website_link("  Mail.Example.COM/login?x=1 ");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "mail.example.com");
  // Only the displayed host is lowercased; the URL keeps the case as typed and gains https.
  EXPECT_EQ(bare->url, "https://Mail.Example.COM/login?x=1");
  const auto plain = website_link("HTTP://intranet.example.com/a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "http://intranet.example.com/a");
  EXPECT_FALSE(website_link("ftp://files.example.com"));
  EXPECT_FALSE(website_link("not a site"));
}

TEST(DetailLines, SetupKeysAndImportSourcesAreToldApart) {
  DetailLine setup{"x_a", "OTP", std::string("JBFHX9CSUMMI2IFV"), false, false};
  EXPECT_TRUE(looks_like_setup(setup));
  DetailLine uri{"x_b", "Recovery", std::string("otpauth://totp/A?secret=JBFHX9CSUMMI2IFV"), false, false};
  EXPECT_TRUE(looks_like_setup(uri));
  // Hidden and without a value: the label "OTP" alone does not make it an exposed set-up.
  DetailLine hidden{"x_c", "OTP", std::nullopt, true, true};
  EXPECT_FALSE(looks_like_setup(hidden));
  EXPECT_TRUE(import_source_label("1Password Vault"));
  EXPECT_TRUE(import_source_label("Source record"));
  // No trailing space, so the prefix test fails.
  EXPECT_FALSE(import_source_label("1Password"));
}

TEST(Footer, AddedThenChangedJoinedByAMiddleDot) {
  const std::uint64_t now = 1'800'000'000;
  // Equal times mean never changed, so there is no "Changed" part.
  EXPECT_EQ(footer_text(false, false, now - 30, now - 30, now), "Added just now");
  EXPECT_EQ(footer_text(false, false, now - 30, std::nullopt, now), "Added just now");
  // 7200 seconds are 2 hours and 120 seconds are 2 minutes.
  EXPECT_EQ(footer_text(false, false, now - 7200, now - 120, now), "Added 2 h ago \u00B7 Changed 2 min ago");
  EXPECT_EQ(footer_text(true, true, std::nullopt, std::nullopt, now), "Imported from 1Password");
  // The second flag alone decides whether the source is named.
  EXPECT_EQ(footer_text(true, false, now - 30, std::nullopt, now), "Imported \u00B7 Added just now");
  EXPECT_EQ(footer_text(false, false, std::nullopt, std::nullopt, now), "");
}

}  // namespace
}  // namespace tovrel::desktop::ui::items
