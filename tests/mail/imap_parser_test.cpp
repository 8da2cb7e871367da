// The IMAP response parser: the forms it reads and the limits it keeps.
#include <gtest/gtest.h>

#include <string>

#include "app/mail/imap_client.h"
#include "app/mail/imap_parser.h"

namespace pelvarix::mail {
namespace {

// All responses of a text, read in pieces of `chunk` bytes.
Result<std::vector<ImapResponse>, std::string> read_all(std::string_view text, ImapLimits limits = {}, size_t chunk = 3) {
  // TextSource hands the parser at most `chunk` bytes per read, so with the default of 3, line
  // ends, literal counts and quoted strings arrive split across reads and the parser has to join
  // them.
  TextSource source(text, chunk);
  ImapParser parser(source, limits);
  std::vector<ImapResponse> out;
  // The loop pulls responses until next() gives an ok result without a response, which is the end
  // of the text, or an error; the first error drops every response read before it.
  for (;;) {
    auto r = parser.next();
    if (!r.ok()) return Err{std::move(r).error()};
    if (!r.value()) return out;
    out.push_back(std::move(**r));
  }
}

// One response of each form a session meets, from greeting and continuations to a FETCH that
// carries a literal and a tagged NO in lower case.
TEST(ImapParser, ReadsTheResponsesOfASession) {
  const std::string text =
      "* OK [CAPABILITY IMAP4rev1 LITERAL+] Dovecot ready.\r\n"
      "+ Ready for literal\r\n"
      "+\r\n"
      "* 3 EXISTS\r\n"
      "* FLAGS (\\Answered \\Seen $Forwarded)\r\n"
      "* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\r\n"
      "* OK [UIDVALIDITY 1700000000] UIDs valid\r\n"
      "A2 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n"
      "* SEARCH 9 10 100\r\n"
      "* SEARCH\r\n"
      "* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {5}\r\nab\r\nc BODY[HEADER.FIELDS (FROM TO)]<0> \"q\\\"x\" X NIL)\r\n"
      "* LIST (\\HasNoChildren) \".\" INBOX\r\n"
      "A3 no [AUTHENTICATIONFAILED] Authentication failed.\r\n"
      "* BYE\r\n";
  auto all = read_all(text);
  ASSERT_TRUE(all.ok()) << all.error();
  const auto& r = *all;
  // Fourteen responses for fifteen physical lines: the FETCH line announces a literal {5}, and its
  // bytes plus the rest of the line after them belong to the same response.
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[0].status, "OK");
  // The code keeps everything between the brackets verbatim, inner parentheses included, as the
  // PERMANENTFLAGS case shows again.
  EXPECT_EQ(r[0].code, "CAPABILITY IMAP4rev1 LITERAL+");
  EXPECT_EQ(r[0].text, "Dovecot ready.");
  EXPECT_EQ(r[1].kind, ImapResponse::Kind::Continuation);
  EXPECT_EQ(r[1].text, "Ready for literal");
  // A bare "+" with no text is still a continuation.
  EXPECT_EQ(r[2].kind, ImapResponse::Kind::Continuation);
  EXPECT_EQ(r[3].number, 3u);
  EXPECT_EQ(r[3].name, "EXISTS");
  // The FLAGS list is one value whose items are the flags; `$Forwarded` is item 2, after the two
  // backslash flags.
  EXPECT_EQ(r[4].values.at(0).items.at(2).text, "$Forwarded");
  EXPECT_EQ(r[5].code, "PERMANENTFLAGS (\\Seen \\*)");
  EXPECT_EQ(r[7].kind, ImapResponse::Kind::Tagged);
  EXPECT_EQ(r[7].tag, "A2");
  // Each UID of a SEARCH becomes its own value; a SEARCH with nothing after it yields no values.
  EXPECT_EQ(r[8].values.size(), 3u);
  EXPECT_TRUE(r[9].values.empty());
  const auto& att = r[10].values.at(0).items;
  // The ten items are UID, 7, FLAGS, (\Seen), BODY[], the literal, the header section, the quoted
  // string, X and NIL.
  ASSERT_EQ(att.size(), 10u);
  // A section name with its brackets stays one atom; the header case shows that a list inside the
  // brackets and a trailing <0> stay part of it too.
  EXPECT_EQ(att[4].text, "BODY[]");
  // The literal {5} takes exactly five bytes, "ab\r\nc", so its CRLF does not end the response.
  EXPECT_EQ(att[5].text, "ab\r\nc");
  EXPECT_EQ(att[6].text, "BODY[HEADER.FIELDS (FROM TO)]<0>");
  // The quoted string "q\"x" is unescaped to q"x.
  EXPECT_EQ(att[7].text, "q\"x");
  EXPECT_EQ(att[9].kind, ImapValue::Kind::Nil);
  // read_fetch takes the UID and the body out of the attribute list.
  auto fetched = read_fetch(r[10]);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched->uid, 7u);
  EXPECT_EQ(fetched->body, "ab\r\nc");
  // The status "no" is matched without regard to case and reported in upper case.
  EXPECT_EQ(r[12].status, "NO");
  EXPECT_EQ(r[13].status, "BYE");
}

// Each malformed text must fail, and every failure must start with the shared parse-error prefix.
TEST(ImapParser, RefusesMalformedResponses) {
  const char* bad[] = {
      "* OK hallo\n",                       // bare LF
      "* OK hallo",                         // ends inside the response
      "A1 MAYBE fine\r\n",                  // unknown status
      "* 1 FETCH UID 3\r\n",                // FETCH without a list
      "* 1 FETCH (UID 3 BODY[] {5}\r\nab",  // ends inside a literal
      "* 1 FETCH (UID 3 BODY[] {x}\r\n)\r\n",
      "* 1 FETCH (UID 3 BODY[] ~{1}\r\na)\r\n",
      "* SEARCH 1  2\r\n",                  // two blanks
      "* FLAGS (a b\r\n",                   // unclosed list
      "* FLAGS a)\r\n",
      "* X \"ab\r\n\"\r\n",                   // line break in a quoted string
      "* X \"a\\b\"\r\n",                    // bad escape
      "* 99999999999 EXISTS\r\n",           // number too large
      "* OK [CODE\r\n",
      "* X BODY[1\r\n",
      "\r\n",
  };
  for (const char* text : bad) {
    auto r = read_all(text);
    ASSERT_FALSE(r.ok()) << text;
    // rfind(prefix, 0) == 0 is the "starts with" check.
    EXPECT_EQ(r.error().rfind("Unverständliche Antwort des Mailservers: ", 0), 0u) << r.error();
  }
  // The length 9 is given explicitly so the NUL stays in the string; built from a plain char
  // pointer, it would end at the NUL.
  auto nul = read_all(std::string("* X a\0b\r\n", 9));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().rfind("Unverständliche Antwort des Mailservers: ", 0), 0u);
}

TEST(ImapParser, HardLimits) {
  ImapLimits small;
  small.max_line = 100;
  small.max_literal = 10;
  small.max_response = 200;
  small.max_values = 20;
  small.max_depth = 3;
  // "* X " plus 90 letters plus CRLF is 96 bytes, under max_line 100; with 200 letters it is 206
  // bytes and is refused.
  EXPECT_TRUE(read_all("* X " + std::string(90, 'a') + "\r\n", small).ok());
  auto long_line = read_all("* X " + std::string(200, 'a') + "\r\n", small);
  ASSERT_FALSE(long_line.ok());
  EXPECT_NE(long_line.error().find("Zeile länger als 100 Byte"), std::string::npos) << long_line.error();
  // A literal over the limit is refused before its bytes are read.
  auto big = read_all("* 1 FETCH (BODY[] {4294967295}\r\n", small);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().find("zu groß"), std::string::npos) << big.error();
  // A literal of exactly max_literal (10) bytes passes, and one of 11 does not.
  EXPECT_TRUE(read_all("* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n", small).ok());
  EXPECT_FALSE(read_all("* 1 FETCH (BODY[] {11}\r\n0123456789x)\r\n", small).ok());
  // Many lines joined by literals still count against the response.
  std::string many = "* X";
  // Each " {2}\r\nab" adds 8 bytes, so 30 of them make more than 240 bytes in one response, over
  // max_response 200, even though no physical line comes near max_line.
  for (int i = 0; i < 30; ++i) many += " {2}\r\nab";
  many += "\r\n";
  EXPECT_FALSE(read_all(many, small).ok());
  // Three levels of parentheses fit max_depth 3; a fourth level is refused as too deeply nested.
  EXPECT_TRUE(read_all("* X (((a)))\r\n", small).ok());
  auto deep = read_all("* X ((((a))))\r\n", small);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("verschachtelt"), std::string::npos);
  std::string values = "* SEARCH";
  // Twenty-five SEARCH values exceed max_values 20.
  for (int i = 1; i <= 25; ++i) values += " " + std::to_string(i);
  EXPECT_FALSE(read_all(values + "\r\n", small).ok());
  // The defaults: 8 MiB per line (a SEARCH answer of a million UIDs fits), 64 MiB per literal.
  EXPECT_FALSE(read_all("* X " + std::string((8 << 20) + 1, 'a') + "\r\n", ImapLimits{}, 1 << 16).ok());
  // 67108865 is 64 MiB plus one.
  EXPECT_FALSE(read_all("* 1 FETCH (BODY[] {67108865}\r\n").ok());
}

// A failing read is reported as a connection error carrying the source's own text, not as a parse
// error, even when it breaks off a response halfway.
TEST(ImapParser, SourceErrorsAreIoErrors) {
  class Failing final : public ByteSource {
   public:
    Result<size_t, std::string> read(char* buf, size_t n) override {
      // The first call delivers part of a response and the second fails, so the parser is inside a
      // line when the source breaks.
      if (sent_) return Err{std::string("Connection reset by peer (os error 104)")};
      sent_ = true;
      const std::string_view part = "* OK ha";
      // Never more than the caller's buffer holds.
      const size_t k = std::min(n, part.size());
      std::copy_n(part.data(), k, buf);
      return k;
    }

   private:
    bool sent_ = false;
  } source;
  ImapParser parser(source);
  auto r = parser.next();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Verbindungsfehler: Connection reset by peer (os error 104)");
}

// Quoted strings and UID sets as the client writes them into commands.
TEST(ImapClient, QuotingAndUidSets) {
  // The empty string becomes two quote marks.
  EXPECT_EQ(*imap_quote(""), "\"\"");
  // Quote marks and backslashes are escaped with a backslash; spaces and non-ASCII bytes pass
  // unchanged.
  EXPECT_EQ(*imap_quote("a\"b\\c ü"), "\"a\\\"b\\\\c ü\"");
  // CR or LF cannot appear in a quoted string, so either one is refused with the invalid-input
  // prefix.
  for (const char* bad : {"a\rb", "a\nb"}) {
    auto q = imap_quote(bad);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().rfind("Ungültige Angabe: ", 0), 0u);
  }
  // UIDs come out sorted in ascending order and joined by commas.
  EXPECT_EQ(uid_set_text({10, 9, 100}), "9,10,100");
  // A repeated UID appears once.
  EXPECT_EQ(uid_set_text({3, 17, 120, 3}), "3,17,120");
}

}  // namespace
}  // namespace pelvarix::mail
