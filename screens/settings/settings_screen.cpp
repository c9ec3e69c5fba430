/*
 * Builds the JSON payload of the settings and help screen and turns the typed workout form into
 * checked engine parameters. `settings_view` puts the payload together from the smaller view
 * builders, which take their values from the settings file, the resolved data folder and the rule
 * behind the last result. `training_form_check` goes the other way: field text becomes whole days
 * and whole tenths of a second, and the engine's own reader then judges the ranges. Seconds are
 * held as integer tenths between parsing and display, so no binary fraction takes part in a
 * comparison. Nothing here writes to disk.
 */
#include "screens/settings/settings_screen.hpp"

#include <gmpxx.h>

#include <array>
#include <limits>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/backtest/backtest.hpp"
#include "engine/source/training_params.hpp"
#include "screens/results/disclosure.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/version.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::screens::app_settings {

namespace fs = std::filesystem;
using common::json;
using common::ordered_json;

namespace {

using engine::seconds_text_from_tenths;

// The limits come from the one TRAINING_PARAM_LIMITS, so every table gets the same min and max;
// only value, default and label differ by row. The step is one tenth, the same unit `whole_tenths`
// demands of a typed value.
ordered_json training_row(std::string_view table, const engine::WorkoutWindow& effective,
                          const engine::WorkoutWindow& defaults) {
  const auto& lim = engine::TRAINING_PARAM_LIMITS;
  return {
      {"table", table},
      {"label", wording::TRAINING_TABLE_LABELS.at(table)},
      {"days",
       {{"label", wording::TRAINING_PARAMS_DAYS_LABEL},
        {"value", std::to_string(effective.days)},
        {"default", std::to_string(defaults.days)},
        {"min", std::to_string(lim.window_days_min)},
        {"max", std::to_string(lim.window_days_max)}}},
      {"sec",
       {{"label", wording::TRAINING_PARAMS_SEC_LABEL},
        {"value", seconds_text_from_tenths(effective.tenths)},
        {"default", seconds_text_from_tenths(defaults.tenths)},
        {"min", seconds_text_from_tenths(lim.max_lap1_tenths_min)},
        {"max", seconds_text_from_tenths(lim.max_lap1_tenths_max)},
        {"step", seconds_text_from_tenths(1)}}},
  };
}

// A typed field in ASCII: full-width digits become ASCII digits; nullopt
// when any other character outside ASCII occurs.
std::optional<std::string> ascii_field(const json& value) {
  const std::string text = common::strip(wording::text_form(value));
  // `text_form` can hand on any bytes the form contained, so validity is settled before the text
  // is decoded into code points.
  if (!common::is_valid_utf8(text)) return std::nullopt;
  std::string out;
  for (char32_t cp : common::utf8_to_u32(text)) {
    if (cp >= U'０' && cp <= U'９') {
      // '３' lies 3 places after '０', so it becomes '0' + 3 = '3'.
      out.push_back(static_cast<char>('0' + (cp - U'０')));
    } else if (cp < 0x80) {
      // Signs, points and letters pass here as well; `whole_days` and `whole_tenths` decide which
      // of them they accept.
      out.push_back(static_cast<char>(cp));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Out-of-range magnitudes saturate: the normaliser refuses them all the same.
std::int64_t saturated(const mpz_class& value) {
  // `get_si` gives a meaningless number for a value that does not fit, so both ends are tested
  // before it is called.
  if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return value.get_si();
}

// An optional sign and decimal digits.
std::optional<std::int64_t> whole_days(const json& value) {
  // Typed "-３" becomes "-3" in ASCII, the sign is split off, "3" is read as the magnitude and the
  // answer is -3. A negative count is readable here and is left to the range check.
  const std::optional<std::string> text = ascii_field(value);
  if (!text || text->empty()) return std::nullopt;
  const bool signed_text = (*text)[0] == '+' || (*text)[0] == '-';
  const std::string digits = text->substr(signed_text ? 1 : 0);
  // This has to come before the mpz_class constructor, which throws on text that is not a number.
  // It also refuses a second sign, as in "--3".
  if (!common::is_ascii_digits(digits)) return std::nullopt;
  // The explicit base 10 keeps "014" at fourteen; GMP's default base would take the leading zero
  // for octal.
  const mpz_class magnitude(digits, 10);
  // Negating yields a GMP expression object, so it is wrapped in mpz_class to give both branches
  // the same type.
  return saturated((*text)[0] == '-' ? mpz_class(-magnitude) : magnitude);
}

// A finite decimal number that is an exact multiple of 0.1, in whole tenths.
// Read in decimal, so 13.50 passes and 13.55 does not.
std::optional<std::int64_t> whole_tenths(const json& value) {
  if (value.is_boolean()) return std::nullopt;
  const std::optional<std::string> text = ascii_field(value);
  if (!text) return std::nullopt;
  const std::optional<mpq_class> seconds = common::parse_decimal(*text);
  if (!seconds) return std::nullopt;
  const mpq_class tenths = *seconds * 10;
  // The fraction is kept in lowest terms, so the denominator shows whether the tenths are whole:
  // 13.5 gives 135/1 and passes, 13.55 gives 271/2 and is refused.
  if (tenths.get_den() != 1) return std::nullopt;
  return saturated(tenths.get_num());
}

// Answers a reference into `form`, or to a static null when a level is missing or not an object.
// The caller must keep `form` alive while using it; the static object is what makes the null
// answer valid after the return.
const json& field_of(const json& form, std::string_view table, std::string_view key) {
  static const json kEmpty;
  if (!form.is_object()) return kEmpty;
  const auto course = form.find(std::string(table));
  if (course == form.end() || !course->is_object()) return kEmpty;
  const auto field = course->find(std::string(key));
  return field == course->end() ? kEmpty : *field;
}

// The absolute form of a folder; the path as given when the working folder
// cannot be read, so the screen is still built.
std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).string();
}

// The empty first member marks the failure: only an accepted form carries parameters.
TrainingFormCheck refused(std::string_view identifier, std::string_view fmt, std::string_view table) {
  return {std::nullopt, std::string(identifier),
          wording::fill(fmt, {{"name", wording::TRAINING_TABLE_LABELS.at(table)}})};
}

}  // namespace

std::string engine_version() {
  const std::string_view version = engine::ENGINE_VERSION;
  return version.empty() ? std::string(ENGINE_UNKNOWN) : std::string(version);
}

std::vector<std::string> workdir_lines() {
  // Resolved once, so that the folder, the stage and the crash log path describe the same
  // resolution.
  const workdir::Workdir workdir = workdir::workdir_resolution();
  const auto line = [](std::string_view label, std::string_view value) {
    return std::string(label) + " " + std::string(value);
  };
  return {line(WORKDIR_LABEL, workdir.folder.string()), line(WORKDIR_STAGE_LABEL, workdir.stage),
          line(CRASH_LOG_LABEL, (workdir.folder / wording::CRASH_LOG_NAME).string())};
}

ordered_json training_view() {
  const engine::TrainingParams effective = load_training_params();
  const engine::TrainingParams defaults;
  ordered_json rows = ordered_json::array();
  // Index i must mean the same course in TRAINING_SOURCE_TABLES and in `course(i)`;
  // `training_form_check` relies on the same pairing.
  for (std::size_t i = 0; i < engine::TRAINING_SOURCE_TABLES.size(); ++i) {
    rows.push_back(training_row(engine::TRAINING_SOURCE_TABLES[i], effective.course(i), defaults.course(i)));
  }
  // The note names the two courses directly, so a table added to the list above gets a row but no
  // place in this sentence until it is added here.
  const std::string note = wording::fill(wording::TRAINING_PARAMS_NOTE_FMT,
                                         {{"hanro_days", effective.hanro.days},
                                          {"hanro_sec", seconds_text_from_tenths(effective.hanro.tenths)},
                                          {"wood_days", effective.wood.days},
                                          {"wood_sec", seconds_text_from_tenths(effective.wood.tenths)}});
  return {
      {"heading", wording::TRAINING_PARAMS_HEADING},
      {"note", note},
      {"rows", rows},
      {"buttons",
       {{"save", wording::TRAINING_PARAMS_SAVE_BUTTON},
        {"reset", wording::TRAINING_PARAMS_RESET_BUTTON},
        {"reset_note", wording::TRAINING_PARAMS_RESET_NOTE}}},
      {"status", ""},
  };
}

std::optional<std::int64_t> trial_count_for(const results_doc::ResultsDoc* out, const fs::path& rules_dir) {
  if (out == nullptr) return std::nullopt;
  results_view::RuleDocLookup lookup;
  try {
    lookup = results_view::load_rule_doc(*out, rules_dir);
  } catch (const common::Error&) {
    // A rule file that cannot be read or parsed counts as not recorded; it
    // must not take the whole screen down.
    return std::nullopt;
  }
  // Also the way out when the lookup brought back no rule document.
  if (!lookup.doc.is_object()) return std::nullopt;
  const auto ledger = lookup.doc.find("trial_ledger");
  if (ledger == lookup.doc.end() || !ledger->is_array()) return std::nullopt;
  return rules_store::trial_run_count(*ledger);
}

// `generic` says only that there was no result. A result that is refused gives generic false, an
// empty list and the note, so the three outcomes stay distinguishable. Exceptions other than
// UIReject reach the caller.
ordered_json disclosure_view(const results_doc::ResultsDoc* last_out, std::optional<std::int64_t> trial_count) {
  std::vector<results_model::DisclosureItem> items;
  std::string note;
  if (last_out == nullptr) {
    items = results_model::disclosure_texts_generic();
  } else {
    try {
      items = results_model::disclosure_texts(*last_out, trial_count);
    } catch (const UIReject& e) {
      items.clear();
      note = wording::fill(DISCLOSURE_FAIL_FMT, {{"identifier", e.identifier()}, {"detail", e.detail()}});
    }
  }
  // Started as an explicit array so that no items are sent as [] and not as null.
  ordered_json listed = ordered_json::array();
  for (const auto& item : items) {
    listed.push_back({{"no", item.number}, {"heading", item.heading}, {"text", item.text}});
  }
  return {{"items", listed}, {"generic", last_out == nullptr}, {"note", note}};
}

ordered_json settings_view(const results_doc::ResultsDoc* last_out, const fs::path& rules_dir,
                           const ordered_json& jvlink) {
  ordered_json lines = ordered_json::array();
  lines.push_back(wording::fill(RULES_FMT, {{"path", absolute_text(rules_dir)}}));
  lines.push_back(wording::fill(RESULTS_FMT, {{"path", absolute_text(results_store::results_dir())}}));
  // Adds the three work folder lines after the rules and results paths; the strings belong to the
  // temporary vector and can be moved out.
  for (std::string& line : workdir_lines()) lines.push_back(std::move(line));

  return {
      {"title", S6_TITLE},
      {"tabs", ordered_json::array({TAB_SETTINGS, TAB_DISCLOSURE})},
      {"index_heading", INDEX_HEADING},
      {"buttons", {{"close", CLOSE_BUTTON}}},
      {"paths", {{"heading", PATHS_HEADING}, {"lines", lines}}},
      {"version",
       {{"heading", VERSION_HEADING},
        {"line", wording::fill(VERSION_FMT, {{"app", APP_VERSION}, {"engine", engine_version()}})}}},
      {"disclosure", disclosure_view(last_out, trial_count_for(last_out, rules_dir))},
      {"age_note", AGE_NOTE},
      {"help",
       {{"heading", HELP_HEADING},
        {"manual_button", HELP_MANUAL_BUTTON},
        {"contact_button", HELP_CONTACT_BUTTON},
        {"contact_note", HELP_CONTACT_NOTE}}},
      {"privacy_note", wording::PRIVACY_LOCAL_NOTE},
      {"training", training_view()},
      {"jvlink", jvlink},
  };
}

// Parses every field first and compares ranges afterwards. Days "14" and seconds "13.5" become the
// window {14, 135}, which then goes through the engine's reader and must come back unchanged.
TrainingFormCheck training_form_check(const json& form) {
  engine::TrainingParams typed;
  for (std::size_t i = 0; i < engine::TRAINING_SOURCE_TABLES.size(); ++i) {
    const std::string_view table = engine::TRAINING_SOURCE_TABLES[i];
    const std::optional<std::int64_t> days = whole_days(field_of(form, table, "days"));
    if (!days) return refused("TRAINING_DAYS_RANGE", wording::TRAINING_PARAMS_DAYS_ERROR_FMT, table);
    const std::optional<std::int64_t> tenths = whole_tenths(field_of(form, table, "sec"));
    // Unreadable text and a value off the 0.1 grid share this message; a readable value out of
    // range gets the same identifier below with the range message.
    if (!tenths) return refused("TRAINING_TENTHS_RANGE", wording::TRAINING_PARAMS_SEC_STEP_ERROR_FMT, table);
    typed.course(i) = engine::WorkoutWindow{*days, *tenths};
  }
  // The reader keeps the default of a value out of range: a value it did not
  // keep is one out of range.
  const engine::TrainingParams read = engine::read_training_params(engine::to_json(typed)).params;
  // Comparing with what the reader kept leaves the limits to the reader, the one
  // `load_training_params` also uses. A thirty-digit day count arrives as the largest 64-bit
  // value, comes back as the default and is therefore refused.
  for (std::size_t i = 0; i < engine::TRAINING_SOURCE_TABLES.size(); ++i) {
    const std::string_view table = engine::TRAINING_SOURCE_TABLES[i];
    if (read.course(i).days != typed.course(i).days)
      return refused("TRAINING_DAYS_RANGE", wording::TRAINING_PARAMS_DAYS_ERROR_FMT, table);
    if (read.course(i).tenths != typed.course(i).tenths)
      return refused("TRAINING_TENTHS_RANGE", wording::TRAINING_PARAMS_SEC_RANGE_ERROR_FMT, table);
  }
  return {read, "", ""};
}

}  // namespace trv::screens::app_settings
