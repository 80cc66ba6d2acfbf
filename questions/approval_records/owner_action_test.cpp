/*
 * Checks the texts an owner action yields, the filters that shape them, and how the action behaves
 * as a value. Small builders make runs, actions and declarations with few fields set, so an
 * expected text shows what the defaults give. Most tests walk a table whose actual strings or
 * actions are built first and compared in a loop, with a name, a text or an index printed on
 * failure. Expected sentences are written out in full, so a change of wording, filtering or length
 * limit has to be made here as well. The last two tests leave the texts aside and cover equality,
 * the place in the declared order, copies and moves.
 */
#include "questions/approval_records/owner_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::broker::approvals::owner_auth {
namespace {

using namespace act;

PendingRun run_of(std::string agent) {
  PendingRun r;
  r.id = 11;
  r.agent = std::move(agent);
  return r;
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. The
// three-byte ellipsis therefore counts as one, which a check on size() would get wrong.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// U+202E is a format character, not a control character, so short_name lets it through while
// short_device_name drops it. Both outcomes are pinned below.
const std::string kRlo = "\u202E";  // right-to-left override

TEST(OwnerActionShortening, FiltersAndFallbacks) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::string fifty(50, 'x');
  const Case cases[] = {
      {"quotes and controls only", short_device_name("\"\x01\x7f\"\u0085"), "unknown"},
      {"only blanks", short_name("   \t"), "unknown"},
      {"blanks kept untrimmed", short_name(" a "), " a "},
      {"cut to 40", short_device_name(fifty), std::string(40, 'x')},
      {"filtered chars do not count", short_name("\"\"" + std::string(40, 'y') + "z"), std::string(40, 'y')},
      {"device drops direction marks", short_device_name("ab" + kRlo + "cd\u200B\uFEFF"), "abcd"},
      {"agent keeps direction marks", short_name("ab" + kRlo + "cd"), "ab" + kRlo + "cd"},
      {"https prefix only", short_site("https://example.com/a?b=c"), "example.com/a?b=c"},
      {"http prefix and blank", short_site("http://exa mple.com"), "example.com"},
      {"prefix is case-sensitive", short_site("HTTPS://example.com"), "HTTPS://example.com"},
      {"site of only blanks", short_site("https:// \t"), "a website"},
      {"site keeps 64", short_site(std::string(70, 's')), std::string(64, 's')},
      {"non-ascii dropped from site", short_site("ex\u00E4mple.com"), "exmple.com"},
      {"safety words", safety_words("Apple banana-cherry 12 date"), "pple bananacherry  date"},
      {"fingerprint cut to 14", key_fingerprint("AB CD EF 01 23 45 67 ZZ"), "AB CD EF 01 23"},
      {"account id", account_id("acc_1-2 3!xyzxyzxyzxyz"), "acc_123xyzxyzx"},
      {"host name keeps https path out", host_name("https://brain.example.com:8443/v1"), "brain.example.com:8443"},
      {"host name keeps http", host_name("http://h/x"), "http:"},
      {"bare https prefix", host_name("https://"), "unknown"},
      {"empty host", host_name("/path"), "unknown"},
      {"host words on mac", host_words(0, "ignored"), "on this computer"},
      {"host words server", host_words(1, "10.0.0.2"), "on your server 10.0.0.2"},
      {"host words connect", host_words(9, "c.example"), "at Tovrel Connect c.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Eleven a and 59 b make 70 characters, over the limit of 60. The ellipsis takes one place, so
  // the last 59 characters remain and the whole is 60 long. A host of exactly 60 stays uncut and
  // gets no ellipsis.
  const std::string long_host = std::string(11, 'a') + std::string(59, 'b');
  EXPECT_EQ(host_name(long_host), "\u2026" + std::string(59, 'b'));
  EXPECT_EQ(host_name(std::string(60, 'c')), std::string(60, 'c'));
}

// An alternative with every field at its default except those `set` fills in.
template <class T, class F>
OwnerAction with(F set) {
  // The empty braces zero the numbers and flags and leave the optionals empty, so what a lambda
  // does not set has a known value.
  T a{};
  set(a);
  // The return converts the alternative through OwnerAction's implicit constructor.
  return a;
}

TEST(OwnerActionTexts, TitlesAndReasonsOfFlaggedAndComposedActions) {
  struct Case {
    OwnerAction action;
    std::string_view title;
    std::string reason;
  };
  const Project shop{"k", "shop", {}};
  // Rows come in pairs where a flag, an optional or a count changes the text. For the browser
  // instance, debugging set to false already gives another title than debugging left empty, so
  // presence matters and not just the value. The agent's name keeps its direction mark in the run
  // texts, whereas the device name in the last row loses it.
  const Case cases[] = {
      {TrustBrowserInstance{}, "Trust a browser profile", "allow this exact browser debugging instance"},
      {with<TrustBrowserInstance>([](auto& a) { a.debugging = false; }), "Allow browser debugging",
       "allow this exact browser debugging instance"},
      {with<ReplacePairedDevice>([](auto& a) { a.older.kind = vault::DeviceKind::Watch; }), "Remove an Apple Watch",
       "remove the older paired Apple Watch"},
      {ReplacePairedDevice{}, "Remove an iPhone", "remove the older paired iPhone"},
      {with<CliCode>([](auto& a) { a.copy = true; }), "Copy a one-time code", "copy a CLI one-time code"},
      {GrantExactRequest{}, "Confirm with Touch ID", "grant access for this exact request"},
      {with<FillLogin>([](auto& a) {
         // The inner quotes are dropped, so the only quotes left in the reason are the pair the
         // sentence puts around the title.
         a.title = "Bank \"main\"";
         // A site loses its scheme but keeps its path, unlike the host address further down, where
         // "/x" is cut off.
         a.site = "https://bank.example/login";
       }),
       "Fill a password", "fill \"Bank main\" on bank.example/login"},
      {ApproveRun{run_of("codex" + kRlo)}, "Allow once", "approve a run of agent \"codex" + kRlo + "\""},
      {ClassifyAndApprove{run_of("a"), Environment::Staging}, "Allow once",
       "classify as Staging and approve a run of agent \"a\""},
      {ClassifyAndApprove{run_of("a"), Environment::Production}, "Allow as Production",
       "classify as Production and approve a run of agent \"a\""},
      {AllowProduction{run_of("a"), shop, ActionKind::Delete}, "Confirm with Touch ID",
       "allow production for \"shop\": deleting or irreversible actions (run of agent \"a\")"},
      {with<GrantCredentials>([](auto& a) { a.items = {4}; }), "Confirm with Touch ID",
       "give an agent access to 1 credentials"},
      {BindVariables{{EnvBinding{}}}, "Confirm with Touch ID", "bind 1 environment variable"},
      {BindVariables{}, "Confirm with Touch ID", "bind 0 environment variables"},
      {ConnectAgent{}, "Confirm with Touch ID", "give an agent a new token"},
      {with<ChangeModelHost>([](auto& a) {
         a.address = "https://gpu.example/x";
         a.host_kind = 1;
       }),
       "Change the bouncer brain host", "run the bouncer brain on your server gpu.example"},
      {with<SwitchTemporaryCredentials>([](auto& a) {
         a.credential_kind = 1;
         a.use = true;
       }),
       "Use temporary credentials", "give agents a GitHub token for each run instead of this item's long-lived key"},
      {with<ChangeTemporaryCredentials>([](auto& a) { a.credential_kind = 6; }), "Change temporary credentials",
       "change what a credential made for each run of this item can do and where Tovrel asks for them"},
      {with<PasskeySignIn>([](auto& a) {
         a.site = "https://id.example";
         // A set binding makes the reason say "in your browser"; the next row leaves it empty and
         // gets "for a macOS request".
         a.browser_binding = "tab";
         a.extensions.prf = vault::passkey::PasskeyPrfInput{{1}, std::nullopt, false};
         // One byte of data, so the text must use the singular "1 byte".
         a.extensions.large_blob = vault::passkey::LargeBlobWrite{{1}};
       }),
       "Sign in with a passkey",
       "sign in to id.example with a passkey in your browser, and give the page a key made from the passkey, "
       "and store 1 byte with the passkey"},
      {with<PasskeySignIn>([](auto& a) {
         a.site = "id.example";
         // A write of zero bytes is present but stores nothing, so no clause about storing may
         // appear.
         a.extensions.large_blob = vault::passkey::LargeBlobWrite{};
       }),
       "Sign in with a passkey", "sign in to id.example with a passkey for a macOS request"},
      {with<CreatePasskey>([](auto& a) { a.request.rp_id = "id.example"; }), "Create a passkey",
       "create a passkey for id.example for a macOS request"},
      {with<ShareVault>([](auto& a) {
         a.peer_name = "Ann";
         a.vault_name = "Work";
         // Digits are not kept in safety words, so "42" filters down to nothing and the "both
         // show" ending is left out altogether.
         a.safety_words = "42";
       }),
       "Share a vault", "share \"Work\" with \"Ann\" through Tovrel Connect"},
      {with<ShareVault>([](auto& a) {
         a.peer_name = "Ann";
         a.vault_name = "Work";
         // Small letters and the blank survive the filter, so here the ending appears.
         a.safety_words = "red fox";
       }),
       "Share a vault", "share \"Work\" with \"Ann\" through Tovrel Connect; both show: red fox"},
      {with<JoinShare>([](auto& a) { a.peer.peer_name = "Ann"; }), "Join a shared vault",
       "join a vault shared by \"Ann\" through Tovrel Connect"},
      {with<EndShare>([](auto& a) {
         a.leave = true;
         a.peer.peer_name = "Ann";
         a.peer.vault_name = "W";
       }),
       "Leave a shared vault", "leave \"W\", shared by \"Ann\" through Tovrel Connect"},
      {with<ChangeGroup>([](auto& a) { a.change.change = ConnectGroupChange::Remove{"id", "Bo\x07"}; }),
       "Change your family or team", "remove \"Bo\" from your Tovrel Connect family or team"},
      {with<RemoveAccountDevice>([](auto& a) {
         a.device_name = "Mini";
         // The two z are not hexadecimal digits and are dropped, the blank stays, and the key
         // reads "12 ab".
         a.fingerprint = "zz12 ab";
       }),
       "Remove a device from Tovrel Connect",
       "remove the device \"Mini\" (key 12 ab) from your Tovrel Connect account"},
      {with<ConnectRemoteAgent>([](auto& a) {
         a.name = "bot";
         a.return_host = "LOCALHOST";
       }),
       "Connect a remote agent", "connect \"bot\", which returns to localhost, to this computer"},
      {with<ConnectRemoteAgent>([](auto& a) {
         a.name = "bot";
         a.return_host = "ci.example";
       }),
       "Connect a remote agent", "connect \"bot\", which returns to ci.example, to this computer"},
      {SetTailnetRoute{}, "Stop the tailnet route",
       "stop the tailnet route of this computer; approvals go through Tovrel relay"},
      {on_device("d1", "Phone" + kRlo, ShowSecret{3}), "Confirm with Touch ID",
       "show the secret values of an item on Phone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(touch_id_title(c.action), c.title) << c.reason;
    EXPECT_EQ(reason(c.action), c.reason);
  }
}

TEST(OwnerActionTexts, PasskeyExtrasAsSentences) {
  // The order is that of the struct's members: 5 bytes written, then prf, then large_blob_read.
  // The two things given to the page share one sentence and the write gets its own.
  const PasskeyExtras both{5, true, true};
  EXPECT_EQ(both.sentences(),
            " The page also gets a key made from the passkey and the data stored with the passkey."
            " The page also stores 5 bytes with the passkey in Tovrel.");
  EXPECT_EQ(PasskeyExtras{}.reason(), "");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((PasskeyExtras{std::nullopt, false, true}.reason()), ", and give the page the data stored with the passkey");
}

FirstUseDeclaration declared(std::uint64_t item, Environment env) {
  FirstUseDeclaration d;
  d.item_id = item;
  d.declaration.environment = env;
  return d;
}

TEST(OwnerActionTexts, GrantReasonEndingsAndFolders) {
  FirstUseOffer offer;
  offer.folder = "/home/me/shop";
  // Neither item has an existing declaration, so at first only the declarations passed with the
  // action can put an environment into the text.
  offer.items = {FirstUseItem{1, "", std::nullopt}, FirstUseItem{2, "", std::nullopt}};
  struct Case {
    std::vector<FirstUseDeclaration> declarations;
    std::string want_tail;
  };
  // The environments alone choose the ending: production only, production mixed with others, or no
  // production. They are listed in a fixed order, not the order given, so production before
  // development still reads "development, production". Two staging items name staging once.
  const Case cases[] = {
      {{declared(1, Environment::Production)}, "save declarations: production; production asks each run"},
      {{declared(1, Environment::Production), declared(2, Environment::Development)},
       "save declarations: development, production; later clean non-production runs may skip asking; production "
       "asks each run"},
      {{}, "save declarations: ; later clean runs may start without asking"},
      {{declared(2, Environment::Staging), declared(1, Environment::Staging)},
       "save declarations: staging; later clean runs may start without asking"},
  };
  for (const auto& c : cases) {
    const std::string got = reason(ApproveFirstUse{run_of("codex"), offer, c.declarations});
    EXPECT_TRUE(got.starts_with("approve run of \"codex\"; grant \"shop\" + subfolders; ")) << got;
    EXPECT_TRUE(got.ends_with(c.want_tail)) << got;
  }

  // An item without a chosen declaration falls back to its existing one.
  offer.items[1].existing = vault::agents::Declaration{};
  // A default Declaration reads as local, and it reaches the text although the action's own list
  // is empty.
  EXPECT_TRUE(reason(ApproveFirstUse{run_of("a"), offer, {}}).ends_with("save declarations: local; later clean "
                                                                        "runs may start without asking"));

  // Each of these folders has no usable last part: none at all, only blanks, or only quotes that
  // the filter drops. The text then shows "/" in place of an empty name.
  for (const std::string folder : {"/", "/srv/   ", "/a/\"\"/"}) {
    offer.folder = folder;
    EXPECT_TRUE(reason(ApproveFirstUse{run_of("a"), offer, {}}).contains("grant \"/\" + subfolders")) << folder;
  }
  // A trailing slash does not count as an empty last part, so the name is still "app".
  offer.folder = "/srv/app/";
  EXPECT_TRUE(reason(ApproveFirstUse{run_of("a"), offer, {}}).contains("grant \"app\" + subfolders"));
}

TEST(OwnerActionTexts, GrantReasonStaysWithinItsBudget) {
  FirstUseOffer offer;
  offer.folder = "/p/" + std::string(120, 'f');
  for (std::uint64_t i = 1; i <= 4; ++i) offer.items.push_back(FirstUseItem{i, "", std::nullopt});
  // Four different environments give the longest list and, with production among them, both
  // endings. That fixed wording takes 175 characters, which leaves 25 of the 200 for the two
  // names.
  const std::vector<FirstUseDeclaration> all = {declared(1, Environment::Local), declared(2, Environment::Development),
                                                declared(3, Environment::Staging),
                                                declared(4, Environment::Production)};
  // Without names the sentence leaves room for 25 characters: 12 for the agent, 13 for the folder.
  const std::string got = reason(ApproveFirstUse{run_of(std::string(120, 'a')), offer, all});
  // Counted in characters, not bytes: the two ellipses take three bytes each, so size() would be
  // 204.
  EXPECT_EQ(chars(got), 200u) << got;
  // Names are cut in the middle, and an odd character goes to the end: 12 is 5 + ellipsis + 6, and
  // 13 is 6 + ellipsis + 6.
  EXPECT_TRUE(got.starts_with("approve run of \"aaaaa\u2026aaaaaa\"; grant \"ffffff\u2026ffffff\" + subfolders")) << got;

  // Short names are not cut.
  const std::string short_one = reason(ApproveFirstUse{run_of("bot"), FirstUseOffer{"/x/app", offer.items, 0}, all});
  EXPECT_TRUE(short_one.starts_with("approve run of \"bot\"; grant \"app\"")) << short_one;
}

TEST(OwnerActionEquality, FieldByFieldAndRecursive) {
  EXPECT_EQ(OwnerAction(ShowSecret{1}), OwnerAction(ShowSecret{1}));
  EXPECT_NE(OwnerAction(ShowSecret{1}), OwnerAction(ShowSecret{2}));
  // Both hold the same field and item, so only the kind tells them apart. Consent to show a code
  // must not pass as consent to copy it.
  EXPECT_NE(OwnerAction(ShowCode{"otp", 1}), OwnerAction(CopyCode{"otp", 1}));
  // The two wrapped actions are built separately, so this holds only if the comparison looks at
  // the inner actions and not at the pointers to them.
  EXPECT_EQ(OwnerAction(on_device("d", "n", ShowSecret{1})), OwnerAction(on_device("d", "n", ShowSecret{1})));
  EXPECT_NE(OwnerAction(on_device("d", "n", ShowSecret{1})), OwnerAction(on_device("d", "n", ShowSecret{2})));
  EXPECT_NE(OwnerAction(TrustBrowserInstance{}), with<TrustBrowserInstance>([](auto& a) { a.debugging = false; }));
  EXPECT_EQ(ShareEntry::make("a", "b"), (ShareEntry{"a", "b", std::nullopt}));
  EXPECT_NE((ConnectGroupChange{ConnectGroupChange::Add{"x", "y"}}),
            (ConnectGroupChange{ConnectGroupChange::Remove{"x", "y"}}));

  const OwnerAction copied = OwnerAction(ApproveRun{run_of("a")});
  EXPECT_EQ(run(copied)->agent, "a");
  EXPECT_FALSE(run(ClassifyAndApprove{run_of("a"), Environment::Local}));
}

// An action keeps its kind, its fields and its place in the declared order through copies,
// assignments across kinds and moves; the owner gate reads that place for the account actions.
TEST(OwnerActionValue, KindPlaceAndFieldsSurviveCopiesAssignmentsAndMoves) {
  struct Case {
    OwnerAction action;
    std::size_t index;
  };
  // Most rows sit at the edges of the groups, where a wrong offset would show: 8 and 9 are the
  // last of the first group and the first of the second, 18 and 19 the next such pair. An
  // alternative added or moved ahead of a row shifts its number.
  const std::vector<Case> cases = {
      {TrustBrowserInstance{}, 0},
      {ChangeOwnerChecks{1, 2}, 8},
      {ShowSecret{7}, 9},
      {FillCode{"otp", "example.com", 3}, 18},
      {PasskeySignIn{}, 19},
      {ApproveRun{run_of("a")}, 24},
      {on_device("d", "n", ShowSecret{1}), 54},
      {AddAccountDevice{"acct", "Mac", "key", "words", 5}, 56},
      {TakeCopyWithoutHistory{"copy", "device", 9}, 73},
      {TurnOnRemoteAccess{}, 78},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action.index(), c.index);
    OwnerAction copy = c.action;
    EXPECT_EQ(copy, c.action) << c.index;
    EXPECT_EQ(copy.index(), c.index);
    for (const auto& other : cases) {
      // A fresh copy is the target each time, so the ten rows give a hundred assignments, within
      // one kind, across kinds and across groups.
      OwnerAction assigned = other.action;
      assigned = c.action;
      EXPECT_EQ(assigned, c.action) << other.index << " -> " << c.index;
      if (other.index != c.index) {
        EXPECT_NE(other.action, c.action);
      }
    }
    // Self-assignment goes through a reference, since compilers may warn about a plain copy =
    // copy.
    const auto& self = copy;
    copy = self;
    EXPECT_EQ(copy, c.action);
    OwnerAction moved = std::move(copy);
    EXPECT_EQ(moved, c.action);
  }
  const OwnerAction fill = FillCode{"otp", "example.com", 3};
  // An assertion that ends the test, because get returns null for another kind and the site is
  // read through that pointer below.
  ASSERT_TRUE(fill.is<FillCode>());
  EXPECT_FALSE(fill.is<ShowCode>());
  EXPECT_EQ(fill.get<FillCode>()->site, "example.com");
  EXPECT_EQ(fill.get<ShowSecret>(), nullptr);
}

}  // namespace
}  // namespace tovrel::broker::approvals::owner_auth
