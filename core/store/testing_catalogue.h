// Test helpers of the catalogue tables.
#pragma once

#include <string>
#include <vector>

#include "core/products/products.h"

namespace rilo::store::testutil {

// A sellable article at 100 tenge, "Товар <sku>".
inline products::Product article(std::string sku, std::vector<std::string> barcodes = {}) {
  products::Product p;
  p.SKU = sku;
  p.Names = {{"ru", "Товар " + sku}};
  p.Price = "100";
  p.VAT = "16";
  p.Unit = "piece";
  p.Barcodes = std::move(barcodes);
  return p;
}

}  // namespace rilo::store::testutil
