/*
 * Assembles the elements JSON from its parts, filling in defaults, and carries the run settings
 * between the page, RunSettings and the engine's options. read_run_settings parses the page's text
 * and gathers issues instead of stopping at the first, so its settings are fit for run_options
 * only when the issue list is empty. run_settings_form writes the same keys back, and
 * format_run_status words the progress of a run.
 */
#include "screens/editor/run_settings.hpp"

#include <algorithm>
#include <limits>

#include "common/dates.hpp"
#include "common/text.hpp"
#include "engine/backtest/runner_inputs.hpp"
#include "engine/base/value_text.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::builder_core {

namespace {

// Missing, null, an empty record or an empty list.
bool given(const json& value) { return !value.is_null() && !((value.is_object() || value.is_array()) && value.empty()); }

json empty_tree() { return json{{"op", "and"}, {"items", json::array()}}; }

// Four decimal digits, "-", two, "-", two (any decimal digits; the form
// alone), in ASCII digits; none for any other text.
std::optional<std::string> date_of(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  // Counted by code point, since a full-width digit takes several bytes: ２０２４-01-05 has ten code
  // points and comes out as 2024-01-05.
  const std::u32string cps = common::utf8_to_u32(text);
  if (cps.size() != 10) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash) {
      if (cps[i] != U'-') return std::nullopt;
      out.push_back('-');
      continue;
    }
    const auto digit = common::decimal_digit_value(cps[i]);
    if (!digit) return std::nullopt;
    out.push_back(static_cast<char>('0' + *digit));
  }
  return out;
}

bool date_form(std::string_view text) { return date_of(text).has_value(); }

// Missing keys and non-objects both read as null. The null is static because a reference to it is
// returned.
const json& member(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The page's keys.
constexpr const char* kPeriodStart = "period_start";
constexpr const char* kPeriodEnd = "period_end";
constexpr const char* kOdds = "odds";
constexpr const char* kNoWarmup = "no_warmup";
constexpr const char* kGateSample = "gate_sample";
constexpr const char* kMode = "mode";
constexpr const char* kAxesVotes = "axes_votes";
constexpr const char* kOos = "oos";

std::string odds_text(engine::OddsKind odds) { return odds == engine::OddsKind::ts ? "ts" : "final"; }

std::string side_text(HoldoutSide side) {
  switch (side) {
    case HoldoutSide::in: return "in";
    case HoldoutSide::out: return "out";
    case HoldoutSide::none: break;
  }
  return "";
}

constexpr std::int64_t MB = 1048576;
constexpr std::int64_t GB = 1073741824;

// value / unit written with `places` decimals, the exact quotient rounded
// half to even.
std::string fixed_quotient(const mpz_class& value, std::int64_t unit, int places) {
  // Integer arithmetic throughout, so large counts lose no digits. For 1610612736 bytes in GB with
  // one place, 16106127360 / 1073741824 gives 15, then 1.5. At a tie the even neighbour wins:
  // 2621440 bytes is 2.5 MB and becomes 2, 3670016 is 3.5 MB and becomes 4.
  mpz_class scale;
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(places));
  const mpz_class num = abs(value) * scale;
  const mpz_class den(std::to_string(unit), 10);
  mpz_class q = num / den;
  const mpz_class twice_rest = 2 * (num % den);
  if (twice_rest > den || (twice_rest == den && q % 2 != 0)) ++q;
  std::string digits = q.get_str();
  if (places > 0) {
    // Pads with zeros so that a digit stands before the point: 5 with one place becomes 05, then
    // 0.5.
    if (digits.size() <= static_cast<std::size_t>(places)) digits.insert(0, places + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(places), ".");
  }
  return (value < 0 ? "-" : "") + digits;
}

std::optional<mpz_class> byte_count(const json& detail, const char* key) {
  if (!detail.contains(key)) return std::nullopt;
  const json& v = detail[key];
  if (const auto i = engine::int_value(v)) return i;
  if (v.is_string()) return parse_int_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

// An empty tree or record counts as not given and gets the default. The threshold is passed on
// even when null, but asof and oos appear only when they have a value, because an added null key
// would make a different document.
json assemble_elements(const ElementParts& p) {
  json out;
  out["race_cond"] = given(p.race_tree) ? p.race_tree : empty_tree();
  out["filter"] = given(p.filter_tree) ? p.filter_tree : empty_tree();
  out["score"] = json{{"tables", p.tables.is_null() ? json::array() : p.tables}, {"threshold", p.threshold}};
  out["rank"] = given(p.rank) ? p.rank : json{{"form", "top_n"}, {"n_top", 3}, {"key", {{"kind", "score"}}}};
  out["construction"] =
      given(p.construction) ? p.construction : json{{"bet_type", "tansho"}, {"construction", "point"}, {"U", 5}};
  out["allocation"] = given(p.allocation) ? p.allocation : json{{"mode", "equal"}, {"B", 1000}};
  if (p.t_asof) out["asof"] = json{{"t_asof", *p.t_asof}};
  if (p.holdout_pct) out["oos"] = json{{"holdout_pct", *p.holdout_pct}};
  // Must follow the line that assigns oos as a whole, which would wipe out exclude; without a
  // holdout, indexing creates the oos record here.
  if (!p.oos_exclude.empty()) out["oos"]["exclude"] = p.oos_exclude;
  return out;
}

// Page values may arrive as JSON numbers or truth values; those go through text_form, so the
// checks in read_run_settings deal with text.
std::string field_text(const json& object, const char* key) {
  const json& value = member(object, key);
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return wording::text_form(value);
}

RunSettings default_run_settings(std::string mode) {
  RunSettings s;
  s.period_start = DEFAULT_PERIOD_START;
  s.period_end = DEFAULT_PERIOD_END;
  s.odds = engine::OddsKind::ts;
  s.mode = std::move(mode);
  return s;
}

RunSettingsRead read_run_settings(const json& page) {
  RunSettingsRead read;
  RunSettings& s = read.settings;
  std::vector<Issue>& out = read.issues;
  const auto text = [&](const char* key) { return field_text(page, key); };

  const std::string start = text(kPeriodStart);
  const std::string end = text(kPeriodEnd);
  // A bound of the right form that the calendar lacks (2024-13-01,
  // 2023-02-30) would run and write a document no results view opens.
  const auto bound = [&](const char* key, const std::string& label, const std::string& given) {
    std::optional<std::string> date = date_of(common::strip(given));
    if (!date) {
      out.push_back({key, "UI_PERIOD_INVALID", label + "は YYYY-MM-DD で入力してください"});
    } else if (!common::parse_iso_date(*date)) {
      out.push_back({key, std::string(PERIOD_NOT_A_DATE), label + "の " + *date + " は暦にない日付です"});
      // False marks a date of the right form that does not exist. Without the flag, 2024-13-01 to
      // 2024-12-31 would be reported as reversed as well. Text of the wrong form returns true, but
      // has no date to compare.
      return std::pair{std::optional<std::string>(), false};
    }
    return std::pair{date, true};
  };
  const auto [start_date, start_real] = bound(kPeriodStart, "開始日", start);
  const auto [end_date, end_real] = bound(kPeriodEnd, "終了日", end);
  // The order of the texts as given; then of the dates they name, which
  // differ from the texts only in other digits or blanks around them. Only
  // real dates have an order.
  const bool reversed = start_real && end_real && ((date_form(start) && date_form(end) && start > end) ||
                                                   (start_date && end_date && *start_date > *end_date));
  if (reversed) out.push_back({kPeriodEnd, "UI_PERIOD_INVALID", "開始日が終了日より後です"});
  // The bounds are set as a pair or not at all; one unusable bound leaves both at their initial
  // values.
  if (start_date && end_date) {
    s.period_start = *start_date;
    s.period_end = *end_date;
  }

  const std::string odds = text(kOdds);
  if (std::find(ODDS_KINDS_UI.begin(), ODDS_KINDS_UI.end(), odds) == ODDS_KINDS_UI.end()) {
    out.push_back({kOdds, "UI_ODDS_UNKNOWN", "オッズ供給は " + ODDS_KINDS_UI[0] + "/" + ODDS_KINDS_UI[1] + " のどれかです"});
  } else {
    s.odds = odds == "ts" ? engine::OddsKind::ts : engine::OddsKind::final;
  }

  // A blank sample leaves gate_sample unset, and run_options then puts in DEFAULT_SAMPLE_LIMIT.
  if (const std::string g = common::strip(text(kGateSample)); !g.empty()) {
    const auto n = parse_int_text(g);
    if (!n || *n < 1) {
      out.push_back({kGateSample, "UI_GATE_SAMPLE_INVALID",
                     "データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）"});
    } else {
      // A sample beyond 64 bits is every race all the same.
      s.gate_sample = n->fits_slong_p() ? n->get_si() : std::numeric_limits<std::int64_t>::max();
    }
  }

  s.mode = text(kMode);
  if (common::strip(s.mode).empty()) out.push_back({kMode, "UI_MODE_REQUIRED", "資金配分がルールから取れていません"});

  s.no_warmup = common::truthy(member(page, kNoWarmup));
  s.axes_votes = common::truthy(member(page, kAxesVotes));
  // Any text other than in or out means no holdout side and raises no issue.
  const std::string oos = text(kOos);
  s.oos = oos == "in" ? HoldoutSide::in : oos == "out" ? HoldoutSide::out : HoldoutSide::none;
  return read;
}

// The inverse of read_run_settings under the same keys: an unset sample and no holdout side are
// written as empty text, which that function reads back as unset.
ordered_json run_settings_form(const RunSettings& s) {
  ordered_json out = ordered_json::object();
  out[kPeriodStart] = s.period_start;
  out[kPeriodEnd] = s.period_end;
  out[kOdds] = odds_text(s.odds);
  out[kNoWarmup] = s.no_warmup;
  out[kGateSample] = s.gate_sample ? std::to_string(*s.gate_sample) : std::string();
  out[kMode] = s.mode;
  out[kAxesVotes] = s.axes_votes;
  out[kOos] = side_text(s.oos);
  return out;
}

// An unset master_db or gate_sample gets the engine's default here. no_warmup is negated into
// warmup, and oos_segment is assigned only when a side was chosen. Nothing is checked, so call it
// with settings that gave no issues.
engine::RunOptions run_options(const RunSettings& s, const std::filesystem::path& rule,
                               const std::filesystem::path& out) {
  engine::RunOptions o;
  o.rule = rule;
  o.period = {s.period_start, s.period_end};
  o.mode = s.mode;
  o.out = out;
  o.master_db = s.master_db.value_or(engine::default_master_db());
  o.odds = s.odds;
  o.index_registry = s.index_registry;
  if (s.oos != HoldoutSide::none) o.oos_segment = side_text(s.oos);
  o.identity_cache_dir = s.identity_cache_dir;
  o.derived_cache_dir = s.derived_cache_dir;
  o.training_params = s.training;
  o.gate_sample = s.gate_sample.value_or(engine::DEFAULT_SAMPLE_LIMIT);
  o.warmup = !s.no_warmup;
  o.axes_votes = s.axes_votes;
  o.words = engine::option_words;
  return o;
}

// An unknown phase is shown by its key in a generic wording. Sizes are added only when both counts
// can be read.
std::string format_run_status(const std::optional<std::string>& phase_key, const json& detail) {
  const std::string key = phase_key.value_or("");
  std::string line = RUN_STATUS_WORDING.contains(key) ? std::string(RUN_STATUS_WORDING.at(key)) : "実行中（" + key + "）…";
  if (!detail.is_object()) return line;
  const auto done = byte_count(detail, "done_bytes");
  const auto total = byte_count(detail, "total_bytes");
  if (!done || !total) return line;
  // The larger count picks the unit for both, so 524288000 of 2147483648 bytes reads 0.5 / 2.0 GB,
  // not a mix of units.
  if (std::max(*done, *total) >= GB) {
    line += " " + fixed_quotient(*done, GB, 1) + " / " + fixed_quotient(*total, GB, 1) + " GB";
  } else {
    line += " " + fixed_quotient(*done, MB, 0) + " / " + fixed_quotient(*total, MB, 0) + " MB";
  }
  return line;
}

}  // namespace trv::screens::builder_core
