// The feed engine: one price list worked out against the catalogue on a
// snapshot, then written in one short transaction.
#include "core/store/import.h"

#include <algorithm>
#include <optional>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/ranges.h>

#include "core/money/money.h"
#include "core/products/products.h"
#include "core/store/identity.h"
#include "core/store/internal.h"
#include "core/store/products.h"
#include "core/text/text.h"

namespace rilo::store {


namespace {

using products::Product;


std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

// More than 40 % of what a feed could delist, strictly.
bool too_many(std::int64_t delist, std::int64_t have) { return have > 0 && delist * 5 > have * 2; }

using GroupMap = feed::Groups;

Result<GroupMap> read_groups(Queries& tx) {
  GroupMap out;
  auto r = tx.query("SELECT source_group, categories FROM category_map", {}, [&](const Row& row) {
    std::vector<std::string> list;
    if (auto v = json::parse_first(row.text(1)); !v || !json::read(*v, list)) list.clear();
    out.emplace(row.text(0), std::move(list));
  });
  if (!r) return fail_wrap(r.error(), "store: reading the category map");
  return out;
}

}  // namespace

namespace {

// Where a run's writes go: straight into the transaction it reads in, or
// kept, when it reads a snapshot, to be written later in a short one.
class Writes {
 public:
  using Op = std::function<Result<void>(Tx&)>;

  static Writes now(Tx& tx) { return Writes(&tx, true); }
  static Writes later() { return Writes(nullptr, true); }
  static Writes nowhere() { return Writes(nullptr, false); }  // a preview's

  Result<void> add(Op op) {
    if (now_) return op(*now_);
    if (keep_) ops_.push_back(std::move(op));
    return {};
  }

  Result<void> replay(Tx& tx) const {
    for (const auto& op : ops_) {
      if (auto r = op(tx); !r) return r;
    }
    return {};
  }

 private:
  Writes(Tx* now, bool keep) : now_(now), keep_(keep) {}

  Tx* now_;
  bool keep_;
  std::vector<Op> ops_;
};

// One feed worked out from what `q` reads, its writes given to `writes`.
class Run {
 public:
  Run(Queries& q, Writes& writes, const feed::Feed& f, feed::Result& out)
      : tx_(q), writes_(writes), f_(f), out_(out) {}

  Result<void> go() {
    auto groups = read_groups(tx_);
    if (!groups) return std::unexpected(groups.error());
    groups_ = std::move(*groups);
    auto id = Identity::Load(tx_, f_.Items.size());
    if (!id) return std::unexpected(id.error());
    id_ = std::move(*id);

    const bool full = f_.Mode == feed::kFull;
    if (full && !f_.ConfirmTruncation && !f_.UpdateKnownOnly)
      if (auto r = guard_before(); !r) return r;
    for (const auto& item : f_.Items)
      if (auto r = row(item); !r) return r;
    if (full)
      if (auto r = delist(); !r) return r;
    out_.NewGroups.assign(new_groups_.begin(), new_groups_.end());
    for (auto& [group, n] : withheld_) out_.Withheld.push_back({group, n});
    return {};
  }

 private:
  // A full list much shorter than the catalogue is refused before anything
  // is written.
  Result<void> guard_before() {
    std::unordered_set<std::string_view> listed;
    std::int64_t incoming = 0;
    for (const auto& it : f_.Items) {
      if (listed.insert(it.SKU).second && !it.SKU.empty()) ++incoming;
    }
    std::int64_t have = 0, missing = 0;
    for (const auto& [sku, a] : id_.articles()) {
      if (!a.listed) continue;
      ++have;
      if (!listed.contains(sku)) ++missing;
    }
    if (too_many(missing, have)) return std::unexpected(feed::Truncated{have, incoming, missing}.error());
    return {};
  }

  void reject(std::string sku, std::string reason) {
    out_.Rejected.push_back({std::move(sku), std::move(reason)});
  }

  Result<void> row(const feed::Item& it) {
    const std::string sku = trimmed(it.SKU), pos = trimmed(it.PosID), plu = trimmed(it.PLU);
    std::vector<BarcodeKey> codes;
    codes.reserve(it.Barcodes.size());
    for (const auto& code : it.Barcodes) codes.push_back(barcode_key(code));
    const std::string known_as = id_.match(pos, codes, plu);
    if (f_.UpdateKnownOnly && known_as.empty() && !id_.find(sku)) return {};

    auto resolved = feed::resolve(it, f_.HoldWithoutPrice, groups_);
    if (resolved) keep_categories(*resolved, known_as);
    // A row that repeats its stored article passed every check when it was
    // stored: it needs none of them again, and write() keeps it as it is.
    if (resolved && (known_as.empty() || known_as == resolved->SKU)) {
      if (auto kept = stored_as(*resolved, codes)) {
        resolved->Barcodes = std::move(*kept);
        id_.recognise(*resolved, plu);
        return write(*resolved, /*unchanged=*/true);
      }
    }
    if (resolved) {
      if (auto c = feed::check_article(*resolved); !c) resolved = std::unexpected(c.error());
    }
    if (!resolved) {
      reject(it.SKU, resolved.error().message);
      return {};
    }
    Product& p = *resolved;
    keep_barcodes(p, codes);

    if (!known_as.empty() && known_as != p.SKU) {
      // Following the rename must not swallow an article that already has
      // the new code.
      if (id_.find(p.SKU)) {
        reject(p.SKU, fmt::format("the back office renamed {} to {}, but {} is another article here; "
                                  "free that code there first",
                                  known_as, p.SKU, p.SKU));
        return {};
      }
      if (auto r = rename(known_as, p.SKU); !r) return r;
    }
    id_.recognise(p, plu);

    for (const auto& code : p.Barcodes) {
      for (auto form : written_forms(code)) {
        const std::string* other = id_.holder(form);
        if (!other || *other == p.SKU) continue;
        reject(p.SKU, fmt::format("barcode {} already belongs to {}; free it there first", code, *other));
        return {};
      }
    }
    // Lanes find sellable articles by PLU and scale item code, so two of them
    // with the same one would stop the whole catalogue from building.
    if (auto c = id_.clash(p)) {
      reject(p.SKU, fmt::format("{} {} already belongs to {}; free it there first", c->what, c->code, c->other));
      return {};
    }
    return write(p, /*unchanged=*/false);
  }

  // A group nobody has decided yet says nothing about age: the article keeps
  // the categories it had, so that releasing it cannot sell it unchecked.
  void keep_categories(Product& p, const std::string& known_as) {
    if (!undecided(p) || !p.Categories.empty()) return;
    const Identity::Article* a = id_.find(known_as.empty() ? p.SKU : known_as);
    if (!a || !a->existed || a->categories.empty()) return;
    if (auto v = json::parse_first(a->categories); !v || !json::read(*v, p.Categories)) p.Categories.clear();
  }

  bool undecided(const Product& p) const { return !p.SourceGroup.empty() && !groups_.contains(p.SourceGroup); }

  // The row's codes as they would be kept, when the row would change
  // nothing of its stored article (and no code of it would be refused).
  std::optional<std::vector<std::string>> stored_as(const Product& p, const std::vector<BarcodeKey>& codes) {
    const Identity::Article* a = id_.find(p.SKU);
    if (!a || !a->existed || a->written || (!p.PosID.empty() && p.PosID != a->pos_id)) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& code : codes) {
      if (!code.readable) return std::nullopt;
      if (std::find(kept.begin(), kept.end(), code.key) == kept.end()) kept.push_back(code.key);
    }
    if (!same_codes(kept, a->codes) || compared_columns(p) != a->columns) return std::nullopt;
    return kept;
  }

  // Keeps the 14-digit form of each readable code, once, in the row's order.
  void keep_barcodes(Product& p, std::vector<BarcodeKey>& codes) {
    p.Barcodes.clear();
    for (auto& code : codes) {
      if (!code.readable) {
        reject(p.SKU, fmt::format("штрихкод «{}» не проходит проверку и не сохранён", code.key));
        continue;
      }
      if (std::find(p.Barcodes.begin(), p.Barcodes.end(), code.key) == p.Barcodes.end())
        p.Barcodes.push_back(std::move(code.key));
    }
  }

  Result<void> rename(const std::string& from, const std::string& to) {
    auto r = writes_.add([from, to](Tx& tx) -> Result<void> {
      if (auto r = tx.exec("PRAGMA defer_foreign_keys = ON"); !r)
        return fail_wrap(r.error(), "store: deferring foreign keys for a rename");
      // Stamped, so that lanes learn the new code even when nothing else changed.
      if (auto r = tx.exec("UPDATE products SET sku = ?, updated_at = ? WHERE sku = ?", {to, stamp(tx.now()), from}); !r)
        return failf("store: renaming {} to {}: {}", from, to, r.error().message);
      tx.invalidate_catalog_version();
      if (auto r = tx.exec("UPDATE barcodes SET sku = ? WHERE sku = ?", {to, from}); !r)
        return std::unexpected(r.error());
      // The photograph's file follows its article (the feed's last step): so
      // does the record's path.
      if (auto r = tx.exec("UPDATE product_photos SET sku = ?, path = CASE WHEN path = '' THEN '' ELSE ? END "
                           "WHERE sku = ?",
                           {to, "photos/" + to + ".jpg", from});
          !r)
        return std::unexpected(r.error());
      return {};
    });
    if (!r) return r;
    id_.rename(from, to);
    out_.Renamed.push_back({from, to});
    return {};
  }

  // Counts the row and writes it, unless it repeats its stored article
  // (stored_as found that: most rows of a price list cost no statement).
  Result<void> write(Product& p, bool unchanged) {
    if (!p.SourceGroup.empty() && !groups_.contains(p.SourceGroup)) new_groups_.insert(p.SourceGroup);
    auto [article, made] = id_.entry(p.SKU);
    const bool existed = !made;
    ++(existed ? out_.Updated : out_.Created);
    if (p.NeedsReview) ++out_.Review;
    if (existed && article->sellable && !article->written && p.NeedsReview && !p.Disabled)
      ++withheld_[undecided(p) ? p.SourceGroup : std::string()];
    if (!unchanged) {
      // An existing article keeps its place whatever is passed; only the
      // columns and codes that changed are written.
      const std::int64_t position = existed ? 0 : id_.next_position();
      auto r = writes_.add([position, p, codes = article->codes](Tx& tx) mutable {
        return upsert(tx, position, tx.now(), p, &codes);
      });
      if (!r) return r;
      // As upsert keeps them: sorted categories.
      std::sort(p.Categories.begin(), p.Categories.end());
    }
    id_.wrote(*article, p);
    return {};
  }

  static bool same_codes(std::vector<std::string> a, std::vector<std::string> b) {
    if (a.size() != b.size()) return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
  }

  // Switches off what a full list no longer names, unless that is so much
  // that the list was probably cut short.
  Result<void> delist() {
    std::vector<const std::string*> missing;
    std::int64_t have = 0;
    for (const auto& [sku, a] : id_.articles()) {
      if (!a.existed || !a.listed) continue;
      // Articles without a back-office id are the shop's own: a back-office
      // feed can never delist them, so they do not make its share smaller.
      if (f_.UpdateKnownOnly && a.pos_id.empty()) continue;
      ++have;
      if (!a.written) missing.push_back(&sku);
    }
    const auto n = static_cast<std::int64_t>(missing.size());
    if (!f_.ConfirmTruncation && too_many(n, have))
      return std::unexpected(feed::Truncated{have, out_.Items, n}.error());
    std::sort(missing.begin(), missing.end(), [](auto* a, auto* b) { return *a < *b; });
    std::vector<std::string> skus;
    skus.reserve(missing.size());
    for (const std::string* sku : missing) skus.push_back(*sku);
    out_.Delisted += n;
    if (n == 0) return {};
    return writes_.add([skus = std::move(skus)](Tx& tx) -> Result<void> {
      for (const auto& sku : skus) {
        auto r = tx.exec("UPDATE products SET disabled=1, updated_at=? WHERE sku=?", {stamp(tx.now()), sku});
        if (!r) return failf("store: delisting {}: {}", quote(sku), r.error().message);
      }
      tx.invalidate_catalog_version();
      return {};
    });
  }

  Queries& tx_;  // reads only
  Writes& writes_;
  const feed::Feed& f_;
  feed::Result& out_;
  GroupMap groups_;
  Identity id_;
  std::set<std::string> new_groups_;
  std::map<std::string, std::int64_t> withheld_;  // the missing price ("") sorts first
};

std::string note_of(const feed::Result& r) {
  std::vector<std::string> parts;
  if (!r.Rejected.empty()) parts.push_back(fmt::format("{} rows rejected", r.Rejected.size()));
  if (!r.NewGroups.empty()) parts.push_back(fmt::format("new groups: {}", fmt::join(r.NewGroups, ", ")));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Apply (keep) and Preview (roll back) share every step but the last.
Result<feed::Result> run_feed(DB& db, const feed::Feed& f, bool keep, feed::Result* partial,
                              const BeforeCommit& before_commit) {
  feed::Result out;
  out.Mode = f.Mode;
  out.Items = static_cast<std::int64_t>(f.Items.size());
  auto refuse = [&](Error e) -> Result<feed::Result> {
    if (partial) *partial = out;
    return std::unexpected(std::move(e));
  };
  if (f.Mode != feed::kFull && f.Mode != feed::kPartial)
    return refuse(Error{fmt::format("store: mode must be \"full\" or \"partial\", got {}", quote(f.Mode)), {}});
  if (f.Mode == feed::kFull && f.Items.empty() && !f.ConfirmTruncation)
    return refuse(Error{"store: an empty full feed would delist the whole catalogue", {}});

  if (!keep) {
    // A preview reads a snapshot and writes nothing.
    auto discard = Writes::nowhere();
    if (auto r = db.read([&](Snapshot& snap) { return Run(snap, discard, f, out).go(); }); !r)
      return refuse(r.error());
    return out;
  }

  // Worked out on a snapshot, while lanes go on writing, then written in a
  // short transaction; worked out again inside it only when what it was
  // worked out from changed meanwhile.
  const std::uint64_t generation = db.catalogue_generation();
  feed::Result planned = out;
  auto later = Writes::later();
  auto plan = db.read([&](Snapshot& snap) { return Run(snap, later, f, planned).go(); });
  if (!plan && db.catalogue_generation() == generation) {
    out = planned;
    return refuse(plan.error());
  }
  const feed::Result fresh = out;
  auto done = transact_marked(db, [&](Tx& tx) -> Result<void> {
    if (plan && db.catalogue_generation() == generation) {
      out = planned;
      if (auto r = later.replay(tx); !r) return r;
    } else {
      out = fresh;
      auto now = Writes::now(tx);
      if (auto r = Run(tx, now, f, out).go(); !r) return r;
    }
    auto r = tx.exec(
        "INSERT INTO imports (at, source, mode, items, created, updated, delisted, review, note) "
        "VALUES (?,?,?,?,?,?,?,?,?)",
        {stamp(tx.now()), f.Source, f.Mode, out.Items, out.Created, out.Updated, out.Delisted,
         out.Review, note_of(out)});
    if (!r) return fail_wrap(r.error(), "store: recording the import");
    if (before_commit) return before_commit(out);
    return {};
  });
  if (done) return out;
  return refuse(done.with_commit().error());
}

}  // namespace

Result<feed::Result> Apply(DB& db, const feed::Feed& f, feed::Result* partial, const BeforeCommit& before_commit) {
  return run_feed(db, f, true, partial, before_commit);
}

Result<feed::Result> Preview(DB& db, const feed::Feed& f) { return run_feed(db, f, false, nullptr, {}); }

}  // namespace rilo::store
