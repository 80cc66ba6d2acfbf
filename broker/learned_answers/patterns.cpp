#include "broker/learned_answers/patterns.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace tovrel::broker::patterns {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kShells = {"bash", "dash", "fish", "zsh", "ksh", "sh"};
constexpr std::array<std::string_view, 39> kScriptHosts = {
    "sh",   "bash", "zsh",   "dash",   "ksh",  "fish",   "node",  "nodejs",   "deno", "bun",  "tsx",  "ts-node", "vite-node",
    "python", "python2", "python3", "pypy", "pypy3", "ruby", "perl", "php", "lua", "luajit", "osascript", "awk", "gawk",
    "mawk", "nawk", "jq", "yq", "psql", "mysql", "sqlite3", "mongosh", "mongo", "redis-cli", "eval", "source", "."};
constexpr std::array<std::string_view, 68> kExtensions = {
    "md",  "mdx",  "txt", "rst",   "json",  "jsonc", "json5", "yaml",  "yml",   "toml", "ini",  "cfg",  "conf", "lock",
    "log", "csv",  "tsv", "xml",   "html",  "htm",   "css",   "scss",  "sass",  "less", "js",   "jsx",  "mjs",  "cjs",
    "ts",  "tsx",  "mts", "cts",   "vue",   "svelte", "astro", "rs",   "py",    "rb",   "go",   "java", "kt",   "swift",
    "c",   "h",    "cc",  "cpp",   "hpp",   "m",     "mm",    "cs",    "sql",   "sh",   "graphql", "gql", "prisma", "proto",
    "png", "jpg",  "jpeg", "gif",  "svg",   "webp",  "ico",   "pdf",   "snap",  "map",  "patch", "diff"};
constexpr std::string_view kShellQuoteChars = "'\"\\$`|&;<>()*?[]{}!#~";
constexpr std::string_view kOperatorChars = "&();<>|";
constexpr std::string_view kOperatorFollowers = "|&<>";

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string last_component(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

using Piece = std::variant<Word, std::string>;

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view script) : s_(script) {}

  std::optional<std::vector<Piece>> run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        end_word();
        mark_ = false;
        ++i_;
      } else if (c == '\n') {
        end_word();
        mark_ = false;
        if (!pieces_.empty() && std::holds_alternative<Word>(pieces_.back())) pieces_.emplace_back(std::string("\n"));
        ++i_;
      } else if (c == '#' && !word_) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (kOperatorChars.find(c) != std::string_view::npos) {
        read_operator();
      } else if (c == '\'' || c == '"') {
        if (!read_quoted(c)) return std::nullopt;
      } else if (c == '\\') {
        if (i_ + 1 >= s_.size()) return std::nullopt;
        const char next = s_[i_ + 1];
        i_ += 2;
        if (next == '\n') {
          end_word();
          mark_ = false;
          continue;
        }
        Word& w = open_word();
        if (w.quoting == 1) w.quoting = 2;
        w.special = true;
        w.raw += '\\';
        w.raw += next;
        w.text += next;
      } else {
        const bool first = !word_;
        Word& w = open_word();
        if (w.quoting == 1) w.quoting = 2;
        if (std::string_view("!$*?[]{}").find(c) != std::string_view::npos || (c == '~' && first)) w.special = true;
        w.raw += c;
        w.text += c;
        ++i_;
      }
    }
    end_word();
    return std::move(pieces_);
  }

 private:
  Word& open_word() {
    if (!word_) {
      word_.emplace();
      word_->redirect = mark_;
    }
    return *word_;
  }

  // Returns the index of the word piece that was ended, if any.
  std::optional<std::size_t> end_word() {
    if (!word_) return std::nullopt;
    pieces_.emplace_back(std::move(*word_));
    word_.reset();
    return pieces_.size() - 1;
  }

  void read_operator() {
    const auto ended = end_word();
    std::string op(1, s_[i_++]);
    while (i_ < s_.size() && kOperatorFollowers.find(s_[i_]) != std::string_view::npos) op += s_[i_++];
    mark_ = op.find('<') != std::string::npos || op.find('>') != std::string::npos;
    if (ended && mark_) std::get<Word>(pieces_[*ended]).redirect = true;
    pieces_.emplace_back(std::move(op));
  }

  bool read_quoted(char quote) {
    Word& w = open_word();
    const bool was_empty = w.raw.empty() && w.quoting == 0;
    ++i_;
    std::string content;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        break;
      }
      if (quote == '"' && (c == '!' || c == '$' || c == '\\')) w.special = true;
      if (quote == '"' && c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        content += c;
        content += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      content += c;
      ++i_;
    }
    w.text += content;
    w.raw += quote;
    w.raw += content;
    w.raw += quote;
    w.quoting = was_empty ? 1 : 2;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Piece> pieces_;
  std::optional<Word> word_;
  bool mark_ = false;
};

bool is_number(std::string_view t) {
  if (t.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = t.find('.', start);
    const auto piece = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || piece.size() > 18 || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool has_extension(std::string_view t) {
  for (std::size_t dot = t.find('.', 1); dot != std::string_view::npos; dot = t.find('.', dot + 1)) {
    if (in_table(kExtensions, t.substr(dot + 1))) return true;
  }
  return false;
}

std::vector<std::string_view> components(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = t.find('/', start);
    out.push_back(t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The path lexically normalised ("." dropped, ".." removing the last part); none when a
// ".." has nothing left to remove.
std::optional<std::vector<std::string>> normalized(const fs::path& base, std::string_view t) {
  std::vector<std::string> parts;
  const auto add = [&](std::string_view part) {
    if (part.empty() || part == ".") return true;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      return true;
    }
    parts.emplace_back(part);
    return true;
  };
  if (!t.starts_with("/")) {
    for (const auto part : components(base.native())) {
      if (!add(part)) return std::nullopt;
    }
  }
  for (const auto part : components(t)) {
    if (!add(part)) return std::nullopt;
  }
  return parts;
}

bool is_file(std::string_view t, const Dirs& dirs, bool resolve_files) {
  if (!resolve_files || t.empty()) return false;
  const bool allowed = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+,-./_=").find(c) != std::string_view::npos;
  });
  if (!allowed) return false;
  std::string_view stripped = t;
  while (stripped.starts_with("./")) stripped.remove_prefix(2);
  if (!stripped.starts_with("/") && stripped.find('/') != std::string_view::npos) {
    for (const auto part : components(stripped)) {
      if (part.empty()) continue;
      if (part != "." && part != ".." && part.find('.') != std::string_view::npos) return false;  // host-like
      break;
    }
  }
  for (const auto part : components(t)) {
    if (part.starts_with(".") && part != "." && part != "..") return false;  // hidden files stay literal
  }
  if (t.find('/') == std::string_view::npos && !has_extension(t) && t != ".") return false;
  const auto path = normalized(dirs.cwd, t);
  const auto project = normalized(fs::path("/"), dirs.project.native());
  if (!path || !project || path->size() < project->size()) return false;
  return std::equal(project->begin(), project->end(), path->begin());
}

Token classify(const Word& w, bool script_host, const Dirs& dirs, bool resolve_files) {
  const auto& t = w.text;
  if (is_number(t)) return Token::of(Token::Kind::Number);
  if (script_host) return Token::lit(w.raw);
  const bool path_like = t.find('/') != std::string::npos || t.starts_with(".") || t.starts_with("~") || has_extension(t);
  if (!path_like) {
    if (w.quoting == 1 && !t.empty() && !t.starts_with("-") && t.find("://") == std::string::npos) {
      return Token::of(Token::Kind::Str);
    }
    return Token::lit(w.raw);
  }
  return is_file(t, dirs, resolve_files) ? Token::of(Token::Kind::File) : Token::lit(w.raw);
}

bool is_assignment(std::string_view t) {
  const auto eq = t.find('=');
  if (eq == std::string_view::npos || eq == 0 || (t[0] >= '0' && t[0] <= '9')) return false;
  return std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

nlohmann::json to_json(const Token& token) {
  switch (token.kind) {
    case Token::Kind::Lit: return nlohmann::json{{"Lit", token.text}};
    case Token::Kind::Op: return nlohmann::json{{"Op", token.text}};
    case Token::Kind::File: return "File";
    case Token::Kind::Number: return "Number";
    case Token::Kind::Str: return "Str";
    case Token::Kind::Script: {
      auto list = nlohmann::json::array();
      for (const auto& t : token.script) list.push_back(to_json(t));
      return nlohmann::json{{"Script", std::move(list)}};
    }
  }
  return nullptr;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<Token> generalize_pieces(const std::vector<Piece>& pieces, const Dirs& dirs) {
  std::vector<Token> out;
  std::vector<Word> run;
  bool resolve = true;
  const auto flush = [&] {
    if (std::any_of(run.begin(), run.end(), [](const Word& w) {
          return w.quoting == 0 && (w.text == "cd" || w.text == "pushd" || w.text == "popd");
        })) {
      resolve = false;
    }
    auto tokens = generalize_simple(run, dirs, resolve);
    out.insert(out.end(), tokens.begin(), tokens.end());
    run.clear();
  };
  for (const auto& piece : pieces) {
    if (const auto* w = std::get_if<Word>(&piece)) {
      run.push_back(*w);
      continue;
    }
    const auto& op = std::get<std::string>(piece);
    if (op.find('<') != std::string::npos || op.find('>') != std::string::npos) {
      run.push_back(Word{op, "", true, true, 2});
      continue;
    }
    flush();
    out.push_back(Token::op(op));
  }
  flush();
  return out;
}

}  // namespace

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  if (text.find_first_of(kShellQuoteChars) != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_utf8(text, i);
    if (d.valid && text::is_white_space(d.code_point)) return true;
    i += std::max<std::size_t>(d.length, 1);
  }
  return false;
}

std::string Pattern::template_text() const {
  auto list = nlohmann::json::array();
  for (const auto& t : tokens) list.push_back(to_json(t));
  try {
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    return "";  // a word that is not UTF-8
  }
}

std::vector<Token> generalize_simple(std::span<const Word> words, const Dirs& dirs, bool resolve_files) {
  const bool script_host = std::any_of(words.begin(), words.end(), [](const Word& w) {
    return w.quoting == 0 && !w.special && in_table(kScriptHosts, lower_ascii(last_component(w.text)));
  });
  std::vector<Token> out;
  std::size_t p = 0;
  for (const auto& w : words) {
    if (p == 0 && is_assignment(w.text)) {
      out.push_back(Token::lit(w.raw));
    } else if (w.special || w.redirect || w.quoting == 2) {
      out.push_back(Token::lit(w.raw));
      if (!w.text.empty()) ++p;
    } else if (p == 0) {
      out.push_back(Token::lit(w.raw));
      p = 1;
    } else if (p == 1) {
      p = 2;
      if (w.text.empty() || !w.text.starts_with("-")) out.push_back(Token::lit(w.raw));
      else out.push_back(classify(w, script_host, dirs, resolve_files));
    } else {
      ++p;
      out.push_back(classify(w, script_host, dirs, resolve_files));
    }
  }
  return out;
}

std::optional<Pattern> generalize(std::span<const std::string> argv, const Dirs& dirs) {
  Pattern pattern;
  std::optional<std::size_t> dash_c;
  if (!argv.empty() && in_table(kShells, lower_ascii(last_component(argv[0])))) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (argv[i] == "-c" || argv[i] == "-lc") {
        dash_c = i;
        break;
      }
    }
    if (dash_c && *dash_c + 1 >= argv.size()) dash_c.reset();
  }
  if (!dash_c) {
    std::vector<Word> words;
    for (const auto& a : argv) words.push_back(Word{a, a, false, false, static_cast<std::uint8_t>(needs_quotes(a) ? 1 : 0)});
    pattern.tokens = generalize_simple(words, dirs, true);
  } else {
    for (std::size_t k = 0; k <= *dash_c; ++k) pattern.tokens.push_back(Token::lit(argv[k]));
    const auto& script = argv[*dash_c + 1];
    std::optional<std::vector<Piece>> pieces;
    if (script.find_first_of("\r`") == std::string::npos && script.find("$(") == std::string::npos &&
        script.find("<<") == std::string::npos) {
      pieces = Tokenizer(script).run();
    }
    if (pieces) pattern.tokens.push_back(Token{Token::Kind::Script, {}, generalize_pieces(*pieces, dirs)});
    else pattern.tokens.push_back(Token::lit(script));
    for (std::size_t k = *dash_c + 2; k < argv.size(); ++k) pattern.tokens.push_back(Token::lit(argv[k]));
  }
  if (pattern.template_text().size() > kMaxTemplateBytes) return std::nullopt;
  return pattern;
}

std::string display_tokens(std::span<const Token> tokens, bool inside_script) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case Token::Kind::Lit:
        out += inside_script || !needs_quotes(t.text) ? t.text : shell_quoted(t.text);
        break;
      case Token::Kind::Op: out += t.text == "\n" ? ";" : t.text; break;
      case Token::Kind::File: out += "<file>"; break;
      case Token::Kind::Number: out += "<number>"; break;
      case Token::Kind::Str: out += "<string>"; break;
      case Token::Kind::Script: out += "'" + display_tokens(t.script, true) + "'"; break;
    }
  }
  return out;
}

}  // namespace tovrel::broker::patterns
