// A load driver for lane heartbeats against a running server: every lane is a
// thread with its own keep-alive connection that posts a heartbeat with a
// 20-line basket once a second (the next one a second after the last one was
// due, or at once when the answer came later). Latencies are whole request
// times as the lane sees them.
//
//   lanes_bench run  <host:port> <lane key> <lanes> <seconds>
//   lanes_bench feed <host:port> <lane key> <lanes> <feed.json> <import key>
//       heartbeats for 5 s, then the 1C price list in feed.json posted while
//       they go on, then 5 s more; latencies before, during (heartbeats
//       started while the feed's request was open) and after
//   lanes_bench find <host:port> <lane key> <limit ms> [start lanes]
//       10-second steps of more and more lanes, until p99 passes the limit;
//       then halves the last step's growth until it is within 5 %
//
// Prints count, p50, p99, max and failures, and the driver's own CPU time.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/httpd/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using rilo::httpd::testing::Connection;
using rilo::httpd::testing::Headers;

struct Sample {
  Clock::time_point start;
  double ms = 0;
  bool ok = false;
};

// Every lane is a machine of its own, as in a shop: its own loopback
// address, so that the server's cap on connections per address does not
// count the lanes together.
std::string lane_address(int lane) {
  return "127.1." + std::to_string(lane / 250) + "." + std::to_string(lane % 250 + 1);
}

std::string lane_id(int lane) {
  char id[32];
  std::snprintf(id, sizeof id, "lane-%04d", lane);
  return id;
}

std::string heartbeat_of(const std::string& id) {
  std::string body = R"({"laneId":")" + id +
                     R"(","storeName":"Бенчмарк","version":"3.1.0","online":true,"shiftOpen":true,)"
                     R"("phase":"scanning","total":"12345.50","items":20,"catalog":"bench","lines":[)";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) body += ',';
    body += R"({"name":"Товар )" + std::to_string(i) + R"( молочный 1 л","qty":"1","total":")" +
            std::to_string(100 + i) + R"(.50"})";
  }
  body += R"(],"at":"2026-03-02T09:00:00Z"})";
  return body;
}

// Heartbeats of `lanes` lanes from now until `stop` is set.
class Fleet {
 public:
  Fleet(std::string address, std::string key, int lanes, int first_lane = 0) {
    threads_.reserve(static_cast<size_t>(lanes));
    samples_.resize(static_cast<size_t>(lanes));
    const auto t0 = Clock::now();
    for (int i = 0; i < lanes; ++i) {
      // Spread over the first second, as lanes switched on at random would be.
      auto first = t0 + std::chrono::microseconds(1'000'000LL * i / lanes);
      threads_.emplace_back([this, address, key, i, first, first_lane] {
        run(address, key, first_lane + i, first, samples_[static_cast<size_t>(i)]);
      });
    }
  }

  std::vector<Sample> stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    std::vector<Sample> all;
    for (auto& s : samples_) all.insert(all.end(), s.begin(), s.end());
    return all;
  }

 private:
  void run(const std::string& address, const std::string& key, int lane, Clock::time_point due,
           std::vector<Sample>& out) {
    const std::string id = lane_id(lane);
    const std::string body = heartbeat_of(id);
    const Headers headers{{"Authorization", key}, {"Content-Type", "application/json"}, {"X-Lane", id}};
    std::unique_ptr<Connection> conn;
    while (!stop_) {
      std::this_thread::sleep_until(due);
      if (stop_) break;
      Sample s{Clock::now()};
      try {
        if (!conn) conn = std::make_unique<Connection>(address, lane_address(lane));
        auto r = conn->send("POST", "/api/v1/lanes", headers, body);
        s.ok = r.status == 200;
      } catch (const std::exception&) {
        conn.reset();
      }
      s.ms = std::chrono::duration<double, std::milli>(Clock::now() - s.start).count();
      out.push_back(s);
      due += std::chrono::seconds(1);
      if (due < Clock::now()) due = Clock::now();
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<std::vector<Sample>> samples_;
};

struct Summary {
  size_t count = 0, failed = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Summary summarise(const std::vector<Sample>& part) {
  Summary s;
  s.count = part.size();
  if (part.empty()) return s;
  std::vector<double> ms;
  for (const auto& x : part) {
    ms.push_back(x.ms);
    if (!x.ok) ++s.failed;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.max = ms.back();
  return s;
}

void print(const char* name, const Summary& s) {
  std::printf("heartbeats %-7s %7zu answered, p50 %7.2f ms, p99 %7.2f ms, max %8.2f ms, failed %zu\n", name,
              s.count, s.p50, s.p99, s.max, s.failed);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Heartbeats of `lanes` lanes for `seconds`; the first and last second are
// left out (lanes starting and stopping).
Summary steady(const std::string& address, const std::string& key, int lanes, int seconds) {
  Fleet fleet(address, key, lanes);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto all = fleet.stop();
  std::vector<Sample> kept;
  for (const auto& s : all) {
    if (s.start >= t0 + std::chrono::seconds(1) && s.start < t0 + std::chrono::seconds(seconds - 1)) kept.push_back(s);
  }
  return summarise(kept);
}

int usage() {
  std::fprintf(stderr,
               "usage: lanes_bench run <host:port> <lane key> <lanes> <seconds>\n"
               "       lanes_bench feed <host:port> <lane key> <lanes> <feed.json> <import key>\n"
               "       lanes_bench find <host:port> <lane key> <limit ms> [start lanes]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1], address = argv[2], key = argv[3];
  const double cpu0 = cpu_seconds();
  const auto wall0 = Clock::now();

  if (mode == "run" && argc == 6) {
    const int lanes = std::stoi(argv[4]), seconds = std::stoi(argv[5]);
    std::printf("%d lanes, one heartbeat (20 lines) a second each, for %d s\n", lanes, seconds);
    print("steady", steady(address, key, lanes, seconds));
  } else if (mode == "feed" && argc == 7) {
    const int lanes = std::stoi(argv[4]);
    std::ifstream in(argv[5], std::ios::binary);
    const std::string feed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (feed.empty()) return usage();
    Fleet fleet(address, key, lanes);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto f0 = Clock::now();
    auto r = rilo::httpd::testing::fetch(address, "POST", "/api/v1/import/products",
                                         {{"Authorization", std::string("Bearer ") + argv[6]},
                                          {"Content-Type", "application/json"}},
                                         feed);
    const auto f1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto all = fleet.stop();
    std::printf("%d lanes, one heartbeat (20 lines) a second each; 1C price list of %.1f MB: status %d in %.0f ms\n",
                lanes, static_cast<double>(feed.size()) / 1e6, r.status,
                std::chrono::duration<double, std::milli>(f1 - f0).count());
    if (r.status != 200) std::printf("feed answer: %.300s\n", r.body.c_str());
    std::vector<Sample> before, during, after;
    for (const auto& s : all) {
      if (s.start < wall0 + std::chrono::seconds(1)) continue;  // lanes starting
      (s.start < f0 ? before : s.start < f1 ? during : after).push_back(s);
    }
    print("before", summarise(before));
    print("during", summarise(during));
    print("after", summarise(after));
  } else if (mode == "find" && (argc == 5 || argc == 6)) {
    const double limit = std::stod(argv[4]);
    int lanes = argc == 6 ? std::stoi(argv[5]) : 100;
    int good = 0, bad = 0;
    // Doubling until the limit is passed, then halving the gap.
    while (true) {
      auto s = steady(address, key, lanes, 10);
      std::printf("%5d lanes: ", lanes);
      print("", s);
      std::fflush(stdout);
      const bool within = s.p99 <= limit && s.failed == 0;
      if (within) good = lanes; else bad = lanes;
      if (bad == 0) {
        lanes *= 2;
      } else {
        if (bad - good <= std::max(1, good / 20)) break;
        lanes = good + (bad - good) / 2;
      }
    }
    std::printf("lanes held at one heartbeat a second with p99 within %.0f ms: %d (at %d it was over)\n", limit,
                good, bad);
  } else {
    return usage();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::printf("driver CPU: %.1f s over %.1f s (%.0f %% of one core)\n", cpu_seconds() - cpu0, wall,
              100 * (cpu_seconds() - cpu0) / wall);
  return 0;
}
