#include "broker/action_kind/cloud_tools.hpp"

#include <algorithm>

#include "broker/action_kind/word_lists.hpp"

namespace tovrel::broker::action_kind {
namespace {

using words::at;
using words::one_of;

constexpr std::string_view kAwsValues[] = {"--profile", "--region", "--output", "--endpoint-url", "--query",
                                           "--color", "--cli-read-timeout", "--cli-connect-timeout", "--ca-bundle"};
constexpr std::string_view kFlyReadValues[] = {"-a", "--app", "-c", "--config", "-r", "--region",
                                               "-t", "--access-token", "--org"};
constexpr std::string_view kFlyChangeValues[] = {"-a", "--app", "-c", "--config", "-r", "--region"};
constexpr std::string_view kStripeReadValues[] = {
    "--api-key", "--project-name", "-p",      "--stripe-account", "--stripe-version",
    "-d",        "--data",         "-e",      "--expand",         "--limit",
    "--starting-after", "--ending-before", "--color", "--log-level", "--device-name"};
constexpr std::string_view kStripeChangeValues[] = {"--api-key", "--project-name", "-p",       "--stripe-account",
                                                    "--stripe-version", "-d",      "--data",   "-e",
                                                    "--expand", "--color",         "--log-level"};
constexpr std::string_view kVercelValues[] = {"--token", "-t", "--scope", "-S", "--cwd",
                                              "-A", "--local-config", "-Q", "--global-config"};
constexpr std::string_view kWranglerValues[] = {"-c", "--config", "-e", "--env", "--binding", "--namespace-id"};

constexpr std::string_view kAwsReadPrefixes[] = {"describe-", "list-", "get-", "head-"};
constexpr std::string_view kAwsChangePrefixes[] = {
    "delete-", "terminate-", "create-",     "put-",     "update-",  "modify-",    "tag-",
    "untag-",  "attach-",    "detach-",     "associate-", "disassociate-", "enable-", "disable-",
    "add-",    "remove-",    "register-",   "deregister-", "set-",  "stop-",      "reboot-"};

constexpr std::string_view kHerokuReadWords[] = {
    "ps",       "pg",      "apps",     "logs",     "info",        "stack",     "addons",     "status",
    "whoami",   "access",  "drains",   "domains",  "pg:info",     "regions",   "releases",   "features",
    "webhooks", "apps:info", "buildpacks", "addons:info", "auth:whoami", "releases:info"};
constexpr std::string_view kHerokuChangeWords[] = {
    "create",     "ps:stop",      "restart",      "destroy",       "ps:scale",       "rollback",       "pg:reset",
    "config:set", "config:add",   "ps:restart",   "apps:create",   "config:unset",   "apps:destroy",   "config:remove",
    "addons:create", "maintenance:on", "addons:destroy", "maintenance:off", "releases:rollback"};

// Terraform's options are all one word ("-chdir=dir", "-json"), so none takes a value.
constexpr std::span<const std::string_view> kNoValues{};

}  // namespace

ActionKind aws(Args args) {
  const auto ops = operands(args, kAwsValues);
  if (ops.size() < 2) return ActionKind::Change;
  const std::string_view service = ops[0];
  const std::string_view op = ops[1];
  if (service == "s3" && op == "rb") return ActionKind::Delete;
  if (service == "s3" && op == "ls") return read_if_plain("aws", args);
  // get-object writes the object to a local file.
  if (service == "s3api" && (op == "get-object" || op == "get-object-torrent")) return ActionKind::Change;
  if (service == "logs" && (op == "tail" || op == "filter-log-events")) return read_if_plain("aws", args);
  if (service == "dynamodb" && (op == "scan" || op == "query")) return read_if_plain("aws", args);
  if (service == "configure" && one_of(op, {"get", "list", "list-profiles"})) return read_if_plain("aws", args);
  if (words::starts_with_any(op, kAwsReadPrefixes)) return read_if_plain("aws", args);
  return ActionKind::Change;
}

bool aws_certain(Args args) {
  if (aws(args) == ActionKind::Read) return true;
  const auto ops = operands(args, kAwsValues);
  if (ops.size() < 2) return false;
  if (ops[0] == "s3") return one_of(ops[1], {"rb", "rm", "cp", "mv", "mb", "sync"});
  return words::starts_with_any(ops[1], kAwsChangePrefixes);
}

bool terraform(Args args) {
  const auto [first, second, third] = leading_operands(args, kNoValues);
  if (!first) return false;
  if (one_of(*first, {"show", "graph", "output", "version", "providers"})) return true;
  return (*first == "state" || *first == "workspace") && second && (*second == "list" || *second == "show");
}

bool terraform_certain(Args args) {
  if (terraform(args)) return true;
  const auto [first, second, third] = leading_operands(args, kNoValues);
  if (!first) return false;
  if (one_of(*first, {"apply", "taint", "fmt", "destroy", "untaint", "validate"})) return true;
  return *first == "state" && second && (*second == "rm" || *second == "mv");
}

bool fly(Args args) {
  const auto [first, second, third] = leading_operands(args, kFlyReadValues);
  if (!first) return false;
  if (one_of(*first, {"status", "logs", "info", "releases", "version", "history"})) return true;
  // These open a shell, a tunnel or start a deployment whatever follows.
  if (one_of(*first, {"ssh", "sftp", "proxy", "console", "deploy"})) return false;
  return second && one_of(*second, {"ls", "list", "show", "status"});
}

bool fly_change(Args args) {
  const auto [first, second, third] = leading_operands(args, kFlyChangeValues);
  if (!first) return false;
  if (*first == "deploy") return true;
  if (!second) return false;
  if (*first == "scale") return one_of(*second, {"vm", "memory", "count"});
  if (*first == "secrets") return *second == "set" || *second == "unset";
  if (one_of(*first, {"apps", "machine", "machines", "volumes"}))
    return one_of(*second, {"stop", "start", "create", "extend", "destroy", "restart"});
  return false;
}

bool heroku(Args args) { return !args.empty() && one_of(args[0], kHerokuReadWords); }

bool heroku_change(Args args) { return !args.empty() && one_of(args[0], kHerokuChangeWords); }

bool stripe(Args args) {
  const auto [first, second, third] = leading_operands(args, kStripeReadValues);
  if (!first) return false;
  if (one_of(*first, {"get", "status", "version"})) return true;
  if (*first == "logs") return second == "tail";
  return second && (*second == "retrieve" || *second == "list");
}

bool stripe_change(Args args) {
  const auto [first, second, third] = leading_operands(args, kStripeChangeValues);
  if (!first) return false;
  if (*first == "post" || *first == "delete") return true;
  if (one_of(*first, {"login", "serve", "listen", "logout", "config", "trigger", "fixtures"})) return false;
  return second && one_of(*second, {"pay", "close", "create", "update", "delete", "cancel", "attach", "detach",
                                    "expire", "capture", "confirm", "void_invoice", "send_invoice",
                                    "finalize_invoice"});
}

namespace {

// No operand, "deploy", or a path to deploy ("./site"): vercel deploys.
bool vercel_deploys(std::span<const std::string_view> ops) {
  return ops.empty() || ops[0] == "deploy" || ops[0].find_first_of("./") != std::string_view::npos;
}

}  // namespace

ActionKind vercel(Args args) {
  const auto ops = operands(args, kVercelValues);
  if (vercel_deploys(ops)) return ActionKind::Deploy;
  const auto second = at(ops, 1);
  const bool candidate =
      one_of(ops[0], {"ls", "list", "logs", "inspect", "whoami"}) ||
      (one_of(ops[0], {"env", "dns", "certs", "alias", "teams", "domains", "aliases", "project", "projects"}) &&
       second && (*second == "list" || *second == "ls"));
  if (candidate) return read_if_plain("vercel", args);
  return words::has_word(args, "--prod") ? ActionKind::Deploy : ActionKind::Change;
}

bool vercel_certain(Args args) {
  const auto ops = operands(args, kVercelValues);
  if (vercel_deploys(ops)) return true;
  if (one_of(ops[0], {"link", "promote", "rollback", "redeploy"})) return true;
  const bool is_read = vercel(args) == ActionKind::Read;
  if (one_of(ops[0], {"env", "dns", "alias", "certs", "domains", "aliases"})) {
    if (is_read) return true;
    const auto second = at(ops, 1);
    return second && one_of(*second, {"rm", "add", "set", "pull", "remove"});
  }
  return is_read;
}

bool wrangler(Args args) {
  const auto [first, second, third] = leading_operands(args, kWranglerValues);
  if (!first) return false;
  if (*first == "tail" || *first == "whoami") return true;
  if (!second || !one_of(*first, {"kv", "d1", "r2", "pages", "secret", "queues", "versions", "vectorize",
                                  "workflows", "hyperdrive", "deployments"}))
    return false;
  constexpr std::string_view verbs[] = {"get", "list", "info", "view", "status"};
  if (one_of(*second, verbs)) return true;
  if (one_of(*second, {"key", "bucket", "index", "project", "namespace", "deployment"}))
    return third && one_of(*third, verbs);
  return false;
}

bool wrangler_change(Args args) {
  const auto [first, second, third] = leading_operands(args, kWranglerValues);
  if (!first) return false;
  if (*first == "deploy" || *first == "publish") return true;
  if (!second) return false;
  const auto delete_or_put = [](std::optional<std::string_view> w) { return w == "delete" || w == "put"; };
  if (*first == "secret" || *first == "kv:key") return delete_or_put(second);
  if (*first == "kv") return *second == "key" && delete_or_put(third);
  if (*first == "r2") return *second == "object" && delete_or_put(third);
  if (*first == "versions") return *second == "deploy" || *second == "upload";
  return false;
}

}  // namespace tovrel::broker::action_kind
