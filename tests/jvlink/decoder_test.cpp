// The decoder over hand-built records of every type, with the real layout file.
#include "jvlink/decoder.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "jvlink/codec.hpp"
#include "row_matchers.hpp"

namespace trv::jvlink {
namespace {

using namespace trv::testing;

// Built on first use and shared by the tests; it is const, so one test can't change it for the
// next.
const Decoder& decoder() {
  static const Decoder d;
  return d;
}

const std::string kId(kRaceId);

// Going is not copied from a field of its own: track 11 is turf, so it repeats the turf code "2"
// as an integer and ignores the dirt code "0". The date is the year and the month-day joined.
TEST(DecodeRa, RaceRowWithRenamesTypesAndGoing) {
  const auto row = decoder().decode_ra(ra_record().bytes());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->columns(), decoder().columns_of("races"));
  EXPECT_TRUE(RowIs(*row, {
      {"race_id", S(kId)}, {"date", S("2024-05-26")}, {"going", I(2)},
      {"data_kubun", S("7")}, {"kaisai_nen", S("2024")}, {"kaisai_gappi", S("0526")}, {"course_code", I(5)},
      {"kaisai_kai", S("02")}, {"kaisai_nichime", S("12")}, {"race_bango", S("11")}, {"yobi_code", S("7")},
      {"kyosomei_kubun", S("1")}, {"jusho_kaiji", S("091")}, {"grade", S("A")}, {"race_type", I(11)},
      {"kyoso_kigo_code", S("A01")}, {"juryo_shubetsu_code", S("3")}, {"kyoso_joken_code_2sai", S("000")},
      {"kyoso_joken_code_3sai", S("999")}, {"kyoso_joken_code_4sai", S("000")},
      {"kyoso_joken_code_5sai_ijo", S("000")}, {"kyoso_joken_code_saijakunen", S("999")},
      {"distance", I(2400)}, {"track_code", I(11)}, {"course_kubun", S("C")}, {"race_class", I(30000)},
      {"honshokin2", S("00012000")}, {"honshokin3", S("00007500")}, {"fukashokin1", S("00000850")},
      {"start_time", S("1540")}, {"n_registered", I(18)}, {"n_starters", I(18)}, {"nyusen_tosu", S("18")},
      {"tenko_code", S("1")}, {"shiba_babajotai_code", S("2")}, {"dirt_babajotai_code", S("0")},
      {"zenhan_3f", S("352")}, {"zenhan_4f", S("474")}, {"kohan_3f", S("339")}, {"kohan_4f", S("455")},
      {"record_koshin_kubun", S("0")},
  }));
}

TEST(DecodeRa, GoingFollowsTheTrackAndIdentityNeedsSixteenCharacters) {
  struct Case {
    const char* track;
    const char* shiba;
    const char* dirt;
    Value going;
  };
  // Where the two going codes differ, the expected value shows which was read: {"24", "1", "3"}
  // gives 3, the dirt code, and {"11", "0", "3"} gives 0, the turf code. The steeplechase case
  // sets both to "1", so its null can only come from the track.
  const Case cases[] = {
      {"24", "1", "3", I(3)},   // dirt
      {"11", "0", "3", I(0)},   // turf, unset: 0 stays 0
      {"11", " ", "3", N},      // blank going
      {"51", "1", "1", N},      // steeplechase
      {"11", "X", "1", S("X")}, // not an integer: the text
  };
  for (const auto& c : cases) {
    auto r = ra_record();
    r.put(706, c.track).put(889, c.shiba).put(890, c.dirt);
    const auto row = decoder().decode_ra(r.bytes());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at("going"), c.going) << c.track << c.shiba << c.dirt;
  }
  auto short_id = ra_record();
  short_id.put(27, " ");  // race number "1 ": 15 characters once blanks are removed
  EXPECT_FALSE(decoder().decode_ra(short_id.bytes()));
  auto bad = ra_record();
  bad.put(26, "\x85");  // a lead byte without its pair inside the race id
  // Text that can't be decoded is an error and throws, unlike an incomplete id, which gives an
  // empty result.
  EXPECT_THROW(decoder().decode_ra(bad.bytes()), CodecError);
}

// One record gives two rows: the runner's entry in this race and the horse itself, with the sex in
// both. Types go by column: weight carried and odds become decimals (57.0, 46.2) and finish_pos
// the integer 1, while nyusen_juni stays the text "01" and time the text "2241".
TEST(DecodeSe, EntryAndHorseRows) {
  const auto rows = decoder().decode_se(se_record().bytes());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(RowIs(rows->entry, {
      {"race_id", S(kId)}, {"horse_id", S("2021105678")}, {"data_kubun", S("7")}, {"kaisai_nen", S("2024")},
      {"kaisai_gappi", S("0526")}, {"keibajo_code", S("05")}, {"kaisai_kaiji", S("02")},
      {"kaisai_nichiji", S("12")}, {"race_bango", S("11")}, {"waku", I(3)}, {"umaban", I(5)},
      {"umakigo_code", S("00")}, {"sex", I(1)}, {"hinshu_code", S("1")}, {"moshoku_code", S("03")},
      {"barei", S("03")}, {"tozai_shozoku_code", S("2")}, {"trainer_id", S("01234")}, {"trainer_name", S("安田翔")},
      {"banushi_code", S("123456")}, {"weight_carried", R(57.0)}, {"henkomae_futan_juryo", S("570")},
      {"blinker", I(0)}, {"jockey_id", S("00666")}, {"henkomae_kishu_code", S("00666")},
      {"jockey_name", S("横山典")}, {"apprentice", I(0)}, {"henkomae_kishu_minarai_code", S("0")},
      {"horse_weight", I(486)}, {"zogen_fugo", S("+")}, {"zogen_sa", S("004")}, {"ijo_kubun", I(0)},
      {"nyusen_juni", S("01")}, {"finish_pos", I(1)}, {"dochaku_kubun", S("0")}, {"dochaku_tosu", S("0")},
      {"time", S("2241")}, {"corner_pos_2", I(5)}, {"corner_pos_3", I(4)}, {"corner_pos_4", I(3)},
      {"odds", R(46.2)}, {"popularity", I(9)}, {"prize_won", I(30000)}, {"last3f", I(336)}, {"kyaku", I(3)},
  }));
  // The owner's name (BANUSHIMEI) is not materialised.
  EXPECT_FALSE(rows->entry.has("banushimei"));
  EXPECT_TRUE(RowIs(rows->horse, {{"horse_id", S("2021105678")}, {"birth_year", I(2021)}, {"sex", I(1)},
                                  {"name", S("ダノンデサイル")}}));
  // The exact list pins the order and shows that the horse row takes nothing else from the record.
  EXPECT_EQ(rows->horse.columns(), (std::vector<std::string>{"horse_id", "birth_year", "sex", "name"}));

  auto no_horse = se_record();
  // Ten blanks wipe out the horse id. The whole result is then empty, the entry included, though
  // the race id and horse number are still there.
  no_horse.put(31, "          ");
  EXPECT_FALSE(decoder().decode_se(no_horse.bytes()));
}

// Times stay text, sentinels included: "0000" in the first record and "9999" in the second come
// through unchanged, so a reader of these rows must tell them from real times.
TEST(DecodeTraining, RawTimesWithSentinelsAndTheKey) {
  const auto hanro = decoder().decode_hc(hc_record().bytes());
  ASSERT_TRUE(hanro);
  EXPECT_TRUE(RowIs(*hanro, {{"date", S("2024-05-22")}, {"tresen", S("1")}, {"chokyo_date", S("20240522")},
                             {"chokyo_time", S("0712")}, {"horse_id", S("2021105678")}, {"haron4", S("0000")},
                             {"lap4", S("000")}, {"haron3", S("3841")}, {"lap3", S("126")}, {"haron2", S("2585")},
                             {"lap2", S("125")}, {"lap1", S("121")}}));
  const auto wood = decoder().decode_wc(wc_record().bytes());
  ASSERT_TRUE(wood);
  EXPECT_TRUE(RowIs(*wood, {{"date", S("2024-05-22")}, {"tresen", S("0")}, {"chokyo_date", S("20240522")},
                            {"chokyo_time", S("0630")}, {"horse_id", S("2021105678")}, {"course", S("2")},
                            {"baba_mawari", S("1")}, {"haron10", S("9999")}, {"lap10", S("999")},
                            {"haron4", S("5120")}, {"lap4", S("128")}, {"haron3", S("3840")}, {"lap3", S("125")},
                            {"haron2", S("2590")}, {"lap2", S("124")}, {"lap1", S("118")}}));
  // The key fields lie back to back: tresen takes 1 byte at 12, the date 8 at 13, the time 4 at 21
  // and the horse id 10 at 25. Each is blanked alone in a fresh record, and one missing is enough
  // to drop the row.
  for (const std::size_t pos : {12u, 13u, 21u, 25u}) {
    auto r = hc_record();
    r.put(pos, std::string(pos == 12 ? 1 : pos == 21 ? 4 : pos == 13 ? 8 : 10, ' '));
    EXPECT_FALSE(decoder().decode_hc(r.bytes())) << pos;
  }
  auto bad_date = hc_record();
  // The key text is present, so the row stays and only the derived date becomes null; chokyo_date
  // is not a key that must parse.
  bad_date.put(13, "2024052X");
  EXPECT_EQ(decoder().decode_hc(bad_date.bytes())->at("date"), N);
}

TEST(DecodeHr, PayoutsFlagsRefundsAndScalars) {
  const auto out = decoder().decode_hr(hr_record().bytes());
  ASSERT_TRUE(out);
  const auto& payouts = out->at("payouts");
  // slot_no keeps its gaps and is no running count: bet type 1 has slots 1 and 3 but no row for
  // slot 2. A combo of "00" still gives a row, with status "empty", and the 70 yen against
  // "000000" is marked "special_or_void" rather than "ok".
  const std::vector<std::tuple<int, int, const char*, int, int, const char*>> want = {
      {1, 1, "05", 250, 3, "ok"},        {1, 3, "00", 0, 0, "empty"},      {2, 1, "05", 120, 3, "ok"},
      {2, 2, "12", 300, 7, "ok"},        {2, 3, "01", 110, 1, "ok"},       {3, 1, "36", 1520, 8, "ok"},
      {4, 1, "0512", 4560, 15, "ok"},    {5, 1, "0512", 1230, 14, "ok"},   {5, 2, "0105", 340, 3, "ok"},
      {5, 3, "0112", 890, 10, "ok"},     {6, 1, "0512", 8000, 25, "ok"},
      {7, 1, "000000", 70, 0, "special_or_void"}, {8, 1, "051201", 50000, 120, "ok"},
  };
  // Must stop the test on a mismatch, since the loop indexes payouts by the length of want.
  ASSERT_EQ(payouts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [bt, slot, combo, pay, pop, status] = want[i];
    EXPECT_TRUE(RowIs(payouts[i], {{"race_id", S(kId)}, {"bet_type", I(bt)}, {"slot_no", I(slot)},
                                   {"combo", S(combo)}, {"pay_yen", I(pay)}, {"popularity", I(pop)},
                                   {"status", S(status)}}))
        << i;
  }
  // Three flag blocks merge into one row per bet type; the reserved sixth
  // position gives none.
  const auto& flags = out->at("race_bet_status_hr");
  ASSERT_EQ(flags.size(), 8u);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const int bt = static_cast<int>(i) + 1;
    // Each flag is raised for a different bet type (3, 7 and 1), so a flag read into the wrong
    // column or row would show.
    EXPECT_TRUE(RowIs(flags[i], {{"race_id", S(kId)}, {"bet_type", I(bt)}, {"fuseiritsu", S(bt == 3 ? "1" : "0")},
                                 {"tokubarai", S(bt == 7 ? "1" : "0")}, {"henkan", S(bt == 1 ? "1" : "0")}}))
        << bt;
  }
  const auto& refunds = out->at("race_refunds");
  ASSERT_EQ(refunds.size(), 1u);
  // rectype tells which record reported the refund: an H1 record fills a table of the same name,
  // marked "H1".
  EXPECT_TRUE(RowIs(refunds[0], {{"race_id", S(kId)}, {"refund_kind", S("uma")}, {"number", I(7)},
                                 {"rectype", S("HR")}}));
  const auto& meta = out->at("race_meta_hr");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].columns().front(), "race_id");
  EXPECT_TRUE(RowIs(meta[0], {{"race_id", S(kId)}, {"data_kubun", S("1")}, {"make_date", S("20240526")},
                              {"toroku_tosu", S("18")}, {"shusso_tosu", S("17")}}));
}

TEST(DecodeH1, VotesTotalsAndValidVotes) {
  const auto out = decoder().decode_h1(h1_record().bytes());
  ASSERT_TRUE(out);
  const auto& votes = out->at("votes_final");
  ASSERT_EQ(votes.size(), 6u);
  EXPECT_TRUE(RowIs(votes[0], {{"race_id", S(kId)}, {"bet_type", I(1)}, {"combo", S("01")},
                               {"votes_x100", I(12345)}, {"popularity", I(5)}, {"status", S("ok")}}));
  // An unbacked horse and a scratched one are told apart: "no_vote" carries an explicit 0, while
  // the "cancel_pre" row below names no vote count.
  EXPECT_TRUE(RowIs(votes[1], {{"race_id", S(kId)}, {"bet_type", I(1)}, {"combo", S("02")},
                               {"votes_x100", I(0)}, {"status", S("no_vote")}}));
  EXPECT_TRUE(RowIs(votes[2], {{"race_id", S(kId)}, {"bet_type", I(1)}, {"combo", S("03")},
                               {"status", S("cancel_pre")}}));
  EXPECT_TRUE(RowIs(votes[3], {{"race_id", S(kId)}, {"bet_type", I(2)}, {"combo", S("01")},
                               {"votes_x100", I(4321)}, {"popularity", I(2)}, {"status", S("ok")}}));
  EXPECT_TRUE(RowIs(votes[4], {{"race_id", S(kId)}, {"bet_type", I(4)}, {"combo", S("0102")},
                               {"votes_x100", I(54321)}, {"popularity", I(1)}, {"status", S("ok")}}));
  // 816 is the number of three-horse sets from 18 runners (18 x 17 x 16 / 6), so a popularity can
  // need three digits here.
  EXPECT_TRUE(RowIs(votes[5], {{"race_id", S(kId)}, {"bet_type", I(7)}, {"combo", S("161718")},
                               {"votes_x100", I(77)}, {"popularity", I(816)}, {"status", S("ok")}}));

  const auto& status = out->at("race_bet_status_h1");
  ASSERT_EQ(status.size(), 7u);
  // Valid votes equal the total less the refunds: 500 - 20 = 480. The next row has a refund count
  // but names neither a total nor valid votes.
  EXPECT_TRUE(RowIs(status[0], {{"race_id", S(kId)}, {"bet_type", I(1)}, {"hatsubai_flag", S("7")},
                                {"total_votes_x100", I(500)}, {"refund_votes_x100", I(20)},
                                {"valid_votes_x100", I(480)}}));
  EXPECT_TRUE(RowIs(status[1], {{"race_id", S(kId)}, {"bet_type", I(2)}, {"hatsubai_flag", S("7")},
                                {"refund_votes_x100", I(0)}}));
  // A flag of "0" drops neither this row nor the votes: votes[5] is of the same bet type.
  EXPECT_TRUE(RowIs(status[6], {{"race_id", S(kId)}, {"bet_type", I(7)}, {"hatsubai_flag", S("0")}}));
  const auto& refunds = out->at("race_refunds");
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_TRUE(RowIs(refunds[0], {{"race_id", S(kId)}, {"refund_kind", S("uma")}, {"number", I(7)},
                                 {"rectype", S("H1")}}));
  EXPECT_TRUE(RowIs(out->at("race_meta_h1").at(0),
                    {{"race_id", S(kId)}, {"data_kubun", S("4")}, {"make_date", S("20240526")},
                     {"toroku_tosu", S("18")}, {"shusso_tosu", S("17")}, {"fukusho_chakubarai_key", S("3")}}));
}

TEST(DecodeO1, StatusesCapsOfBothErasAndAnnouncementTime) {
  const std::string id(kRaceId);
  // The announcement time "00000000" is expected back as empty text, not as null.
  const auto out = decoder().decode_o1(o1_record(kRaceId, "4", "00000000").bytes());
  ASSERT_TRUE(out);
  const auto& odds = out->at("odds_final");
  ASSERT_EQ(odds.size(), 10u);
  // Puts the five columns shared by the odds rows before those a case names, so a case lists only
  // what sets it apart.
  auto common_cols = [&](std::initializer_list<std::pair<const char*, Value>> rest, int bt, const char* combo) {
    std::vector<std::pair<const char*, Value>> all = {
        {"race_id", S(id)}, {"bet_type", I(bt)}, {"combo", S(combo)}, {"happyo_time", S("")}, {"data_kubun", S("4")}};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // Looks both ways: the named columns must match, and those of the four value columns that a case
  // leaves out must be null, so a scratched horse can't pass with stray odds. As i is the row's
  // place in the table, the order is checked too.
  auto check = [&](std::size_t i, int bt, const char* combo, std::initializer_list<std::pair<const char*, Value>> rest) {
    const auto expected = common_cols(rest, bt, combo);
    for (const auto& [name, value] : expected) EXPECT_EQ(odds[i].at(name), value) << i << " " << name;
    for (const char* col : {"odds_low_x10", "odds_high_x10", "status", "popularity"}) {
      bool named = false;
      for (const auto& e : expected) named = named || std::string(e.first) == col;
      if (!named) {
        EXPECT_EQ(odds[i].at(col), N) << i << " " << col;
      }
    }
  };
  check(0, 1, "01", {{"odds_low_x10", I(35)}, {"status", S("ok")}, {"popularity", I(1)}});
  // A capped price keeps its number, so only the status tells it from a real one.
  check(1, 1, "02", {{"odds_low_x10", I(9999)}, {"status", S("cap")}, {"popularity", I(18)}});
  check(2, 1, "03", {{"status", S("cancel_pre")}});
  check(3, 1, "04", {{"status", S("cancel_post")}});
  // Popularity can outlive the odds: it is 0 for "no_vote" and 7 for "invalid", whereas both
  // cancel rows have none.
  check(4, 1, "05", {{"status", S("no_vote")}, {"popularity", I(0)}});
  check(5, 1, "06", {{"status", S("invalid")}, {"popularity", I(7)}});
  check(6, 2, "01", {{"odds_low_x10", I(11)}, {"odds_high_x10", I(15)}, {"status", S("ok")}, {"popularity", I(1)}});
  // For this race 99.9 is an ordinary place price and 999.9 the cap; the old record below swaps
  // the two.
  check(7, 2, "02", {{"odds_low_x10", I(999)}, {"odds_high_x10", I(999)}, {"status", S("ok")}, {"popularity", I(18)}});
  check(8, 2, "03", {{"odds_low_x10", I(9999)}, {"odds_high_x10", I(9999)}, {"status", S("cap")}, {"popularity", I(17)}});
  check(9, 3, "12", {{"odds_low_x10", I(123)}, {"status", S("ok")}, {"popularity", I(1)}});

  // The rows go by bet type from 1, so index i holds bet type i + 1.
  const auto& status = out->at("race_bet_status_odds");
  ASSERT_EQ(status.size(), 3u);
  const std::int64_t totals[] = {123456, 23456, 3456};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(RowIs(status[static_cast<std::size_t>(i)],
                      {{"race_id", S(id)}, {"bet_type", I(i + 1)}, {"data_kubun", S("4")}, {"happyo_time", S("")},
                       {"hatsubai_flag", S("7")}, {"total_votes_x100", I(totals[i])}}));
  }
  EXPECT_TRUE(RowIs(out->at("race_meta_odds").at(0),
                    {{"race_id", S(id)}, {"rectype", S("O1")}, {"data_kubun", S("4")}, {"happyo_time", S("")},
                     {"make_date", S("20240526")}, {"toroku_tosu", S("18")}, {"shusso_tosu", S("18")},
                     {"fukusho_chakubarai_key", S("3")}}));

  // Before 14 August 2004 place odds of 99.9 are capped; 999.9 is plain.
  const auto old = decoder().decode_o1(o1_record(kOldRaceId, "1", "06011530").bytes());
  ASSERT_TRUE(old);
  const auto& old_odds = old->at("odds_final");
  // The same row positions as in the newer record, with the statuses swapped; the odds of 999 are
  // stored alike in both.
  EXPECT_EQ(old_odds[7].at("status"), S("cap"));
  EXPECT_EQ(old_odds[7].at("odds_low_x10"), I(999));
  EXPECT_EQ(old_odds[8].at("status"), S("ok"));
  EXPECT_EQ(old_odds[0].at("happyo_time"), S("06011530"));
  EXPECT_EQ(old_odds[0].at("data_kubun"), S("1"));
}

// O2 fills bet type 4 with one price a pair, O3 bet type 5 with a low and a high one.
TEST(DecodeO2O3, QuinellaAndQuinellaPlace) {
  const auto o2 = decoder().decode_o2(o2_record().bytes());
  ASSERT_TRUE(o2);
  const auto& odds = o2->at("odds_final");
  ASSERT_EQ(odds.size(), 2u);
  EXPECT_EQ(odds[0].at("combo"), S("0102"));
  EXPECT_EQ(odds[0].at("odds_low_x10"), I(1234));
  EXPECT_EQ(odds[1].at("combo"), S("1718"));
  EXPECT_EQ(odds[1].at("status"), S("cap"));
  // The cap goes by bet type: 999999 here against 9999 for win.
  EXPECT_EQ(odds[1].at("odds_low_x10"), I(999999));
  EXPECT_EQ(odds[1].at("bet_type"), I(4));
  EXPECT_TRUE(RowIs(o2->at("race_bet_status_odds").at(0),
                    {{"race_id", S(kId)}, {"bet_type", I(4)}, {"data_kubun", S("5")}, {"happyo_time", S("")},
                     {"hatsubai_flag", S("7")}, {"total_votes_x100", I(765432)}}));

  const auto o3 = decoder().decode_o3(o3_record().bytes());
  ASSERT_TRUE(o3);
  const auto& wide = o3->at("odds_final");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].at("odds_low_x10"), I(120));
  EXPECT_EQ(wide[0].at("odds_high_x10"), I(150));
  EXPECT_EQ(wide[0].at("bet_type"), I(5));
  EXPECT_EQ(wide[1].at("status"), S("cancel_pre"));
  EXPECT_EQ(wide[1].at("popularity"), N);
}

// The one-bet-type read against the whole record's odds rows: the same
// combinations and values, for every bet type of each record (a repeated
// horse number, a cut record and an old-era record among them).
TEST(DecodeOdds, OneBetTypeEqualsTheRecordsOddsRows) {
  RecordBuilder repeated = o1_record(kRaceId, "1", "05261440");
  repeated.put_in(44, 8, 7, 1, "02" "0123" "  ");  // horse 02 again: new odds, blank popularity
  repeated.put_in(44, 8, 8, 1, "01" "    " "03");  // horse 01 again: blank odds keep theirs
  // The records are held as strings of their own, so their bytes outlive the temporary builders.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"O1", o1_record(kRaceId, "4", "00000000").str()},
      {"O1", o1_record(kOldRaceId, "1", "06011530").str()},
      {"O1", o1_record(kRaceId, "4", "00000000").str().substr(0, 273)},
      {"O1", repeated.str()},
      {"O2", o2_record().str()},
      {"O3", o3_record().str()},
  };
  for (const auto& [type, bytes] : records) {
    const auto whole = type == "O1" ? decoder().decode_o1(bytes)
                                    : type == "O2" ? decoder().decode_o2(bytes) : decoder().decode_o3(bytes);
    ASSERT_TRUE(whole);
    // Asks also for bet types the record doesn't hold. Then expected is empty, and as an optional
    // without a value doesn't equal an empty list, decode_odds must return a list with no rows
    // rather than no list.
    for (int bt = 1; bt <= 8; ++bt) {
      std::vector<OddsEntry> expected;
      for (const Row& row : whole->at(ODDS_TABLE)) {
        if (row.at("bet_type") != Value(std::int64_t{bt})) continue;
        expected.push_back({std::get<std::string>(row.at("combo")), row.at("odds_low_x10"), row.at("status"),
                            row.at("popularity")});
      }
      EXPECT_EQ(decoder().decode_odds(type, bt, bytes), expected) << type << " " << bt;
    }
  }
  const auto merged = decoder().decode_odds("O1", 1, repeated.bytes());
  ASSERT_TRUE(merged);
  // Still six: a repeat updates the row that horse already has instead of adding one.
  ASSERT_EQ(merged->size(), 6u);
  // Horse 01 keeps its odds of 35 because the repeat's are blank, but takes popularity 3 and the
  // repeat's status "unregistered". Horse 02 goes to 123 and "ok" and keeps popularity 18, the
  // repeat's being blank. So a blank value doesn't overwrite, but the status does.
  EXPECT_EQ((*merged)[0], (OddsEntry{"01", I(35), S("unregistered"), I(3)}));
  EXPECT_EQ((*merged)[1], (OddsEntry{"02", I(123), S("ok"), I(18)}));
  // No race identity: no rows, as with the whole record.
  EXPECT_FALSE(decoder().decode_odds("O1", 1, repeated.str().substr(0, 20)));
}

TEST(DecodeWh, WeightsWithSentinels) {
  const auto out = decoder().decode_wh(wh_record().bytes());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->tables().size(), 1u);
  const auto& rows = out->at("weights");
  // Five rows, for horses 1, 2, 3, 4 and 6: a row's index is not its horse number, so go by
  // umaban.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].columns(), WEIGHT_COLUMNS);
  auto base = [&](int umaban) { return std::pair<const char*, Value>{"umaban", I(umaban)}; };
  const std::pair<const char*, Value> race{"race_id", S(kId)};
  const std::pair<const char*, Value> time{"happyo_time", S("05261450")};
  EXPECT_TRUE(RowIs(rows[0], {race, time, base(1), {"horse_name", S("アイウエオ")}, {"weight", I(486)},
                              {"weight_status", S("ok")}, {"sign", S("+")}, {"diff", I(4)}, {"diff_status", S("ok")}}));
  // diff already carries the sign: "-" and 12 give -12. The sign column keeps the mark as well, so
  // applying it again would turn the loss into a gain.
  EXPECT_TRUE(RowIs(rows[1], {race, time, base(2), {"horse_name", S("ダノンデサイル")}, {"weight", I(512)},
                              {"weight_status", S("ok")}, {"sign", S("-")}, {"diff", I(-12)}, {"diff_status", S("ok")}}));
  EXPECT_TRUE(RowIs(rows[2], {race, time, base(3), {"weight_status", S("unmeasured")}, {"diff_status", S("unmeasured")}}));
  EXPECT_TRUE(RowIs(rows[3], {race, time, base(4), {"weight_status", S("cancel")}, {"diff_status", S("none")}}));
  // Weight and difference have separate statuses: this horse has no weight but a valid difference
  // of 0.
  EXPECT_TRUE(RowIs(rows[4], {race, time, base(6), {"weight_status", S("none")}, {"sign", S("+")}, {"diff", I(0)},
                              {"diff_status", S("ok")}}));
}

TEST(Decoder, ShortRecordsReadBlankPastTheirEnd) {
  // Cut inside the first place element: the win odds survive, the place low
  // odds too, nothing past the cut.
  const std::string cut = o1_record(kRaceId, "4", "00000000").str().substr(0, 273);
  const auto out = decoder().decode_o1(cut);
  ASSERT_TRUE(out);
  const auto& odds = out->at("odds_final");
  // Six win rows and one place row: the 273 bytes still hold the first place element's horse
  // number and low odds, and later elements give no rows.
  ASSERT_EQ(odds.size(), 7u);
  EXPECT_EQ(odds[6].at("combo"), S("01"));
  EXPECT_EQ(odds[6].at("odds_low_x10"), I(11));
  EXPECT_EQ(odds[6].at("odds_high_x10"), N);  // the cut falls inside it
  // With the high odds gone the row is "unregistered" although its low odds were read, so
  // odds_low_x10 alone doesn't show a usable price.
  EXPECT_EQ(odds[6].at("status"), S("unregistered"));
  // The three bet type rows remain, but their totals lay past the cut and read as null, not 0.
  EXPECT_TRUE(out->at("race_bet_status_odds").size() == 3u);
  EXPECT_EQ(out->at("race_bet_status_odds")[0].at("total_votes_x100"), N);
  // A record cut inside its race id has no identity.
  EXPECT_FALSE(decoder().decode_o1(cut.substr(0, 20)));
  // An empty record ends the same way, with an empty result and no throw.
  EXPECT_FALSE(decoder().decode_wh(""));
}

}  // namespace
}  // namespace trv::jvlink
