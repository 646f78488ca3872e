// JSON of the catalogue records.
#include <limits>

#include "core/products/products.h"

namespace rilo::products {
namespace {

// Reads the named fields in turn, stopping at the first that fails.
template <class... Pairs>
Result<void> fields(const json::value& v, Pairs&&... pairs) {
  auto f = json::Fields::of(v);
  if (!f) return std::unexpected(f.error());
  Result<void> r;
  auto one = [&](auto& pair) {
    if (r) r = f->get(pair.first, pair.second);
  };
  (one(pairs), ...);
  return r;
}

template <class T>
std::pair<std::string_view, T&> at(std::string_view key, T& target) {
  return {key, target};
}

Result<void> read_bits(const json::value& v, std::string_view key, policy::Restriction& out) {
  auto f = json::Fields::of(v);
  std::int64_t n = out.value;
  if (auto r = f->get(key, n); !r) return r;
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
    return failf("field {}: {} does not fit a restriction set", key, n);
  out = policy::Restriction(std::uint32_t(n));
  return {};
}

}  // namespace

json::value to_value(const Product& p) {
  return json::Writer()
      .put("sku", p.SKU)
      .omit_empty("ntin", p.NTIN)
      .omit_empty("posId", p.PosID)
      .put("names", p.Names)
      .omit_empty("barcodes", p.Barcodes)
      .omit_empty("itemCode", p.ItemCode)
      .omit_empty("plu", p.PLU)
      .put("price", p.Price)
      .omit_empty("promoPrice", p.PromoPrice)
      .omit_empty("promoFrom", p.PromoFrom)
      .omit_empty("promoTo", p.PromoTo)
      .put("vat", p.VAT)
      .put("unit", p.Unit)
      .omit_empty("categories", p.Categories)
      .omit_empty("marking", p.Marking)
      .omit_empty("maxQty", p.MaxQty)
      .omit_empty("minWeight", p.MinWeight)
      .omit_empty("maxWeight", p.MaxWeight)
      .omit_empty("group", p.Group)
      .omit_empty("inPicker", p.InPicker)
      .omit_empty("disabled", p.Disabled)
      .omit_empty("sourceGroup", p.SourceGroup)
      .omit_empty("needsReview", p.NeedsReview)
      .omit_empty("reviewReason", p.ReviewReason)
      .done();
}

Result<void> read(const json::value& v, Product& out) {
  return fields(v, at("sku", out.SKU), at("ntin", out.NTIN), at("posId", out.PosID),
                at("names", out.Names), at("barcodes", out.Barcodes), at("itemCode", out.ItemCode),
                at("plu", out.PLU), at("price", out.Price), at("promoPrice", out.PromoPrice),
                at("promoFrom", out.PromoFrom), at("promoTo", out.PromoTo), at("vat", out.VAT),
                at("unit", out.Unit), at("categories", out.Categories),
                at("marking", out.Marking), at("maxQty", out.MaxQty),
                at("minWeight", out.MinWeight), at("maxWeight", out.MaxWeight),
                at("group", out.Group), at("inPicker", out.InPicker),
                at("disabled", out.Disabled), at("sourceGroup", out.SourceGroup),
                at("needsReview", out.NeedsReview), at("reviewReason", out.ReviewReason));
}

json::value to_value(const EmbeddedBarcode& b) {
  return json::Writer().put("name", b.Name).put("pattern", b.Pattern).put("value", b.Value).done();
}

Result<void> read(const json::value& v, EmbeddedBarcode& out) {
  return fields(v, at("name", out.Name), at("pattern", out.Pattern), at("value", out.Value));
}

json::value to_value(const File& f) {
  return json::Writer()
      .put("version", f.Version)
      .put("embeddedBarcodes", f.EmbeddedBarcodes)
      .put("products", f.Products)
      .done();
}

Result<void> read(const json::value& v, File& out) {
  std::int64_t version = 0;
  auto r = fields(v, at("version", version), at("embeddedBarcodes", out.EmbeddedBarcodes),
                  at("products", out.Products));
  if (!r) return r;
  out.Version = version == 0 ? 1 : version;
  return {};
}

json::value to_value(const ItemToAdd& i) {
  return json::Writer()
      .put("SKU", i.SKU)
      .put("NTIN", i.NTIN)
      .put("GTIN", i.GTIN)
      .put("Name", i.Name)
      .put("Unit", i.Unit)
      .put("Qty", i.Qty)
      .put("UnitPrice", i.UnitPrice)
      .put("ListPrice", i.ListPrice)
      .put("Discount", i.Discount)
      .put("VATRate", i.VATRate)
      .put("Restrictions", std::int64_t(i.Restrictions.value))
      .put("Marking", std::int64_t(i.Marking))
      .put("MaxQty", i.MaxQty)
      .put("MinWeight", i.MinWeight)
      .put("MaxWeight", i.MaxWeight)
      .put("Packaging", i.Packaging)
      .put("Weighed", i.Weighed)
      .put("EmbeddedTemplate", i.EmbeddedTemplate)
      .put("ScannedCode", i.ScannedCode)
      .put("WeightSource", i.WeightSource)
      .done();
}

Result<void> read(const json::value& v, ItemToAdd& out) {
  std::int64_t marking = std::int64_t(out.Marking);
  auto r = fields(v, at("SKU", out.SKU), at("NTIN", out.NTIN), at("GTIN", out.GTIN),
                  at("Name", out.Name), at("Unit", out.Unit), at("Qty", out.Qty),
                  at("UnitPrice", out.UnitPrice), at("ListPrice", out.ListPrice),
                  at("Discount", out.Discount), at("VATRate", out.VATRate),
                  at("Marking", marking), at("MaxQty", out.MaxQty),
                  at("MinWeight", out.MinWeight), at("MaxWeight", out.MaxWeight),
                  at("Packaging", out.Packaging), at("Weighed", out.Weighed),
                  at("EmbeddedTemplate", out.EmbeddedTemplate),
                  at("ScannedCode", out.ScannedCode), at("WeightSource", out.WeightSource));
  if (!r) return r;
  if (marking < std::numeric_limits<int>::min() || marking > std::numeric_limits<int>::max())
    return failf("field Marking: {} is out of range", marking);
  out.Marking = policy::MarkingType(int(marking));
  return read_bits(v, "Restrictions", out.Restrictions);
}

json::value to_value(const Entry& e) {
  return json::Writer()
      .put("sku", e.SKU)
      .put("name", e.Name)
      .put("price", e.Price)
      .omit_empty("wasPrice", e.WasPrice)
      .put("unit", e.Unit)
      .put("byWeight", e.ByWeight)
      .omit_empty("group", e.Group)
      .omit_empty("plu", e.PLU)
      .omit_empty("photo", e.Photo)
      .omit_empty("restricted", e.Restricted)
      .omit_empty("minAge", std::int64_t(e.MinAge))
      .done();
}

json::value to_value(const Group& g) {
  return json::Writer().put("name", g.Name).put("entries", g.Entries).done();
}

}  // namespace rilo::products
