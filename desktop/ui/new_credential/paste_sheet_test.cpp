#include "desktop/ui/new_credential/paste_sheet.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/new_credential/controls.hpp"
#include "desktop/ui/new_credential/examples.hpp"
#include "desktop/ui/new_credential/paste_field.hpp"
#include "vault/detect/detect.hpp"

namespace tovrel::desktop::ui::new_credential {
namespace {

const std::string kMasked(kMask);

vault::detect::Detected with_field(std::string name, std::string_view value, bool secret) {
  vault::detect::Detected d;
  d.fields.push_back(vault::Field{std::move(name), vault::SecretValue(value), secret});
  return d;
}

TEST(PasteSummary, MaskedValuesShowOnlyAPublicPrefixOrAShortScheme) {
  const auto key = vault::detect::detect(kExamples[0].text);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(masked_value(key[0]), "sk-ant-" + kMasked);
  const auto url = vault::detect::detect(kExamples[2].text);
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(masked_value(url[0]), "postgresql://" + kMasked);
  struct Case {
    std::string_view value;
    std::string want;
  };
  for (const Case& c : {Case{"abcdefghijklmnopq://x", kMasked}, Case{"my_db://x", kMasked}, Case{"redis://x", "redis://" + kMasked},
                        Case{"://x", kMasked}}) {
    EXPECT_EQ(masked_value(with_field("url", c.value, true)), c.want) << c.value;
  }
  EXPECT_EQ(masked_value(with_field("note", "plain", false)), kMasked);
  // A plain primary field gives way to the first secret one.
  auto d = with_field("user", "me", false);
  d.fields.push_back(vault::Field{"url", vault::SecretValue("mysql://u:p@h/d"), true});
  d.variable_field = "user";
  EXPECT_EQ(masked_value(d), "mysql://" + kMasked);
}

TEST(PasteSummary, DotenvLinesReadNameEqualsMaskAndRowsNameTheirProvider) {
  const auto found = vault::detect::detect(kExamples[1].text);
  ASSERT_GE(found.size(), 3u);
  const auto lines = masked_paste(found);
  for (std::size_t i = 0; i < found.size(); ++i) {
    ASSERT_TRUE(found[i].variable);
    EXPECT_TRUE(lines[i].starts_with(*found[i].variable + "=")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(kMasked)) << lines[i];
  }
  EXPECT_EQ(provider_label(vault::detect::Detected{}), "Secret");
  EXPECT_EQ(environment_chip(vault::agents::Environment::Local), "Development");
  EXPECT_EQ(environment_chip(vault::agents::Environment::Production), "Production");
}

TEST(PasteChoices, RowsFollowTheTextByKeyAndComeBackTickedWhenTheKeyChanges) {
  auto first = vault::detect::detect("A_KEY=sk-ant-api03-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nB_TOKEN=ghp_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n");
  ASSERT_EQ(first.size(), 2u);
  Choices c;
  c.follow(first);
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_EQ(c.rows[0].key, row_key(first[0]));
  c.rows[0].title = "Mine";
  c.rows[1].chosen = false;
  // The second line goes; the first keeps what the owner gave it.
  auto second = vault::detect::detect("A_KEY=sk-ant-api03-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
  c.follow(second);
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0].title, "Mine");
  // Back again: a fresh, ticked row with its suggested title.
  c.follow(first);
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_TRUE(c.rows[1].chosen);
  EXPECT_EQ(c.rows[1].title, first[1].title);
}

TEST(PasteControls, TheFolderButtonStaysBetween90And240Points) {
  EXPECT_EQ(folder_button_width(4), 90);
  EXPECT_EQ(folder_button_width(100), 134);
  EXPECT_EQ(folder_button_width(400), 240);
}

TEST(PasteExamples, SamplesHaveTheirShapes) {
  EXPECT_EQ(kExamples[0].text.size(), 45u);
  EXPECT_EQ(kExamples[1].text.size(), 158u);
  EXPECT_TRUE(kExamples[1].text.ends_with('\n'));
  EXPECT_EQ(kExamples[2].text.size(), 58u);
}

}  // namespace
}  // namespace tovrel::desktop::ui::new_credential
