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
  const Response lines = Response::success("one\ntwo");
  EXPECT_EQ(write_compact(lines).view().find('\n'), std::string_view::npos);
}

TEST(OwnerResponse, BothFormsReadBackToTheSameRecord) {
  CodeData code;
  code.code = SecretText("123456");
  code.seconds_left = 17;
  const Response responses[] = {
      Response::success("The code.", std::move(code)),
      Response::success("Copied.", CodeData{std::nullopt, 9, true}),
      Response::success("Signed in.", SessionData{SecretText("tovrel_cli_x"), 30}),
      Response::success("90 days.", LifetimeData{90}),
      Response::success("Exported.", ExportData{"{}\n{}\n"}),
      Response::error("wrong_key", "The passphrase is incorrect, or the vault file is damaged."),
  };
  for (const auto& r : responses) {
    const SecretText compact = write_compact(r);
    for (const SecretText& text : {compact.clone(), write_indented(r)}) {
      auto back = read_response(text.view());
      ASSERT_TRUE(back) << text.view() << ": " << back.error().detail;
      EXPECT_EQ(write_compact(*back).view(), compact.view());
    }
  }
  EXPECT_EQ(write_compact(responses[1]).view(),
            R"({"ok":true,"code":"ok","message":"Copied.","data":{"type":"code","seconds_left":9,"copied":true}})");
}

TEST(OwnerResponse, ReadingIsStrictAboutWhatItKnows) {
  auto no_data = read_response(R"({"ok":true,"code":"ok","message":"m","extra":1})");
  ASSERT_TRUE(no_data);
  EXPECT_EQ(data_type(no_data->data), "none");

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

  auto unknown = read_response(R"({"ok":true,"code":"ok","message":"m","data":{"type":"nothing"}})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().detail.find("none, status, code, session, items, item, events, agents, agent, token, "
                                        "remote_token, lifetime, requests, runs, patterns, activity, export, "
                                        "bindings, added"),
            std::string::npos)
      << unknown.error().detail;
}

}  // namespace
}  // namespace tovrel::owner::wire
