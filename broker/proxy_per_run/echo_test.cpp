#include "broker/proxy_per_run/echo.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/codec.hpp"

namespace tovrel::broker::proxy::echo {
namespace {

using codec::as_bytes;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const SecretBytes& b) { return std::string(b.view()); }

Replacer replacer_for(std::string_view real, std::string_view placeholder) {
  std::vector<Pair> pairs;
  pairs.push_back(Pair{SecretBytes(real), bytes(placeholder)});
  std::vector<Pattern> patterns;
  if (auto p = Pattern::escaped(as_bytes(real), as_bytes(placeholder))) patterns.push_back(std::move(*p));
  return Replacer(std::move(pairs), std::move(patterns));
}

std::string replaced(std::string_view real, std::string_view placeholder, std::string input) {
  auto r = replacer_for(real, placeholder);
  Bytes buf = bytes(input);
  r.replace_all(buf);
  return std::string(buf.begin(), buf.end());
}

TEST(Echo, FindsEveryEchoedFormAndKeepsTheLength) {
  const std::string real = "s3cr\"t/v";  // a quotation mark and a solidus have escaped forms
  const std::string ph = "PLACEHLD";
  struct Case {
    std::string input, expected;
  };
  const std::vector<Case> cases = {
      {"raw s3cr\"t/v end", "raw PLACEHLD end"},
      {R"({"echo":"s3cr\"t\/v"})", R"({"echo":"PLACEHLDDD"})"},
      {"q=s3cr%22t%2Fv&", "q=PLACEHLDDDDD&"},
      {"q=s3cr%22t%2fv&", "q=PLACEHLDDDDD&"},
      {"<p>s3cr&quot;t/v</p>", "<p>PLACEHLDDDDDD</p>"},
      {"<p>s3cr&#34;t&#x2F;v</p>", "<p>PLACEHLDDDDDDDDDD</p>"},
      {"s3cr\\u0022t/v", "PLACEHLDDDDDD"},
      {"s3cr'' nothing", "s3cr'' nothing"},
  };
  for (const auto& c : cases) {
    auto out = replaced(real, ph, c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_EQ(out.size(), c.input.size());
  }
  // A space echoed as "+" is not one of its forms; as %20 or &#32; it is.
  EXPECT_EQ(replaced("a b", "XYZ", "a+b"), "a+b");
  EXPECT_EQ(replaced("a b", "XYZ", "a%20b"), "XYZZZ");
  EXPECT_EQ(replaced("a b", "XYZ", "a&#32;b"), "XYZZZZZ");
  // Letters and digits only: the raw form alone.
  EXPECT_FALSE(Pattern::escaped(as_bytes("abc123"), as_bytes("XYZ789")).has_value());
  EXPECT_EQ(replaced("abc123", "XYZ789", "abc123 %61bc123"), "XYZ789 %61bc123");
}

TEST(Echo, FormsOfOneCharacterAreInOrderWithoutDuplicates) {
  auto forms = Pattern::forms(as_bytes("/"), true, U'/');
  std::vector<std::string> got;
  for (auto& f : forms) got.emplace_back(f.begin(), f.end());
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[0], "/");
  EXPECT_EQ(got[1], "%2f");
  EXPECT_EQ(got[2], "%2F");
  EXPECT_EQ(got[3], "\\/");
  EXPECT_EQ(got[4], "\\u002f");
  EXPECT_EQ(got[5], "\\u002F");
  EXPECT_EQ(got[6], "&#47;");
  auto emoji = Pattern::forms(as_bytes("\xF0\x9F\x98\x80"), true, 0x1F600);
  std::vector<std::string> e;
  for (auto& f : emoji) e.emplace_back(f.begin(), f.end());
  EXPECT_NE(std::find(e.begin(), e.end(), "\\ud83d\\ude00"), e.end());
  EXPECT_NE(std::find(e.begin(), e.end(), "&#x0001F600;"), e.end());
}

TEST(Echo, ValueSplitAcrossFeedsIsFoundAtEverySplit) {
  const std::string real = "tok/en\"value";
  const std::string ph = "PH_000000001";
  for (const std::string& body : {std::string("before tok/en\"value after"), std::string("x tok%2Fen%22value y")}) {
    auto whole = replaced(real, ph, body);
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      auto r = replacer_for(real, ph);
      auto a = r.feed(as_bytes(std::string_view(body).substr(0, cut)));
      auto b = r.feed(as_bytes(std::string_view(body).substr(cut)));
      auto c = r.finish();
      EXPECT_EQ(text(a) + text(b) + text(c), whole) << "cut at " << cut;
      EXPECT_TRUE(r.hit());
    }
  }
}

TEST(Echo, HeldTailThatIsNoFindPassesUnchanged) {
  auto r = replacer_for("secret-value", "PLACEHOLDER!");
  auto first = r.feed(as_bytes("data secret-"));
  EXPECT_EQ(text(first), "data ");
  EXPECT_EQ(r.held(), 7u);
  auto second = r.feed(as_bytes("valve"));
  auto rest = r.finish();
  EXPECT_EQ(text(second) + text(rest), "secret-valve");
  EXPECT_FALSE(r.hit());

  auto r2 = replacer_for("secret-value", "PLACEHOLDER!");
  (void)r2.feed(as_bytes("secret-va"));
  EXPECT_EQ(text(r2.finish()), "secret-va");
}

TEST(Echo, QueryEchoes) {
  auto slash = query_echoes(as_bytes("ab/c"), as_bytes("WXYZ"));
  ASSERT_TRUE(slash.has_value());
  ASSERT_EQ(slash->size(), 2u);
  EXPECT_EQ(text((*slash)[0].real), "ab%2Fc");
  EXPECT_EQ(std::string((*slash)[0].placeholder.begin(), (*slash)[0].placeholder.end()), "WX%59Z");
  EXPECT_EQ(text((*slash)[1].real), "ab%2fc");

  auto letters = query_echoes(as_bytes("abcd"), as_bytes("WXYZ"));
  ASSERT_EQ(letters->size(), 1u);
  EXPECT_EQ(text((*letters)[0].real), "abcd");
  // A placeholder character that needs encoding where the value's does not cannot keep the length.
  EXPECT_FALSE(query_echoes(as_bytes("abcd"), as_bytes("W/YZ")).has_value());
  EXPECT_FALSE(query_echoes(as_bytes("abc"), as_bytes("WXYZ")).has_value());
}

}  // namespace
}  // namespace tovrel::broker::proxy::echo

namespace tovrel::broker::proxy::echo {
namespace {

// Plain pairs replaced one byte position at a time, longest find first: what the replacer
// must give however it skips to the places where a find can start.
std::string one_position_at_a_time(const std::vector<std::pair<std::string, std::string>>& pairs, std::string s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& p : pairs) {
      if (s.compare(pos, p.first.size(), p.first) == 0 && (best == nullptr || p.first.size() > best->first.size())) best = &p;
    }
    if (best == nullptr) {
      ++pos;
      continue;
    }
    s.replace(pos, best->first.size(), best->second);
    pos += best->first.size();
  }
  return s;
}

TEST(Echo, SkippingToPossibleStartsFindsWhatEveryPositionWouldFind) {
  // Few first bytes are searched for one by one, more through the table of first two bytes.
  const std::vector<std::vector<std::pair<std::string, std::string>>> sets = {
      {{"ab", "XY"}},
      {{"ab", "XY"}, {"abc", "XYZ"}, {"ca", "QR"}},
      {{"ab", "XY"}, {"ba", "YX"}, {"cab", "ZZZ"}, {"dd", "WW"}, {"ea", "VV"}, {"fab", "UUU"}},
      // Through the table of first two bytes, a one-byte find with any byte after it.
      {{"ab", "XY"}, {"ba", "YX"}, {"cab", "ZZZ"}, {"dd", "WW"}, {"ea", "VV"}, {"g", "G"}},
  };
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const auto& set : sets) {
    std::vector<Pair> pairs;
    for (const auto& [from, to] : set) pairs.push_back(Pair{SecretBytes(from), bytes(to)});
    const Replacer whole(clone_pairs(pairs));
    for (int round = 0; round < 600; ++round) {
      // Letters a..g only, so finds start, overlap and cut at every position, block ends too;
      // every other round also letters that start nothing, in runs, so whole blocks of them
      // are passed over.
      std::string input(1 + next() % 70, 'a');
      const unsigned letters = round % 2 == 0 ? 7 : 11;
      for (auto& c : input) c = static_cast<char>('a' + (next() >> 8) % letters);
      if (round % 2 == 1 && input.size() > 40) std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(next() % 20), 18, 'k');
      const auto expected = one_position_at_a_time(set, input);
      Bytes buf = bytes(input);
      whole.replace_all(buf);
      ASSERT_EQ(std::string(buf.begin(), buf.end()), expected) << input;
      // The same when the stream is cut anywhere.
      Replacer streaming(clone_pairs(pairs));
      std::string out;
      for (std::size_t at = 0; at < input.size();) {
        std::size_t n = std::min<std::size_t>(input.size() - at, 1 + next() % 9);
        out += text(streaming.feed(as_bytes(std::string_view(input).substr(at, n))));
        at += n;
      }
      out += text(streaming.finish());
      ASSERT_EQ(out, expected) << input;
    }
  }
}

// What a stream gives when `input` is fed in pieces of the sizes `piece` gives, then finished.
template <class PieceSize>
std::string fed_in_pieces(Replacer& replacer, std::string_view input, PieceSize&& piece) {
  std::string out;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t n = std::min<std::size_t>(input.size() - at, piece());
    out += text(replacer.feed(as_bytes(input.substr(at, n))));
    at += n;
  }
  return out + text(replacer.finish());
}

TEST(Echo, AnEscapedFindInATextFullOfItsFirstByteIsFoundWhereverItStands) {
  // The value's second character has many forms; the text around each find is the value's
  // first byte, which starts a find only with a form of the second character after it.
  const std::string real = "a&cdefgh";
  const std::string ph = "PLACEHLD";
  std::uint32_t seed = 11;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const auto forms = Pattern::forms(as_bytes("&"), true, U'&');
  ASSERT_GE(forms.size(), 3u);
  for (const auto& form : forms) {
    const std::string find = "a" + std::string(form.begin(), form.end()) + "cdefgh";
    const std::string expected_find = ph + std::string(find.size() - ph.size(), 'D');
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string after(17 + before % 5, 'a');
      const std::string input = std::string(before, 'a') + find + after;
      const std::string expected = std::string(before, 'a') + expected_find + after;
      EXPECT_EQ(replaced(real, ph, input), expected) << input;
      auto streaming = replacer_for(real, ph);
      EXPECT_EQ(fed_in_pieces(streaming, input, [&] { return 1 + next() % 23; }), expected) << input;
    }
  }
}

// Every position tried against every pair and pattern, longest find first (a pair before a
// pattern of the same length), as `replace_all` must give however it passes over a text.
std::string every_position(const std::vector<Pair>& pairs, const std::vector<Pattern>& patterns, std::string s) {
  Bytes buf = bytes(s);
  const ByteView data(buf);
  for (std::size_t pos = 0; pos < buf.size();) {
    std::size_t best = 0;
    const Bytes* to = nullptr;
    bool pattern_find = false;
    for (const auto& p : pairs) {
      const auto from = p.from.bytes();
      if (from.size() > best && buf.size() - pos >= from.size() &&
          std::equal(from.begin(), from.end(), buf.begin() + static_cast<std::ptrdiff_t>(pos))) {
        best = from.size();
        to = &p.to;
        pattern_find = false;
      }
    }
    for (const auto& p : patterns) {
      const auto m = p.match_at(data, pos, true);
      if (m.kind == Match::Kind::Full && m.length > best) {
        best = m.length;
        to = &p.replacement();
        pattern_find = true;
      }
    }
    if (to == nullptr) {
      ++pos;
      continue;
    }
    const std::size_t n = std::min(to->size(), best);
    std::copy_n(to->begin(), n, buf.begin() + static_cast<std::ptrdiff_t>(pos));
    if (pattern_find && best > n) std::fill_n(buf.begin() + static_cast<std::ptrdiff_t>(pos + n), best - n, to->back());
    pos += best;
  }
  return std::string(buf.begin(), buf.end());
}

TEST(Echo, ManySecretsInLongTextsAreFoundWhereverTheyStandWholeAndStreamed) {
  // Many values: more first bytes than the 16-bytes-at-once test has groups, so groups are
  // shared and almost every position passes it; two values: few groups, and most positions
  // of the text, made of the values' own bytes and of bytes that share a half with them,
  // are passed over.
  const std::vector<std::vector<std::string>> sets{
      {"ghp_A1b2C3d4E5f6G7h8", "sk/live\"x9", "a&cdefgh", "Zq9%zz-1", "d0_o-kkk", "n.a~b/c?", "6777x#;1",
       "tok en:v", "\xC3\xA9t\xC3\xA9-val", "q=1;2<3>", "D$t4T_5+"},
      {"ghp_A1b2C3d4E5f6G7h8", "sk/live\"x9"},
  };
  for (const auto& values : sets) {
    std::vector<Pair> pairs;
    std::vector<std::string> forms;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string placeholder = fmt::format("P{:0>{}}", i, values[i].size() - 1);
      add_with_encodings(pairs, as_bytes(values[i]), as_bytes(placeholder));
      if (auto pattern = Pattern::escaped(as_bytes(values[i]), as_bytes(placeholder))) {
        // One escaped form of the value: each character in a form picked in turn.
        std::string text = values[i];
        auto escaped = std::string();
        std::size_t k = 0;
        for (unsigned char c : text) {
          auto unit_forms = Pattern::forms(ByteView(&c, 1), c < 0x80, c);
          const auto& f = unit_forms[k++ % unit_forms.size()];
          escaped.append(f.begin(), f.end());
        }
        forms.push_back(escaped);
      }
    }
    for (const auto& p : pairs) forms.emplace_back(p.from.view());
    const auto replacer = Replacer::with_escapes(clone_pairs(pairs));
    std::vector<Pattern> patterns;
    for (const auto& p : pairs) {
      if (auto pattern = Pattern::escaped(p.from.bytes(), p.to)) patterns.push_back(std::move(*pattern));
    }
    const std::string filler = "gkZqd0o6n7txDT$t4%&#;\\uU/-_.aAeEcC 1:=\xC3\xA9\x83" "dddddddd";
    std::uint32_t seed = 29;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 400; ++round) {
      std::string input;
      const std::size_t finds = next() % 5;
      for (std::size_t f = 0; f <= finds; ++f) {
        for (std::size_t n = next() % 60; n > 0; --n) input.push_back(filler[(next() >> 8) % filler.size()]);
        if (f < finds) input += forms[(next() >> 8) % forms.size()];
      }
      if (round % 3 == 0) input.append(next() % 40, input.empty() ? 'd' : input.back());
      const auto expected = every_position(pairs, patterns, input);
      Bytes whole = bytes(input);
      replacer.replace_all(whole);
      ASSERT_EQ(std::string(whole.begin(), whole.end()), expected) << input;
      auto streaming = Replacer::with_escapes(clone_pairs(pairs));
      ASSERT_EQ(fed_in_pieces(streaming, input, [&] { return 1 + next() % 40; }), expected) << input;
    }
  }
}

}  // namespace
}  // namespace tovrel::broker::proxy::echo
