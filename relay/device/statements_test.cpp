/*
 * Pins the bytes of the device statements and the rules for names. One table compares each
 * statement builder with a literal, so a changed label, field order or separator fails here before
 * it breaks the clients that build the same bytes. The other tests cover trailing slashes, the
 * edges of the join and the accepted names.
 */
#include "relay/device/statements.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovrel_relay::device {
namespace {

// Copies by range, not as a C string, so the 0x00 separators stay in the text that is compared.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Statements, AreTheLabelAndFieldsJoinedWithSingleZeroBytes) {
  using namespace std::string_literals;
  struct Case {
    Bytes got;
    std::string want;
  };
  // With no previous hash and no link both fields are signed as "-", and the entry key is also the
  // signer.
  const ListStatement root{"acc_abcdefgh23", 1, std::nullopt, "root", "KEY", std::nullopt, "Laptop", "KEY"};
  const ListStatement add{"acc_abcdefgh23", 12, "PREV", "add", "NEW", "LINK", std::nullopt, "KEY"};
  const ShareStatement share{"acc_abcdefgh23", 3, "PREV", "share", std::nullopt, std::nullopt, "t_abcdefgh23", "KEY"};
  // The s suffix keeps each literal's full length; read as a C string it would end at the first
  // zero byte. A version starts a new literal because \0 directly followed by 12 would be the
  // octal escape \012, a single newline byte.
  const Case cases[] = {
      {sign_in_message("https://r.example", "t_abcdefgh23", "KEY", "NONCE"),
       "tovrel-relay sign-in v1\0https://r.example\0t_abcdefgh23\0KEY\0NONCE"s},
      {connect_message("https://r.example", "KEY"), "tovrel-relay connect v1\0https://r.example\0KEY"s},
      {connect_recovery_message("https://r.example", "KEY", "CH"),
       "tovrel-relay connect v1\0https://r.example\0KEY\0recovery\0CH"s},
      {account_message("https://r.example", "KEY", "REC"), "tovrel-connect account v1\0https://r.example\0KEY\0REC"s},
      {account_sign_in_message("https://r.example", "acc_abcdefgh23", "KEY", "N"),
       "tovrel-connect sign-in v1\0https://r.example\0acc_abcdefgh23\0KEY\0N"s},
      {account_recover_message("https://r.example", "acc_abcdefgh23", "KEY", "REC"),
       "tovrel-connect recover v1\0https://r.example\0acc_abcdefgh23\0KEY\0REC"s},
      {account_join_message("https://r.example", "acc_abcdefgh23", "LINK", "KEY", "Phone"),
       "tovrel-connect join v1\0https://r.example\0acc_abcdefgh23\0LINK\0KEY\0Phone"s},
      {account_join_cancel_message("https://r.example", "acc_abcdefgh23", "LINK", "KEY"),
       "tovrel-connect join-cancel v1\0https://r.example\0acc_abcdefgh23\0LINK\0KEY"s},
      {account_recovery_rotate_message("https://r.example", "acc_abcdefgh23", "KEY", "OLD", "NEW"),
       "tovrel-connect recovery-rotate v1\0https://r.example\0acc_abcdefgh23\0KEY\0OLD\0NEW"s},
      {account_list_message("https://r.example", root),
       "tovrel-connect device-list v1\0https://r.example\0acc_abcdefgh23\0" "1\0-\0root\0KEY\0-\0Laptop\0KEY"s},
      {account_list_message("https://r.example", add),
       "tovrel-connect device-list v1\0https://r.example\0acc_abcdefgh23\0" "12\0PREV\0add\0NEW\0LINK\0-\0KEY"s},
      {share_list_message("https://r.example", share),
       "tovrel-connect share-list v1\0https://r.example\0acc_abcdefgh23\0" "3\0PREV\0share\0-\0-\0t_abcdefgh23\0KEY"s},
      {peer_join_message("https://r.example", "acc_abcdefgh23", "LINK", "acc_zzzzzzzzzz", "ROOT", "KEY"),
       "tovrel-connect peer-join v1\0https://r.example\0acc_abcdefgh23\0LINK\0acc_zzzzzzzzzz\0ROOT\0KEY"s},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.got), c.want);
}

TEST(Statements, TrailingSlashesOfTheOriginAreDropped) {
  const Bytes bare = connect_message("https://r.example", "KEY");
  for (const char* origin : {"https://r.example/", "https://r.example//", "https://r.example///"}) {
    EXPECT_EQ(connect_message(origin, "KEY"), bare) << origin;
  }
  // n parts have n - 1 separators: none for no parts, and one zero byte between two empty ones.
  EXPECT_EQ(joined({}).size(), 0u);
  EXPECT_EQ(joined({"", ""}), Bytes{0});
}

TEST(Names, CanonicalNamesAreTrimmedAndBounded) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Trimming comes before the other rules, so " - " is refused as "-". 64 bytes is the last
  // accepted length. The bytes c2 85 are U+0085, a control character, while c3 a9 is a printable
  // letter that must pass.
  const Case cases[] = {
      {"  Laptop \t", "Laptop"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" - ", std::nullopt},
      {"--", "--"},
      {"my\tlaptop", std::nullopt},
      {"bell\x7f", std::nullopt},
      {"c1 \xc2\x85 control", std::nullopt},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_name(c.name), c.want) << c.name;
  EXPECT_EQ(name_format_sentence("device name"),
            "The device name is 1 to 64 bytes with no control character, and not \u201c-\u201d.");
}

}  // namespace
}  // namespace tovrel_relay::device
