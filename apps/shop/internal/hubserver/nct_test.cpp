/*
 * Sends barcode lookups to a running service whose catalogue address points at a fake register,
 * and checks the reply and the log. Each test scripts what the register answers on a path, then
 * posts a code with an attendant's session. The cases cover a hit with a photograph, an empty
 * result, input refused before the register is asked, and a failure of the register or of the
 * picture alone.
 */
#include "apps/shop/internal/hubserver/nct.h"

#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/staff_testing.h"
#include "core/json/json.h"
#include "core/nct/testing.h"

namespace rilo::hubserver {
namespace {

using namespace testing;

// The length 11 is spelt out because the bytes hold zeros: without it the string would end after
// the first four.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(16, '\x11');

class NctTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(svc);
    // lookupNCT reads this address on each request, so a test may also change it after the start.
    svc.server->context().nct_url = reg.search_url();
    svc.start();
    staff = session_for(svc, attendant());
  }

  httpd::testing::Reply lookup(const std::string& body) {
    return svc.call("POST", "/api/admin/nct/lookup", body, staff);
  }

  nct::testing::Register reg;
  Service svc;
  httpd::testing::Headers staff;
};

TEST_F(NctTest, AnyStaffMemberLooksACodeUpTrimmed) {
  reg.set(std::string(nct::testing::kSearchPath),
          {.body = R"({"count":3,"result":[{"id":77,"name":"Сок","gtin":"4870001234560","ntin_code":"N1",)"
                   R"("is_social":true,"category":{"name":"Соки"},"images":[{"image_url":")" +
                   reg.url("/p.jpg") + R"(","hidden":false}]}]})"});
  reg.set("/p.jpg", {.body = kJPEG});
  auto r = lookup(R"({"code":" 4870001234560 "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse_first(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("found"), true);
  EXPECT_EQ(v->at("code"), "4870001234560");
  EXPECT_EQ(v->at("count"), 3);
  EXPECT_EQ(v->at("nctId"), 77);
  EXPECT_EQ(v->at("social"), true);
  EXPECT_FALSE(v->as_object().contains("domestic"));
  EXPECT_EQ(v->at("product").at("names").at("ru"), "Сок");
  EXPECT_TRUE(v->at("photoData").as_string().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(svc.call("POST", "/api/admin/nct/lookup", R"({"code":"4870001234560"})").status, 401);
}

TEST_F(NctTest, NotFoundIsAnAnswerToo) {
  reg.set(std::string(nct::testing::kSearchPath), {.body = R"({"count":0,"result":[]})"});
  auto r = lookup(R"({"code":"48700012"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse_first(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("found"), false);
  EXPECT_EQ(v->at("code"), "48700012");
  // A count of 0 is left out of the reply, and the status stays 200 rather than 404.
  EXPECT_FALSE(v->as_object().contains("count"));
}

TEST_F(NctTest, RefusedCodesAndBodies) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Seven digits are one short of the least allowed; a letter or an inner space refuses a code of
  // 13, since only the ends are trimmed. Text that is not JSON fails earlier, in read_json, hence
  // 400.
  const Case cases[] = {
      {R"({"code":"4870001"})", 422, "invalid_barcode"},
      {R"({"code":"487000123456a"})", 422, "invalid_barcode"},
      {R"({"code":"48700 01234560"})", 422, "invalid_barcode"},
      {R"({"code":""})", 422, "invalid_barcode"},
      {"not json", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = lookup(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = json::parse_first(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("error"), c.error.c_str());
    if (c.status == 422) {
      EXPECT_EQ(v->at("detail"), "введите 8–14 цифр штрихкода");
    }
  }
  // ValidCode refuses before a client is made, so the register sees no request.
  EXPECT_TRUE(reg.seen().empty());
}

TEST_F(NctTest, TheRegisterFailingIsABadGatewayAndAPictureFailingAWarning) {
  reg.set("/away", {.status = 302, .location = reg.foreign_url(nct::testing::kSearchPath)});
  svc.server->context().nct_url = reg.url("/away");
  auto r = lookup(R"({"code":"4870001234560"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.body, R"({"error":"nct_unavailable","detail":"НКТ не отвечает: NCT redirect left the official host"})" "\n");

  svc.server->context().nct_url = reg.search_url();
  // Here the search succeeds and only the picture sits on a foreign host: the article still comes
  // with 200, and the reason goes into both the reply and the log.
  reg.set(std::string(nct::testing::kSearchPath),
          {.body = R"({"count":1,"result":[{"id":78,"name":"Сок","images":[{"image_url":")" +
                   reg.foreign_url("/p.jpg") + R"("}]}]})"});
  r = lookup(R"({"code":"4870001234560"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse_first(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("photoWarning"), "фотография НКТ недоступна: НКТ вернул небезопасный адрес изображения");
  EXPECT_TRUE(svc.logs.contains("level=WARN msg=\"could not download an NCT product photo\" product=78 err="));
}

}  // namespace
}  // namespace rilo::hubserver
