/*
 * Decides by text matching whether a command or a piece of inline code touches secrets; nothing is
 * run or opened. The environment checks build on each other: dumps_environment looks at the
 * segment's own words, hands the effective words to reads_environment, and that one scans jq-style
 * filters after clean_filter has removed their string contents. The variable checks do the same,
 * with inline_code_leaks calling refs_secret and that calling names_secret. The path and word
 * checks stand alone. No state is kept between calls.
 */
#include "broker/shell_risk/env_refs.hpp"

#include <algorithm>
#include <array>

#include "broker/shell_risk/shell_words.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(hay, n); });
}

// "/proc/" and, somewhere after the first "/proc/", "/environ".
bool names_proc_environ(std::string_view s) {
  // The second search starts after the slash that ends /proc/, so something must stand between the
  // two parts: /proc/self/environ matches, /proc/environ does not.
  auto p = s.find("/proc/");
  return p != std::string_view::npos && s.find("/environ", p + 6) != std::string_view::npos;
}

// A jq-style filter with its string contents and comments blanked out; interpolations
// ("\(...)") inside strings stay, since they are code.
std::string clean_filter(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  bool in_string = false;
  bool interpolating = false;
  std::size_t depth = 0;
  std::size_t i = 0;
  // Each round is either in code, which is copied, or in a string, which is dropped. A quote
  // becomes a space so that the code on both sides does not join into one identifier. For example,
  // "a\(env.X)b" becomes a space, (env.X) and a space.
  while (i < f.size()) {
    char c = f[i];
    if (!in_string) {
      if (c == '#') {
        while (i < f.size() && f[i] != '\n') ++i;
        continue;  // the newline itself is kept on the next round
      }
      if (c == '"') {
        in_string = true;
        out.push_back(' ');
      } else if (c == '(') {
        out.push_back('(');
        if (interpolating) ++depth;
      } else if (c == ')') {
        out.push_back(')');
        // depth counts the parentheses opened inside the interpolation, so only the one that
        // matches its start leads back into the string.
        if (interpolating) {
          if (depth == 0) {
            interpolating = false;
            in_string = true;
          } else {
            --depth;
          }
        }
      } else {
        out.push_back(c);
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(' ');
      ++i;
    } else if (c == '\\') {
      // An escape takes two bytes, which keeps an escaped quote from ending the string; a
      // backslash at the very end has no partner, so scanning stops.
      if (i + 1 >= f.size()) break;
      if (f[i + 1] == '(') {
        in_string = false;
        interpolating = true;
        depth = 0;
        out.push_back('(');
      }
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

bool filter_reads_environment(std::string_view filter) {
  std::string code = clean_filter(filter);
  for (std::size_t i = 0; i < code.size();) {
    // An identifier must begin here and not continue an earlier run, so the env in 1env is not
    // taken as a word of its own.
    if (!is_ident_start(code[i]) || (i > 0 && is_ident(code[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && is_ident(code[end])) ++end;
    std::string_view ident(code.data() + i, end - i);
    char before = i > 0 ? code[i - 1] : '\0';
    if (ident == "ENV" && before == '$') return true;
    // The byte before tells a call from other uses: env.HOME reads the environment, whereas $env
    // is a variable and .env is a field of the input.
    if ((ident == "env" || ident == "strenv" || ident == "envsubst") && before != '$' && before != '.') return true;
    i = end;
  }
  return false;
}

bool all_options(std::span<const std::string> rest) {
  return std::all_of(rest.begin(), rest.end(), [](const std::string& w) { return !w.empty() && w.front() == '-'; });
}

}  // namespace

bool reads_environment(std::span<const std::string> argv) {
  if (argv.empty()) return false;
  std::string name_buffer;
  const std::string_view name = program_name(argv[0], name_buffer);
  auto rest = argv.subspan(1);
  if (name == "printenv") return true;
  // With no further words all_options is true, so a bare env counts; env A=1 cmd does not, because
  // it runs a program instead of printing.
  if (name == "env" && all_options(rest)) return true;
  static constexpr std::array<std::string_view, 6> kFilterTools = {"jq", "yq", "xq", "jaq", "gojq", "tomlq"};
  if (std::find(kFilterTools.begin(), kFilterTools.end(), name) != kFilterTools.end()) {
    for (const auto& arg : rest) {
      if ((arg.empty() || arg.front() != '-') && filter_reads_environment(arg)) return true;
    }
  }
  return std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return names_proc_environ(a); });
}

bool dumps_environment(const Segment& segment) { return dumps_environment(segment, effective_argv(segment)); }

// Looks at the raw words first, since set, declare, typeset and export are tested only here, then
// at the effective words. Redirect targets are searched separately because they are held outside
// the words.
bool dumps_environment(const Segment& segment, std::span<const std::string> effective_words) {
  if (!segment.words.empty()) {
    std::string name_buffer;
    const std::string_view name = program_name(segment.words.front(), name_buffer);
    auto rest = std::span<const std::string>(segment.words).subspan(1);
    if (name == "printenv") return true;
    if ((name == "env" || name == "set" || name == "declare" || name == "typeset") && all_options(rest)) return true;
    // True for a bare export as well as export -p; with a name or an assignment, export prints
    // nothing.
    if (name == "export" && std::all_of(rest.begin(), rest.end(), [](std::string_view w) { return w == "-p"; })) {
      return true;
    }
  }
  if (reads_environment(effective_words)) return true;
  return std::any_of(segment.redirect_targets.begin(), segment.redirect_targets.end(),
                     [](const std::string& t) { return names_proc_environ(t); });
}

// Allocation-free: the analysis asks this for every word and every secret name.
bool names_secret(std::string_view text, std::string_view name) {
  // An empty name would compare equal at any position, so every $ in the text would count as a
  // reference.
  if (name.empty()) return false;
  // Every form below holds the name after at least one other byte: one search rules out
  // the words that cannot refer to it.
  if (text.size() <= name.size() || text.find(name, 1) == std::string_view::npos) return false;
  // substr throws when pos is past the end, so callers must keep pos at or below text.size(). They
  // do: each one has already found or tested the bytes before pos.
  const auto name_at = [&](std::size_t pos) { return text.substr(pos, name.size()) == name; };
  for (auto p = text.find('$'); p != std::string_view::npos; p = text.find('$', p + 1)) {
    if (name_at(p + 1)) return true;
    if (p + 1 < text.size() && text[p + 1] == '{' && name_at(p + 2)) {
      // The byte after the name must exist and end the identifier, so for KEY both ${KEY} and
      // ${KEY:-x} match here but ${KEY_ID} does not.
      const std::size_t after = p + 2 + name.size();
      if (after < text.size() && !is_ident(text[after])) return true;
    }
  }
  for (auto p = text.find("env."); p != std::string_view::npos; p = text.find("env.", p + 1)) {
    if (name_at(p + 4)) return true;
  }
  // environ['NAME'] and getenv("NAME"), with either quote.
  for (std::string_view head : {std::string_view("environ["), std::string_view("getenv(")}) {
    const char close = head.back() == '[' ? ']' : ')';
    for (auto p = text.find(head); p != std::string_view::npos; p = text.find(head, p + 1)) {
      const std::size_t q = p + head.size();
      if (q >= text.size() || (text[q] != '\'' && text[q] != '"')) continue;
      // end is where the closing quote must be. For getenv("K") and the name K, q is 7 and end is
      // 9, so the closing parenthesis is expected at 10.
      const std::size_t end = q + 1 + name.size();
      if (name_at(q + 1) && end + 1 < text.size() && text[end] == text[q] &&
          text[end + 1] == close) {
        return true;
      }
    }
  }
  return false;
}

// The given names are tried first, exactly as written. After that any $ variable counts whose
// uppercased name contains one of the listed parts, so $db_password is found without being in
// secret_names.
bool refs_secret(std::string_view text, std::span<const std::string> secret_names) {
  for (const auto& name : secret_names) {
    if (names_secret(text, name)) return true;
  }
  static constexpr std::array<std::string_view, 8> kSecretParts = {
      "KEY", "TOKEN", "SECRET", "PASSWORD", "PASS", "DATABASE_URL", "DSN", "CREDENTIAL"};
  for (std::size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] == '{') ++j;
    std::size_t start = j;
    while (j < text.size() && is_ident(text[j])) ++j;
    // No identifier follows the $, as in $( or $$, so there is no name to test.
    if (j == start) continue;
    std::string var = text::to_upper(text.substr(start, j - start));
    if (contains_any(var, kSecretParts)) return true;
  }
  return false;
}

bool is_secret_file(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.starts_with(".env") && base != ".env.example") return true;
  if (base.starts_with("id_rsa") || base.starts_with("id_ed25519") || base.starts_with("id_ecdsa")) return true;
  if (base.ends_with(".pem") || base.ends_with(".key")) return true;
  static constexpr std::array<std::string_view, 7> kNames = {
      "credentials", ".git-credentials", ".vault-token", ".npmrc", ".netrc", ".pgpass", ".my.cnf"};
  if (std::find(kNames.begin(), kNames.end(), base) != kNames.end()) return true;
  // Tested on the whole path, because the base names config and config.json say too little by
  // themselves. The result has to be returned at both later exits: config has no dot and leaves at
  // the first, config.json at the last.
  const bool kube_or_docker = path.ends_with(".kube/config") || path.ends_with(".docker/config.json");
  // Every ending below starts with "."; case mapping makes no "." of another character.
  if (base.find('.') == std::string_view::npos) return kube_or_docker;
  std::string lower = text::to_lower(base);
  static constexpr std::array<std::string_view, 7> kStores = {".p12",     ".pfx", ".jks", ".keystore",
                                                              ".ppk",     ".tfstate", ".tfstate.backup"};
  if (std::any_of(kStores.begin(), kStores.end(), [&](std::string_view e) { return lower.ends_with(e); })) return true;
  if (lower.ends_with(".json") &&
      (contains(lower, "service-account") || contains(lower, "serviceaccount") || lower.starts_with("client_secret") ||
       lower.starts_with("firebase-adminsdk") || lower.ends_with("credentials.json"))) {
    return true;
  }
  return kube_or_docker;
}

bool is_system_path(std::string_view path) {
  // The closing slash makes each root a whole folder name, so /usrdata/x is not under /usr/.
  static constexpr std::array<std::string_view, 5> kRoots = {"/etc/", "/usr/", "/Library/", "/System/",
                                                             "/private/etc/"};
  return std::any_of(kRoots.begin(), kRoots.end(), [&](std::string_view r) { return path.starts_with(r); });
}

bool is_secret_word(std::string_view word) {
  static constexpr std::array<std::string_view, 11> kWords = {"vault",    "token",     "tokens",  "secret",
                                                              "secrets",  "passwd",    "password", "passwords",
                                                              "apikey",   "apikeys",   "keyvault"};
  if (std::find(kWords.begin(), kWords.end(), word) != kWords.end()) return true;
  // These three count anywhere in the word, while the rest of the list must match in full:
  // mypassword1 is accepted, tokenizer is not.
  return contains(word, "password") || contains(word, "secret") || contains(word, "apikey");
}

bool inline_code_leaks(std::string_view code, std::span<const std::string> secret_names) {
  std::string lower = text::to_lower(code);
  static constexpr std::array<std::string_view, 6> kReads = {"process.env", "deno.env", "bun.env",
                                                             "os.environ",  "getenv",   "env::var"};
  // The fixed patterns are lowercase and need the lowered copy, but refs_secret gets the original
  // code because it compares the given names with their case.
  bool reads = contains_any(lower, kReads) || refs_secret(code, secret_names);
  if (!reads) return false;
  static constexpr std::array<std::string_view, 14> kWrites = {
      "console.log", "print(", "print ", "writefile", "write(", "urlopen", "fetch(",
      "http.",       "https.", "requests.", "socket",  "stdout", "puts ",  "echo "};
  // Both halves only have to occur somewhere in the code; whether the value read is the one
  // written is not traced.
  return contains_any(lower, kWrites);
}

bool names_only(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 6> kNames = {"--name-only", "--only-keys",  "--keys-only",
                                                             "--no-values", "--only-names", "--names-only"};
  for (const auto& arg : args) {
    if (arg == "--") break;
    // Cuts off a value, so --name-only=true is compared as --name-only. Without an = find returns
    // npos and the whole argument is kept.
    std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  }
  return false;
}

}  // namespace tovrel::broker::shell_risk
