// The product_photos table.
#include "core/store/photos.h"

namespace rilo::store {
namespace {

// Local time with the zone offset, to the second: the log's form without
// its milliseconds.
std::string local_seconds(Time t) {
  std::string s = format_local_millis(t);
  return s.erase(19, 4);  // ".123" after "2026-01-02T09:04:05"
}

// By value, since a missing time is filled in here; Queries covers both a connection and a
// transaction.
Result<void> record_photo(Queries& q, Time now, PhotoRecord record) {
  if (record.SKU.empty()) return fail("store: a photo record needs an article code");
  // A failed fetch keeps an empty time: julianday('') is NULL and sorts last in read_version's
  // descending order, so it cannot pass for the latest photograph.
  if (record.FetchedAt.empty() && !record.Path.empty()) record.FetchedAt = local_seconds(now);
  // The upsert's WHERE keeps a stored photograph's row from a failed fetch.
  auto r = q.exec(
      "INSERT INTO product_photos (sku, path, source_url, fetched_at, note) VALUES (?,?,?,?,?) "
      "ON CONFLICT(sku) DO UPDATE SET path=excluded.path, source_url=excluded.source_url, "
      "fetched_at=excluded.fetched_at, note=excluded.note "
      "WHERE excluded.path <> '' OR product_photos.path = ''",
      {record.SKU, record.Path, record.SourceURL, record.FetchedAt, record.Note});
  if (!r) return failf("store: recording the photo of {}: {}", record.SKU, r.error().message);
  // A failure turned away by the WHERE changes no row and still counts as success.
  return {};
}

}  // namespace

Result<void> RecordPhoto(DB& db, PhotoRecord record) { return record_photo(db, db.now(), std::move(record)); }

// The row is committed or rolled back with the caller's transaction.
Result<void> RecordPhoto(Tx& tx, PhotoRecord record) { return record_photo(tx, tx.now(), std::move(record)); }

Result<std::map<std::string, std::string>> FetchedPhotoSources(DB& db) {
  std::map<std::string, std::string> out;
  // An upload has no link and a failed fetch has no path, so each fails one of the two tests.
  auto r = db.query("SELECT sku, source_url FROM product_photos WHERE source_url <> '' AND path <> ''", {},
                    [&](const Row& row) { out.emplace(row.text(0), row.text(1)); });
  if (!r) return fail_wrap(r.error(), "store: reading photo sources");
  return out;
}

Result<void> DeletePhotoRecord(Queries& db, std::string_view sku) {
  // The catalogue version includes the number of photo rows, so 3 becoming 2 must make it be read
  // anew.
  db.invalidate_catalog_version();
  if (auto r = db.exec("DELETE FROM product_photos WHERE sku = ?", {sku}); !r)
    return failf("store: forgetting the photo of {}: {}", sku, r.error().message);
  return {};
}

Result<bool> article_exists(Queries& db, std::string_view sku) {
  // Disabled and held articles count too; an unknown code gives 0 and so false, while a failed
  // query is an error.
  auto n = db.query_int("SELECT count(*) FROM products WHERE sku = ?", {sku});
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

Result<std::map<std::string, PhotoRecord>> stored_photo_records(DB& db) {
  std::map<std::string, PhotoRecord> out;
  auto r = db.query("SELECT sku, path, source_url, fetched_at, note FROM product_photos WHERE path <> ''", {},
                    [&](const Row& row) {
                      // Filled by position: the SELECT's columns must stay in the order of
                      // PhotoRecord's members.
                      out.emplace(row.text(0), PhotoRecord{row.text(0), row.text(1), row.text(2), row.text(3),
                                                           row.text(4)});
                    });
  if (!r) return fail_wrap(r.error(), "store: reading photo records");
  return out;
}

}  // namespace rilo::store
