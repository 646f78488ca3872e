// No receipt is lost or doubled. Lanes post receipts from several threads
// while the server is killed outright at a random moment; the file it
// leaves must be sound and hold every receipt the server answered for, each
// once and as sent; after a restart the lanes resend everything (they cannot
// know which answers were lost) and nothing answered before is stored again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "tests/e2e/server_process.h"

namespace rilo {
namespace {

using namespace std::chrono_literals;
using httpd::testing::fetch;

constexpr int kLanes = 4;
constexpr int kRounds = 6;  // kills

using e2e::receipt;

std::int64_t total_of(const std::string& body) { return e2e::parse(body).at("total").to_number<std::int64_t>(); }

// Every stored receipt: fiscal id -> total.
std::map<std::string, std::int64_t> stored(const std::filesystem::path& db) {
  std::map<std::string, std::int64_t> out;
  const std::string all = e2e::query_file(db, "SELECT group_concat(fiscal_id || '=' || total, ' ') FROM sales");
  EXPECT_FALSE(all.starts_with("error")) << all;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(' ', at);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(at, end - at);
    const size_t eq = item.find('=');
    out[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

TEST(SalesCrash, NoReceiptIsLostOrDoubledWhenTheServerIsKilled) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  e2e::ServerProcess server("rilo-salescrash");
  ASSERT_TRUE(server.start()) << server.errors();
  const auto headers = server.lane();
  const auto db = server.database();

  std::map<std::string, std::string> sent;  // every receipt ever posted, by fiscal id
  std::set<std::string> answered;           // those the server said it stored
  int killed_mid_request = 0;  // kills that cut a request off
  size_t cut_off = 0;           // requests whose answer the kill took

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::atomic<int> acks{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        const std::string lane_id = "L" + std::to_string(lane + 1);
        for (int n = 0; !stop; ++n) {
          const std::string id = fmt::format("K{}-{}-{:05d}", round, lane_id, n);
          const std::string body = receipt(id, lane_id, "S" + std::to_string(round), n);
          {
            std::lock_guard lock(mu);
            sent[id] = body;
          }
          try {
            auto r = fetch(server.addr(), "POST", "/api/v1/sales", headers, body);
            if (r.status != 200) {
              ADD_FAILURE() << id << ": " << r.status << " " << r.body;
              return;
            }
            std::lock_guard lock(mu);
            answered.insert(id);
            ++acks;
          } catch (...) {
            return;  // the server died under this request: its fate is unknown
          }
        }
      });
    }
    // A random moment once receipts flow: right away, or some way in.
    while (acks < 5) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    server.kill();
    stop = true;
    for (auto& t : lanes) t.join();
    if (sent.size() > answered.size()) ++killed_mid_request;
    cut_off += sent.size() - answered.size();

    // The file as the kill left it, before any server opens it again.
    ASSERT_EQ(e2e::query_file(db, "PRAGMA integrity_check"), "ok");
    const auto rows = stored(db);
    for (const auto& id : answered) {
      auto it = rows.find(id);
      ASSERT_NE(it, rows.end()) << "answered but lost: " << id;
      EXPECT_EQ(it->second, total_of(sent[id])) << id;
    }
    for (const auto& [id, total] : rows) {
      ASSERT_TRUE(sent.contains(id)) << "a receipt nobody sent: " << id;
      EXPECT_EQ(total, total_of(sent[id])) << id;
    }

    // The lanes resend their whole backlog after the restart: what was
    // answered stays as it was, what was cut off lands once.
    ASSERT_TRUE(server.start()) << server.errors();
    const auto before = e2e::query_file(db, "SELECT count(*) FROM sales");
    for (const auto& id : answered) {
      auto r = fetch(server.addr(), "POST", "/api/v1/sales", headers, sent[id]);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(e2e::query_file(db, "SELECT count(*) FROM sales"), before) << "a resend stored something new";
    for (const auto& [id, body] : sent) {
      if (answered.contains(id)) continue;
      auto r = fetch(server.addr(), "POST", "/api/v1/sales", headers, body);
      ASSERT_EQ(r.status, 200) << r.body;
      answered.insert(id);
    }
    EXPECT_EQ(e2e::query_file(db, "SELECT count(*) FROM sales"), std::to_string(sent.size()));
    EXPECT_EQ(e2e::query_file(db, "SELECT count(DISTINCT fiscal_id) FROM sales"), std::to_string(sent.size()));

    // Each shift's takings are the sum of its receipts, counted once.
    std::int64_t want = 0;
    for (const auto& [id, body] : sent)
      if (id.starts_with(fmt::format("K{}-", round))) want += total_of(body);
    auto totals = fetch(server.addr(), "GET", "/api/v1/totals?shift=S" + std::to_string(round), headers);
    ASSERT_EQ(totals.status, 200);
    EXPECT_EQ(e2e::parse(totals.body).at("salesTotal").to_number<std::int64_t>(), want) << totals.body;
  }
  EXPECT_TRUE(server.stop()) << server.errors();
  EXPECT_EQ(e2e::query_file(db, "PRAGMA integrity_check"), "ok");
  // A run in which every kill fell between requests misses half the point;
  // say so rather than pass quietly.
  std::printf("%zu receipts, %zu cut off by %d of %d kills\n", sent.size(), cut_off, killed_mid_request, kRounds);
  if (killed_mid_request == 0) std::printf("note: no kill cut a request off\n");
}

}  // namespace
}  // namespace rilo
