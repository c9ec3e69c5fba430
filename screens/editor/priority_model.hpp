#pragma once
// Everything of a rule after the score stage, as the user typed it: the
// ranking (form, head count, main and tie-break keys), the bet construction,
// the stake allocation and the three side values (purchase minutes, hold-out
// percentage, simulation-period exclusion), in 22 fields of text or flags.
// `to_parts` writes the rank, construction and allocation elements; a number
// that cannot be read is written as null for the compiler to refuse, never
// rounded into range or replaced by a default.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::rule_models {

using builder_core::Issue;
using builder_core::UIReject;
using common::json;

inline constexpr std::string_view TIEBREAK_NONE = "none";
inline constexpr std::string_view TIEBREAK_SCORE = "score";
inline constexpr std::string_view TIEBREAK_COLUMN = "column";
inline constexpr std::string_view RANK_DIRECTION_NONE = "";
inline const std::vector<std::string> RANK_DIRECTION_VALUES = {"", "larger_better", "smaller_better"};
inline constexpr std::string_view OOS_EXCLUDE_NONE = "";
inline const std::vector<std::string> OOS_EXCLUDE_VALUES = {"", "half_year", "one_year"};
inline constexpr std::string_view ALLOC_DIRECTION_INVERSE = "inverse";
inline constexpr std::string_view ALLOC_DIRECTION_PROPORTIONAL = "proportional";
// The one mode that has a payout amount and a direction.
inline constexpr std::string_view ALLOC_DIRECTION_MODE = "equal_payout";

// The 22 field names in order (the names of PRIORITY_DEFAULTS).
extern const std::vector<std::string> PRIORITY_FIELDS;
inline const std::vector<std::string> PRIORITY_FLAG_FIELDS = {"key_invert", "tiebreak_invert", "payout_on"};
inline const std::vector<std::string> PRIORITY_DIRECTION_FIELDS = {"key_direction", "tiebreak_direction"};
inline const std::vector<std::string> PRIORITY_EXCLUDE_FIELDS = {"oos_exclude"};
// The bet types whose construction the user chooses.
inline const std::vector<std::string> CONSTRUCTION_FREE_CHOICE = {"umaren", "wide"};
// The head count set when the construction changes.
inline const std::vector<std::pair<std::string, std::string>> CONSTRUCTION_N_DEFAULT = {
    {"point", "1"}, {"nagashi", "4"}, {"box", "4"}};

// The label of each integer field.
inline constexpr auto PRIORITY_NUM_LABEL = builder_core::labels({
    {"n", "頭数 N / M"},
    {"U", "点数上限 U"},
    {"B", "1レース投入額 B"},
    {"fixed", "1点あたりの購入額"},
    {"payout", "設定払戻額"},
    {"t_asof", "締切N分前（as-of）"},
    {"holdout", "取り置き%（旧方式）"},
});

// A field's value: text, or a flag for the PRIORITY_FLAG_FIELDS.
using PriorityValue = std::variant<std::string, bool>;
// The 22 fields in order with their defaults: a win on the top-scored horse,
// 200 yen per point.
inline const std::vector<std::pair<std::string, PriorityValue>> PRIORITY_DEFAULTS = {
    {"form", "top_n"},
    {"n", "1"},
    {"key_kind", "score"},
    {"key_col", ""},
    {"key_invert", false},
    {"key_direction", ""},
    {"tiebreak_kind", "none"},
    {"tiebreak_col", ""},
    {"tiebreak_invert", false},
    {"tiebreak_direction", ""},
    {"bet_type", "tansho"},
    {"construction", "point"},
    {"U", "1"},
    {"mode", "fixed_amount"},
    {"B", "1000"},
    {"fixed", "200"},
    {"alloc_direction", "inverse"},
    {"payout", "1000"},
    {"payout_on", true},
    {"t_asof", std::to_string(engine::DEFAULT_T_ASOF)},
    {"holdout", std::to_string(engine::DEFAULT_OOS_PCT)},
    {"oos_exclude", ""},
};

// The names that differ between head-count defaults and the construction
// vocabulary, as a message; empty when they agree. Checked when the module loads.
std::string construction_defaults_mismatch(const std::vector<std::pair<std::string, std::string>>& defaults,
                                           const std::vector<std::string>& constructions);

// What the priority model writes.
struct PriorityParts {
  json rank;
  json construction;
  json allocation;
  std::optional<json> t_asof;       // absent when the text is not an integer
  std::optional<json> holdout_pct;  // likewise
  std::string oos_exclude;          // empty for none
};

class PriorityModel {
 public:
  // Defaults, then each override; a name outside the 22 is refused (UI_BAD_FIELD).
  explicit PriorityModel(const std::vector<std::pair<std::string, PriorityValue>>& overrides = {});

  // A text field's text; common::KeyError for an unknown or flag field.
  const std::string& text(std::string_view field) const;
  // A flag field's flag; common::KeyError for an unknown or text field.
  bool flag(std::string_view field) const;
  const PriorityValue& value(std::string_view field) const;
  // Sets one field; UI_BAD_FIELD for an unknown name, common::ValueError for
  // a value of the wrong kind.
  void set(std::string_view field, PriorityValue value);

  PriorityParts to_parts() const;
  std::vector<Issue> issues() const;
  // The warning shown beside the keys when both name the same column.
  std::string same_col_warning() const;

 private:
  std::size_t slot(std::string_view field) const;
  std::vector<PriorityValue> values_;
};

// The constructions allowed for a bet type, in vocabulary order.
std::vector<std::string> constructions_for(std::string_view bet_type);
// The one form the form matrix allows for a construction; UI_FORM_NOT_DERIVABLE otherwise.
std::string form_for(std::string_view construction);
// The point cap for a head count: n(n-1)/2 for box, else n; nullopt when
// the head count is not an integer. Not brought into range.
std::optional<mpz_class> derive_u(std::string_view construction, std::string_view n_text);

}  // namespace trv::screens::rule_models
