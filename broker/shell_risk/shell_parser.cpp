#include "broker/shell_risk/shell_parser.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "broker/shell_risk/shell_words.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

// Command substitutions nested inside double quotes deeper than this are read as text,
// and the parse is marked incomplete.
constexpr std::size_t kMaxSubstitutionDepth = 32;

// The "/dev/null" test after ">" looks at most this many characters ahead.
constexpr std::string_view kDevNull = "/dev/null";

// What ends a command substitution that began inside double quotes.
enum class Close { top, paren, backquote };

// The reader's state at one level: the top-level text, or one substitution inside it.
struct Frame {
  std::string word;
  bool word_started = false;
  bool redirect = false;
  Segment segment;
  Pipeline pipeline;
  std::optional<std::string> heredoc_delimiter;
  bool strip_tabs = false;
  bool heredoc_expands = false;  // the pending delimiter was not quoted
  bool in_double = false;  // the reader is inside a double-quoted part
  Close close = Close::top;
  std::size_t start = 0;   // offset of the "$(" or "`" that opened the substitution
  std::size_t depth = 0;   // "(" opened inside the substitution and not yet closed
};

// How the top level of a text is read.
enum class Mode {
  script,   // shell text
  heredoc,  // the body of a here-document whose delimiter was not quoted: text in which
            // only command substitutions count, as the shell expands them
};

class Parser {
 public:
  Parser(std::string_view text, Mode mode, std::size_t outer_depth)
      : text_(text), mode_(mode), outer_depth_(outer_depth) {
    frames_.emplace_back();
    frames_.back().in_double = mode == Mode::heredoc;
  }

  Pipelines run(bool* incomplete) {
    while (pos_ < text_.size()) step();
    while (frames_.size() > 1) close_frame(text_.size());
    if (mode_ == Mode::script) {
      Frame& f = frames_.back();
      finish_word(f);
      end_segment(f);
      end_pipeline(f);
    }
    assignment_pass();
    if (incomplete != nullptr && cut_) *incomplete = true;
    return std::move(result_);
  }

 private:
  bool at_end(std::size_t offset = 0) const { return pos_ + offset >= text_.size(); }
  char peek(std::size_t offset = 0) const { return at_end(offset) ? '\0' : text_[pos_ + offset]; }

  void start_word(Frame& f) { f.word_started = true; }

  void finish_word(Frame& f) {
    if (f.word_started) {
      if (f.redirect) {
        f.segment.redirect_targets.push_back(std::move(f.word));
      } else {
        f.segment.words.push_back(std::move(f.word));
      }
      f.redirect = false;
    }
    f.word.clear();
    f.word_started = false;
  }

  void end_segment(Frame& f) {
    if (!f.segment.words.empty()) f.pipeline.push_back(std::move(f.segment));
    f.segment = Segment{};
  }

  void end_pipeline(Frame& f) {
    if (!f.pipeline.empty()) result_.push_back(std::move(f.pipeline));
    f.pipeline = Pipeline{};
  }

  void separate(Frame& f) {
    finish_word(f);
    end_segment(f);
    end_pipeline(f);
  }

  void open_frame(Close close, std::size_t opener_length) {
    Frame inner;
    inner.close = close;
    inner.start = pos_;
    pos_ += opener_length;
    frames_.push_back(std::move(inner));
  }

  // Ends the innermost substitution; its raw text stays part of the enclosing word, as the
  // shell's own word would show it. `end` is the offset after the closing character.
  void close_frame(std::size_t end) {
    Frame& inner = frames_.back();
    separate(inner);
    std::size_t start = inner.start;
    frames_.pop_back();
    Frame& outer = frames_.back();
    outer.word.append(text_.substr(start, end - start));
    start_word(outer);
  }

  std::size_t depth() const { return outer_depth_ + frames_.size(); }

  bool can_nest() {
    if (depth() <= kMaxSubstitutionDepth) return true;
    cut_ = true;
    return false;
  }

  void step() {
    Frame& f = frames_.back();
    if (f.in_double) {
      step_double(f);
    } else {
      step_plain(f);
    }
  }

  void step_double(Frame& f) {
    char c = text_[pos_];
    bool heredoc_text = mode_ == Mode::heredoc && frames_.size() == 1;
    if (c == '"' && !heredoc_text) {
      f.in_double = false;
      ++pos_;
    } else if (c == '\\') {
      if (at_end(1)) {
        ++pos_;  // a dangling backslash is dropped
        return;
      }
      char next = text_[pos_ + 1];
      if (next != '"' && next != '$' && next != '\\' && next != '`' && next != '\n') f.word.push_back('\\');
      f.word.push_back(next);
      pos_ += 2;
    } else if (c == '$' && peek(1) == '(' && can_nest()) {
      // Inside double quotes a command substitution still runs: read it as commands.
      open_frame(Close::paren, 2);
    } else if (c == '`' && can_nest()) {
      open_frame(Close::backquote, 1);
    } else if (c == '$' && peek(1) == '{') {
      append_parameter(f);
    } else {
      f.word.push_back(c);
      ++pos_;
    }
  }

  // "${...}" up to its matching "}", kept in the word so that the variable's name stays
  // next to its "$" (a secret named as ${TOKEN} must read as a reference to it).
  void append_parameter(Frame& f) {
    start_word(f);
    std::size_t depth = 0;
    while (!at_end()) {
      char c = text_[pos_++];
      f.word.push_back(c);
      if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        return;
      }
    }
  }

  void step_plain(Frame& f) {
    char c = text_[pos_];
    switch (c) {
      case ' ':
      case '\t':
        finish_word(f);
        ++pos_;
        return;
      case '\n':
        finish_word(f);
        ++pos_;
        if (f.heredoc_delimiter) read_heredoc_body(f);
        end_segment(f);
        end_pipeline(f);
        return;
      case ';':
      case '{':
      case '}':
        separate(f);
        ++pos_;
        return;
      case '(':
        separate(f);
        if (f.close == Close::paren) ++f.depth;
        ++pos_;
        return;
      case ')':
        if (f.close == Close::paren && f.depth == 0) {
          close_frame(pos_ + 1);
          ++pos_;
          return;
        }
        separate(f);
        if (f.depth > 0) --f.depth;
        ++pos_;
        return;
      case '`':
        if (f.close == Close::backquote) {
          close_frame(pos_ + 1);
          ++pos_;
          return;
        }
        separate(f);
        ++pos_;
        return;
      case '&':
        finish_word(f);
        ++pos_;
        if (peek() == '>') {
          ++pos_;
          f.redirect = true;
          f.segment.writes_file = true;
          return;
        }
        end_segment(f);
        end_pipeline(f);
        if (peek() == '&') ++pos_;
        return;
      case '|':
        finish_word(f);
        end_segment(f);
        ++pos_;
        if (peek() == '|') {
          ++pos_;
          end_pipeline(f);
        }
        return;
      case '$':
        if (peek(1) == '(') {
          separate(f);
          if (f.close == Close::paren) ++f.depth;
          pos_ += 2;
          return;
        }
        if (peek(1) == '{') {
          append_parameter(f);
          return;
        }
        start_word(f);
        f.word.push_back('$');
        ++pos_;
        return;
      case '\\':
        start_word(f);
        ++pos_;
        if (!at_end()) f.word.push_back(text_[pos_++]);
        return;
      case '\'':
        start_word(f);
        ++pos_;
        while (!at_end() && text_[pos_] != '\'') f.word.push_back(text_[pos_++]);
        if (!at_end()) ++pos_;
        return;
      case '"':
        start_word(f);
        f.in_double = true;
        ++pos_;
        return;
      case '>':
        output_redirection(f);
        return;
      case '<':
        input_redirection(f);
        return;
      default:
        start_word(f);
        f.word.push_back(c);
        ++pos_;
        return;
    }
  }

  void output_redirection(Frame& f) {
    bool to_stderr = false;
    if (f.word_started && f.word == "2") {
      to_stderr = true;
      f.word.clear();
      f.word_started = false;
    } else {
      finish_word(f);
    }
    ++pos_;
    if (peek() == '>') ++pos_;
    if (peek() == '&') {
      ++pos_;
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return;
    }
    f.redirect = true;
    std::size_t look = pos_;
    while (look < text_.size() && text_[look] == ' ') ++look;
    std::string_view ahead = text_.substr(look, kDevNull.size());
    if (!to_stderr && ahead != kDevNull) f.segment.writes_file = true;
  }

  bool ends_delimiter(std::size_t at) const {
    char c = text_[at];
    switch (c) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      case '&': case ')': case ';': case '>': case '|':
        return true;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) < 0x80) return false;
    text::Decoded d = text::decode_utf8(text_, at);
    return d.valid && text::is_white_space(d.code_point);
  }

  void input_redirection(Frame& f) {
    finish_word(f);
    std::size_t count = 0;
    while (!at_end() && text_[pos_] == '<') {
      ++count;
      ++pos_;
    }
    f.segment.reads_input = true;
    if (count != 2) return;
    bool strip = false;
    if (peek() == '-') {
      strip = true;
      ++pos_;
    }
    while (!at_end() && text_[pos_] == ' ') ++pos_;
    std::string delimiter;
    bool quoted = false;
    while (!at_end() && !ends_delimiter(pos_)) {
      char c = text_[pos_++];
      if (c == '"' || c == '\'' || c == '\\') {
        quoted = true;
      } else {
        delimiter.push_back(c);
      }
    }
    if (!delimiter.empty()) {
      f.heredoc_delimiter = std::move(delimiter);
      f.strip_tabs = strip;
      f.heredoc_expands = !quoted;
    }
  }

  void read_heredoc_body(Frame& f) {
    std::string body;
    while (true) {
      if (at_end()) break;
      std::size_t eol = text_.find('\n', pos_);
      bool last = eol == std::string_view::npos;
      std::string_view line = text_.substr(pos_, last ? std::string_view::npos : eol - pos_);
      pos_ = last ? text_.size() : eol + 1;
      std::string_view compared = line;
      if (f.strip_tabs) {
        while (!compared.empty() && compared.front() == '\t') compared.remove_prefix(1);
      }
      if (text::trim_end_white_space(compared) == *f.heredoc_delimiter) break;
      if (last && line.empty()) break;
      body.append(line);
      body.push_back('\n');
      if (last) break;
    }
    if (f.heredoc_expands) read_heredoc_substitutions(body);
    f.segment.heredoc.append(body);
    f.heredoc_delimiter.reset();
    f.strip_tabs = false;
  }

  // The shell runs the command substitutions of a body whose delimiter was not quoted.
  void read_heredoc_substitutions(std::string_view body) {
    if (body.find("$(") == std::string_view::npos && body.find('`') == std::string_view::npos) return;
    if (depth() >= kMaxSubstitutionDepth) {
      cut_ = true;
      return;
    }
    bool cut = false;
    Pipelines inner = Parser(body, Mode::heredoc, depth()).run(&cut);
    if (cut) cut_ = true;
    result_.insert(result_.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  }

  void assignment_pass() {
    for (auto& pipeline : result_) {
      for (auto& segment : pipeline) {
        std::size_t moved = 0;
        while (segment.words.size() - moved >= 2 && is_assignment(segment.words[moved])) {
          segment.assignments.push_back(std::move(segment.words[moved]));
          ++moved;
        }
        segment.words.erase(segment.words.begin(), segment.words.begin() + static_cast<std::ptrdiff_t>(moved));
      }
    }
  }

  std::string_view text_;
  Mode mode_;
  std::size_t outer_depth_;  // substitution levels around this text
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  Pipelines result_;
  bool cut_ = false;
};

// One pipeline of one segment; built in place, since a braced list would copy the segment.
Pipelines single_segment(std::span<const std::string> argv) {
  Pipelines out(1);
  Segment& segment = out.front().emplace_back();
  segment.words.assign(argv.begin(), argv.end());
  return out;
}

}  // namespace

Pipelines parse_shell(std::string_view text, bool* incomplete) {
  return Parser(text, Mode::script, 0).run(incomplete);
}

Pipelines parse_argv(std::span<const std::string> argv, bool* incomplete) {
  if (argv.empty()) return single_segment({});
  std::string name_buffer;
  if (!is_shell_program(program_name(argv[0], name_buffer))) return single_segment(argv);
  if (auto script = shell_command_text(argv)) return parse_shell(*script, incomplete);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] != "-c" && argv[i] != "-lc") continue;
    if (i + 1 >= argv.size()) break;
    Pipelines out = single_segment(argv);
    Pipelines inner = parse_shell(argv[i + 1], incomplete);
    out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    return out;
  }
  return single_segment(argv);
}

}  // namespace tovrel::broker::shell_risk
