/*
 * Checks that drafts compare by value, including the order and stored field of their details, and
 * that extra_field reaches the right text for each enum value.
 */
#include "owner/model/item_draft.hpp"

#include <gtest/gtest.h>

namespace tovrel::owner::model {
namespace {

// One visible detail and one hidden detail with a blank value and a stored field, so the tests can
// vary each part separately.
ItemDraft two_details() {
  ItemDraft d;
  d.name = "GitHub";
  d.category = CredentialKind::Login;
  d.details = {DetailDraft{false, "Region", "eu", std::nullopt}, DetailDraft{true, "PIN", "", "x_70696e"}};
  return d;
}

TEST(ItemDraft, EqualityComparesEveryFieldAndTheDetailsInOrder) {
  const ItemDraft base = two_details();
  const ItemDraft copy = base;
  EXPECT_EQ(copy, base);

  ItemDraft reordered = base;
  std::swap(reordered.details[0], reordered.details[1]);
  EXPECT_NE(reordered, base);

  ItemDraft other_stored = base;
  other_stored.details[1].stored_field = "x_70696f";
  EXPECT_NE(other_stored, base);

  ItemDraft no_stored = base;
  // An absent stored field differs from a present one, so losing the link to a stored value counts
  // as a change.
  no_stored.details[1].stored_field.reset();
  EXPECT_NE(no_stored, base);

  ItemDraft shorter = base;
  shorter.details.pop_back();
  EXPECT_NE(shorter, base);
}

TEST(ItemDraft, ExtraFieldsNameTheirDraftTexts) {
  ItemDraft d;
  const ExtraField all[] = {ExtraField::Username, ExtraField::Website,   ExtraField::Host,
                            ExtraField::DatabaseName, ExtraField::FieldName, ExtraField::PublicLabel};
  int n = 0;
  // The returned reference writes straight into the draft. Six different digits would expose two
  // enum values sharing one text.
  for (ExtraField f : all) extra_field(d, f) = std::to_string(n++);
  EXPECT_EQ(d.username, "0");
  EXPECT_EQ(d.website, "1");
  EXPECT_EQ(d.host, "2");
  EXPECT_EQ(d.database_name, "3");
  EXPECT_EQ(d.field_name, "4");
  EXPECT_EQ(d.public_label, "5");
}

}  // namespace
}  // namespace tovrel::owner::model
