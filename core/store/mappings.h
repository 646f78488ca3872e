// Category mappings of back-office product groups, and the import history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/store/store.h"

namespace rilo::store {

// A back-office product group decided by a manager. An empty Categories list
// is a decision too: the group sells without restrictions.
struct Mapping {
  std::string SourceGroup;
  std::vector<std::string> Categories;  // sorted
  std::string DecidedBy;                // staff id
  std::string DecidedAt;                // as stored (stamp form)
};

// A group that articles carry but that nobody has decided yet.
struct GroupWaiting {
  std::string SourceGroup;
  std::int64_t Articles = 0;
  // The categories its articles carry (what they had before the group
  // arrived undecided), sorted: the decision to suggest.
  std::vector<std::string> Categories;
  std::vector<std::string> Examples;  // a few of its articles' Russian names
};

// One row of the import history.
struct ImportRecord {
  std::string At;  // as stored (stamp form)
  std::string Source;
  std::string Mode;
  std::int64_t Items = 0;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::int64_t Delisted = 0;
  std::int64_t Review = 0;
  std::string Note;
};

// JSON descriptions, keys in wire order.
template <json::FieldsOf<Mapping> S, class V>
void fields(S& m, V& v) {
  v("sourceGroup", m.SourceGroup);
  v("categories", m.Categories);
  v.omit("decidedBy", m.DecidedBy);
  v.omit("decidedAt", m.DecidedAt);
}

template <json::FieldsOf<GroupWaiting> S, class V>
void fields(S& g, V& v) {
  v("sourceGroup", g.SourceGroup);
  v("articles", g.Articles);
  v("categories", g.Categories);
  v("examples", g.Examples);
}

template <json::FieldsOf<ImportRecord> S, class V>
void fields(S& r, V& v) {
  v("at", r.At);
  v("source", r.Source);
  v("mode", r.Mode);
  v("items", r.Items);
  v("created", r.Created);
  v("updated", r.Updated);
  v("delisted", r.Delisted);
  v("review", r.Review);
  v.omit("note", r.Note);
}

// Every decided group, by name.
Result<std::vector<Mapping>> Mappings(DB& db);
// Decides a group (trimmed) and re-resolves its articles: new categories,
// released from review unless their price is missing or not positive.
// Returns how many of the group's articles are now not held.
Result<std::int64_t> SetMapping(DB& db, std::string_view group, std::vector<std::string> categories,
                                std::string_view decided_by);
// Groups carried by articles without a decision, most articles first.
Result<std::vector<GroupWaiting>> UnmappedGroups(DB& db);
// The newest imports first; a limit outside 1..200 means 50.
Result<std::vector<ImportRecord>> Imports(DB& db, int limit);

}  // namespace rilo::store
