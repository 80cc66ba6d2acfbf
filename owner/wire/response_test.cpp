/*
 * Checks the answer half of the owner wire: exact written text, reading back from the compact and
 * the indented form, and refusal of malformed answers. The central set is one filled sample for
 * each payload type, kept in the order of the tag table and shared by the round trip and the
 * layout test. Records are compared by writing them again and comparing the texts, since Response
 * has no equality operator. Smaller tests pin down what such a comparison cannot show, such as
 * null against left out and the defaults of optional members.
 */
#include "owner/wire/response.hpp"

#include <gtest/gtest.h>

namespace tovrel::owner::wire {
namespace {

TEST(OwnerResponse, AnErrorIsWrittenInMemberOrderWithNoPayload) {
  const Response busy = Response::error("busy", "Tovrel has too many command-line connections.");
  EXPECT_EQ(write_compact(busy).view(),
            R"({"ok":false,"code":"busy","message":"Tovrel has too many command-line connections.","data":{"type":"none"}})");
  EXPECT_EQ(write_indented(busy).view(),
            "{\n  \"ok\": false,\n  \"code\": \"busy\",\n  \"message\": \"Tovrel has too many command-line "
            "connections.\",\n  \"data\": {\n    \"type\": \"none\"\n  }\n}");
  // A line break inside a message must come out escaped. A raw one would split the compact answer,
  // which has to stay on one line.
  const Response lines = Response::success("one\ntwo");
  EXPECT_EQ(write_compact(lines).view().find('\n'), std::string_view::npos);
}

TEST(OwnerResponse, BothFormsReadBackToTheSameRecord) {
  // A code that is shown, as opposed to the copied one in the list below, where the code is
  // nullopt and `copied` is true.
  CodeData code;
  code.code = SecretText("123456");
  code.seconds_left = 17;
  const Response responses[] = {
      Response::success("The code.", std::move(code)),
      Response::success("Copied.", CodeData{std::nullopt, 9, true}),
      Response::success("Signed in.", SessionData{agent::wire::AgentSecret("tovrel_cli_x"), 30}),
      Response::success("90 days.", LifetimeData{90}),
      Response::success("Exported.", ExportData{"{}\n{}\n"}),
      Response::error("wrong_key", "The passphrase is incorrect, or the vault file is damaged."),
  };
  for (const auto& r : responses) {
    const SecretText compact = write_compact(r);
    // The clone leaves `compact` in place for the comparison inside the loop, and the indented
    // form goes through the same steps.
    for (const SecretText& text : {compact.clone(), write_indented(r)}) {
      auto back = read_response(text.view());
      ASSERT_TRUE(back) << text.view() << ": " << back.error().detail;
      // The read record is written compactly whichever form it came from, so both must lead back
      // to the same bytes.
      EXPECT_EQ(write_compact(*back).view(), compact.view());
    }
  }
  // Pins the copied case: there is no "code" member at all, not even a null one.
  EXPECT_EQ(write_compact(responses[1]).view(),
            R"({"ok":true,"code":"ok","message":"Copied.","data":{"type":"code","seconds_left":9,"copied":true}})");
}

TEST(OwnerResponse, ReadingIsStrictAboutWhatItKnows) {
  // Leaves out "data" and adds an unknown member. The first reads as the "none" payload, the
  // second is skipped.
  auto no_data = read_response(R"({"ok":true,"code":"ok","message":"m","extra":1})");
  ASSERT_TRUE(no_data);
  EXPECT_EQ(data_type(no_data->data), "none");

  // Each line breaks one rule: null data, a missing message, a repeated "ok", data without a tag,
  // a day count of 2^32, a code payload without "seconds_left", and a number where a boolean
  // belongs.
  const char* refused[] = {
      R"({"ok":true,"code":"ok","message":"m","data":null})",
      R"({"ok":true,"code":"ok"})",
      R"({"ok":true,"ok":false,"code":"ok","message":"m"})",
      R"({"ok":true,"code":"ok","message":"m","data":{}})",
      R"({"ok":true,"code":"ok","message":"m","data":{"type":"lifetime","days":4294967296}})",
      R"({"ok":true,"code":"ok","message":"m","data":{"type":"code","copied":true}})",
      R"({"ok":1,"code":"ok","message":"m"})",
  };
  for (const char* line : refused) EXPECT_FALSE(read_response(line)) << line;

  // The error must list the tags in the order of the table, so adding or moving a tag means
  // changing this text too.
  auto unknown = read_response(R"({"ok":true,"code":"ok","message":"m","data":{"type":"nothing"}})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().detail.find("none, status, code, session, items, item, events, agents, agent, token, "
                                        "remote_token, lifetime, requests, runs, patterns, activity, export, "
                                        "bindings, added"),
            std::string::npos)
      << unknown.error().detail;
}


// Leaves the variable, the connector and the three times unset, so that a test can check how
// absent values are written. every_shape fills them in on its own copy.
ItemView plain_item() {
  ItemView v;
  v.id = 7;
  v.name = "GitHub";
  v.kind = vault::CredentialKind::Login;
  v.revision = 3;
  v.secret_fields = {"password"};
  v.details = {{"Username", "octo", false}, {"Password", std::nullopt, true}};
  v.declaration = {"", "local", "low", "read-only", "reversible", std::nullopt, true};
  return v;
}

// Filled by position, so swapping two fields of the same type in AgentRow would still compile and
// change what these values mean.
AgentRow agent_row() { return AgentRow{4, "claude", 100, false, 200, false, true}; }

// Every shape with something in it, so that a member dropped by the writer or the reader
// shows as a difference between the first and the second writing.
std::vector<Response> every_shape() {
  // The order of the entries matters: the round trip test expects entry i to have the tag at
  // position i of kDataTypes. A new payload type needs its sample at the matching place.
  std::vector<Response> out;
  out.push_back(Response::success("Tovrel is running."));
  StatusView status{"0.5.20", VaultState::Unlocked, "/v/a.db", "running", "/s/broker.sock", false, true, 0, 2, 1};
  out.push_back(Response::success("Tovrel is running.", status));
  CodeData code;
  code.code = SecretText("123456");
  code.seconds_left = 12;
  out.push_back(Response::success("The code.", std::move(code)));
  out.push_back(Response::success("Signed in.", SessionData{agent::wire::AgentSecret("tovrel_cli_abc"), 30}));
  // The outer braces are the payload, the next the list and the innermost one row; the later list
  // samples are nested in the same way.
  out.push_back(Response::success("1 item.", ItemsData{{{7, "GitHub", vault::CredentialKind::Login, "gh", "", 3, false,
                                                         "GITHUB_TOKEN"}}}));
  ItemView item = plain_item();
  item.variable = VariableView{"GITHUB_TOKEN", "password", {"api.github.com"}};
  item.connector = "https://api.github.com";
  item.added = 10;
  item.changed = 11;
  item.used = 12;
  out.push_back(Response::success("GitHub", item));
  out.push_back(Response::success("History.", EventsData{{{1, 10, "created", "Added."}}}));
  out.push_back(Response::success("Agents.", AgentsData{{agent_row()}}));
  // One agent view with an entry in each of its three lists. The grant carries a complete rule, so
  // the nested rule members take part in the round trip too.
  AgentView agent{agent_row(),
                  {{7, "GitHub", "/src/app", GrantMode::Bouncer, {{"git push"}, {"--force"}, 99, 5, "be careful"}}},
                  {{7, "GitHub", "read"}},
                  {{1, 4, "claude", 7, "GitHub", "deploy", "/src", 50, "open"}}};
  out.push_back(Response::success("claude", agent));
  out.push_back(Response::success("Token.", TokenData{agent_row(), agent::wire::AgentSecret("tvl_secret")}));
  out.push_back(Response::success(
      "Remote.", RemoteTokenData{agent_row(), agent::wire::AgentSecret("tvl_remote"), "https://relay.example/mcp"}));
  out.push_back(Response::success("90 days.", LifetimeData{90}));
  out.push_back(Response::success("Requests.", RequestsData{{{2, 4, "claude", 7, "GitHub", "r", "/", 5, "denied"}}}));
  out.push_back(Response::success(
      "Runs.", RunsData{{{3, "claude", {"git", "push"}, "/src", {"GITHUB_TOKEN"}, "ship", "medium", "push it", "chat",
                          40, true}}}));
  out.push_back(Response::success("Patterns.", PatternsData{{{5, "git push *", "active", 4, 9, 1000}}}));
  out.push_back(Response::success("Activity.", ActivityData{{{6, 20, "claude", "GitHub", "run", "allow", "rule"}}}));
  out.push_back(Response::success("Exported.", ExportData{"{}\n{}\n"}));
  // One bound variable with an empty reason and one refused with a reason, so both outcomes are
  // covered.
  out.push_back(Response::success("Bound.", BindingsData{{{7, "GITHUB_TOKEN", true, ""}, {8, "X", false, "No."}}}));
  out.push_back(Response::success(
      "Added.", AddedData{{{9, "Stripe", vault::CredentialKind::ApiKey, "STRIPE_KEY", "production", "Work / Pay",
                            "Stripe · production"}}}));
  return out;
}

TEST(OwnerResponse, EveryShapeReadsBackFromBothForms) {
  const auto responses = every_shape();
  // Fails when a tag is added without a sample. It also has to stop the test, because the loop
  // indexes kDataTypes by the position of the response.
  ASSERT_EQ(responses.size(), kDataTypes.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const Response& r = responses[i];
    EXPECT_EQ(data_type(r.data), kDataTypes[i]);
    const SecretText compact = write_compact(r);
    // The export sample holds line breaks in its text, so this check has a real case to catch.
    EXPECT_EQ(compact.view().find('\n'), std::string_view::npos);
    for (const SecretText& text : {compact.clone(), write_indented(r)}) {
      auto back = read_response(text.view());
      ASSERT_TRUE(back) << text.view() << ": " << back.error().detail;
      // The text comparison alone would not name the alternative that was read, so the variant's
      // index is checked as well.
      EXPECT_EQ(back->data.index(), i);
      EXPECT_EQ(write_compact(*back).view(), compact.view());
    }
  }
}

// Uses the JSON library's own output as the reference for the hand-driven Writer: the compact text
// is parsed, and both forms must equal its dump.
TEST(OwnerResponse, BothFormsAreLaidOutExactlyAsNlohmannLaysOutTheSameDocument) {
  auto responses = every_shape();
  // Empty lists are added because an indented layout treats them specially: they stay "[]" on one
  // line, with no break between the brackets. The agent view checks this one level deeper.
  responses.push_back(Response::success("No items.", ItemsData{}));
  responses.push_back(Response::success("a", AgentView{agent_row(), {}, {}, {}}));
  for (const Response& r : responses) {
    const std::string compact(write_compact(r).view());
    // The ordered type keeps members as they were read. The library's default object type sorts
    // its keys, and the dump would then differ in order alone.
    const auto doc = json::OrderedJson::parse(compact);
    EXPECT_EQ(compact, doc.dump());
    EXPECT_EQ(std::string(write_indented(r).view()), doc.dump(2)) << compact;
  }
}

TEST(OwnerResponse, InlineViewsStandBesideTheTag) {
  // The last three values are empty optionals, not zeros. The expected text shows them as null, as
  // it does the missing broker socket, whereas an absent one-time code is left out.
  StatusView locked{"0.5.20", VaultState::Locked, "/v/a.db", "not started", std::nullopt, false, false, {}, {}, {}};
  EXPECT_EQ(write_compact(Response::success("Tovrel is running.", locked)).view(),
            R"({"ok":true,"code":"ok","message":"Tovrel is running.","data":{"type":"status","version":"0.5.20",)"
            R"("vault":"locked","vault_path":"/v/a.db","broker":"not started","broker_socket":null,"touch_id":false,)"
            R"("session":false,"waiting_runs":null,"open_requests":null,"items_to_review":null}})");
  const std::string item(write_compact(Response::success("GitHub", plain_item())).view());
  // Searches for fragments, so the middle of the item is not pinned. The last fragment ends in two
  // closing braces, which proves that the times are the last members of the data and the data the
  // last member of the answer.
  for (const char* member : {R"("data":{"type":"item","id":7,)", R"("variable":null)", R"("connector":null)",
                             R"("added":null,"changed":null,"used":null}})"}) {
    EXPECT_NE(item.find(member), std::string::npos) << member << " in " << item;
  }
  // Here the word "agent" appears twice: as the tag, and as the key of a nested object holding the
  // agent's row.
  AgentView agent{agent_row(), {}, {}, {}};
  EXPECT_NE(write_compact(Response::success("a", agent)).view().find(R"({"type":"agent","agent":{"id":4,)"),
            std::string_view::npos);
}

TEST(OwnerResponse, AShapeWithoutARequiredMemberFailsTheWholeAnswer) {
  // Each payload has one thing wrong. Some lack a member, such as "token", "mcp_url", an item's
  // "service" or an agent's "requests". Others hold a value that is not accepted: "password" as a
  // kind, "open" as a vault state, 2^32 approvals, a null export text, or an object in place of
  // the list of runs.
  const char* refused[] = {
      R"({"type":"session","idle_minutes":3})",
      R"({"type":"token","token":"t"})",
      R"({"type":"remote_token","agent":{"id":1,"name":"a","created_at":0,"revoked":false,"token_expires_at":0,"token_expired":true,"sees_all":false},"token":"t"})",
      R"({"type":"items"})",
      R"({"type":"items","items":[{"id":1,"name":"a","kind":"login","project":"","revision":1,"archived":false}]})",
      R"({"type":"items","items":[{"id":1,"name":"a","kind":"password","service":"","project":"","revision":1,"archived":false}]})",
      R"({"type":"agent","agent":{"id":1,"name":"a","created_at":0,"revoked":false,"token_expires_at":0,"token_expired":true,"sees_all":false},"grants":[],"operations":[]})",
      R"({"type":"status","version":"0.5.20","vault":"open","broker":"running","touch_id":false,"session":false})",
      R"({"type":"patterns","patterns":[{"id":1,"display":"d","state":"active","approvals":4294967296,"uses":1,"last_used_at":0}]})",
      R"({"type":"export","jsonl":null})",
      R"({"type":"runs","runs":{}})",
  };
  for (const char* data : refused) {
    // In the format string `{{` gives one brace, `{}` takes the payload and the final `}}` closes
    // the answer. The payload's own braces are an argument and need no escaping.
    const std::string line = fmt::format(R"({{"ok":true,"code":"ok","message":"m","data":{}}})", data);
    EXPECT_FALSE(read_response(line)) << data;
  }
}

TEST(OwnerResponse, OptionalRowMembersReadAsTheirDefaults) {
  // The row has no "folder" and carries an unknown member with an object inside. The first must
  // read as empty text, the second must be skipped whole.
  auto added = read_response(
      R"({"ok":true,"code":"ok","message":"m","data":{"type":"added","items":[{"id":1,"name":"a","kind":"api_key",)"
      R"("variable":null,"environment":"local","summary":"a","extra":{"x":1}}]}})");
  ASSERT_TRUE(added) << added.error().detail;
  // std::get throws if another payload was read, and at throws if the list is empty, so a wrong
  // result ends as a test failure and not as a bad access.
  EXPECT_EQ(std::get<AddedData>(added->data).items.at(0).folder, "");
  // A binding that succeeded may leave out its reason, which then reads as empty text.
  auto bound = read_response(
      R"({"ok":true,"code":"ok","message":"m","data":{"type":"bindings","results":[{"item_id":1,"name":"A","bound":true}]}})");
  ASSERT_TRUE(bound) << bound.error().detail;
  EXPECT_EQ(std::get<BindingsData>(bound->data).results.at(0).reason, "");
  // The vault state is given as an object with a null value, which must read the same as the plain
  // text "unlocked". The socket and the three counts are missing, and the count checked below
  // stays nullopt, not 0.
  auto status = read_response(
      R"({"ok":true,"code":"ok","message":"m","data":{"type":"status","version":"0.5.20","vault":{"unlocked":null},)"
      R"("broker":"running","touch_id":false,"session":true}})");
  ASSERT_TRUE(status) << status.error().detail;
  EXPECT_EQ(std::get<StatusView>(status->data).vault, VaultState::Unlocked);
  EXPECT_EQ(std::get<StatusView>(status->data).waiting_runs, std::nullopt);
}

}  // namespace
}  // namespace tovrel::owner::wire
