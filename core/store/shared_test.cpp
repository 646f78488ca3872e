/*
 * Checks the single shop configuration row from writing to use. Texts go in through seeding or
 * saving, and the revision the writer returns is compared with what the table, the remembered
 * revision and the decoded document give back. The tests also pin down what callers get when the
 * row is missing, unreadable or changed by a plain statement, and when the database is closed. The
 * row and the revision remembered on the connection are the shared state, so tests that need an
 * empty start either rely on the fixture or delete the row first.
 */
#include <atomic>
#include <barrier>
#include <thread>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/shared.h"
#include "core/store/store.h"
#include "core/store/testing.h"
#include "core/store/products.h"

namespace rilo::store {
namespace {

constexpr std::string_view kNothingStored = "центральная конфигурация ещё не получена от первой кассы";

class SharedTest : public testutil::DBTest {
 protected:
  // Reads the table itself and not the remembered revision. A failed read is recorded as a test
  // failure before nullopt is returned, so it cannot pass unnoticed for an empty table.
  std::optional<SharedDocument> stored() {
    auto r = SharedConfiguration(*db);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
};

// The last check shows that the text is hashed as it stands: the same JSON members in another
// order make another revision.
TEST(Revision, IsLowerCaseSha256OfTheBytes) {
  EXPECT_EQ(Revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Revision("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(Revision(R"({"a":1,"b":2})"), Revision(R"({"b":2,"a":1})"));
}

TEST_F(SharedTest, SeedOnlyOnce) {
  EXPECT_FALSE(stored());
  auto first = SeedSharedConfiguration(*db, R"({"store":{"name":"Первый"}})");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Revision, Revision(R"({"store":{"name":"Первый"}})"));

  auto second = SeedSharedConfiguration(*db, "{}");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->Created);
  // The losing seeder gets the revision of its own text, which is not the stored one. A caller has
  // to look at Created before taking Revision for that of the row.
  EXPECT_EQ(second->Revision, Revision("{}"));
  auto row = stored();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Document, R"({"store":{"name":"Первый"}})");
  EXPECT_EQ(row->Revision, first->Revision);
}

TEST_F(SharedTest, SaveInsertsThenReplaces) {
  auto a = SaveSharedConfiguration(*db, "{\"a\":1}");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*SaveSharedConfiguration(*db, "{\"a\":1}"), *a);  // same text, same revision
  // One added space changes the bytes and so the revision, though the JSON means the same.
  auto b = SaveSharedConfiguration(*db, "{\"a\": 1}");
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  auto row = stored();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Document, "{\"a\": 1}");
  EXPECT_EQ(row->Revision, *b);
  EXPECT_EQ(number("SELECT count(*) FROM shared_configuration"), 1);
}

TEST_F(SharedTest, ExactlyOneOfRacingSeedersCreates) {
  constexpr int kSeeders = 8;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(db->exec("DELETE FROM shared_configuration"));
    std::atomic<int> created{0}, failed{0};
    std::vector<std::string> texts(kSeeders);
    std::string winner;
    std::mutex mu;
    // Holds the threads back until all eight have arrived, so that their inserts really compete.
    // Results are counted in atomics and asserted after the joins, on the main thread.
    std::barrier start(kSeeders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSeeders; ++i) {
      texts[static_cast<std::size_t>(i)] = "{\"seeder\":" + std::to_string(i) + "}";
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = SeedSharedConfiguration(*db, texts[static_cast<std::size_t>(i)]);
        if (!r) {
          ++failed;
          return;
        }
        if (r->Created) {
          ++created;
          // With one creator the lock is idle; it keeps the string whole if several threads are
          // told they created the row, so that the count below reports it.
          std::lock_guard lock(mu);
          winner = texts[static_cast<std::size_t>(i)];
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
    ASSERT_EQ(created.load(), 1) << "round " << round;
    EXPECT_EQ(stored()->Document, winner);
  }
}

// The remembered revision follows every way the row changes, including a
// plain statement that bypasses the store's operations.
TEST_F(SharedTest, RememberedRevisionFollowsTheRow) {
  auto revision = [&]() -> std::optional<std::string> {
    auto r = shared_revision(*db);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(revision(), std::nullopt);
  // With no write in between, this call finds shared_dirty cleared and answers from memory: the
  // absence of a row is remembered just like a revision.
  EXPECT_EQ(revision(), std::nullopt);
  auto seeded = SeedSharedConfiguration(*db, "{\"s\":1}");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(revision(), seeded->Revision);
  ASSERT_TRUE(SeedSharedConfiguration(*db, "{\"s\":2}"));  // not created: unchanged
  EXPECT_EQ(revision(), seeded->Revision);
  auto saved = SaveSharedConfiguration(*db, "{\"s\":3}");
  ASSERT_TRUE(saved);
  EXPECT_EQ(revision(), *saved);
  // The column is served as it stands and not worked out again from the document, so a value that
  // is no hash comes back unchanged.
  ASSERT_TRUE(db->exec("UPDATE shared_configuration SET updated_at = 'by-hand'"));
  EXPECT_EQ(revision(), "by-hand");
  ASSERT_TRUE(db->transact([](Tx& tx) -> Result<void> {
    if (auto r = tx.exec("DELETE FROM shared_configuration WHERE id = 1"); !r)
      return std::unexpected(r.error());
    return {};
  }));
  EXPECT_EQ(revision(), std::nullopt);

  // Refused inside a transaction instead of waiting for itself.
  auto inside = db->transact([&](Tx&) -> Result<void> {
    // The outcome is turned round: a successful read becomes the transaction's error, so the check
    // after it passes only when shared_revision refuses.
    auto r = shared_revision(*db);
    if (r) return fail("read inside a transaction");
    return {};
  });
  EXPECT_TRUE(inside) << inside.error().message;
}

TEST_F(SharedTest, LoadSharedDecodesWithRevision) {
  auto none = loadShared(*db);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNothingStored);
  EXPECT_TRUE(none.error().is(kNotConfigured));

  const std::string text = R"({"store":{"name":"Угловой","timezone":"Asia/Almaty"},"maxBasketItems":40})";
  auto rev = SaveSharedConfiguration(*db, text);
  ASSERT_TRUE(rev);
  auto doc = loadShared(*db);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->Store.Name, "Угловой");
  EXPECT_EQ(doc->MaxBasketItems, 40);
  EXPECT_EQ(doc->Revision, *rev);

  // Saving does not parse the text, so a document cut short is stored and fails only on loading.
  // That error must differ from the one for an empty table, or a damaged document would look like
  // one not yet received.
  ASSERT_TRUE(SaveSharedConfiguration(*db, "{\"store\":"));
  auto bad = loadShared(*db);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message, kNothingStored);
  EXPECT_FALSE(bad.error().is(kNotConfigured));
}

TEST_F(SharedTest, StoreNameAndLocation) {
  // Zones are compared by pointer, which works because the date library hands out pointers to
  // entries of its one loaded zone list.
  const date::time_zone* machine = date::current_zone();
  const date::time_zone* utc = date::locate_zone("UTC");
  const date::time_zone* almaty = date::locate_zone("Asia/Almaty");
  struct Case {
    const char* name;
    std::optional<std::string> document;  // nullopt: nothing stored
    std::string want_name;
    const date::time_zone* want_zone;
  };
  // Name and zone fall back separately: an unknown zone still leaves the document's name in use.
  // An empty zone name gives UTC, while an unknown one gives the machine's zone.
  const Case cases[] = {
      {"nothing stored", std::nullopt, "Магазин", machine},
      {"unreadable document", "[1,", "Магазин", machine},
      {"blank name, empty zone", R"({"store":{"name":"  ","timezone":""}})", "Магазин", utc},
      {"named", R"({"store":{"name":"Угловой","timezone":"Asia/Almaty"}})", "Угловой", almaty},
      {"unknown zone", R"({"store":{"name":"Угловой","timezone":"Mars/Olympus"}})", "Угловой", machine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->exec("DELETE FROM shared_configuration"));
    if (c.document) {
      ASSERT_TRUE(SaveSharedConfiguration(*db, *c.document));
    }
    EXPECT_EQ(storeName(*db, "Магазин"), c.want_name);
    EXPECT_EQ(location(*db), c.want_zone);
  }
}

TEST_F(SharedTest, ReadFailuresCarryTheStorePrefix) {
  // Remembered before closing; served from memory no longer.
  ASSERT_TRUE(SaveSharedConfiguration(*db, "{}"));
  ASSERT_TRUE(shared_revision(*db));
  ASSERT_TRUE(CatalogVersion(*db));
  ASSERT_TRUE(db->Close());
  auto rev = shared_revision(*db);
  ASSERT_FALSE(rev);
  // Only the prefix is compared, since the rest of the message comes from the database layer.
  EXPECT_THAT(rev.error().message, ::testing::StartsWith("store: reading shared configuration: "));
  auto version = CatalogVersion(*db);
  ASSERT_FALSE(version);
  EXPECT_THAT(version.error().message, ::testing::StartsWith("store: reading the catalogue version: "));
  auto r = SharedConfiguration(*db);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("store: reading shared configuration: "));
  auto s = SaveSharedConfiguration(*db, "{}");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, ::testing::StartsWith("store: saving shared configuration: "));
  auto d = SeedSharedConfiguration(*db, "{}");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message, ::testing::StartsWith("store: seeding shared configuration: "));
}

}  // namespace
}  // namespace rilo::store
