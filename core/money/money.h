// Money, quantities and VAT rates: everything the shop adds, compares or
// stores is an integer. Decimal text exists only at the edges, printed by
// String() and read by ParseTenge.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace rilo::money {

namespace detail {
// A signed 64-bit count of some unit with the arithmetic sums and quantities
// share; the derived type names the unit.
template <class Derived>
class Count {
 public:
  constexpr Count() = default;
  constexpr explicit Count(std::int64_t n) : n_(n) {}

  friend constexpr bool operator==(Derived a, Derived b) { return a.n_ == b.n_; }
  friend constexpr auto operator<=>(Derived a, Derived b) { return a.n_ <=> b.n_; }
  constexpr Derived operator-() const { return Derived(-n_); }
  constexpr Derived& operator+=(Derived o) { n_ += o.n_; return self(); }
  constexpr Derived& operator-=(Derived o) { n_ -= o.n_; return self(); }
  friend constexpr Derived operator+(Derived a, Derived b) { return a += b; }
  friend constexpr Derived operator-(Derived a, Derived b) { return a -= b; }
  // sum += b unless that leaves the 64-bit range (then false, sum as it was):
  // sums of untrusted figures must not wrap.
  friend constexpr bool add_to(Derived& sum, Derived b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(sum.n_, b.n_, &out)) return false;
    sum.n_ = out;
    return true;
  }

 protected:
  std::int64_t n_ = 0;

 private:
  constexpr Derived& self() { return static_cast<Derived&>(*this); }
};
}  // namespace detail

// A sum of money in tiyn (1/100 tenge); negative for refunds and differences.
class Amount : public detail::Count<Amount> {
 public:
  using Count::Count;
  constexpr std::int64_t Tiyn() const { return n_; }
  // True when the sum has no tiyn part.
  constexpr bool WholeTenge() const { return n_ % 100 == 0; }
  // "123.45", "0.05", "-0.05": two decimals, no separators.
  std::string String() const;
};

// A quantity in thousandths of the sale unit: 1000 is one piece or one
// kilogram, so 1 is one gram of goods sold by weight.
class Qty : public detail::Count<Qty> {
 public:
  using Count::Count;
  constexpr std::int64_t Milli() const { return n_; }
  constexpr bool IsZero() const { return n_ == 0; }
  // "1", "1.5", "0.001", "-0.25": trailing zeros of the fraction dropped.
  std::string String() const;
};

// A VAT rate in hundredths of a per cent (1600 = 16 %); -1 is "exempt",
// which is not the same as 0 %.
class VATRate {
 public:
  static constexpr std::int32_t kExempt = -1;

  constexpr VATRate() = default;
  constexpr explicit VATRate(std::int32_t hundredths) : v_(hundredths) {}

  constexpr std::int32_t Hundredths() const { return v_; }
  // "16%", "12.5%", "0%", "exempt".
  std::string String() const;
  // One of the rates the catalogue accepts: 16, 10, 5, 0 % or exempt.
  constexpr bool Valid() const {
    return v_ == 1600 || v_ == 1000 || v_ == 500 || v_ == 0 || v_ == kExempt;
  }

  friend constexpr auto operator<=>(VATRate, VATRate) = default;

 private:
  std::int32_t v_ = 0;
};

inline constexpr VATRate kExempt{VATRate::kExempt};

// Reads a decimal number of tenge ("120", "120.5", " 0.99 ", ".5", "-3.20")
// into tiyn. A comma is not a decimal point and nothing is rounded: a third
// decimal is refused.
Result<Amount> ParseTenge(std::string_view text);

// On the wire all three are plain JSON integers in their units.
json::value to_value(Amount a);
json::value to_value(Qty q);
json::value to_value(VATRate r);
Result<void> read(const json::value& v, Amount& out);
Result<void> read(const json::value& v, Qty& out);
Result<void> read(const json::value& v, VATRate& out);
inline void append_json(std::string& out, Amount a) { json::append_json(out, std::int64_t{a.Tiyn()}); }
inline void append_json(std::string& out, Qty q) { json::append_json(out, std::int64_t{q.Milli()}); }
inline void append_json(std::string& out, VATRate r) { json::append_json(out, std::int64_t{r.Hundredths()}); }
inline bool empty_value(Amount a) { return a.Tiyn() == 0; }
inline bool empty_value(Qty q) { return q.IsZero(); }
inline bool empty_value(VATRate r) { return r.Hundredths() == 0; }

}  // namespace rilo::money
