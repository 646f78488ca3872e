/*
 * Checks the mail settings, the address rule and each step of encoding a letter, from header words
 * and Base64 lines to the composed message and its dot-stuffed form. Most tests are tables of
 * inputs and exact outputs; the folding test decodes its result again instead. lines_of() splits
 * the encoded text wherever line structure matters. The compose test builds its expected date,
 * boundary and bodies with the same helpers compose() uses, so it checks their placement and not
 * the helpers themselves.
 */
#include "core/mail/encode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/crypto/crypto.h"

namespace rilo::mail {
namespace {

// Splits at CR LF only, so a lone line feed stays inside its line. Text that ends in CR LF gives a
// last empty element, and empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Blanks around host and sender are ignored, a login is not required, and the port has to fit TCP:
// 0, -1 and 65536 are all refused.
TEST(Settings, ConfiguredNeedsHostPortAndSender) {
  struct Case {
    const char* name;
    Config c;
    bool want;
  } cases[] = {
      {"complete", {.Host = "smtp.mail.kz", .Port = 587, .From = "shop@mail.kz"}, true},
      {"no login needed", {.Host = " smtp.mail.kz ", .Port = 25, .From = " shop@mail.kz "}, true},
      {"blank host", {.Host = "  ", .Port = 587, .From = "shop@mail.kz"}, false},
      {"port 0", {.Host = "smtp.mail.kz", .Port = 0, .From = "shop@mail.kz"}, false},
      {"negative port", {.Host = "smtp.mail.kz", .Port = -1, .From = "shop@mail.kz"}, false},
      {"port beyond TCP", {.Host = "smtp.mail.kz", .Port = 65536, .From = "shop@mail.kz"}, false},
      {"no sender", {.Host = "smtp.mail.kz", .Port = 587, .From = " "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Configured(), c.want) << c.name;
}

// A blank name gives the bare address without angle brackets. The name is trimmed before it is
// encoded, or " Ромашка " would carry a "_" at each end.
TEST(Settings, FromHeaderAddress) {
  struct Case {
    std::string name, from, want;
  } cases[] = {
      {"", " shop@mail.kz ", "shop@mail.kz"},
      {"   ", "shop@mail.kz", "shop@mail.kz"},
      {"Romashka Shop", "shop@mail.kz", "Romashka Shop <shop@mail.kz>"},
      {" Ромашка ", "shop@mail.kz",
       "=?utf-8?q?=D0=A0=D0=BE=D0=BC=D0=B0=D1=88=D0=BA=D0=B0?= <shop@mail.kz>"},
      // A comma or a bracket would split or end the name: it is quoted.
      {"Romashka, Ltd", "shop@mail.kz", "\"Romashka, Ltd\" <shop@mail.kz>"},
      {"A \"B\" <C>", "shop@mail.kz", "\"A \\\"B\\\" <C>\" <shop@mail.kz>"},
  };
  for (const auto& c : cases) {
    Config cfg{.From = c.from, .FromName = c.name};
    EXPECT_EQ(cfg.Address(), c.want) << c.name;
  }
}

TEST(Settings, SecurityModes) {
  struct Case {
    const char* setting;
    Security want;
  } cases[] = {
      {"", Security::StartTLS}, {" STARTTLS ", Security::StartTLS}, {"tls", Security::TLS},
      {"TLS", Security::TLS},   {"none", Security::None},           {"ssl", Security::None},
  };
  for (const auto& c : cases) EXPECT_EQ(security_of(c.setting), c.want) << c.setting;
}

// compose() only trims the recipient before writing it into the To header, so a comma or an inner
// line break has to be refused by this check.
TEST(Addresses, OnePlainAddressOnly) {
  struct Case {
    const char* to;
    bool want;
  } cases[] = {
      {"buyer@mail.kz", true},
      {"  buyer@mail.kz\t", true},
      {"a@b.c", true},
      {"first.last+tag@sub.mail.kz", true},
      {"buyer@localhost", false},
      {"@mail.kz", false},
      {"buyer@", false},
      {"buyer@mail.kz@", false},
      {"buyer @mail.kz", false},
      {"one@mail.kz,two@mail.kz", false},
      {"buyer@mail.kz\r\nBcc: x@y.kz", false},
      {"buyer@mail.kz\nx", false},
      {"a@", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validAddress(c.to), c.want) << c.to;
  // 2 bytes of "b@", 249 of "x" and 3 of ".kz" make 254, the longest address accepted; one more
  // byte fails.
  EXPECT_TRUE(validAddress("b@" + std::string(249, 'x') + ".kz"));  // 254 bytes
  EXPECT_FALSE(validAddress("b@" + std::string(250, 'x') + ".kz"));
}

TEST(EncodedWords, PlainAsciiStaysAndEverythingElseIsEncoded) {
  EXPECT_EQ(encode_word("Receipt 123 — Shop"), "=?utf-8?q?Receipt_123_=E2=80=94_Shop?=");
  EXPECT_EQ(encode_word("Receipt 123: Shop & Co"), "Receipt 123: Shop & Co");
  EXPECT_EQ(encode_word(""), "");
  // A header is one line, whatever the text holds.
  EXPECT_EQ(encode_word("Hi\r\nBcc: x@y.kz"), "Hi  Bcc: x@y.kz");
  // The line feed and 0x7F turn into blanks first and so become "_", while the tab is kept and
  // encoded as =09. The colon is encoded too, as only a small set of ASCII stays plain inside a
  // word.
  EXPECT_EQ(encode_word("Чек\nBcc:\x7f\t1"), "=?utf-8?q?=D0=A7=D0=B5=D0=BA_Bcc=3A_=091?=");
  EXPECT_EQ(encode_name("Shop\r\nBcc: x@y.kz"), "\"Shop  Bcc: x@y.kz\"");
}

TEST(EncodedWords, LongTextIsFoldedBetweenCharacters) {
  const std::string text =
      "Чек 000123456789 — ТОО «Ромашка-Алматы» Жетісу ауданы, Абай даңғылы 150";
  const std::string encoded = encode_word(text);
  const auto lines = lines_of(encoded);
  // A word has room for 63 payload characters and a Cyrillic letter takes 6, so ten letters fill
  // one word and this text needs several.
  ASSERT_GT(lines.size(), 2u);
  std::string payload;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string word = lines[i];
    if (i) {
      ASSERT_EQ(word.front(), ' ') << "a continuation line starts with a blank";
      word.erase(0, 1);
    }
    EXPECT_LE(word.size(), 75u) << word;
    // Fatal on purpose: the substr() calls below rely on the word having this prefix.
    ASSERT_EQ(word.rfind("=?utf-8?q?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
    // The prefix takes 10 characters and the closing "?=" takes 2, hence 12 less than the whole
    // word.
    const std::string body = word.substr(10, word.size() - 12);
    // Each word holds whole characters: it never starts with a continuation byte.
    if (body.size() >= 3 && body[0] == '=') {
      const int first = std::stoi(body.substr(1, 2), nullptr, 16);
      EXPECT_NE(first & 0xC0, 0x80) << word;
    }
    // Joined without the folds, as a mail reader drops the white space between neighbouring
    // encoded words.
    payload += body;
  }
  std::string decoded;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '=') {
      decoded += static_cast<char>(std::stoi(payload.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own step passes the "=". A real underscore would
      // arrive as =5F, so "_" can only mean a blank.
      i += 2;
    } else {
      decoded += payload[i] == '_' ? ' ' : payload[i];
    }
  }
  EXPECT_EQ(decoded, text);
}

TEST(Base64Lines, WrappedAt76WithoutATrailingBreak) {
  // The lengths sit on both sides of the line width: 152 gives two full lines with a single break
  // between them, 153 adds a third line of one character.
  for (size_t n : {0, 1, 75, 76, 77, 152, 153, 1000}) {
    const std::string text(n, 'A');
    const std::string wrapped = wrap(text);
    std::string joined;
    for (const auto& line : lines_of(wrapped)) {
      EXPECT_LE(line.size(), 76u) << n;
      joined += line;
    }
    EXPECT_EQ(joined, text) << n;
    EXPECT_FALSE(wrapped.ends_with("\r\n")) << n;
  }
}

TEST(Compose, HeadersAndBothParts) {
  const Config cfg{.From = "shop@mail.kz", .FromName = "Ромашка"};
  // The 100 bytes of text become 136 Base64 characters, enough to need a second line, while the
  // HTML fits on one.
  const Message m{.To = " buyer@mail.kz ",
                  .Subject = "Чек 1",
                  .Text = std::string(100, 'x'),
                  .HTML = "<p>x</p>"};
  const Time now = *parse_rfc3339("2026-03-02T09:00:00.000000123Z");
  const std::string out = compose(cfg, m, now);
  const auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 8u);
  // The fixed line numbers hold because the name and the subject each fit one encoded word: seven
  // Cyrillic letters take 42 of 63 characters. A longer name would fold and shift the lines after
  // it.
  EXPECT_EQ(lines[0],
            "From: =?utf-8?q?=D0=A0=D0=BE=D0=BC=D0=B0=D1=88=D0=BA=D0=B0?= <shop@mail.kz>");
  EXPECT_EQ(lines[1], "To: buyer@mail.kz");
  EXPECT_EQ(lines[2], "Subject: =?utf-8?q?=D0=A7=D0=B5=D0=BA_1?=");
  EXPECT_EQ(lines[3], "Date: " + format_rfc5322(now));
  EXPECT_EQ(lines[4], "MIME-Version: 1.0");
  const std::string boundary = "rilo-" + std::to_string(now.time_since_epoch().count());
  EXPECT_EQ(lines[5], "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "--" + boundary);
  // The match runs on to the next delimiter, and the HTML match below runs on to the closing one,
  // which proves the order: plain text first, HTML last. Readers of multipart/alternative prefer
  // the last part they can show.
  EXPECT_NE(
      out.find(
          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          wrap(crypto::base64_std(m.Text, true)) + "\r\n--" + boundary + "\r\n"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          crypto::base64_std(m.HTML, true) + "\r\n--" + boundary + "--\r\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("--" + boundary + "--\r\n"));
  EXPECT_EQ(out.find("Message-ID"), std::string::npos);
}

// A blank HTML part would be the last alternative, and a reader preferring it would show an empty
// letter.
TEST(Compose, BlankHTMLLeavesThePlainPartAlone) {
  const std::string out = compose({.From = "shop@mail.kz"},
                                  {.To = "b@mail.kz", .Subject = "s", .Text = "t", .HTML = " \n "},
                                  *parse_rfc3339("2026-03-02T09:00:00Z"));
  EXPECT_NE(out.find("text/plain"), std::string::npos);
  EXPECT_EQ(out.find("text/html"), std::string::npos);
}

// Only a dot at the start of a line is doubled, so "c." stays. Text without a final line end gets
// one, as the closing dot must stand on its own line; an empty message is already at a line start
// and needs none.
TEST(DotStuffing, LinesStartingWithADotAndTheEnd) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".a\r\n..b\r\nc.\r\n", "..a\r\n...b\r\nc.\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dot_stuffed(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace rilo::mail
