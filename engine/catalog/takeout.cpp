/*
 * Validates the payout-rate table and answers which rate applies to a bet type on a date. Stored
 * cells are parsed row by row, then the ranges of each bet type are checked together. Dates stay
 * text throughout: once they have the form YYYY-MM-DD, string order is date order. The
 * module-level lookups share one table, built under a mutex on first use.
 */
#include "engine/catalog/takeout.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/dates.hpp"
#include "common/text.hpp"
#include "jvlink/bet_types.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine::takeout {

namespace {

std::string where_of(std::size_t line_no) { return "（行" + std::to_string(line_no) + "）"; }

bool iso_form(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

void check_date(std::string_view field, std::string_view value, const std::string& where) {
  if (!iso_form(value)) {
    throw TakeoutError("TAKEOUT_DATE_INVALID",
                       std::string(field) + "がYYYY-MM-DD形式でない: " + literal_text(value) + where);
  }
  if (!common::parse_iso_date(value)) {
    throw TakeoutError("TAKEOUT_DATE_INVALID", std::string(field) + "が暦として不成立: " + literal_text(value) + where);
  }
}

// Gives an open row a last day that no four-digit year exceeds, so comparisons need no special
// case. The view may point into r, which must outlive it.
std::string_view end_of(const Row& r) { return r.to_date.empty() ? OPEN_END : std::string_view(r.to_date); }

Row parse_row(const std::vector<std::string>& cells, std::size_t line_no) {
  const std::string where = where_of(line_no);
  Row r{cells[0], cells[1], cells[2], 0, cells[4]};
  check_date("from_date", r.from_date, where);
  if (!r.to_date.empty()) {
    check_date("to_date", r.to_date, where);
    if (r.to_date < r.from_date) {
      throw TakeoutError("TAKEOUT_DATE_INVALID", "期間が逆転: from_date=" + literal_text(r.from_date) +
                                                     " > to_date=" + literal_text(r.to_date) + where);
    }
  }
  const auto& BET_TYPES = jvlink::rule_bet_type_names();
  if (std::find(BET_TYPES.begin(), BET_TYPES.end(), r.bet_type) == BET_TYPES.end()) {
    throw TakeoutError("TAKEOUT_BETTYPE_UNKNOWN", "BET_TYPES外の券種: " + literal_text(r.bet_type) +
                                                      "（許容=" + literal_list(BET_TYPES) + "）" + where);
  }
  const std::string& raw_bp = cells[3];
  // Digits only, and short enough that the value is exact; longer runs are
  // out of range whatever they say.
  if (!common::is_ascii_digits(raw_bp)) {
    throw TakeoutError("TAKEOUT_RATE_INVALID", "payout_rate_bpが整数でない: " + literal_text(raw_bp) + where);
  }
  // Drops leading zeros: 007750 becomes 7750. For a run of zeros find_first_not_of gives npos,
  // which min cuts to the size, leaving an empty string that counts as 0 and is refused.
  const std::string trimmed = raw_bp.substr(std::min(raw_bp.find_first_not_of('0'), raw_bp.size()));
  const bool too_long = trimmed.size() > 6;
  const std::int64_t bp = too_long ? 0 : (trimmed.empty() ? 0 : std::stoll(trimmed));
  if (too_long || bp <= RATE_BP_MIN_EXCLUSIVE || bp > RATE_BP_MAX) {
    throw TakeoutError("TAKEOUT_RATE_INVALID",
                       "payout_rate_bpが範囲外: " + (too_long ? trimmed : std::to_string(bp)) + "（" +
                           std::to_string(RATE_BP_MIN_EXCLUSIVE) + " < bp <= " + std::to_string(RATE_BP_MAX) + "）" +
                           where);
  }
  r.payout_rate_bp = bp;
  return r;
}

// Once sorted by start, comparing neighbours suffices. Both ends are inclusive, so a range ending
// 2014-06-06 may be followed by one starting 2014-06-07 but not 2014-06-06. Gaps between ranges
// pass here and surface later as TAKEOUT_NO_RATE.
void check_ranges(const std::vector<Row>& rows) {
  for (const auto& bt : jvlink::rule_bet_type_names()) {
    std::vector<const Row*> mine;
    for (const auto& r : rows) {
      if (r.bet_type == bt) mine.push_back(&r);
    }
    std::stable_sort(mine.begin(), mine.end(), [](const Row* a, const Row* b) {
      if (a->from_date != b->from_date) return a->from_date < b->from_date;
      return end_of(*a) < end_of(*b);
    });
    for (std::size_t i = 1; i < mine.size(); ++i) {
      const Row& prev = *mine[i - 1];
      const Row& cur = *mine[i];
      if (cur.from_date <= end_of(prev)) {
        throw TakeoutError("TAKEOUT_RANGE_OVERLAP", "券種'" + bt + "'の期間が重複: [" + prev.from_date + ".." +
                                                        std::string(end_of(prev)) + "] と [" + cur.from_date +
                                                        ".." + std::string(end_of(cur)) + "]");
      }
    }
    // Two open rows have already failed as an overlap, since the earlier one runs to OPEN_END;
    // what is caught here is a bet type with no open row, including one with no rows.
    const auto n_open = std::count_if(mine.begin(), mine.end(), [](const Row* r) { return r->to_date.empty(); });
    if (n_open != 1) {
      throw TakeoutError("TAKEOUT_OPEN_RANGE_MISSING",
                         "券種'" + bt + "'の現行行（to_date空）が" + std::to_string(n_open) + "本＝ちょうど1本でない");
    }
  }
}

std::mutex g_mutex;
std::shared_ptr<const TakeoutRates> g_rates;

}  // namespace

TakeoutRates load_from(const TableSource& source) {
  Table table;
  try {
    table = source();
  } catch (const std::exception& ex) {
    throw TakeoutError("TAKEOUT_TABLE_MISSING", std::string("控除率実表のデータモジュールが読めない（") + ex.what() + "）");
  }
  if (table.fields != FIELDS) throw common::ValueError("控除率実表のヘッダ不一致: " + literal_list(table.fields));
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    if (table.rows[i].size() != FIELDS.size()) {
      throw TakeoutError("TAKEOUT_ROW_ARITY", "セル数" + std::to_string(table.rows[i].size()) + "（期待=" +
                                                  std::to_string(FIELDS.size()) + "）" + where_of(i + 2));
    }
  }
  if (table.rows.empty()) throw common::ValueError("控除率実表が空");
  TakeoutRates out;
  for (std::size_t i = 0; i < table.rows.size(); ++i) out.rows.push_back(parse_row(table.rows[i], i + 2));
  check_ranges(out.rows);
  // Digest of the raw cells: 08000 and 8000 give one rate but two versions.
  out.version = table_version(table.rows);
  return out;
}

std::int64_t TakeoutRates::rate_for(std::string_view date_iso, std::string_view bet_type) const {
  check_date("date_iso", date_iso, "");
  // check_ranges leaves at most one covering row, so the first match is the answer: with the
  // compiled-in table umaren on 2020-01-01 gives 7750, while 2014-06-06 matches nothing.
  for (const auto& r : rows) {
    if (r.bet_type == bet_type && r.from_date <= date_iso && date_iso <= end_of(r)) return r.payout_rate_bp;
  }
  throw TakeoutError("TAKEOUT_NO_RATE", "該当行なし: date=" + literal_text(date_iso) + " bet_type=" +
                                            literal_text(bet_type) + "（本表は2014-06-07以降のみ収載＝それ以前は非対応）");
}

// g_rates is assigned only after load_from succeeds, so a failure is retried on the next call. It
// is not replaced afterwards, so the returned reference stays valid once the lock is released.
const TakeoutRates& load() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_rates) g_rates = std::make_shared<const TakeoutRates>(load_from(compiled_table));
  return *g_rates;
}

std::int64_t rate_for(std::string_view date_iso, std::string_view bet_type) {
  return load().rate_for(date_iso, bet_type);
}

const std::string& version() { return load().version; }

}  // namespace trv::engine::takeout
