#include "vault/providers/facts.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/text.hpp"
#include "vault/providers/checks.hpp"
#include "vault/providers/urls.hpp"

namespace tovrel::vault::providers {
namespace {

void add_all(std::vector<std::string>& to, std::vector<std::string> more) {
  for (auto& m : more) to.push_back(std::move(m));
}

bool ascii_alnum(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

// The words of the text, as views into it, appended to `out`: a word is a run of letters
// and digits, so it is one piece of the text.
void split_words(std::string_view text, std::vector<std::string_view>& out) {
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_word = false;
  const auto end_word = [&] {
    if (in_word) out.push_back(text.substr(start, pos - start));
    in_word = false;
  };
  while (pos < text.size()) {
    // ASCII letters and digits are the only ASCII characters that ICU calls alphanumeric.
    std::size_t len = 1;
    bool alnum = false;
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      alnum = ascii_alnum(b);
    } else {
      const auto d = text::decode_utf8(text, pos);
      len = d.length == 0 ? 1 : d.length;
      alnum = d.valid && u_isalnum(static_cast<UChar32>(d.code_point));
    }
    if (alnum && !in_word) {
      start = pos;
      in_word = true;
    } else if (!alnum) {
      end_word();
    }
    pos += len;
  }
  end_word();
}

// text::to_lower of the text, appended to `out`.
void append_lowered(std::string_view text, std::vector<char>& out) {
  const std::size_t at = out.size();
  out.insert(out.end(), text.begin(), text.end());
  bool ascii = true;
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it) {
    const char c = *it;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (c >= 'A' && c <= 'Z') *it = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return;
  out.resize(at);
  const std::string lowered = text::to_lower(text);
  out.insert(out.end(), lowered.begin(), lowered.end());
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string_view> views;
  split_words(text, views);
  return {views.begin(), views.end()};
}

void FactsView::add_piece(std::string_view text, bool name, bool variable) {
  const std::size_t offset = lowered_.size();
  append_lowered(text, lowered_);
  pieces_.push_back({offset, lowered_.size() - offset, name, variable});
}

// A field whose value is not a URL and that is named "host" names a host directly.
void FactsView::add_host_field(std::string_view value) {
  std::string_view host = text::trim_white_space(value);
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  std::string lowered = text::to_lower(host);
  if (check_host(lowered)) hosts.push_back(std::move(lowered));
}

void FactsView::add_field(const FactRef& field) {
  const std::string_view value = field.value;
  values.push_back(value);
  add_piece(field.name, true, false);
  if (field.secret) {
    // A secret is looked at only for the hosts of a connection URL; its text is not split.
    if (value.find("://") == std::string_view::npos) return;  // split_url finds no URL without it
    if (auto url = split_url(text::trim_white_space(value))) add_all(hosts, leading_url_hosts(url->host_part));
    return;
  }
  add_all(hosts, url_hosts(value));
  if (value.find("://") != std::string_view::npos) return;
  if (field.name == "host") {
    add_host_field(value);
  } else if (field.name != "public_key") {
    add_piece(value, false, false);
  }
}

FactsView FactsView::of(const ItemFacts& facts) {
  std::vector<FactRef> fields;
  fields.reserve(facts.fields.size());
  for (const FactField& f : facts.fields) fields.push_back({f.name, f.value.view(), f.secret});
  FactsView view;
  view.assign({facts.title, facts.notes, facts.labels, fields,
               facts.variable ? std::optional<std::string_view>(*facts.variable) : std::nullopt});
  return view;
}

// SignalIndex::may_match reads the facts where this does; a change here is a change there.
void FactsView::assign(const FactsRef& facts) {
  values.clear();
  variable_names.clear();
  hosts.clear();
  word_lists.clear();
  variable_words = {};
  lowered_.clear();
  pieces_.clear();
  words_.clear();
  list_ends_.clear();

  // First every lower-cased text, so that the views into them taken next stay valid.
  if (!facts.notes.empty()) add_all(hosts, url_hosts(facts.notes));
  add_piece(facts.title, false, false);
  for (const std::string& label : facts.labels) add_piece(label, false, false);
  if (facts.variable) add_piece(*facts.variable, true, true);
  for (const FactRef& field : facts.fields) add_field(field);
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());

  std::size_t variable_list = 0;
  bool has_variable = false;
  for (const Piece& p : pieces_) {
    const std::string_view text(lowered_.data() + p.offset, p.size);
    if (p.name) variable_names.push_back(text);
    if (p.variable) {
      variable_list = list_ends_.size();
      has_variable = true;
    }
    split_words(text, words_);
    list_ends_.push_back(words_.size());
  }
  for (const std::string& host : hosts) {
    split_words(host, words_);
    list_ends_.push_back(words_.size());
  }

  // words_ is complete: the lists can point into it.
  const WordList all(words_);
  std::size_t begin = 0;
  for (const std::size_t end : list_ends_) {
    word_lists.push_back(all.subspan(begin, end - begin));
    begin = end;
  }
  if (has_variable) variable_words = word_lists[variable_list];
}

}  // namespace tovrel::vault::providers
