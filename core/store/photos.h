// The photograph records: one row per article about its photograph (where
// the file is, which link it came from and when, why the last fetch
// failed). Spreadsheet loads skip links already fetched, and the catalogue
// version counts the rows.
#pragma once

#include <map>
#include <string>

#include "core/json/record.h"
#include "core/store/store.h"

namespace rilo::store {

struct PhotoRecord {
  std::string SKU;
  std::string Path;       // "photos/<sku>.jpg"; empty after a failed fetch
  std::string SourceURL;  // empty for an uploaded photograph
  std::string FetchedAt;  // local time with the zone offset, to the second
  std::string Note;       // why the last fetch failed
};

// Records a stored photograph (with a path: a missing time is now) or a
// failed fetch (no path). A failure never replaces the record of a stored
// photograph: the file is still there and still served.
Result<void> RecordPhoto(DB& db, PhotoRecord record);
Result<void> RecordPhoto(Tx& tx, PhotoRecord record);
// SKU -> source link of every photograph fetched and stored.
Result<std::map<std::string, std::string>> FetchedPhotoSources(DB& db);
// Forgets the article's record; none is no error.
Result<void> DeletePhotoRecord(Queries& db, std::string_view sku);
// Whether an article with this code is stored (a photograph needs one).
Result<bool> article_exists(Queries& db, std::string_view sku);
// Every record with a path (a stored photograph), by SKU.
Result<std::map<std::string, PhotoRecord>> stored_photo_records(DB& db);

template <json::FieldsOf<PhotoRecord> R, class V>
void fields(R& r, V& v) {
  v("sku", r.SKU);
  v.omit("path", r.Path);
  v.omit("sourceUrl", r.SourceURL);
  v.omit("fetchedAt", r.FetchedAt);
  v.omit("note", r.Note);
}

}  // namespace rilo::store
