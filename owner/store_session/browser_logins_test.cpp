/*
 * Checks how an owner session lists, fills, saves and updates the logins that belong to a web
 * page, and how it finds their one-time codes. The fixture creates a vault file for each test,
 * adds items straight through the vault guard and then asks the session about them. Calls that
 * hand out or change a secret take a proof made for one action, so a test pairs the call with a
 * matching proof, or with a different one, to see which rule refuses it. One test also edits
 * stored rows with SQL to reach states the session would not write.
 */
#include "owner/store_session/browser_logins.hpp"

#include <gtest/gtest.h>

#include "owner/testing/fake_owner_checks.hpp"
#include "owner/testing/store_texts.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/access/custom_label.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using browser::PageLogin;
using owner::testing::FakeOwnerChecks;
using owner::testing::ManualClock;
using vault::access::custom_field_name;

// Plain-text form of a field. The login helper wraps every value in a SecretValue; the flag alone
// decides whether the field is stored as secret.
struct Spec {
  std::string name;
  std::string value;
  bool secret = false;
};
Spec field(std::string name, std::string_view value, bool secret = false) {
  return Spec{std::move(name), std::string(value), secret};
}

// The parse result is dereferenced without a check, so pass only addresses that Page::parse
// accepts.
tovrel::browser::site::Page page(std::string_view address) { return *tovrel::browser::site::Page::parse(address); }

class BrowserLoginsTest : public ::testing::Test {
 protected:
  // The file has to exist before it can be unlocked. Both steps are fatal assertions, because the
  // helpers below dereference the unlocked guard without testing it.
  void SetUp() override {
    ASSERT_TRUE(session_.create_file((home_.path() / "v.db").string(), kPass));
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
  }
  // Adds the item through the vault itself, so a test can store logins that the session's own save
  // calls might refuse. A failed add is recorded as a non-fatal failure and gives id 0. The guard
  // is a local and is gone before the test calls the session again.
  std::int64_t login(std::string title, std::vector<Spec> fields) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::Login;
    for (const auto& f : fields) d.fields.push_back(vault::Field{f.name, vault::SecretValue(f.value), f.secret});
    auto guard = session_.unlocked();
    auto added = (*guard)->add(std::move(d));
    EXPECT_TRUE(added) << added.error().to_string();
    return added ? added->id : 0;
  }
  // The password is derived from the user name, so user "octo" gets "pw-octo". The user is copied
  // rather than moved because it is used twice, in arguments whose order of evaluation matters for
  // a moved string.
  std::int64_t github(std::string title, std::string user) {
    return login(std::move(title), {field("username", user), field("website", "https://github.com"),
                                    field("password", "pw-" + user, true)});
  }
  // Approval has to come first: authorize then yields a proof for that same action. The result is
  // dereferenced unchecked.
  OwnerProof proof(const OwnerAction& action) {
    checks_.approve(action);
    return *checks_.authorize(action, OwnerCheck::touch_id());
  }
  std::vector<std::string> titles(const std::vector<PageLogin>& logins) {
    std::vector<std::string> out;
    for (const auto& l : logins) out.push_back(l.title);
    return out;
  }

  // Members are built in this order and destroyed in reverse: the session needs the clock's
  // function, the checks need the session's slot and the clock, and the home outlives the session
  // whose file lies in it.
  tovrel::testing::TempHome home_;
  ManualClock clock_;
  OwnerSession session_{clock_.function()};
  FakeOwnerChecks checks_{session_.slot(), clock_};
  const tovrel::browser::site::Page page_ = page("https://github.com/login");
};

// Each login differs in one respect, so a wrong list points at the rule that broke. Expected to be
// absent are the secret website, the label that only ends in "URL", the other site and the
// archived login.
TEST_F(BrowserLoginsTest, APageListsOnlyFillableLoginsForItInTitleOrder) {
  const auto b = github("beta", "b");
  const auto upper = github("Alpha", "a1");
  const auto lower = github("alpha", "a2");
  const auto prefix = github("al", "a3");
  const auto u = [](std::string name) { return field("username", std::move(name)); };
  login("Secret website", {u("s"), field("website", "https://github.com", true), field("password", "pw", true)});
  // A custom label counts as an address when it starts with "URL"; the next login has the same
  // word at the end and is not listed.
  login("URL label", {u("l"), field(custom_field_name("URL of login"), "https://github.com"), field("password", "pw", true)});
  login("Label ends in url", {u("e"), field(custom_field_name("Login URL"), "https://github.com"), field("password", "pw", true)});
  // The first address field does not parse as a site, yet the login is listed through its second
  // one.
  login("Second site", {u("t"), field("website", "not a site"), field("url", "https://github.com"), field("password", "pw", true)});
  login("Other site", {u("o"), field("website", "https://gitlab.com"), field("password", "pw", true)});
  const auto archived = github("Archived", "z");
  ASSERT_TRUE(session_.archive(archived));
  const auto coded = login("With code", {u("c"), field("website", "https://github.com"), field("password", "pw", true),
                                         field(custom_field_name("OTP"), kSetup, true)});

  auto all = session_.all_logins_for_page(page_);
  ASSERT_TRUE(all) << all.error().message;
  // The order ignores case: by bytes, "Second site" would come before "al". The two titles that
  // differ only in case appear in the order they were added.
  EXPECT_EQ(titles(*all), (std::vector<std::string>{"al", "Alpha", "alpha", "beta", "Second site", "URL label",
                                                    "With code"}));
  EXPECT_EQ((*all)[0].id, prefix);
  EXPECT_EQ((*all)[1].id, upper);
  EXPECT_EQ((*all)[2].id, lower);
  EXPECT_EQ((*all)[3].id, b);
  EXPECT_TRUE((*all)[6].has_code);
  EXPECT_EQ((*all)[6].id, coded);

  // An archived login is refused like one that does not fit the page. The fill below carries a
  // proof for exactly this title, origin and id, so the refusal comes from the item and not from
  // the proof.
  EXPECT_EQ(session_.page_login(archived, page_).error().code, "no_match");
  auto fill = session_.fill_login(archived, page_, proof(act::FillLogin{"Archived", page_.origin(),
                                                                         static_cast<std::uint64_t>(archived)}));
  EXPECT_EQ(fill.error().code, "no_match");
}

// The page's list reads every login's fields at once; it must hold exactly the logins that
// reading each item by itself (`page_login`) finds, with the same usernames and code marks,
// including logins whose stored rows only a hand-edited file has.
TEST_F(BrowserLoginsTest, TheListIsWhatEachLoginReadByItselfGives) {
  const auto u = [](std::string name) { return field("username", std::move(name)); };
  const auto pw = field("password", "pw", true);
  const auto site = field("website", "https://github.com");
  // Holds every item made here, including those that must not be listed, so that the one-by-one
  // reading covers the refusals too.
  std::vector<std::int64_t> ids;
  ids.push_back(github("plain", "p"));
  // Its id is kept because the password row is later made non-secret, which should take the login
  // off the list.
  const auto plain_password = login("Plain password", {u("n"), site, pw});
  ids.push_back(plain_password);
  ids.push_back(login("Secret username", {field("username", "hidden-user", true), site, pw}));
  const auto no_username = login("No username", {u("gone"), site, pw});
  ids.push_back(no_username);
  // The value "123" is no setup text, so only the label could mark a code. For this login the test
  // checks just that both readings agree; the next two pin the mark itself.
  ids.push_back(login("Code by label", {u("c1"), site, pw, field(custom_field_name("OTP"), "123", true)}));
  ids.push_back(login("Code by value", {u("c2"), site, pw, field(custom_field_name("Recovery"), kSetup, true)}));
  ids.push_back(login("Not a code", {u("c3"), site, pw, field(custom_field_name("Recovery"), "words", false)}));
  ids.push_back(login("Subdomain", {u("s"), field("url", "https://www.github.com"), pw}));
  ids.push_back(login("Elsewhere", {u("e"), field("website", "https://example.org"), pw}));
  // Stored for example.org, as is the crafted login after it, so only the rows inserted below can
  // make either of them match the page.
  const auto twice = login("Name twice", {u("t"), field("website", "https://example.org"), pw});
  ids.push_back(twice);
  const auto crafted = login("Crafted rows", {u("first"), field("website", "https://example.org"), pw});
  ids.push_back(crafted);
  const auto archived = github("Archived", "a");
  ids.push_back(archived);
  ASSERT_TRUE(session_.archive(archived));
  {
    // Has a matching website and a secret password but is not of kind Login, so neither reading
    // may return it. The surrounding block ends the guard's life before the session is asked
    // again.
    vault::ItemDraft note;
    note.title = "A note";
    note.kind = vault::CredentialKind::Custom;
    note.fields.push_back(vault::Field{"website", vault::SecretValue("https://github.com"), false});
    note.fields.push_back(vault::Field{"password", vault::SecretValue("pw"), true});
    auto guard = session_.unlocked();
    auto added = (*guard)->add(std::move(note));
    ASSERT_TRUE(added);
    ids.push_back(added->id);
    auto conn = (*guard)->connection();
    ASSERT_TRUE(conn);
    // A fatal assertion returns only from this lambda, so after a failed statement the test still
    // runs on.
    const auto exec = [&](const std::string& sql) { ASSERT_TRUE((*conn)->exec(sql.c_str())) << sql; };
    // The rest supplies position, name, value and secret in that order, as ready SQL text; only
    // the item id is filled in here.
    const auto row = [](std::int64_t item, std::string_view rest) {
      return "INSERT INTO item_field (item_id, position, name, value, secret) VALUES (" + std::to_string(item) + ", " +
             std::string(rest) + ")";
    };
    // Rows the session would not write: a password that is not secret, a login without a username.
    exec("UPDATE item_field SET secret = 0 WHERE name = 'password' AND item_id = " + std::to_string(plain_password));
    exec("DELETE FROM item_field WHERE name = 'username' AND item_id = " + std::to_string(no_username));
    // A second "website" row placed first: the name's first value decides for both rows.
    exec(row(twice, "-1, 'website', 'https://github.com', 1"));
    // Positions that are not integers: -0.5 sorts before the stored username, a text after
    // every number.
    exec(row(crafted, "-0.5, 'username', 'earlier', 0"));
    // This is the only row of the crafted login that names the page's site, and it sorts last,
    // behind the website row for example.org. The login must still be found.
    exec(row(crafted, "'z', 'url', 'https://github.com', 0"));
  }

  auto all = session_.all_logins_for_page(page_);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<PageLogin> one_by_one;
  for (const auto id : ids) {
    auto one = session_.page_login(id, page_);
    if (one) {
      one_by_one.push_back(*one);
    } else {
      // Only "no_match" is an acceptable refusal; another error would mean that the single read
      // failed, not that the login does not fit.
      EXPECT_EQ(one.error().code, "no_match") << id;
    }
  }
  // The single reads come in the order of ids, so they need the list's own sorting before the two
  // can be compared by index.
  browser::sort_logins(one_by_one);
  // Fatal, because the loop indexes both vectors by the size of the first.
  ASSERT_EQ(all->size(), one_by_one.size());
  for (std::size_t n = 0; n < all->size(); ++n) {
    SCOPED_TRACE((*all)[n].title);
    EXPECT_EQ((*all)[n].id, one_by_one[n].id);
    EXPECT_EQ((*all)[n].title, one_by_one[n].title);
    EXPECT_EQ((*all)[n].username, one_by_one[n].username);
    EXPECT_EQ((*all)[n].has_code, one_by_one[n].has_code);
  }
  // Nine of the thirteen items remain. "Plain password", "Elsewhere", "Archived" and "A note" drop
  // out.
  EXPECT_EQ(titles(*all), (std::vector<std::string>{"Code by label", "Code by value", "Crafted rows", "Name twice",
                                                    "No username", "Not a code", "plain", "Secret username",
                                                    "Subdomain"}));
  // Agreement alone would also hold if both readings made the same mistake, so the notable values
  // are checked outright.
  for (const auto& l : *all) {
    if (l.title == "Crafted rows") {
      EXPECT_EQ(l.username, "earlier");
    }
    if (l.title == "Code by value") {
      EXPECT_TRUE(l.has_code);
    }
    if (l.title == "Not a code") {
      EXPECT_FALSE(l.has_code);
    }
    if (l.title == "Secret username") {
      EXPECT_EQ(l.username, "hidden-user");
    }
    if (l.title == "No username") {
      EXPECT_EQ(l.username, "");
    }
  }
}

// The typed text is trimmed and lower-cased, so "  OC " becomes "oc" and matches the start of
// "octo". The stored " octo" contains "oc" but starts with a space, so it stays out. An empty text
// gives all three logins.
TEST_F(BrowserLoginsTest, SuggestionsAndUsernameLookups) {
  github("One", "Octo");
  github("Two", " octo");
  login("Spaced", {field("username", "  Jane.Doe "), field("website", "https://github.com"), field("password", "p", true)});
  auto s = session_.suggestions_for_page(page_, "  OC ");
  ASSERT_TRUE(s);
  EXPECT_EQ(titles(*s), std::vector<std::string>{"One"}) << "stored names are lower-cased, not trimmed";
  EXPECT_EQ(session_.suggestions_for_page(page_, "")->size(), 3u);
  // The exact lookup is more lenient than the suggestions: "jane.doe" finds the stored "  Jane.Doe
  // ", with spaces and case ignored.
  auto found = session_.login_with_username(page_, "jane.doe");
  // Two layers are tested: the call succeeded, and it found a login.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->title, "Spaced");
}

TEST_F(BrowserLoginsTest, FillNeedsTheProofForThisPageAndItem) {
  const auto id = github("GitHub", "octo");
  const OwnerAction action = act::FillLogin{"GitHub", page_.origin(), static_cast<std::uint64_t>(id)};
  // The proof was granted, but for another origin, so it does not open this page's login.
  EXPECT_EQ(session_.fill_login(id, page_, proof(act::FillLogin{"GitHub", "https://evil.example", 1})).error().code,
            "owner_check_required");
  auto fill = session_.fill_login(id, page_, proof(action));
  ASSERT_TRUE(fill) << fill.error().message;
  EXPECT_EQ(fill->username, "octo");
  EXPECT_EQ(fill->password.view(), "pw-octo");
  // Here the proof fits the call exactly, so what refuses is the rule that the login must belong
  // to the page.
  EXPECT_EQ(session_.fill_login(id, page("https://gitlab.com"), proof(act::FillLogin{"GitHub", "https://gitlab.com",
                                                                                        static_cast<std::uint64_t>(id)}))
                .error(),
            browser::no_match());
  ASSERT_TRUE(session_.record_fill(id, "extension"));
  EXPECT_EQ(session_.record_fill(id + 100, "extension").error().code, "not_found");
}

TEST_F(BrowserLoginsTest, SaveCreateAndUpdateFromAPage) {
  // The stored name keeps its spaces and capital. It still counts as the same user as "octo"
  // below, and the message quotes it as stored, which explains the odd spacing in the expected
  // text.
  github("GitHub", " Octo ");
  const std::string origin = page_.origin();
  auto dup = session_.save_login("Again", "octo", SecretText("pw"), page_, proof(act::SaveLogin{"Again", "octo", origin}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "\"GitHub\" is in Tovrel for this page with the username  Octo . Nothing was saved.");

  auto saved = session_.save_login("Work", "work", SecretText("pw-w"), page_, proof(act::SaveLogin{"Work", "work", origin}));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(session_.page_login(*saved, page_)->username, "work");

  // Both lengths are refused although the proof is empty, so the length is judged before the proof
  // is.
  for (std::uint32_t bad : {11u, 65u}) {
    auto r = session_.create_login("New", "new", page_, bad, true, OwnerProof{});
    EXPECT_EQ(r.error().code, "refused") << bad;
  }
  auto created = session_.create_login("New", "new", page_, 20, false,
                                       proof(act::CreateLogin{"New", "new", origin, 20, 0}));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->password.size(), 20u);
  // Filling the new login must give the very password that creating it returned, which shows that
  // this value was the one stored.
  EXPECT_EQ(session_.fill_login(created->id, page_, proof(act::FillLogin{"New", origin,
                                                                          static_cast<std::uint64_t>(created->id)}))
                ->password.view(),
            created->password.view());

  // The second part of the target is the number an update has to name. It is 1 for the fresh
  // login, and passing 0 below gives "stale_item" even with an empty proof.
  const auto target = session_.page_login_update_target(*saved, page_, "work");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->second, 1);
  // For an update the username must match exactly: "Work" is not "work", unlike in the duplicate
  // check on saving.
  EXPECT_EQ(session_.page_login_update_target(*saved, page_, "Work").error().message, browser::kOtherUsername);
  const OwnerAction update = act::UpdatePassword{"Work", "work", origin, static_cast<std::uint64_t>(*saved), 1};
  EXPECT_EQ(session_.update_page_login(*saved, 0, "work", SecretText("x"), page_, OwnerProof{}).error().code,
            "stale_item");
  // The proof is made for "Work" too, so it matches the call and leaves the username as the reason
  // for the refusal.
  EXPECT_EQ(session_.update_page_login(*saved, 1, "Work", SecretText("x"), page_,
                                       proof(act::UpdatePassword{"Work", "Work", origin,
                                                                 static_cast<std::uint64_t>(*saved), 1}))
                .error()
                .message,
            browser::kOtherUsername);
  ASSERT_TRUE(session_.update_page_login(*saved, 1, "work", SecretText("new-pw"), page_, proof(update)));
  auto guard = session_.unlocked();
  EXPECT_EQ((*guard)->reveal(*saved, "password")->view(), "new-pw");
  EXPECT_EQ((*guard)->reveal(*saved, "username")->view(), "work");
}

// Looking a code up accepts the plain label "OTP" as well as no name at all, and answers with the
// full stored field name. Filling takes only that full name: the label gives "no_code" even with a
// proof made for it.
TEST_F(BrowserLoginsTest, CodesForAPage) {
  const auto otp = custom_field_name("OTP");
  const auto id = login("Coded", {field("username", "c"), field("website", "https://github.com"), field("password", "pw", true),
                                  field(otp, kSetup, true)});
  auto first = session_.page_code(id, page_, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->field, otp);
  EXPECT_EQ(session_.page_code(id, page_, "OTP")->field, otp);
  EXPECT_EQ(session_.page_code(id, page_, "PIN").error().code, "no_code");
  const std::string origin = page_.origin();
  auto by_label = session_.fill_code(id, "OTP", page_, proof(act::FillCode{"OTP", origin, static_cast<std::uint64_t>(id)}));
  EXPECT_EQ(by_label.error().code, "no_code");
  auto code = session_.fill_code(id, otp, page_, proof(act::FillCode{otp, origin, static_cast<std::uint64_t>(id)}));
  ASSERT_TRUE(code) << code.error().message;
  // The remaining time depends on the clock, so only its upper bound is checked.
  EXPECT_EQ(code->digits.size(), 6u);
  EXPECT_LE(code->seconds_left, 30u);
}

}  // namespace
}  // namespace tovrel::owner::owner_store
