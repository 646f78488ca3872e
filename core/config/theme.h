// Console colour themes: a shop may recolour the console through a fixed
// table of style tokens.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/json/record.h"

namespace rilo::config {

// Token key -> colour ("#rgb" or "#rrggbb"; empty keeps the built-in colour).
using Theme = std::map<std::string, std::string>;

// One entry of the theme token table, sent to the console as it stands.
struct Token {
  std::string_view Key;
  std::string_view Var;      // the style variable
  std::string_view Label;
  std::string_view Hint;
  std::string_view Group;
  std::string_view Against;  // key of the token it is read against, for contrast
  bool Base = false;         // shown in the basic editor
};

// The twenty tokens, in the console's order.
std::span<const Token> ThemeTokens();

// The first unknown key or malformed colour, keys in byte order.
Result<void> validate_theme(const Theme& theme);

// Written only: keys under the field names.
template <json::FieldsOf<Token> R, class V>
void fields(R& t, V& v) {
  v("Key", t.Key);
  v("Var", t.Var);
  v("Label", t.Label);
  v("Hint", t.Hint);
  v("Group", t.Group);
  v("Against", t.Against);
  v("Base", t.Base);
}

}  // namespace rilo::config
