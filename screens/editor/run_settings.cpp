#include "screens/editor/run_settings.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "engine/base/value_text.hpp"

namespace trv::screens::builder_core {

namespace {

// Missing, null, an empty record or an empty list.
bool given(const json& value) { return !value.is_null() && !((value.is_object() || value.is_array()) && value.empty()); }

json empty_tree() { return json{{"op", "and"}, {"items", json::array()}}; }

// Four decimal digits, "-", two, "-", two (any decimal digits; the form alone).
bool date_form(std::string_view text) {
  if (!common::is_valid_utf8(text)) return false;
  const std::u32string cps = common::utf8_to_u32(text);
  if (cps.size() != 10) return false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? cps[i] != U'-' : !common::decimal_digit_value(cps[i])) return false;
  }
  return true;
}

constexpr std::int64_t MB = 1048576;
constexpr std::int64_t GB = 1073741824;

// value / unit written with `places` decimals, the exact quotient rounded
// half to even.
std::string fixed_quotient(const mpz_class& value, std::int64_t unit, int places) {
  mpz_class scale;
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(places));
  const mpz_class num = abs(value) * scale;
  const mpz_class den(std::to_string(unit), 10);
  mpz_class q = num / den;
  const mpz_class twice_rest = 2 * (num % den);
  if (twice_rest > den || (twice_rest == den && q % 2 != 0)) ++q;
  std::string digits = q.get_str();
  if (places > 0) {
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
  if (!p.oos_exclude.empty()) out["oos"]["exclude"] = p.oos_exclude;
  return out;
}

RunSettings default_run_settings(std::string mode) {
  RunSettings s;
  s.period_start = DEFAULT_PERIOD_START;
  s.period_end = DEFAULT_PERIOD_END;
  s.odds = "ts";
  s.mode = std::move(mode);
  return s;
}

std::vector<Issue> validate_run_settings(const RunSettings& s) {
  std::vector<Issue> out;
  const std::pair<const std::string*, const char*> dates[] = {{&s.period_start, "period_start"},
                                                             {&s.period_end, "period_end"}};
  for (const auto& [text, key] : dates) {
    if (!date_form(common::strip(*text))) {
      const std::string label = text == &s.period_start ? "開始日" : "終了日";
      out.push_back({key, "UI_PERIOD_INVALID", label + "は YYYY-MM-DD で入力してください"});
    }
  }
  if (date_form(s.period_start) && date_form(s.period_end) && s.period_start > s.period_end) {
    out.push_back({"period_end", "UI_PERIOD_INVALID", "開始日が終了日より後です"});
  }
  if (std::find(ODDS_KINDS_UI.begin(), ODDS_KINDS_UI.end(), s.odds) == ODDS_KINDS_UI.end()) {
    out.push_back({"odds", "UI_ODDS_UNKNOWN", "オッズ供給は " + ODDS_KINDS_UI[0] + "/" + ODDS_KINDS_UI[1] + " のどれかです"});
  }
  if (const std::string g = common::strip(s.gate_sample); !g.empty()) {
    const auto n = parse_int_text(g);
    if (!n || *n < 1) {
      out.push_back({"gate_sample", "UI_GATE_SAMPLE_INVALID",
                     "データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）"});
    }
  }
  if (common::strip(s.mode).empty()) out.push_back({"mode", "UI_MODE_REQUIRED", "資金配分がルールから取れていません"});
  return out;
}

std::vector<std::string> build_run_argv(const RunSettings& s, const std::string& rule_path,
                                        const std::string& out_path) {
  std::vector<std::string> argv = {"--rule", rule_path, "--period", s.period_start + ":" + s.period_end,
                                   "--mode", s.mode,    "--odds",   s.odds,
                                   "--out",  out_path,  "--quiet"};
  if (s.no_warmup) argv.push_back("--no-warmup");
  // A blank sample size is the runner's default, as the early check reads it.
  if (const std::string g = common::strip(s.gate_sample); !g.empty()) argv.insert(argv.end(), {"--gate-sample", g});
  if (s.axes_votes) argv.push_back("--axes-votes");
  if (s.oos == "in" || s.oos == "out") argv.insert(argv.end(), {"--oos", s.oos});
  const std::pair<const std::string*, const char*> paths[] = {
      {&s.index_csv, "--index-csv"},
      {&s.index_registry, "--index-registry"},
      {&s.master_db, "--master-db"},
      {&s.identity_cache_dir, "--identity-cache-dir"},
      {&s.derived_cache_dir, "--derived-cache-dir"},
      {&s.training_hanro, "--training-hanro"},
      {&s.training_wood, "--training-wood"},
  };
  for (const auto& [text, option] : paths) {
    if (const std::string t = common::strip(*text); !t.empty()) argv.insert(argv.end(), {option, t});
  }
  return argv;
}

std::string format_run_status(const std::optional<std::string>& phase_key, const json& detail) {
  const std::string key = phase_key.value_or("");
  std::string line = RUN_STATUS_WORDING.contains(key) ? std::string(RUN_STATUS_WORDING.at(key)) : "実行中（" + key + "）…";
  if (!detail.is_object()) return line;
  const auto done = byte_count(detail, "done_bytes");
  const auto total = byte_count(detail, "total_bytes");
  if (!done || !total) return line;
  if (std::max(*done, *total) >= GB) {
    line += " " + fixed_quotient(*done, GB, 1) + " / " + fixed_quotient(*total, GB, 1) + " GB";
  } else {
    line += " " + fixed_quotient(*done, MB, 0) + " / " + fixed_quotient(*total, MB, 0) + " MB";
  }
  return line;
}

}  // namespace trv::screens::builder_core
