/*
 * Resolves the field and group places of the three odds records once, in the constructor, and then
 * fills records from a race and its odds boards. put() calls put_one() for each record, which
 * writes the key and heads and passes each combination of a sold pool to put_cell(). The place
 * arrays are indexed by record number 1 to 3 or bet type 1 to 5, with index 0 unused.
 */
#include "tools/jvsim/odds_records.hpp"

#include "common/dates.hpp"

namespace trv::jvsim {

KeyPlaces::KeyPlaces(const RecordType& t, const char* kai_name, const char* nichime_name)
    : nen(t.field("KAISAI_NEN")),
      gappi(t.field("KAISAI_GAPPI")),
      jo(t.field("KEIBAJO_CODE")),
      kai(t.field(kai_name)),
      nichime(t.field(nichime_name)),
      race(t.field("RACE_BANGO")) {}

// Month and day share one place: 5 April becomes 405, and number() adds the leading zeros.
void KeyPlaces::put(RecordBuffer& b, const RaceSpec& s) const {
  b.number(nen, s.date.year);
  b.number(gappi, s.date.month * 100 + s.date.day);
  b.number(jo, s.course);
  b.number(kai, s.kai);
  b.number(nichime, s.nichime);
  b.number(race, s.race_no);
}

OddsRecords::OddsRecords(const jvlink::Layout& l) : o1_(l, "O1"), o2_(l, "O2"), o3_(l, "O3") {
  const RecordType* os[4] = {nullptr, &o1_, &o2_, &o3_};
  for (int k = 1; k <= 3; ++k) {
    const RecordType& t = *os[k];
    key_[k] = KeyPlaces(t, "KAISAI_KAI", "KAISAI_NICHIME");
    kubun_[k] = t.field("DATA_KUBUN");
    make_[k] = t.field("MAKE_DATE");
    happyo_[k] = t.field("HAPPYO_TSUKIHIJIFUN");
    toroku_[k] = t.field("TOROKU_TOSU");
    shusso_[k] = t.field("SHUSSO_TOSU");
    flag_[k] = t.group("HATSUBAI_FLAG").ref("FLAG");
    total_[k] = t.group("HYOSU_GOKEI").ref("HYOSU");
  }
  o1_chakubarai_ = o1_.field("FUKUSHO_CHAKUBARAI_KEY");
  const GroupRef og[6] = {GroupRef(), o1_.group("ODDS_TANSHO"), o1_.group("ODDS_FUKUSHO"),
                          o1_.group("ODDS_WAKUREN"), o2_.group("ODDS_UMAREN"), o3_.group("ODDS_WIDE")};
  for (int bt = 1; bt <= 5; ++bt) {
    // Bet types 2 and 5 are quoted as a range. For the others high_ keeps its default of length 0
    // and is not written.
    const bool range = bt == 2 || bt == 5;
    combo_[bt] = og[bt].ref(bt <= 2 ? "UMABAN" : "KUMIBAN");
    low_[bt] = og[bt].ref(range ? "ODDS_SAITEI" : "ODDS");
    if (range) high_[bt] = og[bt].ref("ODDS_SAIKO");
    ninki_[bt] = og[bt].ref("NINKIJUN");
  }
}

// Returning before the combination is written leaves the whole element blank. In the other states
// the combination is written, and only an Ok cell gets a popularity; for the rest that place stays
// blank.
void OddsRecords::put_cell(RecordBuffer& b, int bt, int c, const OddsCell& cell) const {
  if (cell.state == OddsCell::Blank) return;
  b.text(combo_[bt].at(c), combo_text(bt, c));
  const bool range = bt == 2 || bt == 5;
  auto put = [&](const Place& p, std::int64_t v) {
    switch (cell.state) {
      case OddsCell::Ok: b.number(p, v); break;
      case OddsCell::NoVote: b.fill(p, '0'); break;
      case OddsCell::CancelPre: b.fill(p, '-'); break;
      case OddsCell::CancelPost: b.fill(p, '*'); break;
      default: break;
    }
  };
  put(low_[bt].at(c), cell.low);
  if (range) put(high_[bt].at(c), cell.high);
  if (cell.state == OddsCell::Ok) b.number(ninki_[bt].at(c), cell.popularity);
}

void OddsRecords::put_one(std::string& to, int k, const Race& race, Day made, const char* kubun,
                          const std::string& happyo, const OddsBoards& boards, const PoolTotals& totals) const {
  const RecordType& t = k == 1 ? o1_ : k == 2 ? o2_ : o3_;
  RecordBuffer b(t);
  b.text(kubun_[k], kubun);
  b.text(make_[k], common::format_compact_date(common::civil_from_days(made)));
  key_[k].put(b, race.spec);
  b.text(happyo_[k], happyo);
  b.number(toroku_[k], race.n_registered);
  b.number(shusso_[k], race.n_starters);
  // The position in this list is the element of the flag and total groups: in O1, win is 0, place
  // 1 and bracket quinella 2. O2 and O3 have their one pool at 0.
  const std::vector<int> bts = k == 1 ? std::vector<int>{1, 2, 3} : std::vector<int>{k == 2 ? 4 : 5};
  for (std::size_t i = 0; i < bts.size(); ++i) {
    const int bt = bts[i];
    const Pool& p = race.pools[bt];
    const auto slot = static_cast<std::int64_t>(i);
    b.text(flag_[k].at(slot), p.sold ? "7" : "0");
    b.number(total_[k].at(slot), totals[bt]);
    // An unsold pool still gets its flag and total, but none of its combinations.
    if (!p.sold) continue;
    const auto& cells = boards[bt];
    // Cell c goes to element c, so the boards must keep the order of combo_horses(). The double
    // bound also covers an empty board, which writes nothing.
    for (int c = 0; c < static_cast<int>(cells.size()) && c < combo_[bt].count; ++c) put_cell(b, bt, c, cells[c]);
  }
  if (k == 1) b.number(o1_chakubarai_, race.places_paid);
  b.append_to(to);
}

void OddsRecords::put(std::string& to1, std::string& to2, std::string& to3, const Race& race, Day made,
                      const char* kubun, const std::string& happyo, const OddsBoards& boards,
                      const PoolTotals& totals) const {
  // Each call appends one finished record, so with one string for all three the records follow in
  // the order O1, O2, O3.
  put_one(to1, 1, race, made, kubun, happyo, boards, totals);
  put_one(to2, 2, race, made, kubun, happyo, boards, totals);
  put_one(to3, 3, race, made, kubun, happyo, boards, totals);
}

}  // namespace trv::jvsim
