/*
 * Checks the photo records against a test database: rows are written through RecordPhoto, then
 * compared as raw text or through the maps read back. The cases follow the upsert's condition: a
 * photograph over a photograph, a failure over a failure, and a failure that must leave a stored
 * photograph alone. The rest check which rows the two readers pick and that deleting takes one
 * row.
 */
#include "core/store/photos.h"

#include <gtest/gtest.h>

#include "core/store/testing.h"

namespace rilo::store {
namespace {

class PhotosTest : public testutil::DBTest {
 protected:
  // Joins the four columns so that one comparison covers them all; an empty column shows as
  // nothing between two bars.
  std::string row(const std::string& sku) {
    return text("SELECT path || '|' || source_url || '|' || fetched_at || '|' || note FROM product_photos WHERE sku = ?",
                {sku});
  }
};

TEST_F(PhotosTest, RecordsAreUpsertedWhole) {
  auto none = RecordPhoto(*db, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "store: a photo record needs an article code");

  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "A", .Path = "photos/A.jpg", .SourceURL = "http://x/a.jpg"}));
  const std::string at = text("SELECT fetched_at FROM product_photos WHERE sku = 'A'");
  EXPECT_EQ(row("A"), "photos/A.jpg|http://x/a.jpg|" + at + "|");
  // Local time to the second, with the zone offset.
  ASSERT_EQ(at.size(), 25u) << at;
  // Index 19 follows the seconds, so a '.' here would mean the milliseconds were not cut.
  EXPECT_TRUE(at[19] == '+' || at[19] == '-') << at;
  // The stored time has no fraction, so the clock is floored to match: 09:04:05.123 compares as
  // 09:04:05.
  EXPECT_EQ(parse_rfc3339(at).value_or(kZeroTime), std::chrono::floor<std::chrono::seconds>(clock.now()));
  // An upload later: no source, its own time kept.
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "A", .Path = "photos/A.jpg", .FetchedAt = "2026-01-02T03:04:05+06:00"}));
  EXPECT_EQ(row("A"), "photos/A.jpg||2026-01-02T03:04:05+06:00|");
  // A failure without a path gets no time.
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "B", .SourceURL = "http://x/b.jpg", .Note = "photofetch: x answered 404"}));
  EXPECT_EQ(row("B"), "|http://x/b.jpg||photofetch: x answered 404");
  // B has no stored path, so the second failure passes the WHERE and replaces link and note.
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "B", .SourceURL = "http://x/b2.jpg", .Note = "again"}));
  EXPECT_EQ(row("B"), "|http://x/b2.jpg||again");
}

TEST_F(PhotosTest, AFailedFetchLeavesAStoredPhotographsRecord) {
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "A", .Path = "photos/A.jpg", .SourceURL = "http://x/old.jpg"}));
  const std::string before = row("A");
  // Success means only that the statement ran: the new path is empty and the stored one is not, so
  // the update is skipped.
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "A", .SourceURL = "http://x/new.jpg", .Note = "photofetch: x answered 404"}));
  EXPECT_EQ(row("A"), before);
  // The new link is still not fetched, so the next load tries it again.
  auto sources = FetchedPhotoSources(*db);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->at("A"), "http://x/old.jpg");
}

TEST_F(PhotosTest, OnlyStoredFetchedPhotographsCountAsFetched) {
  auto empty = FetchedPhotoSources(*db);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "F", .Path = "photos/F.jpg", .SourceURL = "http://x/f.jpg"}));
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "U", .Path = "photos/U.jpg"}));
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "X", .SourceURL = "http://x/x.jpg", .Note = "no"}));
  auto sources = FetchedPhotoSources(*db);
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (std::map<std::string, std::string>{{"F", "http://x/f.jpg"}}));
  auto stored = stored_photo_records(*db);
  ASSERT_TRUE(stored);
  // F and U: an upload has a path and is listed here, though it has no source link.
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_EQ(stored->at("U").Path, "photos/U.jpg");
}

TEST_F(PhotosTest, DeletingForgetsOnlyThatRecord) {
  ASSERT_TRUE(RecordPhoto(*db, {.SKU = "A", .Path = "photos/A.jpg"}));
  const auto count = number("SELECT count(*) FROM product_photos");
  ASSERT_TRUE(DeletePhotoRecord(*db, "A"));
  // Matches no row and still succeeds; the count below falls by one, for A alone.
  ASSERT_TRUE(DeletePhotoRecord(*db, "none"));
  EXPECT_EQ(number("SELECT count(*) FROM product_photos"), count - 1);
}

}  // namespace
}  // namespace rilo::store
