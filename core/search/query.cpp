/*
 * Splits search text into tokens, sorts them into a ParsedQuery, and renders that as a full-text
 * match expression and as LIKE patterns. tokenize cuts on unquoted spaces and keeps the quotes.
 * parse_query then reads an optional leading "any:" and the known key:value terms, and hands every
 * other token to add_text_term as a word, phrase or excluded word. build_fts_query joins those
 * terms, and escape_like and like_pattern prepare text for LIKE with a backslash escape.
 */
#include "core/search/query.h"

#include <algorithm>

#include "core/search/fold.h"
#include "core/util/unicode.h"

namespace pelvarix {

namespace search_detail {

std::string fold_keyword(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const size_t start = i;
    // A byte that starts no valid UTF-8 sequence is copied unchanged, so the output keeps the
    // input's bytes.
    if (!utf8_next(s, i, c)) {
      out.push_back(s[i++]);
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0x212A) {
      out.push_back('k');
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace search_detail

using search_detail::fold_keyword;

namespace {

// Removes every leading and trailing quote but none inside: ""a"b" gives a"b.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Doubles each quote, the escape inside a full-text string: a"b becomes a""b.
std::string double_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

std::string replace_all(std::string_view s, char from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == from) {
      out.append(to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_quote = false;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    char32_t c = 0;
    if (!utf8_next(text, i, c)) {
      current.push_back(text[i++]);  // a stray byte is an ordinary character
      continue;
    }
    if (c == 0) continue;
    // Inside quotes spaces don't split. The quotes stay in the token so add_text_term can spot a
    // phrase: say "hello world" x gives three tokens. An unclosed quote keeps the rest of the text
    // in one token.
    if (c == '"') {
      in_quote = !in_quote;
      current.push_back('"');
    } else if (!in_quote && is_unicode_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

void add_text_term(ParsedQuery& query, bool excluded, std::string_view token) {
  // Drops the dash that marked the exclusion; a quoted excluded token is still an excluded term,
  // not a phrase.
  if (excluded && !token.empty() && token.front() == '-') token.remove_prefix(1);
  const bool phrase = token.size() >= 2 && token.front() == '"' && token.back() == '"';
  const std::string_view term = strip_quotes(token);
  if (term.empty()) return;
  if (excluded) {
    query.excluded.emplace_back(term);
  } else if (phrase) {
    query.phrases.emplace_back(term);
  } else {
    query.words.emplace_back(term);
  }
}

ParsedQuery parse_query(std::string_view text, int64_t now_ms) {
  ParsedQuery q;
  const std::vector<std::string> tokens = tokenize(text);
  size_t first = 0;
  if (!tokens.empty() && fold_keyword(tokens[0]) == "any:") {
    q.any = true;
    first = 1;
  }
  for (size_t i = first; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    // A lone "-" is an ordinary token, not an exclusion.
    const bool excluded = token.size() > 1 && token.front() == '-';
    const std::string_view rest = excluded ? token.substr(1) : token;
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
      const std::string key = fold_keyword(rest.substr(0, colon));
      const std::string_view value = strip_quotes(rest.substr(colon + 1));
      if (key == "tag") {
        // Read as a tag's name is stored: NFC, what shows nothing removed.
        const std::string name = name_without_invisible(value);
        (excluded ? q.excluded_tag_names : q.tag_names).emplace_back(trim_ws(name));
        continue;
      }
      if (key == "notebook") {
        q.notebook_names.emplace_back(value);
        continue;
      }
      if (key == "stack") {
        q.stack_names.emplace_back(value);
        continue;
      }
      if (key == "intitle") {
        q.in_title.emplace_back(value);
        continue;
      }
      if (key == "todo") {
        const std::string v = fold_keyword(value);
        q.todo = v == "*" ? TodoFilter::Any : v == "false" ? TodoFilter::Done : TodoFilter::Open;
        continue;
      }
      if (key == "reminder") {
        q.with_reminder = fold_keyword(value) != "false";
        continue;
      }
      if (key == "created") {
        // An unreadable date leaves no bound and replaces any earlier one.
        q.created_after = parse_date_term(value, now_ms);
        continue;
      }
      if (key == "updated") {
        q.updated_after = parse_date_term(value, now_ms);
        continue;
      }
    }
    // A token with an unknown key, such as foo:bar, is searched as text whole.
    add_text_term(q, excluded, token);
  }
  return q;
}

std::optional<std::string> build_fts_query(const ParsedQuery& query, const HasTokens& has_tokens) {
  const auto keep = [&](const std::string& term) { return !has_tokens || has_tokens(term); };

  // Words become prefix terms and phrases exact ones, joined with AND, or OR after any:. Each
  // intitle: term is ANDed as a title prefix. Terms that has_tokens rejects are dropped: words a
  // and b with excluded x give ("a"* AND "b"*) NOT "x".
  std::vector<std::string> text_terms;
  for (const auto& w : query.words) {
    if (keep(w)) text_terms.push_back("\"" + double_quotes(w) + "\"*");
  }
  for (const auto& p : query.phrases) {
    if (keep(p)) text_terms.push_back("\"" + double_quotes(p) + "\"");
  }

  std::vector<std::string> parts;
  if (!text_terms.empty()) {
    std::string part = "(";
    for (size_t i = 0; i < text_terms.size(); ++i) {
      if (i > 0) part += query.any ? " OR " : " AND ";
      part += text_terms[i];
    }
    part += ")";
    parts.push_back(std::move(part));
  }
  for (const auto& t : query.in_title) {
    if (keep(t)) parts.push_back("title : \"" + double_quotes(t) + "\"*");
  }
  // Excluded terms alone make no expression, since NOT needs a left side; the caller then uses
  // LIKE instead.
  if (parts.empty()) return std::nullopt;

  std::string expr;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) expr += " AND ";
    expr += parts[i];
  }
  for (const auto& e : query.excluded) {
    if (keep(e)) expr += " NOT \"" + double_quotes(e) + "\"";
  }
  return expr;
}

std::string escape_like(std::string_view text) {
  std::string out = replace_all(text, '\\', "\\\\");
  out = replace_all(out, '%', "\\%");
  return replace_all(out, '_', "\\_");
}

std::string like_pattern(std::string_view text) {
  // After escaping, * is the only wildcard: proj* becomes proj%, while a literal % matches itself.
  return replace_all(escape_like(text), '*', "%");
}

}  // namespace pelvarix
