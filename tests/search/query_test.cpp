/*
 * Table-driven unit tests for the text side of search: splitting raw input into tokens, parsing
 * tokens into a ParsedQuery, building a full-text expression, escaping LIKE patterns and cutting
 * snippets. Each case calls a pure function without a database. parse fixes the clock at zero. The
 * full-text expression cases run once with a local token predicate and once with a default
 * HasTokens, so both must give the same result for those inputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search/query.h"
#include "core/store/summary.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

using Strings = std::vector<std::string>;

// Stands in for the full-text tokenizer: a term has tokens when it holds an
// ASCII letter or digit or any non-ASCII byte except those of the emoji below.
bool simple_has_tokens(std::string_view term) {
  // The emoji check comes first, so a term holding it counts as tokenless even when it also has
  // letters; the real tokenizer in RealTokenizer says otherwise for emoji plus a letter.
  if (term.find("\U0001F600") != std::string_view::npos) return false;
  for (char c : term) {
    const auto u = static_cast<unsigned char>(c);
    // Each byte of 0x80 or above counts, so a multibyte character such as Ä passes on its first
    // byte, while punctuation such as -, & and / does not.
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80)
      return true;
  }
  return false;
}

// Quotes hold white space inside one token and stay part of it. An unclosed quote runs to the end
// of the input. NUL bytes are dropped, so Pro\0jekt becomes Projekt and two NULs give no token.
// Invalid UTF-8 bytes pass through as tokens of their own. Unicode spaces such as U+00A0, U+3000
// and U+2028 split tokens.
TEST(SearchTokenize, SplitsAtWhiteSpaceOutsideQuotes) {
  struct Case {
    std::string in;
    Strings out;
  } cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"a", {"a"}},
      {"  a  b ", {"a", "b"}},
      {"a\tb\nc\rd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
      {"a\u00A0b\u3000c\u2028d\u0085e\u2009f\u202Fg\u205Fh\u1680i\u2029j",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"a\u200Bb", {"a\u200Bb"}},  // zero width space is no white space
      {"\"Diese Woche\" x", {"\"Diese Woche\"", "x"}},
      {"tag:\"mein tag\" y", {"tag:\"mein tag\"", "y"}},
      {"x\"a b\"y z", {"x\"a b\"y", "z"}},
      {"\"a\u3000b\"", {"\"a\u3000b\""}},
      {"\"offen bis zum Ende", {"\"offen bis zum Ende"}},
      {"a \"b c", {"a", "\"b c"}},
      {"\"\" \"", {"\"\"", "\""}},
      {"-Entwurf any:", {"-Entwurf", "any:"}},
      {std::string("Pro\0jekt x", 10), {"Projekt", "x"}},
      {std::string("\0 \0", 3), {}},
      {"\xFF \xC3", {"\xFF", "\xC3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.out) << c.in;
}

// now is fixed at zero, so every parse through this helper is independent of the clock; only date
// terms read it.
ParsedQuery parse(std::string_view text) { return parse_query(text, 0); }

// any: switches to OR only as the first token, in any letter case, and is consumed. Later, or
// glued to text as in any:x, it stays an ordinary word, so a second any: is kept as a word.
TEST(SearchParse, AnyOnlyAsFirstToken) {
  struct Case {
    std::string in;
    bool any;
    Strings words;
  } cases[] = {
      {"any: a b", true, {"a", "b"}},
      {"ANY: a", true, {"a"}},
      {"Any:", true, {}},
      {"a any:", false, {"a", "any:"}},
      {"any: any:", true, {"any:"}},
      {"any:x", false, {"any:x"}},
      {"anything", false, {"anything"}},
  };
  for (const auto& c : cases) {
    const ParsedQuery q = parse(c.in);
    EXPECT_EQ(q.any, c.any) << c.in;
    EXPECT_EQ(q.words, c.words) << c.in;
  }
}

// A leading minus excludes the rest of the token. A bare - is a word, --x excludes -x, and a
// quoted remainder excludes the phrase without its quotes. A minus followed only by a quote
// excludes nothing. An inner minus as in a-b stays part of the word.
TEST(SearchParse, MinusRules) {
  struct Case {
    std::string in;
    Strings words, phrases, excluded;
  } cases[] = {
      {"-", {"-"}, {}, {}},
      {"-foo", {}, {}, {"foo"}},
      {"--x", {}, {}, {"-x"}},
      {"-\"a b\"", {}, {}, {"a b"}},
      {"-\"", {}, {}, {}},
      {"-http://x", {}, {}, {"http://x"}},
      {"a-b", {"a-b"}, {}, {}},
      {"\"a b\" -c d", {"d"}, {"a b"}, {"c"}},
  };
  for (const auto& c : cases) {
    const ParsedQuery q = parse(c.in);
    EXPECT_EQ(q.words, c.words) << c.in;
    EXPECT_EQ(q.phrases, c.phrases) << c.in;
    EXPECT_EQ(q.excluded, c.excluded) << c.in;
  }
}

TEST(SearchParse, FilterKeys) {
  const ParsedQuery q = parse(
      "tag:a -tag:b notebook:\"Projekte\" -notebook:c stack:d -stack:e intitle:f -intitle:g "
      "TAG:Arbeit NoteBook:X StAcK:\"Mein Stapel\" INTITLE:Plan tag: -tag:\"\" "
      "stac\u212A:K notebook:\"\"Pro\"\"");
  EXPECT_EQ(q.tag_names, (Strings{"a", "Arbeit", ""}));
  EXPECT_EQ(q.excluded_tag_names, (Strings{"b", ""}));
  EXPECT_EQ(q.notebook_names, (Strings{"Projekte", "c", "X", "Pro"}));
  EXPECT_EQ(q.stack_names, (Strings{"d", "e", "Mein Stapel", "K"}));
  EXPECT_EQ(q.in_title, (Strings{"f", "g", "Plan"}));
  EXPECT_TRUE(q.words.empty());
  EXPECT_TRUE(q.excluded.empty());
}

// Only the known keys are filters. A URL, an unknown key, a near miss like tags: or a leading
// colon is a plain word, and a minus still excludes it whole.
TEST(SearchParse, OtherKeysAreFreeTerms) {
  const ParsedQuery q = parse("http://example.com foo:bar -mailto:x tags:y :z");
  EXPECT_EQ(q.words, (Strings{"http://example.com", "foo:bar", "tags:y", ":z"}));
  EXPECT_EQ(q.excluded, (Strings{"mailto:x"}));
}

TEST(SearchParse, Todo) {
  struct Case {
    std::string in;
    TodoFilter todo;
  } cases[] = {
      {"", TodoFilter::None},
      {"todo:true", TodoFilter::Open},
      {"todo:yes", TodoFilter::Open},
      {"todo:", TodoFilter::Open},
      {"todo:false", TodoFilter::Done},
      {"TODO:FALSE", TodoFilter::Done},
      {"-todo:false", TodoFilter::Done},
      {"todo:*", TodoFilter::Any},
      {"todo:\"*\"", TodoFilter::Any},
      {"todo:* todo:false", TodoFilter::Done},
      {"todo:false todo:1", TodoFilter::Open},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.in).todo, c.todo) << c.in;
}

// Only false turns the reminder filter off. Every other value, including an empty one, turns it
// on, and the last term wins.
TEST(SearchParse, Reminder) {
  struct Case {
    std::string in;
    bool with;
  } cases[] = {
      {"", false},
      {"reminder:true", true},
      {"reminder:anything", true},
      {"reminder:", true},
      {"reminder:false", false},
      {"Reminder:FALSE", false},
      {"reminder:true reminder:false", false},
      {"reminder:false reminder:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.in).with_reminder, c.with) << c.in;
}

// Dashes, slashes and quotes are accepted date forms, and the minus is ignored. An invalid month
// or a word drops the filter. A later invalid term clears an earlier valid one, since the last
// term decides.
TEST(SearchParse, DateTermsLastOneWins) {
  const int64_t now = 1710340200000;  // any instant: only eight-digit dates are used
  // day is the cutoff as parse_date_term computes it, so the cases check that each form maps to
  // the same value rather than to a fixed instant.
  const auto day = parse_date_term("20240115", now);
  ASSERT_TRUE(day.has_value());
  struct Case {
    std::string in;
    std::optional<int64_t> created, updated;
  } cases[] = {
      {"created:2024-01-15", day, std::nullopt},
      {"updated:2024/01/15", std::nullopt, day},
      {"-created:20240115", day, std::nullopt},
      {"created:2024-13-01", std::nullopt, std::nullopt},
      {"created:20240115 created:banana", std::nullopt, std::nullopt},
      {"created:banana created:\"2024-01-15\"", day, std::nullopt},
      {"CREATED:20240115 Updated:20240115", day, day},
  };
  for (const auto& c : cases) {
    const ParsedQuery q = parse_query(c.in, now);
    EXPECT_EQ(q.created_after, c.created) << c.in;
    EXPECT_EQ(q.updated_after, c.updated) << c.in;
  }
}

// With excluded true the token still carries its leading minus, which is stripped; with false the
// minus stays part of the word. A token quoted at both ends becomes a phrase, even of one word as
// with x inside three quotes on each side. A quote at only one end is stripped and leaves a word.
// An inner quote stays. A token of quotes alone files nothing.
TEST(SearchAddTextTerm, FilesOneTerm) {
  struct Case {
    bool excluded;
    std::string token;
    Strings words, phrases, excluded_terms;
  } cases[] = {
      {false, "abc", {"abc"}, {}, {}},
      {false, "Äpfel", {"Äpfel"}, {}, {}},
      {false, "\"a b\"", {}, {"a b"}, {}},
      {false, "\"abc", {"abc"}, {}, {}},
      {false, "abc\"", {"abc"}, {}, {}},
      {false, "\"\"\"x\"\"\"", {}, {"x"}, {}},
      {false, "a\"b", {"a\"b"}, {}, {}},
      {false, "\"", {}, {}, {}},
      {false, "\"\"", {}, {}, {}},
      {false, "-", {"-"}, {}, {}},
      {false, "-x", {"-x"}, {}, {}},
      {true, "-abc", {}, {}, {"abc"}},
      {true, "-\"a b\"", {}, {}, {"a b"}},
      {true, "-\"", {}, {}, {}},
      {true, "-\"\"\"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    ParsedQuery q;
    add_text_term(q, c.excluded, c.token);
    EXPECT_EQ(q.words, c.words) << c.token;
    EXPECT_EQ(q.phrases, c.phrases) << c.token;
    EXPECT_EQ(q.excluded, c.excluded_terms) << c.token;
  }
}

// Words and exclusions are appended in call order, not sorted.
TEST(SearchAddTextTerm, KeepsOrder) {
  ParsedQuery q;
  add_text_term(q, false, "b");
  add_text_term(q, false, "a");
  add_text_term(q, true, "-z");
  add_text_term(q, true, "-y");
  EXPECT_EQ(q.words, (Strings{"b", "a"}));
  EXPECT_EQ(q.excluded, (Strings{"z", "y"}));
}

// Words get a prefix star and phrases none. Positive terms sit in parentheses, words before
// phrases, joined by AND, or by OR after any:. intitle: terms follow as title prefix matches
// joined by AND, then exclusions as NOT without a star. Inner quotes are doubled. With no positive
// term, only exclusions or filters, the result is nullopt.
TEST(SearchFtsQuery, Expressions) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"any: Besprechung \"Diese Woche\" -Entscheidungen intitle:Projekt",
       R"(("Besprechung"* OR "Diese Woche") AND title : "Projekt"* NOT "Entscheidungen")"},
      {"Besprechung \"Diese Woche\" -Entscheidungen intitle:Projekt",
       R"(("Besprechung"* AND "Diese Woche") AND title : "Projekt"* NOT "Entscheidungen")"},
      {"a", R"(("a"*))"},
      {"\"x y\" a b", R"(("a"* AND "b"* AND "x y"))"},
      {"any: a", R"(("a"*))"},
      {"intitle:x", R"(title : "x"*)"},
      {"intitle:x -y -\"z w\"", R"(title : "x"* NOT "y" NOT "z w")"},
      {"a intitle:x intitle:y", R"(("a"*) AND title : "x"* AND title : "y"*)"},
      {"a\"b", R"(("a""b"*))"},
      {"a\"b\" -c\"d\"", R"(("a""b"*) NOT "c""d")"},
      {"-x", std::nullopt},
      {"-x -y", std::nullopt},
      {"tag:a notebook:b todo:true", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_fts_query(parse(c.in), simple_has_tokens), c.out) << c.in;
    EXPECT_EQ(build_fts_query(parse(c.in), HasTokens{}), c.out) << c.in;
  }
}

// Terms in which the predicate finds no tokens are dropped before building: a lone - or & leaves
// the AND list, a tokenless exclusion vanishes, and a tokenless or empty intitle: adds nothing. If
// no positive term remains the result is nullopt even when exclusions survive, as intitle:& -b
// shows.
TEST(SearchFtsQuery, TermsWithoutTokensAreLeftOut) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Projekt - Plan", R"(("Projekt"* AND "Plan"*))"},
      {"Tom & Jerry", R"(("Tom"* AND "Jerry"*))"},
      {"any: Tom & Jerry", R"(("Tom"* OR "Jerry"*))"},
      {"a / \"& /\" \U0001F600", R"(("a"*))"},
      {"-", std::nullopt},
      {"- & /", std::nullopt},
      {"- -x", std::nullopt},
      {"a -&", R"(("a"*))"},
      {"a -& -b", R"(("a"*) NOT "b")"},
      {"intitle:& a", R"(("a"*))"},
      {"intitle:& -b", std::nullopt},
      {"intitle: a", R"(("a"*))"},
      {"intitle:x \"\U0001F600\"", R"(title : "x"*)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_fts_query(parse(c.in), simple_has_tokens), c.out) << c.in;
  }
}

// escape_like puts a backslash before each backslash, % and _. like_pattern escapes the same way
// and then turns each * into %. Escaped characters never become wildcards, so 100%_sicher stays
// literal.
TEST(SearchLike, Patterns) {
  struct Case {
    std::string in, escaped, pattern;
  } cases[] = {
      {"", "", ""},
      {"Projekte", "Projekte", "Projekte"},
      {"Proj*", "Proj*", "Proj%"},
      {"100%_sicher", "100\\%\\_sicher", "100\\%\\_sicher"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"\\%", "\\\\\\%", "\\\\\\%"},
      {"*a*_*", "*a*\\_*", "%a%\\_%"},
      {"Müll%", "Müll\\%", "Müll\\%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_like(c.in), c.escaped) << c.in;
    EXPECT_EQ(like_pattern(c.in), c.pattern) << c.in;
  }
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Counts code points. The loop advances i itself only when utf8_next fails, skipping one byte, so
// it relies on utf8_next moving i past each decoded character. Each invalid byte counts as one
// character.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t c = 0;
    if (!utf8_next(s, i, c)) ++i;
  }
  return n;
}

// Runs of white space, Unicode spaces and line breaks included, collapse to one space, and both
// ends are trimmed. The cut falls at 160 code points, not bytes, and an ellipsis marks it. A space
// left at the end of the cut is trimmed first: 159 a plus " b" keeps the 159 a and the ellipsis.
TEST(SearchSnippet, Snippets) {
  const std::string e = "\u2026";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"Hallo Welt", "Hallo Welt"},
      {"  Zeile 1\n\nZeile\t\t2 \r\n", "Zeile 1 Zeile 2"},
      {"a\u00A0\u3000b\u2028c", "a b c"},
      {repeat("a", 160), repeat("a", 160)},
      {repeat("a", 161), repeat("a", 160) + e},
      {"\n" + repeat("a", 160) + "  \n", repeat("a", 160)},
      {repeat("a", 159) + " b", repeat("a", 159) + e},
      {repeat("a", 159) + "\n\n\nbcd", repeat("a", 159) + e},
      {repeat("a", 158) + " b c", repeat("a", 158) + " b" + e},
      {repeat("ä", 160), repeat("ä", 160)},
      {repeat("ä", 161), repeat("ä", 160) + e},
      {repeat("\U0001F600", 200), repeat("\U0001F600", 160) + e},
      {"a" + repeat("\u20AC", 170), "a" + repeat("\u20AC", 159) + e},
  };
  for (const auto& c : cases) EXPECT_EQ(make_snippet(c.in), c.out) << c.in;
}

// Each invalid byte becomes U+FFFD and counts as one character. 100 repeats of x plus a lone lead
// byte give 200 characters, cut to 160 plus the ellipsis, 161 in all.
TEST(SearchSnippet, InvalidBytesGiveValidText) {
  const std::string s = make_snippet(repeat("x\xC3", 100));
  EXPECT_TRUE(is_valid_utf8(s));
  EXPECT_EQ(char_count(s), 161u);
  EXPECT_EQ(make_snippet("a\xFF b"), "a\uFFFD b");
}

}  // namespace
}  // namespace pelvarix
