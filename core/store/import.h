// Price lists into the catalogue (the document is core/feed). Apply
// matches a feed's rows to the stored articles (by back-office id, barcode,
// PLU or SKU, following the back office's renames of codes), holds what a
// manager must look at, refuses rows it cannot use, delists what a full list
// no longer names, refuses a full list that looks cut short, and records the
// import in the history, all in one transaction, writing only the articles
// that change. The list is worked out on a snapshot first, so that the
// transaction lasts only as long as writing what changed; when articles,
// barcodes, photo records or the category map changed meanwhile it is
// worked out again inside the transaction. Preview answers the same from a
// snapshot without keeping anything.
#pragma once

#include <functional>

#include "core/errors/errors.h"
#include "core/feed/feed.h"
#include "core/store/store.h"

namespace rilo::store {

// Applies the feed in one transaction and records it in the import history.
// Rows that cannot be used are listed in Rejected and do not stop the feed;
// any other failure (a refused feed, a truncated full list, a database
// error) keeps nothing. When partial is given it receives the counts up to
// the failure as well.
// `before_commit`, when given, runs inside the transaction once every row
// is written (what must follow renamed articles outside the database); its
// error keeps nothing.
using BeforeCommit = std::function<Result<void>(const feed::Result&)>;
Result<feed::Result> Apply(DB& db, const feed::Feed& f, feed::Result* partial = nullptr,
                           const BeforeCommit& before_commit = {});

// What Apply would answer now, keeping nothing: the same work on a
// snapshot, with no history row; it never holds up a writer.
Result<feed::Result> Preview(DB& db, const feed::Feed& f);

}  // namespace rilo::store
