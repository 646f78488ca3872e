// Receipts reach 1C through the cabinet whatever happens to the server.
// Lanes record receipts while the built server delivers them to a stand-in
// cabinet that answers slowly, and the server is killed outright while a
// delivery is in flight, several times. After the last restart every
// stored receipt has reached the cabinet; one sent again because the kill
// took its answer carries the same document id, so 1C can tell the repeat,
// and no other receipt arrives twice. A stop during a pull and a push ends
// the server in order, both calls ended by the stop. The cabinet password
// lives in server.json alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "core/platform/platform.h"
#include "core/tarvo/sales.h"
#include "core/tarvo/testing.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

using namespace std::chrono_literals;
using httpd::testing::fetch;
using tarvo::testing::StandIn;
namespace cab = tarvo::testing;

constexpr int kKills = 4;
constexpr int kPerRound = 12;

std::string receipt(const std::string& fiscal_id) {
  return json::write(json::object{
      {"fiscalId", fiscal_id},
      {"laneId", std::string(cab::kLane)},
      {"transactionId", "T-" + fiscal_id},
      {"shiftId", "S1"},
      {"issuedAt", "2026-03-02T08:30:00Z"},
      {"total", 450},
      {"lines", json::array{json::object{{"index", 1}, {"sku", "A"}, {"name", "Хлеб"}, {"unit", "piece"},
                                         {"qty", 1000}, {"unitPrice", 450}, {"total", 450}}}},
      {"payments", json::array{json::object{{"kind", 1}, {"amount", 450}}}}});
}

// Starts the server once so that it writes server.json, stops it, and
// points its cabinet settings at the stand-in with receipts going to 1C.
void point_at(e2e::ServerProcess& server, const StandIn& cabinet) {
  ASSERT_TRUE(server.start()) << server.errors();
  ASSERT_TRUE(server.stop()) << server.errors();
  const auto path = server.dir() / "server.json";
  json::value doc = e2e::parse(platform::read_file(path).value_or(""));
  doc.as_object()["tarvo"] = json::object{
      {"login", std::string(cab::kLogin)},
      {"password", std::string(cab::kPassword)},
      {"scriptId", cab::kPriceScript},
      {"organizationId", cab::kOrganization},
      {"salesScriptId", cab::kSalesScript},
      {"cashPaymentTypeUid", std::string(cab::kCashType)},
      {"kkmByLane", json::object{{std::string(cab::kLane), std::string(cab::kRegister)}}},
      {"baseUrl", cabinet.url()}};
  ASSERT_TRUE(platform::write_file_atomic(path, json::write(doc)));
}

std::set<std::string> column(const std::filesystem::path& db, const std::string& sql) {
  std::set<std::string> out;
  std::string all = e2e::query_file(db, sql);
  EXPECT_FALSE(all.starts_with("error")) << all;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find(' ', at);
    if (end == std::string::npos) end = all.size();
    out.insert(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string text(const json::value& v, std::string_view key) { return e2e::text(v, key); }

TEST(TarvoCrash, EveryReceiptReachesOneCAndARepeatCarriesItsDocumentId) {
  StandIn cabinet;
  e2e::ServerProcess server("rilo-tarvocrash");
  point_at(server, cabinet);
  const auto db = server.database();
  cabinet.slow_down(300ms);  // 1C books the receipt, then the answer takes a while

  std::set<std::string> answered;
  int n = 0;
  int kills_in_flight = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.start()) << server.errors();
    for (int i = 0; i < kPerRound; ++i) {
      const std::string id = fmt::format("FK-{:04d}", n++);
      auto r = fetch(server.addr(), "POST", "/api/v1/sales", server.lane(), receipt(id));
      ASSERT_EQ(r.status, 200) << r.body;
      answered.insert(id);
    }
    // Kill once some receipts of this round have gone and one is in flight.
    const size_t before = cabinet.created().size();
    ASSERT_TRUE(cabinet.wait_until([&](const StandIn& s) { return s.created().size() >= before + 2 && s.held() > 0; }));
    if (cabinet.held() > 0) ++kills_in_flight;
    server.kill();
    ASSERT_EQ(e2e::query_file(db, "PRAGMA integrity_check"), "ok");
  }

  // The last start delivers what the kills left queued.
  cabinet.set_mode(cab::Mode::Normal);
  ASSERT_TRUE(server.start()) << server.errors();
  ASSERT_TRUE(cabinet.wait_until([&](const StandIn&) { return e2e::query_file(db, "SELECT count(*) FROM outbox") == "0"; }))
      << e2e::query_file(db, "SELECT group_concat(ref || ' ' || note, '; ') FROM outbox");
  EXPECT_TRUE(server.stop()) << server.errors();

  const auto stored = column(db, "SELECT group_concat(fiscal_id, ' ') FROM sales");
  EXPECT_EQ(stored, answered);
  std::map<std::string, int> arrivals;
  for (const auto& id : cabinet.created()) ++arrivals[id];
  for (const auto& id : stored) EXPECT_TRUE(arrivals.contains(id)) << "never reached 1C: " << id;

  // Every document of a receipt carries the receipt's own id.
  for (const auto& vars : cabinet.sales()) {
    const std::string id = text(vars, "fiscal_id");
    EXPECT_TRUE(stored.contains(id)) << id;
    EXPECT_EQ(text(vars, "doc_uid"), tarvo::document_id(id)) << id;
  }
  // Only a delivery whose answer a kill took goes again, once per kill.
  int repeats = 0;
  for (const auto& [id, times] : arrivals) repeats += times - 1;
  EXPECT_LE(repeats, kills_in_flight);
  std::printf("%zu receipts, %d sent again after %d kills during a delivery\n", stored.size(), repeats,
              kills_in_flight);
}

TEST(TarvoStop, AStopDuringAPullAndAPushEndsTheServerInOrder) {
  StandIn cabinet;
  e2e::ServerProcess server("rilo-tarvostop");
  point_at(server, cabinet);
  ASSERT_TRUE(server.start()) << server.errors();
  const e2e::Manager m = e2e::set_up_and_sign_in(server.addr());
  cabinet.set_mode(cab::Mode::Silent);

  auto r = fetch(server.addr(), "POST", "/api/v1/sales", server.lane(), receipt("FK-1"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto pull = std::async(std::launch::async, [&] {
    return fetch(server.addr(), "POST", "/api/admin/tarvo/sync", {{"Cookie", m.cookie}},
                 json::write(json::object{{"pin", m.pin}}));
  });
  ASSERT_TRUE(cabinet.wait_until([](const StandIn& s) { return s.held() >= 2; }));

  // The pull's request ends before the grace time is out: the exit is clean.
  EXPECT_TRUE(server.stop()) << server.errors();
  auto answer = pull.get();
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_EQ(text(e2e::parse(answer.body), "error"), "tarvo_failed");
  // The receipt stays queued, its delivery ended by the stop.
  EXPECT_EQ(e2e::query_file(server.database(), "SELECT ref FROM outbox"), "FK-1");
  EXPECT_TRUE(e2e::query_file(server.database(), "SELECT note FROM outbox")
                  .starts_with("кабинет не отвечает при отправке чека: "));
}

}  // namespace
}  // namespace rilo

namespace rilo {
namespace {

TEST(TarvoSettings, ThePasswordStaysInServerJsonAlone) {
  StandIn cabinet;
  cabinet.set_price_list(R"([{"Id1C": "A-1", "Name": "Хлеб", "Price": 180}])");
  e2e::ServerProcess server("rilo-tarvosettings");
  point_at(server, cabinet);
  ASSERT_TRUE(server.start()) << server.errors();
  const e2e::Manager m = e2e::set_up_and_sign_in(server.addr());
  const httpd::testing::Headers console = {{"Cookie", m.cookie}};

  auto shown = fetch(server.addr(), "GET", "/api/admin/mappings", console);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body.find(cab::kPassword), std::string::npos);
  EXPECT_TRUE(e2e::parse(shown.body).at("tarvo").at("hasPassword").as_bool());

  // The console sends the settings back without the password it never saw.
  json::object body{{"pin", m.pin},
                    {"login", std::string(cab::kLogin)},
                    {"password", ""},
                    {"scriptId", cab::kPriceScript},
                    {"organizationId", cab::kOrganization},
                    {"everyMinutes", 60}};
  auto saved = fetch(server.addr(), "PUT", "/api/admin/tarvo", console, json::write(body));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find(cab::kPassword), std::string::npos);
  ASSERT_EQ(fetch(server.addr(), "POST", "/api/admin/tarvo/sync", console, json::write(json::object{{"pin", m.pin}}))
                .status,
            200);
  EXPECT_TRUE(server.stop()) << server.errors();

  const auto path = server.dir() / "server.json";
  EXPECT_EQ(platform::file_mode(path).value_or(0) & 0777, 0600u);
  const json::value tarvo = e2e::parse(platform::read_file(path).value_or("")).at("tarvo");
  EXPECT_EQ(text(tarvo, "password"), cab::kPassword);
  EXPECT_EQ(text(tarvo, "baseUrl"), cabinet.url());
  EXPECT_EQ(tarvo.at("everyMinutes").as_int64(), 60);
  EXPECT_FALSE(text(tarvo, "lastSuccessfulAt").empty()) << "the pull's cursor";
  const std::string log = platform::read_file(server.dir() / "data" / "rilo-server.log").value_or("");
  EXPECT_NE(log.find("the cabinet account was changed in the back room"), std::string::npos) << log;
  EXPECT_EQ(log.find(cab::kPassword), std::string::npos);
  EXPECT_EQ(server.errors().find(cab::kPassword), std::string::npos);
}

}  // namespace
}  // namespace rilo
