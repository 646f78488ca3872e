// Promotions: a promotional price with optional first and last days, judged
// by the calendar date of the catalogue's clock.
#include <date/date.h>
#include <date/tz.h>

#include "core/money/money.h"
#include "core/products/products.h"
#include "core/text/text.h"

namespace rilo::products {
namespace {

// Appears only in the refusal messages; parse_day checks the shape by hand, piece by piece.
constexpr std::string_view kLayout = "2006-01-02";

// Looks at the first n characters only: a shorter text fails, and whatever follows them is left
// for the caller to check. Signs and spaces are refused too, so number can convert the same
// characters without checks of its own.
bool digits(std::string_view s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Expects text that digits has already accepted. "08" gives 0, then 0 * 10 + 8 = 8; parse_day
// passes at most four digits, so the int cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// A year-month-day date (the layout 2006-01-02), refused with the messages
// the back office already knows: "parsing time <text> as <layout>: cannot
// parse <rest> as <element>".
Result<date::year_month_day> parse_day(std::string_view text) {
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return failf("parsing time {} as {}: cannot parse {} as {}", quote(text), quote(kLayout),
                 quote(rest), quote(elem));
  };
  auto out_of_range = [&](std::string_view what) {
    return failf("parsing time {}: {} out of range", quote(text), what);
  };
  // s is the part not read yet, and the messages quote it. For "2026-8-12" the year and dash are
  // removed, then "8-" fails as two digits, so the refusal names "8-12" and "01".
  std::string_view s = text;
  if (!digits(s, 4)) return cannot(s, "2006");
  int year = number(s.substr(0, 4));
  s.remove_prefix(4);
  if (s.empty() || s.front() != '-') return cannot(s, "-");
  s.remove_prefix(1);
  if (!digits(s, 2)) return cannot(s, "01");
  int month = number(s.substr(0, 2));
  s.remove_prefix(2);
  if (month < 1 || month > 12) return out_of_range("month");
  if (s.empty() || s.front() != '-') return cannot(s, "-");
  s.remove_prefix(1);
  if (!digits(s, 2)) return cannot(s, "02");
  int day = number(s.substr(0, 2));
  s.remove_prefix(2);
  // Refused before the check for extra text, so "2026-02-32x" reports the day. A day of 0 or 30
  // February passes here and is caught by ymd.ok() below.
  if (day > 31) return out_of_range("day");
  if (!s.empty()) return failf("parsing time {}: extra text: {}", quote(text), quote(s));
  date::year_month_day ymd{date::year(year), date::month(unsigned(month)), date::day(unsigned(day))};
  if (!ymd.ok()) return out_of_range("day");
  return ymd;
}

// Days since 1970-01-01, so 1970-01-02 is 1. The argument must be a real date, which parse_day
// ensures.
std::int32_t day_number(date::year_month_day ymd) {
  return std::int32_t(date::sys_days(ymd).time_since_epoch().count());
}

}  // namespace

// An empty optional is a success and means the product has no promotion; an error means its fields
// contradict each other or do not parse.
Result<std::optional<Catalog::Promo>> Catalog::read_promo(const Product& p) {
  const std::string& sku = p.SKU;
  if (text::trim_space(p.PromoPrice).empty()) {
    if (!p.PromoFrom.empty() || !p.PromoTo.empty())
      return failf("products: {}: promotion dates without a promotional price", sku);
    return std::nullopt;
  }
  auto price = money::ParseTenge(p.PromoPrice);
  if (!price) return fail_wrap(price.error(), fmt::format("products: {}: promoPrice", sku));
  if (*price < money::Amount(0)) return failf("products: {}: negative promotional price", sku);

  Promo promo{*price, std::nullopt, std::nullopt};
  if (!p.PromoFrom.empty()) {
    auto d = parse_day(p.PromoFrom);
    if (!d)
      return fail_wrap(d.error(),
                       fmt::format("products: {}: promoFrom must be a date like 2026-08-12", sku));
    promo.from = day_number(*d);
  }
  if (!p.PromoTo.empty()) {
    auto d = parse_day(p.PromoTo);
    if (!d)
      return fail_wrap(d.error(),
                       fmt::format("products: {}: promoTo must be a date like 2026-08-18", sku));
    promo.to = day_number(*d);
  }
  // Equal days are accepted and make a one-day promotion, since running counts both ends.
  if (promo.from && promo.to && *promo.to < *promo.from)
    return failf("products: {}: the promotion ends ({}) before it starts ({})", sku, p.PromoTo,
                 p.PromoFrom);
  return promo;
}

// Keeps the address of the clock, so the clock must outlive its use by the catalogue. A null zone
// makes today fall back to the machine's zone.
void Catalog::UseClock(const Clock& clock, const date::time_zone* zone) {
  clock_ = &clock;
  zone_ = zone;
}

std::int32_t Catalog::today() const {
  const Clock& clock = clock_ ? *clock_ : wall_clock();
  const date::time_zone* zone = zone_;
  // The static is set on the first call that gets here and kept for the life of the process, so a
  // later change of the machine's zone is not noticed.
  if (!zone) {
    // The machine's own zone, as a wall clock reads; UTC when it has none.
    static const date::time_zone* local = [] {
      try {
        return date::current_zone();
      } catch (const std::exception&) {
        return date::locate_zone("UTC");
      }
    }();
    zone = local;
  }
  // The zone is applied before the time is cut to a day, so the date changes at local midnight:
  // 20:30 UTC in a zone five hours ahead is already 01:30 of the next day. The result counts from
  // 1970-01-01 like day_number, which makes the two comparable.
  auto local = zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(clock.now()));
  return std::int32_t(date::floor<date::days>(local).time_since_epoch().count());
}

// Takes the day once, so both ends are judged against the same date. A missing end sets no limit;
// from the 12th to the 18th the promotion runs for seven days, the 18th included.
bool Catalog::running(const Promo& promo) const {
  std::int32_t day = today();
  return (!promo.from || day >= *promo.from) && (!promo.to || day <= *promo.to);
}

}  // namespace rilo::products
