/*
 * Turns the raw argument strings into run options in two stages. The walk in parse_args first
 * sorts the strings into flags and a map of option values, refusing unknown words. The values are
 * then checked one group at a time, and the first group that fails throws, so later groups are not
 * reported. Period and workout texts go through their own parsers, which can also be called alone.
 * The options are filled in only after the last check has passed.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "common/dates.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/source/training_params.hpp"
#include "engine/index/index_files.hpp"
#include "engine/backtest/runner_inputs.hpp"

namespace trv::cli {

using common::json;

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Compares character codes directly, so the locale has no say and full-width digits do not pass.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD" in form only.
bool iso_form(std::string_view s) {
  // The length test comes first because the indexes used here and in the loop reach up to 9.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_ascii_digit(s[i])) return false;
  }
  return true;
}

// A whole decimal number with an optional sign, blanks around it allowed;
// nullopt otherwise. Values beyond 18 digits are kept at the int64 edge.
std::optional<std::int64_t> whole_number(std::string_view text) {
  const std::string t = common::strip(text);
  std::size_t i = 0;
  bool negative = false;
  // Steps over one sign at most; in "+-5" the second sign then fails the digit test.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Refuses an empty text, blanks alone and a sign with no digits.
  if (i == t.size()) return std::nullopt;
  std::int64_t v = 0;
  bool huge = false;
  for (; i < t.size(); ++i) {
    if (!is_ascii_digit(t[i])) return std::nullopt;
    // After an overflow v holds a wrapped value and is no longer used, but the loop goes on so
    // that a later non-digit still refuses the text. For example 9223372036854775808 is one above
    // the int64 maximum and sets huge, while the same digits followed by "x" give nullopt.
    if (!huge && (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, t[i] - '0', &v))) huge = true;
  }
  // Clamping lets the caller's range check answer for a huge number, instead of it being reported
  // as not a number.
  if (huge) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return negative ? -v : v;
}

std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out.append(s);
  out += '\'';
  return out;
}

}  // namespace

// Splits at every colon before judging, so the count of parts tells the cases apart: "2020-01-01"
// gives one part, "a:b:c" gives three, and "2020-01-01:" gives two with an empty end, which the
// form check then refuses. Both the form and the calendar are checked; 2021-02-30 passes the first
// and fails the second.
std::pair<std::string, std::string> parse_period(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2) {
    throw CliError("CLI_PERIOD_INVALID", "--period=" + in_quotes(text) + "（'開始:終了'の1コロン区切り）");
  }
  if (!iso_form(parts[0])) throw CliError("CLI_PERIOD_INVALID", "開始=" + in_quotes(parts[0]) + "（'YYYY-MM-DD'のみ）");
  if (!iso_form(parts[1])) throw CliError("CLI_PERIOD_INVALID", "終了=" + in_quotes(parts[1]) + "（'YYYY-MM-DD'のみ）");
  // A date off the calendar would run and write a document no results view opens.
  if (!common::parse_iso_date(parts[0])) throw CliError("CLI_PERIOD_INVALID", "開始=" + in_quotes(parts[0]) + "（暦にない日付）");
  if (!common::parse_iso_date(parts[1])) throw CliError("CLI_PERIOD_INVALID", "終了=" + in_quotes(parts[1]) + "（暦にない日付）");
  // Comparing as text gives date order because both sides are zero-padded, year first and of equal
  // length. Equal dates pass, so a period of one day is allowed.
  if (parts[0] > parts[1]) throw CliError("CLI_PERIOD_INVALID", "開始>終了: [" + parts[0] + "," + parts[1] + "]");
  return {parts[0], parts[1]};
}

// "値が範囲の外（日は1〜30・秒は0.1〜30.0）": the bounds of the workout settings.
std::string training_out_of_range() {
  constexpr auto limits = engine::TRAINING_PARAM_LIMITS;
  return "値が範囲の外（日は" + std::to_string(limits.window_days_min) + "〜" + std::to_string(limits.window_days_max) +
         "・秒は" + engine::seconds_text_from_tenths(limits.max_lap1_tenths_min) + "〜" +
         engine::seconds_text_from_tenths(limits.max_lap1_tenths_max) + "）";
}

// True for a decimal number of whole tenths, however large.
bool whole_tenths(std::string_view text) {
  // In lowest terms 13.5 times ten is 135/1 and passes, while 13.55 times ten is 271/2 and fails.
  // Exact fractions avoid the rounding a double would bring.
  const auto q = common::parse_decimal(common::strip(text));
  if (!q) return false;
  mpq_class t = *q * 10;
  t.canonicalize();
  return t.get_den() == 1;
}

// Each given option is checked for shape here and gathered into one JSON object;
// engine::read_training_params then judges the values and reports the ones it dropped. An option
// not given leaves its key out.
engine::TrainingParams parse_training_params(const std::optional<std::string>& hanro_text,
                                             const std::optional<std::string>& wood_text) {
  json raw = json::object();
  const auto one = [&](const std::optional<std::string>& text, const char* option, const char* table) {
    if (!text) return;
    const std::string head = std::string(option) + "=" + in_quotes(*text);
    const std::size_t comma = text->find(',');
    // Exactly one comma is required: "5" and "5,13,5" are both refused.
    if (comma == std::string::npos || text->find(',', comma + 1) != std::string::npos) {
      throw CliError("CLI_TRAINING_INVALID", head + "（形は DAYS,SEC＝例 5,13.5）");
    }
    const auto days = whole_number(std::string_view(*text).substr(0, comma));
    if (!days) throw CliError("CLI_TRAINING_INVALID", head + "（日数は整数＝例 5,13.5）");
    const std::string_view seconds = std::string_view(*text).substr(comma + 1);
    const auto tenths = engine::tenths_from_seconds_text(seconds);
    // Both failures arrive as an empty tenths, so this second look picks the message: a number
    // that does fall on a tenth is reported as out of range, anything else as a wrong step or
    // form.
    if (!tenths && whole_tenths(seconds)) throw CliError("CLI_TRAINING_INVALID", head + "（" + training_out_of_range() + "）");
    if (!tenths) throw CliError("CLI_TRAINING_INVALID", head + "（秒は0.1きざみ＝例 5,13.5）");
    raw[table] = json{{"window_days", *days}, {"max_lap1_tenths", *tenths}};
  };
  one(hanro_text, "--training-hanro", "training_hanro");
  one(wood_text, "--training-wood", "training_wood");
  engine::TrainingParamsRead read = engine::read_training_params(raw);
  if (!read.dropped.empty()) {
    // The set sorts the dropped ids and names each once in the message.
    std::set<std::string> ids(read.dropped.begin(), read.dropped.end());
    std::string list = "[";
    // The list starts as "[", so a size above 1 means an id is already there and a separator is
    // due.
    for (const std::string& id : ids) list += (list.size() > 1 ? ", " : "") + in_quotes(id);
    list += "]";
    throw CliError("CLI_TRAINING_INVALID", training_out_of_range() + ": " + list);
  }
  return read.params;
}

// The numbered steps fix which refusal is shown when several apply, so moving one changes the
// message for the same arguments.
Arguments parse_args(const std::vector<std::string>& argv) {
  std::set<std::string> flags;
  bool bootstrap = true;
  std::map<std::string, std::string> given;
  // 1. The walk: flags, valued options with the next argument, nothing else.
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (in(FLAGS, arg)) {
      if (arg == "--no-bootstrap" || arg == "--bootstrap") {
        bootstrap = arg == "--bootstrap";  // the later switch wins
      } else {
        flags.insert(arg);
      }
    } else if (in(VALUED, arg)) {
      if (i + 1 >= argv.size()) throw CliError("CLI_ARG_VALUE_MISSING", arg + " に値がない");
      // The next argument is taken whatever it looks like: "--out --quiet" stores "--quiet" as the
      // output. A repeated option keeps its last value.
      given[arg] = argv[++i];
    } else {
      throw CliError("CLI_ARG_UNKNOWN", "未知の引数: " + in_quotes(arg));
    }
  }
  const auto value = [&](const char* option) -> std::optional<std::string> {
    const auto it = given.find(option);
    return it == given.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Treats an option given as "" like one not given; value keeps the two apart.
  const auto non_empty = [&](const char* option) {
    const auto v = value(option);
    return v && !v->empty() ? v : std::nullopt;
  };
  // 2. Required options, every missing one named.
  std::string missing;
  for (std::string_view option : REQUIRED) {
    if (!non_empty(std::string(option).c_str())) missing += (missing.empty() ? "" : " ") + std::string(option);
  }
  if (!missing.empty()) throw CliError("CLI_ARG_MISSING", "必須引数が無い: " + missing);
  // 3. The odds supply.
  const std::string odds = value("--odds").value_or("final");
  if (!in(ODDS_KINDS, odds)) throw CliError("CLI_ODDS_UNKNOWN", "--odds=" + in_quotes(odds) + "（final/ts）");
  // 4. The period; 5. the workout parameters.
  const auto period = parse_period(*value("--period"));
  const engine::TrainingParams training = parse_training_params(value("--training-hanro"), value("--training-wood"));
  // 6. The gatekeeper's sample limit.
  const std::string gate_text = value("--gate-sample").value_or(std::to_string(DEFAULT_GATE_SAMPLE));
  const auto gate = whole_number(gate_text);
  if (!gate) throw CliError("CLI_GATE_SAMPLE_INVALID", "--gate-sample=" + in_quotes(gate_text));
  // Checked even when --no-gate is present, so "--gate-sample 0 --no-gate" is still refused.
  if (*gate < 1) throw CliError("CLI_GATE_SAMPLE_INVALID", "--gate-sample=" + std::to_string(*gate) + "（1以上）");
  // 7. The meta file of an index CSV, guessed beside it when not given.
  if (const auto csv = non_empty("--index-csv"); csv && !non_empty("--index-meta")) {
    const std::string guessed = engine::meta_path_for(*csv).string();
    std::error_code ec;
    // With the error code a failed lookup yields false instead of throwing, so it ends in the same
    // refusal as a missing file.
    if (!std::filesystem::exists(guessed, ec)) {
      throw CliError("CLI_INDEX_META_MISSING", "--index-meta が無く既定 " + guessed +
                                                   " も存在しない（取込メタ＝並べ替えの向きの宣言は必須・名称は既定可）");
    }
    // Stored as if it had been typed, so the path lookup for run.index_meta below finds it.
    given["--index-meta"] = guessed;
  }

  // The options of the run. An empty path counts as absent, except the race
  // database's (the run refuses it); an empty segment stays for the run to refuse.
  const auto path = [&](const char* option) -> std::optional<std::filesystem::path> {
    const auto v = non_empty(option);
    return v ? std::optional<std::filesystem::path>(*v) : std::nullopt;
  };
  const auto on = [&](const char* flag) { return flags.count(flag) > 0; };
  Arguments args;
  engine::RunOptions& run = args.run;
  run.rule = *value("--rule");
  run.period = period;
  run.mode = *value("--mode");
  run.out = *value("--out");
  run.master_db = value("--master-db").value_or(engine::default_master_db());
  // Only "final" and "ts" get past the earlier check, so whatever is not "ts" is "final".
  run.odds = odds == "ts" ? engine::OddsKind::ts : engine::OddsKind::final;
  run.ts_db = path("--ts-db");
  run.index_csv = path("--index-csv");
  run.index_meta = path("--index-meta");
  run.index_registry = path("--index-registry");
  run.races = path("--races");
  run.oos_segment = value("--oos");
  run.identity_cache_dir = path("--identity-cache-dir");
  run.derived_cache_dir = path("--derived-cache-dir");
  run.training_params = training;
  // An empty limit stands for no gate; otherwise gate holds a number of at least 1.
  run.gate_sample = on("--no-gate") ? std::nullopt : gate;
  run.warmup = !on("--no-warmup");
  run.bootstrap = bootstrap;
  run.verify_db = on("--verify-db");
  run.axes_votes = on("--axes-votes");
  // The list as typed: a guessed meta path appears in index_meta but not here.
  run.argv = argv;
  run.words = engine::option_words;
  args.quiet = on("--quiet");
  return args;
}

}  // namespace trv::cli
