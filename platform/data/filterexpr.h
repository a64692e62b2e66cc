// The filter-expression parser: turns a data set's Filter text into the
// compiled byte block of filterblock.h, which the storage layer's filter
// evaluates per record; and builds the same blocks for Locate and Lookup
// straight from values, so no value is ever pasted into filter text.
//
// Grammar (keywords in any case):
//   expression := term { OR term }
//   term       := factor { AND factor }
//   factor     := NOT factor | "(" expression ")" | condition
//   condition  := operand IS [NOT] NULL
//               | operand compare operand
//               | field                      (a boolean field: field = TRUE)
//   compare    := "=" | "<>" | "!=" | "<" | ">" | "<=" | ">="
//   operand    := field | literal
//   field      := name | "[" any text but "]" "]"
//   name       := letter or "_", then letters, digits, "_"
//   literal    := 'text' (a quote inside doubled: 'O''Neil')
//               | number (digits, optional fraction and exponent, optional
//                 leading sign) | TRUE | FALSE
//
// Every comparison needs a field on at least one side; a literal is taken
// in the type of the field it is compared with: a quoted text against a
// date, time or datetime field is a date ("yyyy-mm-dd", "yyyy-mm-dd
// hh:nn[:ss]", "hh:nn[:ss]" or the settings' short date form), against a
// number or boolean field a number or TRUE/FALSE. Two fields must be of
// kinds that compare (texts, numbers, dates, booleans). BLOB fields cannot
// be compared.
//
// Text comparisons ignore case with foCaseInsensitive. A quoted text ending
// in "*" compared with a text field matches on the part before the "*"
// (Name = 'Ab*' finds names beginning with Ab; a lone '*' any non-null
// name) unless foNoPartialCompare is set, when "*" is an ordinary character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/data/dberrors.h"
#include "platform/data/dbvariant.h"
#include "platform/data/fields.h"
#include "platform/data/filterblock.h"

// A filter text that does not parse or does not fit the fields. The message
// names the 1-based position and the token there ("end of expression" past
// the end).
class EFilterExprError : public EDatabaseError {
 public:
  EFilterExprError(const std::string& problem, Integer position, std::string token);
  Integer Position() const { return position_; }
  const std::string& Token() const { return token_; }

 private:
  Integer position_;
  std::string token_;
};

// Compiles `text` against the field definitions (names matched case
// ignored; field numbers from the definitions). `options` are the data
// set's filter options (foCaseInsensitive, foNoPartialCompare). Raises
// EFilterExprError; a block it returns always passes the storage filter's
// check for a table whose fields are these definitions. An empty or blank
// text gives the empty block.
std::vector<Byte> ParseFilterExpression(std::string_view text, const TFieldDefs& defs, unsigned options);

// One equality per named field (";"-separated) against the matching value
// of `values` (one value or an array), joined with AND; a null value tests
// IS NULL. Locate options: loCaseInsensitive for texts, loPartialKey makes
// the last comparison a prefix match when its field is a text field.
// EFilterExprError for an unknown field or a value of the wrong kind.
std::vector<Byte> BuildLocateFilter(const TFieldDefs& defs, std::string_view names, const TVariant& values,
                                    unsigned locateOptions);

// The block meaning "no expression": version, total size 10, no nodes.
std::vector<Byte> EmptyFilterBlock();
