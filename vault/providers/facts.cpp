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

// A field whose value is not a URL and that is named "host" names a host directly.
void add_host_field(FactsView& view, std::string_view value) {
  std::string_view host = text::trim_white_space(value);
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  std::string lowered = text::to_lower(host);
  if (check_host(lowered)) view.hosts.push_back(std::move(lowered));
}

void add_field(FactsView& view, const FactField& field) {
  const std::string_view value = field.value.view();
  view.values.push_back(value);
  const std::string name = text::to_lower(field.name);
  view.variable_names.push_back(name);
  view.word_lists.push_back(words(name));
  if (field.secret) {
    // A secret is looked at only for the hosts of a connection URL; its text is not split.
    if (auto url = split_url(text::trim_white_space(value))) add_all(view.hosts, leading_url_hosts(url->host_part));
    return;
  }
  add_all(view.hosts, url_hosts(value));
  if (value.find("://") != std::string_view::npos) return;
  if (field.name == "host") {
    add_host_field(view, value);
  } else if (field.name != "public_key") {
    view.word_lists.push_back(words(text::to_lower(value)));
  }
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII letters and digits are the only ASCII characters that ICU calls alphanumeric.
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
        current.push_back(static_cast<char>(b));
      } else if (!current.empty()) {
        out.push_back(std::move(current));
        current.clear();
      }
      ++pos;
      continue;
    }
    const auto d = text::decode_utf8(text, pos);
    const std::size_t len = d.length == 0 ? 1 : d.length;
    if (d.valid && u_isalnum(static_cast<UChar32>(d.code_point))) {
      current.append(text.substr(pos, len));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
    pos += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

FactsView FactsView::of(const ItemFacts& facts) {
  FactsView view;
  // Sized up front: this runs for every line of a pasted file.
  view.values.reserve(facts.fields.size());
  view.variable_names.reserve(facts.fields.size() + 1);
  view.word_lists.reserve(2 * facts.fields.size() + facts.labels.size() + 2);
  view.hosts = url_hosts(facts.notes);
  std::optional<std::string> variable;
  if (facts.variable) {
    variable = text::to_lower(*facts.variable);
    view.variable_names.push_back(*variable);
    view.variable_words = words(*variable);
  }
  view.word_lists.push_back(words(text::to_lower(facts.title)));
  for (const std::string& label : facts.labels) view.word_lists.push_back(words(text::to_lower(label)));
  if (variable) view.word_lists.push_back(view.variable_words);
  for (const FactField& field : facts.fields) add_field(view, field);
  std::sort(view.hosts.begin(), view.hosts.end());
  view.hosts.erase(std::unique(view.hosts.begin(), view.hosts.end()), view.hosts.end());
  for (const std::string& host : view.hosts) view.word_lists.push_back(words(host));
  return view;
}

}  // namespace tovrel::vault::providers
