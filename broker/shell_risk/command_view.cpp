/*
 * Flattens one segment into the fields that rules match on: program name, lower-cased arguments,
 * the arguments from the subcommand onward, and several joined texts. The option tables tell how
 * many arguments each leading option takes; leading_options picks a table, skip_leading_options
 * walks it, and rest_of cuts the arguments there. command then joins the lists and attaches the
 * caller's own lists to the view. Program and arguments must be set before the cut, since it
 * depends on both.
 */
#include "broker/shell_risk/command_view.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

// One leading option of a program; `value` when it takes the next argument as its value.
struct LeadingOption {
  // Compared with arguments that are already lower-cased, so entries must be lower case, and one
  // entry covers both cases of a letter.
  std::string_view name;
  // Applies to the separate form alone: "--context x" takes two arguments, but "--context=x" is
  // one argument even when this is true.
  bool value;
};
using Options = std::span<const LeadingOption>;

// "-c" stands for both -C dir and -c name=value, which each take a value. "--exec-path" is false
// because git accepts its path only after "=".
constexpr LeadingOption kGit[] = {{"-c", true},           {"--git-dir", true},     {"--work-tree", true},
                                  {"--namespace", true},   {"--config-env", true},  {"--exec-path", false},
                                  {"--no-pager", false},   {"-p", false},           {"--paginate", false},
                                  {"--bare", false},       {"--no-replace-objects", false},
                                  {"--literal-pathspecs", false}, {"--no-optional-locks", false}};
constexpr LeadingOption kNpm[] = {{"--prefix", true},  {"-w", true},        {"--workspace", true},
                                  {"--workspaces", false}, {"--silent", false}, {"-s", false},
                                  {"--loglevel", true}, {"-q", false},      {"--quiet", false}};
constexpr LeadingOption kBunYarn[] = {{"--cwd", true}, {"--silent", false}, {"-s", false}};
// Differs from the npm table: "-w" is pnpm's workspace-root flag without a value, while npm's "-w"
// names a workspace. "-c" and "-f" are the lower-cased -C and -F.
constexpr LeadingOption kPnpm[] = {{"-c", true},        {"--dir", true},       {"--filter", true},
                                   {"-f", true},        {"-w", false},         {"--workspace-root", false},
                                   {"-r", false},       {"--recursive", false}, {"--silent", false},
                                   {"-s", false},       {"--reporter", true},  {"--stream", false},
                                   {"--parallel", false}};
constexpr LeadingOption kAws[] = {{"--profile", true},  {"--region", true},   {"--output", true},
                                  {"--endpoint-url", true}, {"--query", true}, {"--ca-bundle", true},
                                  {"--cli-read-timeout", true}, {"--cli-connect-timeout", true},
                                  {"--color", true},    {"--no-cli-pager", false}, {"--no-paginate", false},
                                  {"--no-verify-ssl", false}, {"--no-sign-request", false}, {"--debug", false}};
constexpr LeadingOption kHelm[] = {{"-n", true},          {"--namespace", true}, {"--kube-context", true},
                                   {"--kubeconfig", true}, {"--kube-apiserver", true}, {"--kube-token", true},
                                   {"--debug", false}};
// "-v" takes a value here, as in "kubectl -v 6 get pods"; marked as a plain flag it would leave
// "6" standing as the subcommand.
constexpr LeadingOption kKubectl[] = {{"-n", true},        {"--namespace", true}, {"--context", true},
                                      {"--kubeconfig", true}, {"--cluster", true}, {"--user", true},
                                      {"-s", true},        {"--server", true},    {"--token", true},
                                      {"--as", true},      {"--as-group", true},  {"--request-timeout", true},
                                      {"-v", true},        {"--v", true},         {"--insecure-skip-tls-verify", false}};
// The directory is joined by "=", and the lookup uses the part before it, so "-chdir=infra"
// matches this entry and counts as one argument.
constexpr LeadingOption kTerraform[] = {{"-chdir", false}};
// "-c" is make's -C dir after lower-casing, and "-b" is its -B flag.
constexpr LeadingOption kMake[] = {{"-c", true},      {"-f", true},         {"--directory", true},
                                   {"--file", true},  {"--makefile", true}, {"-s", false},
                                   {"--silent", false}, {"-k", false},      {"-b", false},
                                   {"-w", false},     {"--no-print-directory", false}};
constexpr LeadingOption kTask[] = {{"-t", true},  {"--taskfile", true}, {"-d", true},        {"--dir", true},
                                   {"-s", false}, {"--silent", false},  {"-p", false},       {"--parallel", false}};
constexpr LeadingOption kJust[] = {{"-f", true},  {"--justfile", true}, {"-d", true}, {"--working-directory", true},
                                   {"--dotenv-path", true}, {"-q", false}, {"--quiet", false}};
constexpr LeadingOption kSupabase[] = {{"--workdir", true}, {"--profile", true}, {"--network-id", true},
                                       {"-o", true},        {"--output", true},  {"--debug", false},
                                       {"--experimental", false}, {"--yes", false}};
// Lower-casing turns -H into "-h", which therefore takes a host value, and -D into "-d", the debug
// flag.
constexpr LeadingOption kDocker[] = {{"--context", true}, {"-c", true},        {"-h", true},
                                     {"--host", true},    {"--config", true},  {"-l", true},
                                     {"--log-level", true}, {"-d", false},     {"--debug", false},
                                     {"--tls", false},    {"--tlsverify", false}, {"--tlscacert", true},
                                     {"--tlscert", true}, {"--tlskey", true}};
constexpr LeadingOption kCelery[] = {{"-a", true},       {"--app", true},     {"-b", true},
                                     {"--broker", true}, {"--result-backend", true}, {"--loader", true},
                                     {"--config", true}, {"--workdir", true}, {"-q", false},
                                     {"--quiet", false}, {"--no-color", false}};
constexpr LeadingOption kStripe[] = {{"--api-key", true}, {"--project-name", true}, {"-p", true},
                                     {"--color", true},   {"--config", true},       {"--log-level", true},
                                     {"--device-name", true}};
// "-z" is cargo's -Z with its value. A toolchain such as "+nightly" is not listed, since it has no
// dash and is skipped before the options.
constexpr LeadingOption kCargo[] = {{"-z", true},        {"--config", true}, {"--color", true},
                                    {"--locked", false}, {"--offline", false}, {"--frozen", false},
                                    {"-q", false},       {"--quiet", false},  {"-v", false},
                                    {"--verbose", false}};

// Expects a bare lower-case name, as program_name yields. No value means the program has no table,
// and the caller then keeps all its arguments. The returned span refers to a constant table and
// stays valid.
std::optional<Options> leading_options(std::string_view program) {
  if (program == "git") return Options(kGit);
  if (program == "npm") return Options(kNpm);
  if (program == "bun" || program == "yarn") return Options(kBunYarn);
  if (program == "pnpm") return Options(kPnpm);
  if (program == "aws") return Options(kAws);
  if (program == "helm") return Options(kHelm);
  if (program == "kubectl") return Options(kKubectl);
  if (program == "terraform" || program == "tofu") return Options(kTerraform);
  if (program == "make" || program == "gmake") return Options(kMake);
  if (program == "task") return Options(kTask);
  if (program == "just") return Options(kJust);
  if (program == "supabase") return Options(kSupabase);
  if (program == "docker" || program == "podman") return Options(kDocker);
  if (program == "celery") return Options(kCelery);
  if (program == "stripe") return Options(kStripe);
  if (program == "cargo") return Options(kCargo);
  return std::nullopt;
}

// Returns the index of the first argument that is not a known leading option. For kubectl with
// "-n", "prod", "--context=x", "delete" the index goes 0, 2, 3 and stops at "delete".
std::size_t skip_leading_options(std::string_view program, std::span<const std::string> args, Options options) {
  std::size_t i = 0;
  if (program == "cargo") {
    while (i < args.size() && args[i].starts_with("+")) ++i;
  }
  while (i < args.size()) {
    std::string_view arg = args[i];
    // The emptiness test must come first, because front() on an empty view is undefined.
    if (arg.empty() || arg.front() != '-') break;
    auto eq = arg.find('=');
    // Without "=", eq is npos and substr takes the whole argument, so both forms share one lookup.
    std::string_view name = arg.substr(0, eq);
    auto it = std::find_if(options.begin(), options.end(), [&](const LeadingOption& o) { return o.name == name; });
    // How many arguments an unknown option takes cannot be told, so the walk ends and the option
    // stays in the rest: "make --unknown all" gives "--unknown", "all".
    if (it == options.end()) break;
    i += (it->value && eq == std::string_view::npos) ? 2 : 1;
  }
  // A value option in last place steps past the end: "aws --profile" has one argument but reaches
  // 2. Without the clamp the caller would form an iterator beyond the end.
  return std::min(i, args.size());
}

std::vector<std::string> rest_of(std::string_view program, const std::vector<std::string>& args) {
  // These programs are themselves the compose command, so the rest starts right at the subcommand:
  // "docker-compose -f a.yml up" leaves "up".
  if (program == "docker-compose" || program == "podman-compose") {
    // skip_container_options may return one past the end when a value is missing, hence the clamp
    // before the iterator arithmetic.
    std::size_t from = std::min(skip_container_options(args, 0), args.size());
    return {args.begin() + static_cast<std::ptrdiff_t>(from), args.end()};
  }
  auto options = leading_options(program);
  // Programs without a table keep their options in the rest, so "rm -rf X" gives "-rf", "x".
  if (!options) return args;
  std::size_t from = skip_leading_options(program, args, *options);
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  if ((program == "docker" || program == "podman") && !rest.empty() && rest.front() == "compose") {
    // The compose subcommand follows "compose" directly, without the compose options between.
    std::size_t j = skip_container_options(rest, 1);
    // For "compose -f a.yml up -d", j is 3 and elements 1 and 2 go, leaving "compose up -d". Below
    // 2 there is nothing to remove. With no subcommand after the options, j reaches the size or
    // one past it, and the options stay in place.
    if (j >= 2 && j < rest.size()) rest.erase(rest.begin() + 1, rest.begin() + static_cast<std::ptrdiff_t>(j));
  }
  return rest;
}

std::size_t joined_size(std::span<const std::string> parts) {
  // Counts one separator per part, one more than a lone list needs, so the sum is an upper bound
  // and can be added up over several lists.
  std::size_t size = parts.size();
  for (const std::string& part : parts) size += part.size();
  return size;
}

// Appends the parts to `out`, a space before each but the very first part of the text.
void join_into(std::string& out, std::span<const std::string> parts, bool& first) {
  for (const std::string& part : parts) {
    // The flag, not an empty output, decides about the space, so an empty first part still counts:
    // "" and "a" give " a". Sharing it across calls makes several lists read as one.
    if (!first) out.push_back(' ');
    first = false;
    out.append(part);
  }
}

// `text` lower-cased; ASCII text in place, without a second buffer.
std::string lowered(std::string text) {
  // char may be signed, so without the cast a byte such as 0xC3 would compare as negative and text
  // beyond ASCII would miss the to_lower path.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return text::to_lower(text);
  }
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string join(std::span<const std::string> parts) {
  std::string out;
  out.reserve(joined_size(parts));
  bool first = true;
  join_into(out, parts, first);
  return out;
}

}  // namespace

// The view borrows the segment's words and settings, the effective words and the known hosts
// instead of copying them, so these must outlive it and stay unchanged while it is used.
packs::Command command(std::span<const std::string> known_hosts, const Segment& segment,
                       std::span<const std::string> effective_words, std::span<const std::string> secret_names) {
  packs::Command view;
  // Guards front() and subspan(1), which are undefined on an empty span; the program and arguments
  // then stay empty.
  if (!effective_words.empty()) {
    view.program = program_name(effective_words.front());
    view.args = lower_args(effective_words.subspan(1));
  }
  // Taken from the segment itself, so wrappers remain visible: for "sudo -u pg /usr/bin/PSQL" this
  // is "sudo" while program is "psql".
  if (!segment.words.empty()) view.raw_program = program_name(segment.words.front());
  view.words = rest_of(view.program, view.args);
  view.words_text = join(view.words);
  view.text = join(effective_words);
  // lowered changes its argument in place, so it gets a copy and text keeps the original case.
  view.lower_text = lowered(std::string(view.text));

  // The segment's lists are joined where they stand, as one list would be.
  std::string all;
  // Covers all four sources, with one extra for the space before the here-document, so the joins
  // below need no further allocation.
  all.reserve(joined_size(segment.assignments) + joined_size(segment.words) + joined_size(segment.redirect_targets) +
              segment.heredoc.size() + 1);
  bool first = true;
  join_into(all, segment.assignments, first);
  join_into(all, segment.words, first);
  join_into(all, segment.redirect_targets, first);
  // An empty part would still add a separator, so without this test every segment lacking a
  // here-document would end in a space.
  if (!segment.heredoc.empty()) join_into(all, std::span<const std::string>(&segment.heredoc, 1), first);
  view.segment_text = lowered(std::move(all));

  view.raw_argv = segment.words;
  view.effective_argv = effective_words;
  view.secret_names = secret_names;
  view.known_hosts = known_hosts;
  view.settings = segment.settings;
  // Reads the segment's words in their original case, wrapper words included, rather than the
  // lower-cased arguments.
  view.word_refs_secret = std::any_of(segment.words.begin(), segment.words.end(),
                                [&](const std::string& w) { return refs_secret(w, secret_names); });
  return view;
}

}  // namespace tovrel::broker::shell_risk
