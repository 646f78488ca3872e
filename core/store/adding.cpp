/*
 * Sums receipts and their refunds into a caller's totals, and walks receipt lines for callers that
 * do their own sums. Both jobs run SQL with a callback for the rows. A callback that fails keeps
 * its error in a local variable, which is looked at before the query's own result. The caller
 * therefore gets a row's error unchanged, and a database failure with the context it passed in.
 */
#include "core/store/adding.h"

#include "core/store/sales_rows.h"

namespace rilo::store::adding {

namespace {

std::unexpected<Error> wrapped(const Error& e, const std::string& context) {
  return context.empty() ? std::unexpected(e) : fail_wrap(e, context);
}

}  // namespace

// The argument is a phrase for the middle of the message: "the refunds" gives "store: the sums of
// the refunds leave the 64-bit range".
std::unexpected<Error> too_large(std::string_view what) {
  return failf("store: the sums of {} leave the 64-bit range", what);
}

// The condition is pasted into both statements and args are bound to both, so it must use the
// alias s and keep a top-level OR in parentheses, because the refund query appends AND. Totals are
// added in place: after an error t may hold part of the sums.
Result<void> add_up(Queries& db, std::string_view where, const std::vector<Arg>& args, const Contexts& ctx,
                    sales::Totals& t, Span* span) {
  Result<void> bad;  // a failure of the row's own, returned as it is
  std::vector<sales::Payment> payments;
  auto r = db.query(fmt::format("SELECT s.total, s.payments, rtrim(s.issued_at, 'Z') FROM sales s WHERE {}", where),
                    Args(args), [&](const Row& row) -> Result<void> {
                      ++t.sales;
                      if (!add_to(t.sales_total, money::Amount(row.int64(0)))) return bad = too_large("the receipts");
                      if (auto d = decode_list(row.view(1), payments); !d)
                        return bad = fail_wrap(d.error(), "store: decoding payments while adding up sales");
                      for (const auto& p : payments) {
                        if (!add_to(t.by_kind[p.kind], p.amount)) return bad = too_large("the payments");
                      }
                      if (span) span->see(row.view(2));
                      return {};
                    });
  if (!bad) return bad;
  if (!r) return wrapped(r.error(), ctx.sales);

  // Receipts first, then each one's refunds by fiscal id: a shift or a day
  // holds far fewer receipts than the shop has done refunds over the years.
  // CROSS JOIN fixes that order and "+" keeps the state index out of it.
  r = db.query(fmt::format("SELECT r.amount FROM sales s CROSS JOIN refunds r ON r.fiscal_id = s.fiscal_id "
                           "WHERE {} AND +r.state = 'done'",
                           where),
               Args(args), [&](const Row& row) -> Result<void> {
                 ++t.refunds;
                 if (!add_to(t.refunds_total, money::Amount(row.int64(0)))) return bad = too_large("the refunds");
                 return {};
               });
  if (!bad) return bad;
  if (!r) return wrapped(r.error(), ctx.refunds);
  return {};
}

Result<void> each_line(Queries& db, Time from, Time to, LineDetail detail, std::string_view context,
                       const LineFn& fn) {
  std::vector<sales::Line> lines;
  Result<void> bad;
  auto r = db.query(fmt::format("SELECT s.lines, rtrim(s.issued_at, 'Z') AS issued FROM sales s WHERE {} "
                                "ORDER BY issued, s.rowid",
                                kInRange),
                    {stamp_key(from), stamp_key(to)},
                    [&](const Row& row) -> Result<void> {
                      const auto read = detail == LineDetail::Listed ? sales::read_listed_lines(row.view(0), lines)
                                                                     : decode_list(row.view(0), lines);
                      // Returning success moves on to the next receipt; add_up, by contrast, fails
                      // on payments it cannot decode.
                      if (!read) return {};
                      for (const auto& line : lines) {
                        // The vector is reused for the next receipt, so fn must copy what it wants
                        // to keep.
                        if (auto f = fn(line, row.view(1)); !f) return bad = f;
                      }
                      return {};
                    });
  if (!bad) return bad;
  if (!r) return fail_wrap(r.error(), context);
  return {};
}

}  // namespace rilo::store::adding
