/*
 * Builds the built-in shop settings and lays a shared document over them. Fields that Apply does
 * not touch, such as Listen and DataDir, keep their built-in values. Config::normalize fills
 * blanks from the same defaults, so a change here also reaches configs that lack a field.
 */
#include "core/config/config.h"

namespace rilo::config {

Config from_shared(const SharedConfig& doc) {
  Config c = Default();
  // Apply looks up the lane entry under the LaneID set by Default, "lane-01", so no other lane's
  // settings reach the result.
  c.Apply(doc);
  return c;
}

Config Default() {
  Config c;
  c.Version = 1;
  c.Store.Name = "Магазин";
  c.Store.Timezone = "Asia/Almaty";
  c.LaneID = "lane-01";
  c.Listen = "127.0.0.1:8080";
  c.MaxBasketItems = 25;
  c.Languages = {"kk", "ru", "en"};
  c.CatalogFile = "products.json";
  c.DataDir = "data";
  c.OpensAt = "08:00";
  c.ClosesAt = "22:00";
  c.BagSKUs = {"bag-small", "bag-large"};
  c.ManualWeight = "attendant";
  c.Rules.Version = "kz-2026-08";
  c.Rules.DefaultMinAge = 21;
  // Each category owns one distinct bit. 1, 2 and 4 match kWellKnownBits, and 256 is the first bit
  // assignMissingBits gives to other ids.
  c.Rules.Categories = {
      {"alcohol-strong",
       1,
       {{"kk", "Күшті алкоголь (30%-дан жоғары)"},
        {"ru", "Крепкий алкоголь (свыше 30%)"},
        {"en", "Spirits (above 30% ABV)"}},
       21},
      {"alcohol-light",
       2,
       {{"kk", "Алкоголь (30%-ға дейін), сыра"}, {"ru", "Алкоголь до 30%, пиво"}, {"en", "Alcohol up to 30% ABV, beer"}},
       21},
      {"tobacco", 4, {{"kk", "Темекі өнімдері"}, {"ru", "Табачная продукция"}, {"en", "Tobacco products"}}, 21},
      {"energy-drinks",
       256,
       {{"kk", "Энергетик сусындар"}, {"ru", "Энергетические напитки"}, {"en", "Energy drinks"}},
       21},
  };
  c.Rules.Windows = {
      {{"alcohol-strong"}, "21:00", "12:00", {}, "Крепкий алкоголь свыше 30%: продажа запрещена с 21:00 до 12:00"},
      {{"alcohol-light"}, "23:00", "08:00", {}, "Алкоголь до 30%: продажа запрещена с 23:00 до 08:00"},
  };
  c.Rules.Marking = {
      {"tobacco", "2021-10-01", "2022-04-01"},
      {"beer", "2026-02-01", "2027-02-01"},
      {"motor-oil", "2026-02-01", "2027-02-01"},
      {"textile", "2026-12-01", "2027-12-01"},
  };
  return c;
}

}  // namespace rilo::config
