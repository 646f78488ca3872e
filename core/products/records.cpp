// JSON of the catalogue records.
#include <limits>

#include "core/json/record.h"
#include "core/products/products.h"

namespace rilo::products {
// Each record's keys once, in wire order, for reading and writing alike.
template <json::FieldsOf<Product> S, class V>
void fields(S& p, V& v) {
  v("sku", p.SKU);
  v.omit("ntin", p.NTIN);
  v.omit("posId", p.PosID);
  v("names", p.Names);
  v.omit("barcodes", p.Barcodes);
  v.omit("itemCode", p.ItemCode);
  v.omit("plu", p.PLU);
  v("price", p.Price);
  v.omit("promoPrice", p.PromoPrice);
  v.omit("promoFrom", p.PromoFrom);
  v.omit("promoTo", p.PromoTo);
  v("vat", p.VAT);
  v("unit", p.Unit);
  v.omit("categories", p.Categories);
  v.omit("marking", p.Marking);
  v.omit("maxQty", p.MaxQty);
  v.omit("minWeight", p.MinWeight);
  v.omit("maxWeight", p.MaxWeight);
  v.omit("group", p.Group);
  v.omit("inPicker", p.InPicker);
  v.omit("disabled", p.Disabled);
  v.omit("sourceGroup", p.SourceGroup);
  v.omit("needsReview", p.NeedsReview);
  v.omit("reviewReason", p.ReviewReason);
}

template <json::FieldsOf<EmbeddedBarcode> S, class V>
void fields(S& b, V& v) {
  v("name", b.Name);
  v("pattern", b.Pattern);
  v("value", b.Value);
}

template <json::FieldsOf<File> S, class V>
void fields(S& f, V& v) {
  v("version", f.Version);
  v("embeddedBarcodes", f.EmbeddedBarcodes);
  v("products", f.Products);
}

// These functions hold no key names: the record helpers do the work with the fields template of
// the type, so a new key of a record is added there and not here.
json::value to_value(const Product& p) { return json::write_record(p); }
Result<void> read(const json::value& v, Product& out) { return json::read_record(v, out); }
json::value to_value(const EmbeddedBarcode& b) { return json::write_record(b); }
Result<void> read(const json::value& v, EmbeddedBarcode& out) { return json::read_record(v, out); }
json::value to_value(const File& f) { return json::write_record(f); }

Result<void> read(const json::value& v, File& out) {
  // Cleared first, so that a version left in out from earlier use cannot pass for one that was
  // read.
  out.Version = 0;
  if (auto r = json::read_record(v, out); !r) return r;
  // A version still at 0 after a successful read, whether the document says 0 or leaves it at
  // that, becomes 1. When the read fails, this step is not reached.
  if (out.Version == 0) out.Version = 1;
  return {};
}

// One field list for both encodings of a basket item.
template <class W>
W& put_item(W& w, const ItemToAdd& i) {
  // W is either writer, and the chain hands back a writer on which the callers invoke done(). The
  // reader of ItemToAdd below spells the same keys again, so a key added or renamed here must be
  // changed there too. Restrictions and Marking travel as plain integers.
  return w.put("SKU", i.SKU)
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
      .put("WeightSource", i.WeightSource);
}

json::value to_value(const ItemToAdd& i) {
  json::Writer w;
  return put_item(w, i).done();
}

// Gives the caller's string to the writer instead of building a json::value first; the keys and
// their order match to_value because both go through put_item.
void append_json(std::string& out, const ItemToAdd& i) {
  json::TextWriter w(out);
  put_item(w, i).done();
}

// Restrictions and Marking are read into wide locals and assigned at the very end, so neither
// changes unless the whole item is accepted. The other members are handed to the reader directly
// and may already have changed when an error is returned.
Result<void> read(const json::value& v, ItemToAdd& out) {
  auto f = json::Fields::of(v);
  if (!f) return std::unexpected(f.error());
  // Both locals start from what out holds, so if the reader leaves one untouched, the assignment
  // at the end puts the same value back.
  std::int64_t marking = std::int64_t(out.Marking);
  std::int64_t bits = out.Restrictions.value;
  json::RecordReader r(*f);
  r("SKU", out.SKU);
  r("NTIN", out.NTIN);
  r("GTIN", out.GTIN);
  r("Name", out.Name);
  r("Unit", out.Unit);
  r("Qty", out.Qty);
  r("UnitPrice", out.UnitPrice);
  r("ListPrice", out.ListPrice);
  r("Discount", out.Discount);
  r("VATRate", out.VATRate);
  r("Restrictions", bits);
  r("Marking", marking);
  r("MaxQty", out.MaxQty);
  r("MinWeight", out.MinWeight);
  r("MaxWeight", out.MaxWeight);
  r("Packaging", out.Packaging);
  r("Weighed", out.Weighed);
  r("EmbeddedTemplate", out.EmbeddedTemplate);
  r("ScannedCode", out.ScannedCode);
  r("WeightSource", out.WeightSource);
  if (auto res = r.result(); !res) return res;
  // Checked at 64 bits, before narrowing: 4294967295 is the largest set that fits, while
  // 4294967296 would wrap to 0 in the cast and lose every restriction.
  if (bits < 0 || bits > std::numeric_limits<std::uint32_t>::max())
    return failf("field Restrictions: {} does not fit a restriction set", bits);
  // The cast below goes through int, so a number outside its range has to be refused here rather
  // than be changed by the conversion.
  if (marking < std::numeric_limits<int>::min() || marking > std::numeric_limits<int>::max())
    return failf("field Marking: {} is out of range", marking);
  out.Restrictions = policy::Restriction(std::uint32_t(bits));
  out.Marking = policy::MarkingType(int(marking));
  return {};
}

// Keys written with omit_empty can be missing from the result, so whoever consumes it must accept
// an entry without wasPrice, group or minAge.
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

// The entries are nested as a list, each in the form that to_value gives an Entry.
json::value to_value(const Group& g) {
  return json::Writer().put("name", g.Name).put("entries", g.Entries).done();
}

}  // namespace rilo::products
