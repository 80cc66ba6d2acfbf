// Command patterns: an argument vector as a list of tokens in which the program, its
// subcommand, options and shell syntax stay literal while numbers, files inside the
// project and quoted free texts become placeholders, so that a remembered answer covers
// the same command with other file names or messages, and never another program.
// Scripts handed to a shell with -c are generalised command by command.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::broker::patterns {

inline constexpr std::size_t kMaxTemplateBytes = 8192;

struct Token {
  enum class Kind : std::uint8_t { Lit, Op, File, Number, Str, Script };
  Kind kind = Kind::Lit;
  std::string text;            // Lit, Op
  std::vector<Token> script;   // Script

  static Token lit(std::string text) { return Token{Kind::Lit, std::move(text), {}}; }
  static Token op(std::string text) { return Token{Kind::Op, std::move(text), {}}; }
  static Token of(Kind kind) { return Token{kind, {}, {}}; }
  friend bool operator==(const Token&, const Token&) = default;
};

struct Pattern {
  std::vector<Token> tokens;
  // The compact JSON array of the tokens; "" when it cannot be written.
  std::string template_text() const;
  friend bool operator==(const Pattern&, const Pattern&) = default;
};

// One word given to the generalisation.
struct Word {
  std::string raw;   // as written, quotes included
  std::string text;  // quotes removed
  bool special = false;
  bool redirect = false;
  std::uint8_t quoting = 0;  // 0 none, 1 the whole word quoted once, 2 partly or several parts
};

struct Dirs {
  std::filesystem::path project;
  std::filesystem::path cwd;
};

// None when the template would exceed 8,192 bytes.
std::optional<Pattern> generalize(std::span<const std::string> argv, const Dirs& dirs);
std::vector<Token> generalize_simple(std::span<const Word> words, const Dirs& dirs, bool resolve_files);
bool needs_quotes(std::string_view text);
std::string display_tokens(std::span<const Token> tokens, bool inside_script);

}  // namespace tovrel::broker::patterns
