/*
 * Runs the real Client against a local Register that serves prepared answers by path and records
 * the requests it saw. The helpers build search replies in the register's JSON shape, and each
 * test sets the answers, performs a lookup and compares the result or the exact Russian message.
 * Together the tests separate what fails a lookup (the search itself) from what only adds a
 * warning (the picture), and check that redirects, size limits, stops and deadlines are kept.
 */
#include "core/nct/nct.h"

#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/nct/testing.h"

namespace rilo::nct {
namespace {

using testing::Register;

// The first bytes are what makes a picture a picture.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(64, '\x11');
// The explicit length of 16 is needed because the literal contains zero bytes, at which a plain C
// string would end.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16) + std::string(32, '\x22');
// A recognisable picture of a format Lookup does not take, so the refusal names image/gif.
const std::string kGIF = "GIF89a" + std::string(32, '\x01');

// One product as the register writes it. The name has blanks around it to show the trimming, and
// "kztin_code" and "full_code" are keys the client does not read. The images argument is pasted in
// as raw JSON and must be a complete array.
std::string product(std::string_view images, std::string_view extra = "") {
  return std::string(R"({"id":5501,"name":"  Молоко 3,2% 1 л  ","gtin":"04870001234560","kztin_code":"x",)") +
         R"("ntin_code":"NTIN-77","is_domestic":true,"is_social":false,)" +
         R"("category":{"id":9,"name":"Молочные продукты","full_code":"01.02"},"images":)" + std::string(images) +
         std::string(extra) + "}";
}

// Puts a second, different product after the given one, so a lookup that read anything but the
// first would show "Второй" or "Другое". The count is written independently of the two results,
// and first must not be empty because a comma follows it.
std::string search_reply(std::string_view first, int count = 1) {
  return R"({"count":)" + std::to_string(count) + R"(,"result":[)" + std::string(first) +
         R"(,{"id":9999,"name":"Второй","gtin":"","ntin_code":"","is_domestic":false,"is_social":false,)"
         R"("category":{"name":"Другое"},"images":[]}]})";
}

// The accepted codes sit on both bounds, 8 and 14 digits, and the refused ones just outside, 7 and
// 15. "48700 01234560" is 14 bytes long, so only its inner blank rules it out. The eight
// full-width digits take 24 bytes in UTF-8 and already fail on length.
TEST(ValidCode, EightToFourteenDigitsTrimmed) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  const Case cases[] = {
      {"48700012", "48700012"},         {"04870001234560", "04870001234560"},
      {"  4870001234560 \t", "4870001234560"},
      {"4870001", ""},                  {"048700012345601", ""},
      {"487000123456a", ""},            {"48700 01234560", ""},
      {"", ""},                         {"４８７０００１２", ""},  // full-width digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ValidCode(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kBadCode);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.out);
    }
  }
}

// The picture list starts with a hidden image and a blank address, so the lookup has to pass over
// both to reach the third.
TEST(Lookup, AFoundCodeFillsTheArticleFromTheFirstProduct) {
  Register reg;
  reg.set("/img/a.jpg", {.body = kJPEG});
  reg.set(std::string(testing::kSearchPath),
          {.body = search_reply(product(
               R"([{"image_url":"/img/hidden.jpg","hidden":true,"order":1},)"
               R"({"image_url":"   ","hidden":false,"order":2},)"
               R"({"image_url":")" + reg.url("/img/a.jpg") + R"(","hidden":false,"order":0}])"), 2)});
  Client client(reg.search_url());
  auto r = client.Lookup({}, " 4870001234560 ");
  ASSERT_TRUE(r) << r.error().message;

  // What the register was asked.
  const auto seen = reg.seen();
  // One search and one picture: the skipped images cost no request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/core/products/search/?limit=48&offset=0");
  // The body is compared as text, so the order of the keys counts too, and q shows that the blanks
  // around the code were removed before sending.
  EXPECT_EQ(seen[0].body, R"({"category_id":null,"dict_attrs":[],"is_domestic":null,"is_social":null,"q":"4870001234560"})");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[1].target, "/img/a.jpg");

  // "social" is false and there is no warning, so both keys are absent, while "domestic" appears
  // because it is true.
  EXPECT_EQ(json::write(json::to_value(*r)),
            std::string(R"({"found":true,"code":"4870001234560","count":2,"product":)") +
                json::write(json::to_value(r->product)) +
                R"(,"nctId":5501,"nctCategory":"Молочные продукты","domestic":true,"photoData":"data:image/jpeg;base64,)" +
                crypto::base64_std(kJPEG, true) + R"("})");
  const products::Product& p = r->product;
  // The article keeps the 13 digits that were searched, whereas the barcode below is the
  // register's 14-digit form with a leading zero.
  EXPECT_EQ(p.SKU, "4870001234560");
  EXPECT_EQ(p.NTIN, "NTIN-77");
  EXPECT_EQ(p.Names, (std::map<std::string, std::string>{{"ru", "Молоко 3,2% 1 л"}}));
  EXPECT_EQ(p.Barcodes, std::vector<std::string>{"04870001234560"});
  EXPECT_EQ(p.Group, "Молочные продукты");
  EXPECT_EQ(p.VAT, "16");
  EXPECT_EQ(p.Unit, "piece");
  EXPECT_EQ(p.Marking, "none");
  // The register supplies no price, so the field stays empty for the user to fill in.
  EXPECT_EQ(p.Price, "");
}

TEST(Lookup, NotFoundAndAnEmptyGtinTakesTheSearchedCode) {
  Register reg;
  Client client(reg.search_url());
  reg.set(std::string(testing::kSearchPath), {.body = R"({"count":0,"result":[]})"});
  auto r = client.Lookup({}, "48700012");
  ASSERT_TRUE(r) << r.error().message;
  // The zero count is omitted, but "product" is written even when nothing was found, with its
  // default values.
  EXPECT_EQ(json::write(json::to_value(*r)), R"({"found":false,"code":"48700012","product":)" +
                                                 json::write(json::to_value(products::Product{})) + "}");

  // This product lacks several keys, "images" among them, and must still decode, with defaults in
  // their place.
  reg.set(std::string(testing::kSearchPath),
          {.body = R"({"count":1,"result":[{"id":1,"name":"Хлеб","gtin":"","category":{"name":""}}]})"});
  r = client.Lookup({}, "48700012");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->product.Barcodes, std::vector<std::string>{"48700012"});
  // A product without images is not a failure: there is neither a picture nor a warning.
  EXPECT_TRUE(r->photo_data.empty());
  EXPECT_TRUE(r->photo_warning.empty());
}

// Every row must give a successful lookup; only photo_data and photo_warning differ. Wrong
// addresses are refused before a request is made, the other failures come from the reply to one.
TEST(Lookup, APictureThatCannotBeHadIsOnlyAWarning) {
  Register reg;
  reg.set("/img/a.gif", {.body = kGIF});
  reg.set("/img/a.png", {.body = kPNG});
  reg.set("/img/empty.jpg", {.body = ""});
  // Starts as a valid JPEG and exceeds the limit by the 75 bytes of kJPEG, so size is the only
  // ground for refusal.
  reg.set("/img/huge.jpg", {.body = kJPEG + std::string(kPictureLimit, 'x')});
  reg.set("/img/html", {.body = "<html>not a picture</html>"});
  reg.set("/img/away", {.status = 302, .location = reg.foreign_url("/img/a.png")});
  reg.set("/img/near", {.status = 302, .location = "/img/a.png"});
  // The same host on another port is another server.
  const std::string other_port = "http://127.0.0.1:1/img/a.png";
  // The first request goes to the Register itself, so this reaches the origin check inside
  // exchange rather than the one made on the image address.
  reg.set("/img/port", {.status = 302, .location = other_port});
  struct Case {
    std::string image_url;
    std::string warning;  // empty: the picture is taken
    std::string type;
  };
  const std::string prefix = "фотография НКТ недоступна: ";
  // The https row swaps the first four letters of the Register's address and keeps host and port,
  // so nothing but the scheme differs. The missing.jpg row relies on a path that was never set
  // being answered with 404.
  const std::vector<Case> cases = {
      {reg.url("/img/a.png"), "", "image/png"},
      {reg.url("/img/near"), "", "image/png"},  // a redirect on the same host
      {reg.foreign_url("/img/a.png"), prefix + "НКТ вернул небезопасный адрес изображения", ""},
      {"ftp://127.0.0.1/img/a.png", prefix + "НКТ вернул небезопасный адрес изображения", ""},
      {"HTTP://127.0.0.1/img/a.png", prefix + "НКТ вернул небезопасный адрес изображения", ""},
      {"/img/a.png", prefix + "НКТ вернул небезопасный адрес изображения", ""},
      {"http://[::1", prefix + "НКТ вернул небезопасный адрес изображения", ""},
      {reg.url("/img/away"), prefix + "NCT redirect left the official host", ""},
      {other_port, prefix + "НКТ вернул небезопасный адрес изображения", ""},
      {"https" + reg.url("/img/a.png").substr(4), prefix + "НКТ вернул небезопасный адрес изображения", ""},
      {reg.url("/img/port"), prefix + "NCT redirect left the official host", ""},
      {reg.url("/img/a.gif"), prefix + "неподдерживаемый формат image/gif", ""},
      {reg.url("/img/html"), prefix + "неподдерживаемый формат text/html; charset=utf-8", ""},
      {reg.url("/img/missing.jpg"), prefix + "HTTP 404", ""},
      {reg.url("/img/empty.jpg"), prefix + "неверный размер изображения", ""},
      {reg.url("/img/huge.jpg"), prefix + "неверный размер изображения", ""},
  };
  Client client(reg.search_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image_url);
    // Replaces the search answer for each row; the one client serves them all because a lookup
    // leaves nothing behind in it.
    reg.set(std::string(testing::kSearchPath),
            {.body = search_reply(product(R"([{"image_url":")" + c.image_url + R"(","hidden":false}])"))});
    auto r = client.Lookup({}, "4870001234560");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->found);
    EXPECT_EQ(r->photo_warning, c.warning);
    if (c.warning.empty()) {
      // Only the start is compared: it carries the detected type, and the message is cut to 40
      // characters to keep the base64 out of the log.
      EXPECT_TRUE(r->photo_data.starts_with("data:" + c.type + ";base64,")) << r->photo_data.substr(0, 40);
    } else {
      EXPECT_EQ(r->photo_data, "");
    }
  }
}

TEST(Lookup, TheRegistersFailuresAreErrorsInRussian) {
  Register reg;
  reg.set("/moved-away", {.status = 302, .location = reg.foreign_url(testing::kSearchPath)});
  // Points to itself, so the third reply is still a redirect and exchange gives up with the same
  // message as for a foreign host.
  reg.set("/loop", {.status = 307, .location = "/loop"});
  // 308 keeps the POST and its body, so the search is repeated in full at the new path.
  reg.set("/moved-here", {.status = 308, .location = std::string(testing::kSearchPath)});
  struct Case {
    std::string path;  // the search address's path
    Register::Answer answer;
    std::string error;  // empty: the lookup succeeds
  };
  // In the oversized row the JSON is complete and followed only by blanks, so it is the cut at
  // kReplyLimit that makes the reply unreadable. The redirect rows that fail have a good answer
  // waiting at the search path, which proves the redirect was refused and not the content.
  const std::vector<Case> cases = {
      {std::string(testing::kSearchPath), {.status = 503, .body = "busy"}, "НКТ ответил 503 Service Unavailable"},
      {std::string(testing::kSearchPath), {.body = "<html>maintenance</html>"}, "не удалось прочитать ответ НКТ"},
      {std::string(testing::kSearchPath), {.body = R"({"count":1,"result":"none"})"}, "не удалось прочитать ответ НКТ"},
      {std::string(testing::kSearchPath),
       {.body = R"({"count":1,"result":[]})" + std::string(kReplyLimit, ' ')},
       "не удалось прочитать ответ НКТ"},
      {"/moved-away", {.body = R"({"count":0,"result":[]})"}, "НКТ не отвечает: NCT redirect left the official host"},
      {"/loop", {.body = R"({"count":0,"result":[]})"}, "НКТ не отвечает: NCT redirect left the official host"},
      {"/moved-here", {.body = R"({"count":0,"result":[]})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.error);
    reg.set(std::string(testing::kSearchPath), c.answer);
    // The search address is fixed when a client is built, so each path needs its own.
    Client client(reg.url(c.path));
    auto r = client.Lookup({}, "4870001234560");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }

  // Nothing listens there.
  Client nobody("http://127.0.0.1:1/api/core/products/search/");
  // The text after the prefix comes from the transport and depends on the system, so only the
  // prefix is checked.
  auto r = nobody.Lookup({}, "4870001234560");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("НКТ не отвечает: ")) << r.error().message;

  // A code that is not one is refused before anything is sent.
  r = Client(reg.search_url()).Lookup({}, "12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kBadCode);
}

// The stopper waits until the Register has seen the request, so the stop arrives during the
// exchange and not before it starts. The jthread is declared after reg and stop, is therefore
// destroyed first, and joins while both still exist.
TEST(Lookup, AStopEndsALookupTheRegisterDoesNotAnswer) {
  Register reg;
  reg.set(std::string(testing::kSearchPath), {.hold = true});
  std::stop_source stop;
  std::jthread stopper([&] {
    while (reg.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto r = Client(reg.search_url()).Lookup(stop.get_token(), "4870001234560");
  ASSERT_FALSE(r);
  // A stop is reported like any other transport failure, with no result of its own.
  EXPECT_TRUE(r.error().message.starts_with("НКТ не отвечает: ")) << r.error().message;
}

// A register that takes too long gives the lookup's error within its
// bounds: each exchange, and the search and picture together.
TEST(Lookup, ASlowRegisterIsAnErrorNotAHungRequest) {
  Register reg;
  reg.set(std::string(testing::kSearchPath), {.hold = true});
  // Only the exchange limit is shortened; the lookup limit keeps its 15 s, so the 300 ms are what
  // ends the wait.
  auto r = Client(reg.search_url(), {.exchange = std::chrono::milliseconds(300)}).Lookup({}, "4870001234560");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("НКТ не отвечает: ")) << r.error().message;

  reg.set("/slow.jpg", {.hold = true});
  // The search itself is answered at once and only the picture hangs. The image has no "hidden"
  // key and so counts as visible.
  reg.set(std::string(testing::kSearchPath),
          {.body = search_reply(product(R"([{"image_url":")" + reg.url("/slow.jpg") + R"("}])"))});
  // Now the exchange limit keeps its 12 s, and the shared deadline of 1.5 s cuts the picture off.
  // The product already read is kept, so the lookup succeeds with a warning.
  r = Client(reg.search_url(), {.lookup = std::chrono::milliseconds(1500)}).Lookup({}, "4870001234560");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->found);
  EXPECT_TRUE(r->photo_warning.starts_with("фотография НКТ недоступна: ")) << r->photo_warning;
}

}  // namespace
}  // namespace rilo::nct
