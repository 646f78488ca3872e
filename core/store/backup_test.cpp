#include "core/store/backup.h"

#include <gtest/gtest.h>

#include "core/store/products.h"
#include "core/store/testing.h"

namespace rilo::store {
namespace {

using testutil::DBTest;

products::Product article(std::string sku) {
  products::Product p;
  p.SKU = std::move(sku);
  p.Names = {{"ru", "Хлеб"}};
  p.Price = "250";
  p.VAT = "12";
  p.Unit = "piece";
  return p;
}

class Backup : public DBTest {};

TEST_F(Backup, CopyOpensWithTheSameRowsEvenWithAQuoteInThePath) {
  ASSERT_TRUE(ReplaceAll(*db, {article("A1"), article("B2")}, std::nullopt));
  const auto copy = dir.path / "it's backups" / "snapshot-x.db";
  auto r = BackupTo(*db, copy);
  ASSERT_TRUE(r) << r.error().message;

  TestClock c2{clock.now()};
  auto opened = DB::Open(copy.string(), &c2);
  ASSERT_TRUE(opened) << opened.error().message;
  auto n = Count(**opened);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto ok = (*opened)->query_text("PRAGMA integrity_check");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "ok");
}

TEST_F(Backup, AnExistingFileIsNeverOverwritten) {
  const auto copy = dir.path / "backups" / "same.db";
  ASSERT_TRUE(BackupTo(*db, copy));
  auto again = BackupTo(*db, copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "store: " + copy.string() + " already exists");
}

}  // namespace
}  // namespace rilo::store
