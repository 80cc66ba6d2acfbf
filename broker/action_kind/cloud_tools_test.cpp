/*
 * Checks the cloud command-line rules against tables of argument lists, each test passing the two
 * functions of one program to expect_rules together with its table. Where the first function
 * returns an ActionKind, as for aws and vercel, a row holds a kind and a certainty flag. Where
 * both return bool, it holds two bools, so columns and functions must stay in step. The lists
 * leave out the program word, so an empty one is the bare program name. The tests share no state.
 */
#include "broker/action_kind/cloud_tools.hpp"

#include <gtest/gtest.h>

#include "broker/action_kind/test_words.hpp"

namespace tovrel::broker::action_kind {
namespace {

// Kind and certainty are separate answers: `s3api put-object` and `sts assume-role` share a kind,
// but just the first is certain. With --output, `json` leaves describe-instances a read, while
// `out.txt` costs it both answers.
TEST(ActionAwsRulesTest, KindAndCertainty) {
  const std::vector<KindCase> cases = {
      {{"s3", "ls"}, R, true},
      {{"s3", "ls", "s3://bucket"}, R, true},
      {{"--region=us-east-1", "s3", "ls"}, R, true},
      {{"s3", "rb", "s3://bucket"}, D, true},
      {{"s3", "cp", "a", "s3://bucket/a"}, C, true},
      {{"s3", "sync", ".", "s3://b"}, C, true},
      {{"s3"}, C, false},
      {{}, C, false},
      {{"ec2", "describe-instances"}, R, true},
      {{"--region", "eu-west-1", "ec2", "describe-instances", "--output", "json"}, R, true},
      {{"--profile", "prod", "sts", "get-caller-identity"}, R, true},
      {{"ec2", "describe-instances", "--output", "out.txt"}, C, false},
      {{"ec2", "describe-instances", "--query", "Reservations[].Instances[]"}, R, true},
      {{"s3api", "get-object", "--bucket", "b", "--key", "k", "out"}, C, false},
      {{"s3api", "put-object", "--bucket", "b", "--key", "k"}, C, true},
      {{"ec2", "terminate-instances", "--instance-ids", "i-1"}, C, true},
      {{"ec2", "run-instances"}, C, false},
      {{"sts", "assume-role", "--role-arn", "x"}, C, false},
      {{"logs", "tail", "/aws/lambda/x", "--follow"}, R, true},
      {{"dynamodb", "scan", "--table-name", "t"}, R, true},
      {{"configure", "list"}, R, true},
      {{"configure", "set", "k", "v"}, C, false},
  };
  expect_rules(cases, aws, aws_certain);
}

// The second column is not the opposite of the first: `show` is true in both, `apply` in the
// second alone and `plan` in neither. A read must therefore count as certain here.
TEST(ActionTerraformRulesTest, ReadsAndCertainCommands) {
  const std::vector<BoolCase> cases = {
      {{"show"}, true, true},
      {{"state", "list"}, true, true},
      {{"workspace", "show"}, true, true},
      {{"output", "-json"}, true, true},
      {{"-chdir=infra", "show"}, true, true},
      {{"plan"}, false, false},
      {{"apply"}, false, true},
      {{"apply", "-auto-approve"}, false, true},
      {{"destroy"}, false, true},
      {{"state", "rm", "x"}, false, true},
      {{"workspace", "new", "x"}, false, false},
      {{"init"}, false, false},
      {{}, false, false},
  };
  expect_rules(cases, terraform, terraform_certain);
}

// The second word is judged per group: `apps list` is a read, but `ssh list` is in neither column.
// An app option ahead of `status` must not hide it.
TEST(ActionFlyRulesTest, ReadsAndKnownChanges) {
  const std::vector<BoolCase> cases = {
      {{"status"}, true, false},
      {{"logs", "-a", "app"}, true, false},
      {{"-a", "app", "status"}, true, false},
      {{"apps", "list"}, true, false},
      {{"secrets", "list"}, true, false},
      {{"config", "show"}, true, false},
      {{"ssh", "console"}, false, false},
      {{"ssh", "list"}, false, false},
      {{"deploy"}, false, true},
      {{"deploy", "--app", "x"}, false, true},
      {{"scale", "count", "2"}, false, true},
      {{"secrets", "set", "A=1"}, false, true},
      {{"--app", "x", "secrets", "unset", "A"}, false, true},
      {{"machine", "stop", "m1"}, false, true},
      {{"apps", "open"}, false, false},
      {{}, false, false},
  };
  expect_rules(cases, fly, fly_change);
}

// `-a app ps` is neither read nor change, although `ps` alone is a read, because its first
// argument is -a. The same option after `apps:info` changes nothing.
TEST(ActionHerokuRulesTest, OnlyTheFirstArgumentCounts) {
  const std::vector<BoolCase> cases = {
      {{"ps"}, true, false},
      {{"apps:info"}, true, false},
      {{"apps:info", "-a", "app"}, true, false},
      {{"-a", "app", "ps"}, false, false},
      {{"config:set", "A=1"}, false, true},
      {{"pg:reset", "--confirm", "app"}, false, true},
      {{"run", "bash"}, false, false},
      {{}, false, false},
  };
  expect_rules(cases, heroku, heroku_change);
}

// The values of a leading `-p proj` or `--api-key k` must not be taken for the command. `list`
// reads under customers but not under logs.
TEST(ActionStripeRulesTest, ReadsAndKnownChanges) {
  const std::vector<BoolCase> cases = {
      {{"customers", "list"}, true, false},
      {{"customers", "list", "--limit", "3"}, true, false},
      {{"customers", "retrieve", "cus_1"}, true, false},
      {{"get", "/v1/charges"}, true, false},
      {{"-p", "proj", "customers", "list"}, true, false},
      {{"logs", "tail"}, true, false},
      {{"logs", "list"}, false, false},
      {{"customers", "create", "-d", "email=a@b"}, false, true},
      {{"--api-key", "k", "customers", "delete", "cus_1"}, false, true},
      {{"post", "/v1/refunds"}, false, true},
      {{"trigger", "payment_intent.succeeded"}, false, false},
      {{"listen"}, false, false},
      {{}, false, false},
  };
  expect_rules(cases, stripe, stripe_change);
}

// With no command word the program deploys, so an empty list and a lone --prod both give P. In
// `--token t site.dir` the value t is passed over, which makes site.dir the first operand. `build
// --prod` keeps P without being certain.
TEST(ActionVercelRulesTest, KindAndCertainty) {
  const std::vector<KindCase> cases = {
      {{}, P, true},
      {{"--prod"}, P, true},
      {{"deploy"}, P, true},
      {{"./site"}, P, true},
      {{"--token", "t", "site.dir"}, P, true},
      {{"ls"}, R, true},
      {{"ls", "--prod"}, R, true},
      {{"--scope", "team", "ls"}, R, true},
      {{"env", "ls"}, R, true},
      {{"domains", "ls"}, R, true},
      {{"site.example"}, P, true},  // a first operand with "." is a folder to deploy
      {{"logs", "app.example"}, R, true},
      {{"env"}, C, false},
      {{"domains"}, C, false},
      {{"env", "add", "X"}, C, true},
      {{"env", "pull"}, C, true},
      {{"promote", "x"}, C, true},
      {{"link"}, C, true},
      {{"rm", "x"}, C, false},
      {{"build", "--prod"}, P, false},
  };
  expect_rules(cases, vercel, vercel_certain);
}

// A prefix of a command is not enough: `kv key get` is a read, while `kv key` is in neither
// column. The colon spelling `kv:key put` must be found as a change like the spaced one.
TEST(ActionWranglerRulesTest, ReadsAndKnownChanges) {
  const std::vector<BoolCase> cases = {
      {{"whoami"}, true, false},
      {{"tail"}, true, false},
      {{"--env", "production", "tail"}, true, false},
      {{"d1", "list"}, true, false},
      {{"kv", "namespace", "list"}, true, false},
      {{"kv", "key", "get", "k", "--namespace-id", "n"}, true, false},
      {{"r2", "bucket", "list"}, true, false},
      {{"kv", "key"}, false, false},
      {{"d1", "execute", "db"}, false, false},
      {{"deploy"}, false, true},
      {{"-c", "wrangler.toml", "deploy"}, false, true},
      {{"secret", "put", "X"}, false, true},
      {{"kv:key", "put", "k", "v"}, false, true},
      {{"kv", "key", "delete", "k"}, false, true},
      {{"r2", "object", "put", "b/k"}, false, true},
      {{"versions", "upload"}, false, true},
      {{"pages", "deploy", "dist"}, false, false},
      {{}, false, false},
  };
  expect_rules(cases, wrangler, wrangler_change);
}

}  // namespace
}  // namespace tovrel::broker::action_kind
