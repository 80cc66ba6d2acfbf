#include "questions/envelope.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovrel::questions::envelope {
namespace {

TEST(NewQid, IsAValidFreshId) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto qid = new_qid();
    ASSERT_TRUE(qid);
    EXPECT_TRUE(valid_qid(*qid)) << *qid;
    seen.insert(*qid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ValidQid, RefusesOtherForms) {
  for (std::string_view bad : {"AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA+A",
                               "AAAAAAAAAAAAAAAAAAAA/A", "AAAAAAAAAAAAAAAAAAAAAB"}) {
    EXPECT_FALSE(valid_qid(bad)) << bad;
  }
  for (std::string_view good : {"AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAQ", "AAAAAAAAAAAAAAAAAAAAAg",
                                "AAAAAAAAAAAAAAAAAAAAAw"}) {
    EXPECT_TRUE(valid_qid(good)) << good;
  }
}

}  // namespace
}  // namespace tovrel::questions::envelope
