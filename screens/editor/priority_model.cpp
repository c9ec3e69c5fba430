#include "screens/editor/priority_model.hpp"

#include <algorithm>
#include <set>

#include "engine/base/value_text.hpp"

namespace trv::screens::rule_models {

namespace {

std::vector<std::string> field_names() {
  std::vector<std::string> out;
  for (const auto& [name, value] : PRIORITY_DEFAULTS) out.push_back(name);
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

json int_or_null(const std::string& text) {
  const auto v = builder_core::parse_int_text(text);
  return v ? builder_core::integer_json(*v) : json(nullptr);
}

std::optional<json> int_or_absent(const std::string& text) {
  const auto v = builder_core::parse_int_text(text);
  if (!v) return std::nullopt;
  return builder_core::integer_json(*v);
}

// The head-count defaults name exactly the constructions; a module whose
// tables disagree must not load.
const bool construction_defaults_checked = [] {
  const std::string mismatch = construction_defaults_mismatch(CONSTRUCTION_N_DEFAULT, engine::CONSTRUCTIONS);
  if (!mismatch.empty()) throw common::ValueError(mismatch);
  return true;
}();

}  // namespace

const std::vector<std::string> PRIORITY_FIELDS = field_names();

std::string construction_defaults_mismatch(const std::vector<std::pair<std::string, std::string>>& defaults,
                                           const std::vector<std::string>& constructions) {
  std::set<std::string> keys;
  for (const auto& [k, v] : defaults) keys.insert(k);
  const std::set<std::string> vocabulary(constructions.begin(), constructions.end());
  std::vector<std::string> missing, extra;
  std::set_difference(vocabulary.begin(), vocabulary.end(), keys.begin(), keys.end(), std::back_inserter(missing));
  std::set_difference(keys.begin(), keys.end(), vocabulary.begin(), vocabulary.end(), std::back_inserter(extra));
  if (missing.empty() && extra.empty()) return "";
  return "CONSTRUCTION_N_DEFAULT のキーが構成の語彙と違います: 不足=" + engine::literal_list(missing) +
         " 余分=" + engine::literal_list(extra);
}

PriorityModel::PriorityModel(const std::vector<std::pair<std::string, PriorityValue>>& overrides) {
  (void)construction_defaults_checked;
  for (const auto& [name, value] : PRIORITY_DEFAULTS) values_.push_back(value);
  for (const auto& [name, value] : overrides) {
    if (!contains(PRIORITY_FIELDS, name)) {
      throw UIReject("UI_BAD_FIELD", "未知の入力欄: " + engine::literal_text(name));
    }
  }
  for (const auto& [name, value] : overrides) set(name, value);
}

std::size_t PriorityModel::slot(std::string_view field) const {
  const auto it = std::find(PRIORITY_FIELDS.begin(), PRIORITY_FIELDS.end(), field);
  if (it == PRIORITY_FIELDS.end()) throw UIReject("UI_BAD_FIELD", "未知の入力欄: " + engine::literal_text(field));
  return static_cast<std::size_t>(it - PRIORITY_FIELDS.begin());
}

const PriorityValue& PriorityModel::value(std::string_view field) const { return values_[slot(field)]; }

const std::string& PriorityModel::text(std::string_view field) const {
  const auto* t = std::get_if<std::string>(&values_.at(slot(field)));
  if (!t) throw common::KeyError("priority field " + std::string(field) + " holds a flag");
  return *t;
}

bool PriorityModel::flag(std::string_view field) const {
  const auto* f = std::get_if<bool>(&values_.at(slot(field)));
  if (!f) throw common::KeyError("priority field " + std::string(field) + " holds text");
  return *f;
}

void PriorityModel::set(std::string_view field, PriorityValue value) {
  const std::size_t at = slot(field);
  if (value.index() != values_[at].index()) {
    throw common::ValueError("priority field " + std::string(field) + " takes " +
                             (contains(PRIORITY_FLAG_FIELDS, field) ? "a flag" : "text"));
  }
  values_[at] = std::move(value);
}

namespace {

json column_key(const std::string& col, bool invert, const std::string& direction) {
  json key{{"kind", "column"}, {"col", col}, {"invert", invert}};
  if (!direction.empty()) key["direction"] = direction;
  return key;
}

}  // namespace

PriorityParts PriorityModel::to_parts() const {
  PriorityParts parts;
  const json n = int_or_null(text("n"));
  const json key = text("key_kind") == TIEBREAK_SCORE
                       ? json{{"kind", "score"}}
                       : column_key(text("key_col"), flag("key_invert"), text("key_direction"));
  const std::string& tb = text("tiebreak_kind");
  const json tiebreak = tb == TIEBREAK_SCORE    ? json{{"kind", "score"}}
                        : tb == TIEBREAK_COLUMN ? column_key(text("tiebreak_col"), flag("tiebreak_invert"),
                                                             text("tiebreak_direction"))
                                                : json(nullptr);
  parts.rank = json{{"form", text("form")}, {"key", key}, {"tiebreak_key", tiebreak}};
  parts.rank[text("form") == "top_n" ? "n_top" : "m_partners"] = n;
  parts.construction =
      json{{"bet_type", text("bet_type")}, {"construction", text("construction")}, {"U", int_or_null(text("U"))}};
  const std::string& mode = text("mode");
  if (mode == "fixed_amount") {
    parts.allocation = json{{"mode", mode}, {"fixed", int_or_null(text("fixed"))}};
  } else if (mode == ALLOC_DIRECTION_MODE && flag("payout_on")) {
    parts.allocation = json{{"mode", mode}, {"payout", int_or_null(text("payout"))}};
  } else {
    parts.allocation = json{{"mode", mode}, {"B", int_or_null(text("B"))}};
    if (mode == ALLOC_DIRECTION_MODE && text("alloc_direction") == ALLOC_DIRECTION_PROPORTIONAL) {
      parts.allocation["direction"] = ALLOC_DIRECTION_PROPORTIONAL;
    }
  }
  parts.t_asof = int_or_absent(text("t_asof"));
  parts.holdout_pct = int_or_absent(text("holdout"));
  parts.oos_exclude = text("oos_exclude");
  return parts;
}

std::vector<Issue> PriorityModel::issues() const {
  std::vector<std::string> fields = {"n", "U", "t_asof", "holdout"};
  const std::string& mode = text("mode");
  fields.push_back(mode == "fixed_amount"                              ? "fixed"
                   : mode == ALLOC_DIRECTION_MODE && flag("payout_on") ? "payout"
                                                                       : "B");
  std::vector<Issue> out;
  for (const std::string& f : fields) {
    if (!builder_core::parse_int_text(text(f))) {
      out.push_back({f, "UI_BAD_VALUE", std::string(PRIORITY_NUM_LABEL.at(f)) + "が読めません（整数）"});
    }
  }
  // Values that read but that the rule compiler refuses: the issue stands
  // on the field typed, also for U, which is hidden and follows from n.
  const auto range_text = [](engine::IntRange range) {
    return std::to_string(range.lo) + "〜" + std::to_string(range.hi) + "の整数にしてください";
  };
  const engine::IntRange n_range = text("form") == "top_n" ? engine::LIMIT_N_TOP : engine::LIMIT_M_PARTNERS;
  const auto n = builder_core::parse_int_text(text("n"));
  const auto u = builder_core::parse_int_text(text("U"));
  if (n && (*n < n_range.lo || *n > n_range.hi)) {
    out.push_back({"n", "UI_RANGE", std::string(PRIORITY_NUM_LABEL.at("n")) + "は" + range_text(n_range)});
  } else if (n && u && (*u < engine::LIMIT_U.lo || *u > engine::LIMIT_U.hi)) {
    out.push_back({"n", "UI_RANGE", std::string(PRIORITY_NUM_LABEL.at("n")) + "から決まる" +
                                        std::string(PRIORITY_NUM_LABEL.at("U")) + "（" + u->get_str() + "点）は" +
                                        range_text(engine::LIMIT_U) + "（頭数を減らしてください）"});
  }
  const std::string& stake = fields.back();
  const auto amount = builder_core::parse_int_text(text(stake));
  if (amount && (*amount < engine::LIMIT_STAKE_MIN || *amount % engine::LIMIT_STAKE_STEP != 0)) {
    out.push_back({stake, "UI_RANGE", std::string(PRIORITY_NUM_LABEL.at(stake)) + "は" +
                                          std::to_string(engine::LIMIT_STAKE_MIN) + "円以上・" +
                                          std::to_string(engine::LIMIT_STAKE_STEP) + "円単位にしてください"});
  }
  return out;
}

std::string PriorityModel::same_col_warning() const {
  const bool both_columns = text("key_kind") != TIEBREAK_SCORE && text("tiebreak_kind") == TIEBREAK_COLUMN;
  if (both_columns && !text("key_col").empty() && text("key_col") == text("tiebreak_col")) {
    return "主キーと同じ列です＝同点解消になりません";
  }
  return "";
}

std::vector<std::string> constructions_for(std::string_view bet_type) {
  const auto it = engine::BETTYPE_CONSTRUCTION_OK.find(std::string(bet_type));
  std::vector<std::string> out;
  if (it == engine::BETTYPE_CONSTRUCTION_OK.end()) return out;
  for (const std::string& c : engine::CONSTRUCTIONS) {
    if (it->second.contains(c)) out.push_back(c);
  }
  return out;
}

std::string form_for(std::string_view construction) {
  std::vector<std::string> forms;
  for (const std::string& form : engine::FORMS) {
    if (engine::FORM_MATRIX_OK.contains({form, std::string(construction)})) forms.push_back(form);
  }
  if (forms.size() != 1) {
    throw UIReject("UI_FORM_NOT_DERIVABLE", "買い方 " + engine::literal_text(construction) + " に対応する④形式が" +
                                                std::to_string(forms.size()) + "件（全単射でない＝03_§6の表を確認）");
  }
  return forms.front();
}

std::optional<mpz_class> derive_u(std::string_view construction, std::string_view n_text) {
  const auto n = builder_core::parse_int_text(n_text);
  if (!n) return std::nullopt;
  if (construction == "box") return mpz_class(*n * (*n - 1) / 2);
  return n;
}

}  // namespace trv::screens::rule_models
