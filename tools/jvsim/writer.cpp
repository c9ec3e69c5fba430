/*
 * Turns simulated races, odds, payouts and workouts into records laid out by a jvlink::Layout and
 * writes them under one output folder, as a stored tree and a race-day tree. The public calls
 * forward to one Impl, which looks up its record fields by name at construction and then fills a
 * RecordBuffer per record. Records gather in strings, one string per output file, and a file is
 * written only once its string is complete, because files are created exclusively and not appended
 * to. Races pass through the same RA and SE code several times, with a Stage value deciding which
 * figures show. The summary counts records as they are appended, and files and bytes after a
 * successful write.
 */
#include "tools/jvsim/writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/errors.hpp"
#include "tools/jvsim/encoder.hpp"
#include "tools/jvsim/odds_records.hpp"

namespace trv::jvsim {

namespace fs = std::filesystem;
using common::CivilDate;

namespace {

// Year, month, day, hour, minute and second, zero-padded and run together, so that file names sort
// in time order: 18:00:00 on 5 April 2024 gives 20240405180000.
std::string stamp_of(Day day, int hh, int mm, int ss) {
  const CivilDate d = common::civil_from_days(day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", d.year, d.month, d.day, hh, mm, ss);
  return buf;
}

std::string ymd(Day day) { return common::format_compact_date(common::civil_from_days(day)); }

// m ss t from tenths of a second.
std::int64_t mss_t(int tenths) {
  // 943 tenths (1:34.3) has 943 / 600 = 1 minute, 343 / 10 = 34 seconds and 3 tenths, so 1000 +
  // 340 + 3 = 1343. Zero and negative times give 0, which the records use for "no time".
  if (tenths <= 0) return 0;
  return (tenths / 600) * 1000 + (tenths % 600 / 10) * 10 + tenths % 10;
}

}  // namespace

// Keeps the resolved field places, the cp932 name caches and the running summary for the whole
// life of a Writer. Several arrays below are indexed by the number that the data itself uses (pool
// number, furlong count), so they are one larger than the highest index and their lowest elements
// stay unresolved.
struct Writer::Impl {
  fs::path out;
  // Held by reference, so the caller's Layout must outlive the Writer.
  const jvlink::Layout& layout;
  WriteSummary sum;
  RecordType ra, se, hr, h1, wh, hc, wc;
  OddsRecords odds;

  // RA
  KeyPlaces ra_key;
  Place ra_kubun, ra_make, ra_yobi, ra_tokubetsu, ra_hondai, ra_fukudai, ra_kakkonai, ra_hondai_en, ra_fukudai_en,
      ra_kakkonai_en, ra_r10, ra_r6, ra_r3, ra_name_kubun, ra_kaiji, ra_grade, ra_grade_before, ra_shubetsu, ra_kigo,
      ra_juryo, ra_joken_name, ra_kyori, ra_kyori_before, ra_track, ra_track_before, ra_ck, ra_ck_before, ra_hasso,
      ra_hasso_before, ra_toroku, ra_shusso, ra_nyusen, ra_tenko, ra_shiba, ra_dirt, ra_mile, ra_z3, ra_z4, ra_k3,
      ra_k4, ra_record;
  Place ra_joken[5], ra_hon[7], ra_hon_before[5], ra_fuka[5], ra_fuka_before[3];
  ChildRef ra_lap, ra_corner_no, ra_corner_laps, ra_corner_text;
  // SE
  KeyPlaces se_key;
  Place se_kubun, se_make, se_waku, se_umaban, se_id, se_name, se_symbol, se_sex, se_breed, se_coat, se_age, se_tozai,
      se_trainer, se_trainer_name, se_owner, se_owner_name, se_silks, se_futan, se_futan_before, se_blinker,
      se_jockey, se_jockey_before, se_jockey_name, se_jockey_name_before, se_minarai, se_minarai_before, se_weight,
      se_sign, se_diff, se_ijo, se_nyusen, se_kakutei, se_dochaku, se_dochaku_n, se_time, se_margin[3], se_corner[4],
      se_odds, se_ninki, se_prize, se_fuka, se_k4, se_k3, se_time_sa, se_record, se_mining, se_mining_time,
      se_mining_plus, se_mining_minus, se_mining_rank, se_kyaku;
  ChildRef se_aite_id, se_aite_name;
  // HR
  KeyPlaces hr_key;
  Place hr_kubun, hr_make, hr_toroku, hr_shusso;
  ChildRef hr_fuseiritsu, hr_tokubarai, hr_henkan, hr_uma, hr_waku, hr_dowaku;
  // Indexed by pool number 1 to 8; element 0 is unused.
  ChildRef hr_pay_key[9], hr_pay_yen[9], hr_pay_ninki[9];
  // H1
  KeyPlaces h1_key;
  Place h1_kubun, h1_make, h1_toroku, h1_shusso, h1_chakubarai;
  ChildRef h1_flag, h1_uma, h1_waku, h1_dowaku, h1_total, h1_refund;
  // Indexed by pool number 1 to 7; H1 has no votes for pool 8 here, and element 0 is unused.
  ChildRef h1_key_of[8], h1_votes[8], h1_ninki[8];
  // WH
  KeyPlaces wh_key;
  Place wh_kubun, wh_make, wh_happyo;
  ChildRef wh_umaban, wh_name, wh_weight, wh_sign, wh_diff;
  // HC, WC
  Place hc_kubun, hc_make, hc_tresen, hc_date, hc_time, hc_id, hc_haron[5], hc_lap[5];
  Place wc_kubun, wc_make, wc_tresen, wc_date, wc_time, wc_id, wc_course, wc_mawari, wc_haron[11], wc_lap[11];

  // cp932 texts of the world's people and horses, made once.
  std::vector<std::string> horse_names, jockey_names, trainer_names, owner_names, silks_texts;

  Impl(const fs::path& o, const jvlink::Layout& l)
      : out(o),
        layout(l),
        ra(l, "RA"),
        se(l, "SE"),
        hr(l, "HR"),
        h1(l, "H1"),
        wh(l, "WH"),
        hc(l, "HC"),
        wc(l, "WC"),
        odds(l) {
    // Runs in the body because it needs the record types, which the initialiser list has just
    // built.
    resolve();
  }

  // Looks up the fields by name once, so that the put_ methods work with places and do no name
  // lookups per record. A field that a put_ method is to write needs its line here first.
  void resolve() {
    ra_key = KeyPlaces(ra, "KAISAI_KAI", "KAISAI_NICHIME");
    ra_kubun = ra.field("DATA_KUBUN");
    ra_make = ra.field("MAKE_DATE");
    ra_yobi = ra.field("YOBI_CODE");
    ra_tokubetsu = ra.field("TOKUBETSU_KYOSO_BANGO");
    ra_hondai = ra.field("KYOSOMEI_HONDAI");
    ra_fukudai = ra.field("KYOSOMEI_FUKUDAI");
    ra_kakkonai = ra.field("KYOSOMEI_KAKKONAI");
    ra_hondai_en = ra.field("KYOSOMEI_HONDAI_ENG");
    ra_fukudai_en = ra.field("KYOSOMEI_FUKUDAI_ENG");
    ra_kakkonai_en = ra.field("KYOSOMEI_KAKKONAI_ENG");
    ra_r10 = ra.field("KYOSOMEI_RYAKUSHO_10");
    ra_r6 = ra.field("KYOSOMEI_RYAKUSHO_6");
    ra_r3 = ra.field("KYOSOMEI_RYAKUSHO_3");
    ra_name_kubun = ra.field("KYOSOMEI_KUBUN");
    ra_kaiji = ra.field("JUSHO_KAIJI");
    ra_grade = ra.field("GRADE_CODE");
    ra_grade_before = ra.field("HENKOMAE_GRADE_CODE");
    ra_shubetsu = ra.field("KYOSO_SHUBETSU_CODE");
    ra_kigo = ra.field("KYOSO_KIGO_CODE");
    ra_juryo = ra.field("JURYO_SHUBETSU_CODE");
    // The order matters: put_ra picks ages by index, with 0 to 3 running from the youngest age
    // upwards and 4 standing apart as the SAIJAKUNEN field, which is filled for every race.
    static const char* joken[] = {"KYOSO_JOKEN_CODE_2SAI", "KYOSO_JOKEN_CODE_3SAI", "KYOSO_JOKEN_CODE_4SAI",
                                  "KYOSO_JOKEN_CODE_5SAI_IJO", "KYOSO_JOKEN_CODE_SAIJAKUNEN"};
    for (int i = 0; i < 5; ++i) ra_joken[i] = ra.field(joken[i]);
    ra_joken_name = ra.field("KYOSO_JOKEN_MEISHO");
    ra_kyori = ra.field("KYORI");
    ra_kyori_before = ra.field("HENKOMAE_KYORI");
    ra_track = ra.field("TRACK_CODE");
    ra_track_before = ra.field("HENKOMAE_TRACK_CODE");
    ra_ck = ra.field("COURSE_KUBUN");
    ra_ck_before = ra.field("HENKOMAE_COURSE_KUBUN");
    for (int i = 0; i < 7; ++i) ra_hon[i] = ra.field("HONSHOKIN" + std::to_string(i + 1));
    for (int i = 0; i < 5; ++i) ra_hon_before[i] = ra.field("HENKOMAE_HONSHOKIN" + std::to_string(i + 1));
    for (int i = 0; i < 5; ++i) ra_fuka[i] = ra.field("FUKASHOKIN" + std::to_string(i + 1));
    for (int i = 0; i < 3; ++i) ra_fuka_before[i] = ra.field("HENKOMAE_FUKASHOKIN" + std::to_string(i + 1));
    ra_hasso = ra.field("HASSO_JIKOKU");
    ra_hasso_before = ra.field("HENKOMAE_HASSO_JIKOKU");
    ra_toroku = ra.field("TOROKU_TOSU");
    ra_shusso = ra.field("SHUSSO_TOSU");
    ra_nyusen = ra.field("NYUSEN_TOSU");
    ra_tenko = ra.field("TENKO_CODE");
    ra_shiba = ra.field("SHIBA_BABAJOTAI_CODE");
    ra_dirt = ra.field("DIRT_BABAJOTAI_CODE");
    ra_lap = ra.group("LAP_TIME").ref("LAP_TIME");
    ra_mile = ra.field("SHOGAI_MILE_TIME");
    ra_z3 = ra.field("ZENHAN_3F");
    ra_z4 = ra.field("ZENHAN_4F");
    ra_k3 = ra.field("KOHAN_3F");
    ra_k4 = ra.field("KOHAN_4F");
    {
      const GroupRef g = ra.group("CORNER_TSUKA_JUNI");
      ra_corner_no = g.ref("CORNER");
      ra_corner_laps = g.ref("SHUKAISU");
      ra_corner_text = g.ref("KAKU_TSUKA_JUNI");
    }
    ra_record = ra.field("RECORD_KOSHIN_KUBUN");

    // SE names its meeting fields KAIJI and NICHIJI, where the other keyed records say KAI and
    // NICHIME, so the names are passed in for each record type.
    se_key = KeyPlaces(se, "KAISAI_KAIJI", "KAISAI_NICHIJI");
    se_kubun = se.field("DATA_KUBUN");
    se_make = se.field("MAKE_DATE");
    se_waku = se.field("WAKUBAN");
    se_umaban = se.field("UMABAN");
    se_id = se.field("KETTO_TOROKU_BANGO");
    se_name = se.field("BAMEI");
    se_symbol = se.field("UMAKIGO_CODE");
    se_sex = se.field("SEIBETSU_CODE");
    se_breed = se.field("HINSHU_CODE");
    se_coat = se.field("MOSHOKU_CODE");
    se_age = se.field("BAREI");
    se_tozai = se.field("TOZAI_SHOZOKU_CODE");
    se_trainer = se.field("CHOKYOSHI_CODE");
    se_trainer_name = se.field("CHOKYOSHIMEI_RYAKUSHO");
    se_owner = se.field("BANUSHI_CODE");
    se_owner_name = se.field("BANUSHIMEI");
    se_silks = se.field("FUKUSHOKU_HYOJI");
    se_futan = se.field("FUTAN_JURYO");
    se_futan_before = se.field("HENKOMAE_FUTAN_JURYO");
    se_blinker = se.field("BLINKER_SHIYO_KUBUN");
    se_jockey = se.field("KISHU_CODE");
    se_jockey_before = se.field("HENKOMAE_KISHU_CODE");
    se_jockey_name = se.field("KISHUMEI_RYAKUSHO");
    se_jockey_name_before = se.field("HENKOMAE_KISHUMEI_RYAKUSHO");
    se_minarai = se.field("KISHU_MINARAI_CODE");
    se_minarai_before = se.field("HENKOMAE_KISHU_MINARAI_CODE");
    se_weight = se.field("BATAIJU");
    se_sign = se.field("ZOGEN_FUGO");
    se_diff = se.field("ZOGEN_SA");
    se_ijo = se.field("IJO_KUBUN_CODE");
    se_nyusen = se.field("NYUSEN_JUNI");
    se_kakutei = se.field("KAKUTEI_CHAKUJUN");
    se_dochaku = se.field("DOCHAKU_KUBUN");
    se_dochaku_n = se.field("DOCHAKU_TOSU");
    se_time = se.field("SOHA_TIME");
    for (int i = 0; i < 3; ++i) se_margin[i] = se.field("CHAKUSA_CODE" + std::to_string(i + 1));
    for (int i = 0; i < 4; ++i) se_corner[i] = se.field("CORNER" + std::to_string(i + 1) + "_JUNI");
    se_odds = se.field("TANSHO_ODDS");
    se_ninki = se.field("TANSHO_NINKIJUN");
    se_prize = se.field("KAKUTOKU_HONSHOKIN");
    se_fuka = se.field("KAKUTOKU_FUKASHOKIN");
    se_k4 = se.field("U_KOHAN_4F");
    se_k3 = se.field("U_KOHAN_3F");
    se_aite_id = se.group("AITE_UMA").ref("KETTO_TOROKU_BANGO");
    se_aite_name = se.group("AITE_UMA").ref("BAMEI");
    se_time_sa = se.field("TIME_SA");
    se_record = se.field("RECORD_KOSHIN_KUBUN");
    se_mining = se.field("MINING_KUBUN");
    se_mining_time = se.field("MINING_YOSO_SOHA_TIME");
    se_mining_plus = se.field("MINING_YOSO_GOSA_PLUS");
    se_mining_minus = se.field("MINING_YOSO_GOSA_MINUS");
    se_mining_rank = se.field("MINING_YOSO_JUNI");
    se_kyaku = se.field("KYAKUSHITSU_HANTEI");

    hr_key = KeyPlaces(hr, "KAISAI_KAI", "KAISAI_NICHIME");
    hr_kubun = hr.field("DATA_KUBUN");
    hr_make = hr.field("MAKE_DATE");
    hr_toroku = hr.field("TOROKU_TOSU");
    hr_shusso = hr.field("SHUSSO_TOSU");
    hr_fuseiritsu = hr.group("FUSEIRITSU_FLAG").ref("FLAG");
    hr_tokubarai = hr.group("TOKUBARAI_FLAG").ref("FLAG");
    hr_henkan = hr.group("HENKAN_FLAG").ref("FLAG");
    hr_uma = hr.group("HENKAN_UMABAN").ref("FLAG");
    hr_waku = hr.group("HENKAN_WAKUBAN").ref("FLAG");
    hr_dowaku = hr.group("HENKAN_DOWAKU").ref("FLAG");
    // The empty first entry lets the pool number index the table directly. put_hr and put_h1 use
    // the same numbers for race.pools, so the order of both tables is tied to the pool numbering.
    static const char* pay[] = {"", "HARAIMODOSHI_TANSHO", "HARAIMODOSHI_FUKUSHO", "HARAIMODOSHI_WAKUREN",
                                "HARAIMODOSHI_UMAREN", "HARAIMODOSHI_WIDE", "HARAIMODOSHI_UMATAN",
                                "HARAIMODOSHI_SANRENPUKU", "HARAIMODOSHI_SANRENTAN"};
    for (int bt = 1; bt <= 8; ++bt) {
      const GroupRef g = hr.group(pay[bt]);
      // Pools 1 and 2 are keyed by a single horse number, the others by a combination, and the
      // layout names the key field differently for the two cases.
      hr_pay_key[bt] = g.ref(bt <= 2 ? "UMABAN" : "KUMIBAN");
      hr_pay_yen[bt] = g.ref("HARAIMODOSHIKIN");
      hr_pay_ninki[bt] = g.ref("NINKIJUN");
    }

    h1_key = KeyPlaces(h1, "KAISAI_KAI", "KAISAI_NICHIME");
    h1_kubun = h1.field("DATA_KUBUN");
    h1_make = h1.field("MAKE_DATE");
    h1_toroku = h1.field("TOROKU_TOSU");
    h1_shusso = h1.field("SHUSSO_TOSU");
    h1_chakubarai = h1.field("FUKUSHO_CHAKUBARAI_KEY");
    h1_flag = h1.group("HATSUBAI_FLAG").ref("FLAG");
    h1_uma = h1.group("HENKAN_UMABAN").ref("FLAG");
    h1_waku = h1.group("HENKAN_WAKUBAN").ref("FLAG");
    h1_dowaku = h1.group("HENKAN_DOWAKU").ref("FLAG");
    static const char* votes[] = {"", "HYOSU_TANSHO", "HYOSU_FUKUSHO", "HYOSU_WAKUREN", "HYOSU_UMAREN",
                                  "HYOSU_WIDE", "HYOSU_UMATAN", "HYOSU_SANRENPUKU"};
    for (int bt = 1; bt <= 7; ++bt) {
      const GroupRef g = h1.group(votes[bt]);
      h1_key_of[bt] = g.ref(bt <= 2 ? "UMABAN" : "KUMIBAN");
      h1_votes[bt] = g.ref("HYOSU");
      h1_ninki[bt] = g.ref("NINKIJUN");
    }
    h1_total = h1.group("HYOSU_GOKEI").ref("HYOSU");
    h1_refund = h1.group("HENKAN_HYOSU_GOKEI").ref("HYOSU");

    wh_key = KeyPlaces(wh, "KAISAI_KAI", "KAISAI_NICHIME");
    wh_kubun = wh.field("DATA_KUBUN");
    wh_make = wh.field("MAKE_DATE");
    wh_happyo = wh.field("HAPPYO_TSUKIHIJIFUN");
    {
      const GroupRef g = wh.group("BATAIJU_JOHO");
      wh_umaban = g.ref("UMABAN");
      wh_name = g.ref("BAMEI");
      wh_weight = g.ref("BATAIJU");
      wh_sign = g.ref("ZOGEN_FUGO");
      wh_diff = g.ref("ZOGEN_SA");
    }

    hc_kubun = hc.field("DATA_KUBUN");
    hc_make = hc.field("MAKE_DATE");
    hc_tresen = hc.field("TRESEN_KUBUN");
    hc_date = hc.field("CHOKYO_DATE");
    hc_time = hc.field("CHOKYO_TIME");
    hc_id = hc.field("KETTO_TOROKU_BANGO");
    // The HARON_TIME fields start at 2 while the LAP_TIME fields start at 1; the WC loops below
    // follow the same pattern.
    for (int k = 2; k <= 4; ++k) hc_haron[k] = hc.field("HARON_TIME_" + std::to_string(k));
    for (int k = 1; k <= 4; ++k) hc_lap[k] = hc.field("LAP_TIME_" + std::to_string(k));
    wc_kubun = wc.field("DATA_KUBUN");
    wc_make = wc.field("MAKE_DATE");
    wc_tresen = wc.field("TRESEN_KUBUN");
    wc_date = wc.field("CHOKYO_DATE");
    wc_time = wc.field("CHOKYO_TIME");
    wc_id = wc.field("KETTO_TOROKU_BANGO");
    wc_course = wc.field("COURSE");
    wc_mawari = wc.field("BABA_MAWARI");
    for (int k = 2; k <= 10; ++k) wc_haron[k] = wc.field("HARON_TIME_" + std::to_string(k));
    for (int k = 1; k <= 10; ++k) wc_lap[k] = wc.field("LAP_TIME_" + std::to_string(k));
  }

  // ---- texts ---------------------------------------------------------------

  const std::string& cached(std::vector<std::string>& cache, std::size_t i, const std::string& utf8) {
    if (cache.size() <= i) cache.resize(i + 1);
    if (cache[i].empty() && !utf8.empty()) cache[i] = to_cp932(utf8);
    return cache[i];
  }
  const std::string& horse_name(const World& w, int h) { return cached(horse_names, h, w.horses()[h].name); }
  const std::string& jockey_name(const World& w, int j) { return cached(jockey_names, j, w.jockeys()[j].name); }
  const std::string& trainer_name(const World& w, int t) { return cached(trainer_names, t, w.trainers()[t].name); }
  const std::string& owner_name(const World& w, int o) { return cached(owner_names, o, w.owners()[o].name); }
  const std::string& owner_silks(const World& w, int o) { return cached(silks_texts, o, w.owners()[o].silks); }

  // ---- files ---------------------------------------------------------------

  void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The x makes fopen fail if the file already exists, so two units with the same kind and stamp
    // end in an error instead of one replacing the other.
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f)
      throw common::FileSystemError("cannot create " + path.string() + ": " + std::strerror(errno));
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may only reach the disk, and fail, at that point.
    if (std::fclose(f) != 0 || !ok) throw common::FileSystemError("cannot write " + path.string());
    ++sum.files;
    sum.bytes += static_cast<std::int64_t>(bytes.size());
  }

  // Writes one stored file, at kind/stamp under the stored folder. Without records there is no
  // file, so callers need not test for an empty day.
  void unit(const char* kind, const std::string& stamp, const std::string& bytes) {
    if (bytes.empty()) return;
    write_file(out / kStoredDir / kind / (stamp + kUnitSuffix), bytes);
  }

  // Appends a finished record and counts it under its first two bytes, which hold the record type.
  // Odds records do not pass through here; put_odds counts them itself.
  void add(std::string& to, const RecordBuffer& b) {
    b.append_to(to);
    ++sum.records[b.bytes().substr(0, 2)];
  }

  // ---- RA ------------------------------------------------------------------

  enum class Stage { Card, RaceDay, Results, Local };

  // Fills one RA record for the given stage. Figures that are not known yet at that stage are
  // written as 0 instead of being taken from the race, since the Race object already holds its
  // final outcome even when the card is written. `cond` is a parameter because race-day records
  // can show an earlier going than race.cond.
  void put_ra(std::string& to, const Race& race, Stage stage, Day made, const Conditions& cond) {
    const RaceSpec& s = race.spec;
    RecordBuffer b(ra);
    const bool results = stage == Stage::Results || stage == Stage::Local;
    b.text(ra_kubun, stage == Stage::Local ? "A" : results ? "7" : "2");
    b.text(ra_make, ymd(made));
    ra_key.put(b, s);
    b.number(ra_yobi, s.yobi);
    b.number(ra_tokubetsu, s.special_no);
    // Races without a name skip these fields, which keep what a new RecordBuffer holds.
    if (!s.name.empty()) {
      b.text(ra_hondai, to_cp932(s.name));
      b.text(ra_hondai_en, s.name_en);
      b.text(ra_r10, to_cp932(s.short10));
      b.text(ra_r6, to_cp932(s.short6));
      b.text(ra_r3, to_cp932(s.short3));
    }
    // Only grades A to C get a bracketed grade text; other grade values appear in GRADE_CODE
    // alone.
    if (s.grade >= 'A' && s.grade <= 'C') b.text(ra_kakkonai, to_cp932(s.grade == 'A' ? "（ＧⅠ）" : s.grade == 'B' ? "（ＧⅡ）" : "（ＧⅢ）"));
    (void)ra_fukudai;
    (void)ra_fukudai_en;
    (void)ra_kakkonai_en;
    b.number(ra_name_kubun, s.kyosomei_kubun);
    b.number(ra_kaiji, s.jusho_kaiji);
    b.text(ra_grade, std::string(1, s.grade));
    b.text(ra_grade_before, " ");
    b.number(ra_shubetsu, s.age_kind);
    // Three characters: A or 0 for mixed, then a two-digit pair. A mixed race for fillies gives
    // A20. Fillies is tested first, so a race that is both fillies and designated gets 20, not 01.
    std::string kigo;
    kigo += s.mixed ? 'A' : '0';
    kigo += s.fillies ? "20" : s.designated ? "01" : "00";
    b.text(ra_kigo, kigo);
    b.number(ra_juryo, s.weight_rule);
    const char* code = class_code(s.cls);
    // All five conditions start at 000, then the class code is set for the ages that may run. Age
    // kind 12 sets only the 3SAI field, 13 and 18 set 3SAI, 4SAI and 5SAI_IJO, and kinds not
    // listed set the last two of those.
    for (int i = 0; i < 5; ++i) b.text(ra_joken[i], "000");
    auto set_age = [&](int i) { b.text(ra_joken[i], code); };
    switch (s.age_kind) {
      case 11: set_age(0); break;
      case 12: set_age(1); break;
      case 13:
      case 18: set_age(1), set_age(2), set_age(3); break;
      default: set_age(2), set_age(3); break;
    }
    b.text(ra_joken[4], code);
    if (s.local) b.text(ra_joken_name, to_cp932("指定交流"));
    b.number(ra_kyori, s.distance);
    b.number(ra_kyori_before, 0);
    b.number(ra_track, s.track_code);
    b.number(ra_track_before, 0);
    b.text(ra_ck, s.course_kubun);
    b.text(ra_ck_before, "  ");
    // Before the results the prizes come from the card's own figures on the Race, afterwards from
    // the spec, so the two stages can differ.
    for (int i = 0; i < 7; ++i) b.number(ra_hon[i], results ? s.honshokin[i] : race.card_prizes[i]);
    for (int i = 0; i < 5; ++i) b.number(ra_hon_before[i], 0);
    for (int i = 0; i < 5; ++i) b.number(ra_fuka[i], results ? s.fukashokin[i] : race.card_fuka[i]);
    for (int i = 0; i < 3; ++i) b.number(ra_fuka_before[i], 0);
    // The card shows the planned start; a change shows the old time beside the new.
    const bool changed = race.start_before_change > 0;
    // With a start moved from 15:40 to 15:45, the card shows 1540 and no earlier time, while later
    // stages show 1545 with 1540 beside it. The old time must not appear on the card, where the
    // change has not happened yet.
    const int start = stage == Stage::Card && changed ? race.start_before_change : s.start;
    const int before = stage != Stage::Card && changed ? race.start_before_change : 0;
    // Minutes of the day become hhmm: 940 / 60 * 100 + 940 % 60 = 1540. An unchanged start has 0
    // as its old time, which stays 0.
    b.number(ra_hasso, start / 60 * 100 + start % 60);
    b.number(ra_hasso_before, before / 60 * 100 + before % 60);
    b.number(ra_toroku, race.n_registered);
    b.number(ra_shusso, results ? race.n_starters : race.n_registered);
    b.number(ra_nyusen, results ? race.n_finished : 0);
    const bool known = stage != Stage::Card;
    b.number(ra_tenko, known ? cond.weather : 0);
    b.number(ra_shiba, known ? cond.turf_going : 0);
    b.number(ra_dirt, known ? cond.dirt_going : 0);
    // Each lap slot is written. Slots beyond the race's own laps get 0, and laps beyond the slots
    // of the layout are dropped.
    for (std::int64_t i = 0; i < ra_lap.count; ++i)
      b.number(ra_lap.at(i), results && i < static_cast<std::int64_t>(race.laps.size()) ? race.laps[i] : 0);
    b.number(ra_mile, results ? mss_t(race.mile_time) : 0);
    b.number(ra_z3, results ? race.first3f : 0);
    b.number(ra_z4, results ? race.first4f : 0);
    b.number(ra_k3, results ? race.last3f : 0);
    b.number(ra_k4, results ? race.last4f : 0);
    for (std::int64_t c = 0; c < ra_corner_no.count && c < 4; ++c) {
      // A corner without text is skipped but does not move the others up: slot c stands for corner
      // c + 1, so a race with only corners 3 and 4 fills slots 2 and 3.
      if (!results || race.corner_text[c].empty()) continue;
      b.number(ra_corner_no.at(c), c + 1);
      b.number(ra_corner_laps.at(c), 1);
      b.text(ra_corner_text.at(c), race.corner_text[c]);
    }
    b.number(ra_record, results ? race.record : 0);
    add(to, b);
  }

  // ---- SE ------------------------------------------------------------------

  // `now`: the minute of the day a race-day record speaks for.
  void put_se(std::string& to, const World& w, const Race& race, const Runner& rn, Stage stage, Day made,
              int now = 24 * 60) {
    const RaceSpec& s = race.spec;
    const Horse& h = w.horses()[rn.horse];
    RecordBuffer b(se);
    const bool results = stage == Stage::Results || stage == Stage::Local;
    b.text(se_kubun, stage == Stage::Local ? "A" : results ? "7" : "2");
    b.text(se_make, ymd(made));
    se_key.put(b, s);
    b.number(se_waku, rn.waku);
    b.number(se_umaban, rn.umaban);
    b.text(se_id, h.id);
    b.text(se_name, horse_name(w, rn.horse));
    b.text(se_symbol, h.symbol);
    b.number(se_sex, h.sex);
    b.text(se_breed, "1");
    b.text(se_coat, h.coat);
    b.number(se_age, rn.age);
    // Local horses get fixed codes and no trainer, owner or silks texts, so rn.trainer and
    // rn.owner are not used as indexes for them.
    if (h.local) {
      b.text(se_tozai, "3");
      b.text(se_trainer, "00000");
      b.text(se_owner, "000000");
    } else {
      b.number(se_tozai, w.trainers()[rn.trainer].region + 1);
      b.text(se_trainer, w.trainers()[rn.trainer].code);
      b.text(se_trainer_name, trainer_name(w, rn.trainer));
      b.text(se_owner, w.owners()[rn.owner].code);
      b.text(se_owner_name, owner_name(w, rn.owner));
      b.text(se_silks, owner_silks(w, rn.owner));
    }
    // The card shows the card's jockey and weight; changes come later.
    const bool card = stage == Stage::Card;
    // card_jockey >= 0 and card_weight_x10 > 0 mean that the value was changed after the card and
    // hold the old one. The card then shows the old value as current; later stages show the new
    // value with the old one in the HENKOMAE fields.
    const int jockey = card && rn.card_jockey >= 0 ? rn.card_jockey : rn.jockey;
    const int weight = card && rn.card_weight_x10 > 0 ? rn.card_weight_x10 : rn.weight_x10;
    b.number(se_futan, weight);
    b.number(se_futan_before, !card && rn.card_weight_x10 > 0 ? rn.card_weight_x10 : 0);
    b.number(se_blinker, rn.blinker ? 1 : 0);
    b.text(se_jockey, w.jockeys()[jockey].code);
    b.text(se_jockey_name, jockey_name(w, jockey));
    b.number(se_minarai, card && rn.card_jockey >= 0 ? rn.card_apprentice : rn.apprentice);
    if (!card && rn.card_jockey >= 0) {
      b.text(se_jockey_before, w.jockeys()[rn.card_jockey].code);
      b.text(se_jockey_name_before, jockey_name(w, rn.card_jockey));
      b.number(se_minarai_before, rn.card_apprentice);
    } else {
      b.text(se_jockey_before, "00000");
      b.number(se_minarai_before, 0);
    }
    // Race-day figures (the race-day records leave weights to WH).
    const bool results_stage = stage == Stage::Results || stage == Stage::Local;
    // The empty branch leaves the weight fields untouched before the results. After that 000 marks
    // a runner withdrawn beforehand and 999 one that could not be weighed. put_wh applies the same
    // rules and should stay in step with this.
    if (!results_stage) {
    } else if (rn.cancel_pre) {
      b.text(se_weight, "000");
    } else if (rn.unmeasured) {
      b.text(se_weight, "999");
      b.text(se_diff, "999");
    } else {
      b.number(se_weight, rn.horse_weight);
      // The change is split into sign and size: -6 is written as "-" and 6, and no change as a
      // blank sign and 0. At a first weighing there is nothing to compare with, so both fields are
      // left alone.
      if (!rn.first_weigh) {
        b.text(se_sign, rn.weight_diff > 0 ? "+" : rn.weight_diff < 0 ? "-" : " ");
        b.number(se_diff, rn.weight_diff < 0 ? -rn.weight_diff : rn.weight_diff);
      }
    }
    // The runner already carries its final status, so it has to be hidden until it is known. The
    // card shows 0 for everyone. A race-day record shows it for a withdrawal made beforehand, or
    // for a refunded runner once scratch_time has been reached: a scratch at 10:12 (612) is hidden
    // at `now` 540 and visible at 615.
    int ijo = rn.ijo;
    if (stage == Stage::Card) ijo = 0;
    if (stage == Stage::RaceDay && !rn.cancel_pre && !(rn.refunded && rn.scratch_time <= now)) ijo = 0;
    b.number(se_ijo, ijo);
    b.number(se_nyusen, results ? rn.nyusen : 0);
    b.number(se_kakutei, results ? rn.finish : 0);
    b.number(se_dochaku, results && rn.dead_heat ? 1 : 0);
    b.number(se_dochaku_n, results ? rn.dead_heat : 0);
    b.number(se_time, results ? mss_t(rn.time) : 0);
    for (int i = 0; i < 3; ++i) b.text(se_margin[i], results ? rn.margin[i] : "   ");
    for (int i = 0; i < 4; ++i) b.number(se_corner[i], results ? rn.corner[i] : 0);
    b.number(se_odds, results ? rn.win_odds_x10 : 0);
    b.number(se_ninki, results ? rn.popularity : 0);
    b.number(se_prize, results ? rn.prize : 0);
    b.number(se_fuka, results ? rn.fuka : 0);
    b.number(se_k4, results ? rn.last4f : 0);
    b.number(se_k3, results ? rn.last3f : 0);
    if (results) {
      // The winner's rival is the second; the others' is the winner.
      int k = 0;
      // Rivals are taken in runner order until the slots are full. A winner lists the second and,
      // in a dead heat, the other winners; every other runner lists each horse with finish 1, so a
      // dead heat for first gives it two.
      for (const Runner& o : race.runners) {
        if (&o == &rn || k >= se_aite_id.count) continue;
        const bool rival = rn.finish == 1 ? (o.finish == 2 || (o.finish == 1 && rn.dead_heat)) : o.finish == 1;
        if (!rival) continue;
        b.text(se_aite_id.at(k), w.horses()[o.horse].id);
        b.text(se_aite_name.at(k), horse_name(w, o.horse));
        ++k;
      }
      if (rn.nyusen > 0) {
        // A sign and three digits: a difference of 12 becomes "+012", and the first across the
        // line gets "-". The cap at 999 keeps the number to three digits. A runner with no
        // crossing position gets 9999 instead.
        std::string sa = rn.nyusen == 1 ? "-" : "+";
        char buf[48];
        std::snprintf(buf, sizeof buf, "%03d", std::min(999, rn.time_diff));
        b.text(se_time_sa, sa + buf);
      } else {
        b.text(se_time_sa, "9999");
      }
      b.number(se_record, rn.nyusen == 1 ? race.record : 0);
    }
    // Predictions are left off the card and off races whose spec is local. The race-day and
    // results records carry the same values.
    if (!s.local && stage != Stage::Card) {
      b.number(se_mining, 2);
      // This field has one more digit than SOHA_TIME, so the m ss t value is scaled by ten: 943
      // tenths gives 1343, written as 13430.
      b.number(se_mining_time, mss_t(rn.mining_time) * 10);
      // The error margins are derived from the rank alone. Rank 8 gives 5 + 1 = 6 for plus and 4 +
      // 3 = 7 for minus.
      b.number(se_mining_plus, 5 + rn.mining_rank % 7);
      b.number(se_mining_minus, 4 + rn.mining_rank % 5);
      b.number(se_mining_rank, rn.mining_rank);
    }
    b.number(se_kyaku, results ? rn.kyaku : 0);
    add(to, b);
  }

  // ---- HR, H1 --------------------------------------------------------------

  static int hr_flag_pos(int bt) { return bt <= 5 ? bt - 1 : bt; }

  // Fills the payout record of a settled race: flags per pool, refunds per horse and bracket, then
  // the payouts pool by pool.
  void put_hr(std::string& to, const Race& race, Day made) {
    RecordBuffer b(hr);
    b.text(hr_kubun, "2");
    b.text(hr_make, ymd(made));
    hr_key.put(b, race.spec);
    b.number(hr_toroku, race.n_registered);
    b.number(hr_shusso, race.n_starters);
    for (int i = 0; i < 9; ++i) {
      b.text(hr_fuseiritsu.at(i), "0");
      b.text(hr_tokubarai.at(i), "0");
      b.text(hr_henkan.at(i), "0");
    }
    for (int bt = 1; bt <= 8; ++bt) {
      const Pool& p = race.pools[bt];
      if (p.special) b.text(hr_tokubarai.at(hr_flag_pos(bt)), "1");
      if (p.refund_flag) b.text(hr_henkan.at(hr_flag_pos(bt)), "1");
    }
    // Horse and bracket flags are zero-based in the record but numbered from 1 in the race, hence
    // the - 1. All horse slots are set to 0 first so that only refunded runners need a second
    // write.
    for (std::int64_t i = 0; i < hr_uma.count; ++i) b.text(hr_uma.at(i), "0");
    for (const Runner& rn : race.runners)
      if (rn.refunded) b.text(hr_uma.at(rn.umaban - 1), "1");
    for (int wk = 1; wk <= 8; ++wk) {
      b.text(hr_waku.at(wk - 1), race.waku_refund[wk] ? "1" : "0");
      b.text(hr_dowaku.at(wk - 1), race.dowaku_refund[wk] ? "1" : "0");
    }
    for (int bt = 1; bt <= 8; ++bt) {
      const Pool& p = race.pools[bt];
      if (!p.sold) {
        // Nothing sold: one all-zero slot.
        b.fill(hr_pay_key[bt].at(0), '0');
        b.number(hr_pay_yen[bt].at(0), 0);
        b.number(hr_pay_ninki[bt].at(0), 0);
        continue;
      }
      // A pool can have more payouts than the layout has slots, in a dead heat for example; the
      // surplus is dropped.
      for (std::size_t k = 0; k < p.payouts.size() && static_cast<std::int64_t>(k) < hr_pay_key[bt].count; ++k) {
        const Payout& po = p.payouts[k];
        const auto slot = static_cast<std::int64_t>(k);
        // A negative combo means that the payout belongs to no combination, so its key is all
        // zeros while the amount and popularity are still written.
        if (po.combo < 0)
          b.fill(hr_pay_key[bt].at(slot), '0');
        else
          b.text(hr_pay_key[bt].at(slot), combo_text(bt, po.combo));
        b.number(hr_pay_yen[bt].at(slot), po.yen);
        b.number(hr_pay_ninki[bt].at(slot), po.popularity);
      }
    }
    add(to, b);
  }

  // Fills the vote count record: refunds as in put_hr, then for pools 1 to 7 the totals and the
  // votes of each combination. Totals and refunds are also written for a pool that was not sold;
  // only its combinations are skipped.
  void put_h1(std::string& to, const Race& race, Day made) {
    RecordBuffer b(h1);
    b.text(h1_kubun, "4");
    b.text(h1_make, ymd(made));
    h1_key.put(b, race.spec);
    b.number(h1_toroku, race.n_registered);
    b.number(h1_shusso, race.n_starters);
    b.number(h1_chakubarai, race.places_paid);
    for (int bt = 1; bt <= 7; ++bt) b.text(h1_flag.at(bt - 1), race.pools[bt].sold ? "7" : "0");
    for (std::int64_t i = 0; i < h1_uma.count; ++i) b.text(h1_uma.at(i), "0");
    for (const Runner& rn : race.runners)
      if (rn.refunded) b.text(h1_uma.at(rn.umaban - 1), "1");
    for (int wk = 1; wk <= 8; ++wk) {
      b.text(h1_waku.at(wk - 1), race.waku_refund[wk] ? "1" : "0");
      b.text(h1_dowaku.at(wk - 1), race.dowaku_refund[wk] ? "1" : "0");
    }
    const int n = static_cast<int>(race.runners.size());
    for (int bt = 1; bt <= 7; ++bt) {
      const Pool& p = race.pools[bt];
      b.number(h1_total.at(bt - 1), p.total);
      b.number(h1_refund.at(bt - 1), p.refund);
      if (!p.sold) continue;
      const int count = combo_count(bt);
      // The combination number is also the slot number, so a combination that does not exist
      // leaves its slot unwritten and the later ones keep their places.
      for (int c = 0; c < count && c < h1_votes[bt].count; ++c) {
        const auto hs = combo_horses(bt, c);
        bool exists = true, pre = false;
        // Pool 3 is not checked against runner numbers; a Blank odds cell says that the
        // combination does not exist.
        if (bt == 3) {
          exists = p.odds[c].state != OddsCell::Blank;
        } else {
          // With 12 runners, a combination of 3 and 14 does not exist. The test against n comes
          // before the lookup and so guards the index, and 0 stands for an unused position, which
          // must not reach runners[x - 1]. That lookup needs race.runners to be in horse number
          // order without gaps.
          for (int x : hs) {
            if (x > n) exists = false;
            else if (x && race.runners[x - 1].cancel_pre) pre = true;
          }
        }
        if (!exists) continue;
        b.text(h1_key_of[bt].at(c), combo_text(bt, c));
        // A combination with a horse withdrawn beforehand keeps its key but shows 0 votes and no
        // popularity.
        b.number(h1_votes[bt].at(c), pre ? 0 : p.votes[c]);
        if (!pre && p.popularity[c] > 0) b.number(h1_ninki[bt].at(c), p.popularity[c]);
      }
    }
    add(to, b);
  }

  // ---- O1..O3 --------------------------------------------------------------

  // One O1, O2 and O3 record each, appended to `to1`, `to2` and `to3`.
  void put_odds(std::string& to1, std::string& to2, std::string& to3, const Race& race, Day made, const char* kubun,
                const std::string& happyo, const OddsBoards& boards, const PoolTotals& totals) {
    // The three targets may be one and the same string, as put_final_odds does, or separate ones,
    // as the race-day slices do. OddsRecords appends the records itself, so they are counted here
    // and not in add().
    odds.put(to1, to2, to3, race, made, kubun, happyo, boards, totals);
    for (const char* type : {"O1", "O2", "O3"}) ++sum.records[type];
  }

  // Settled odds of pools 1 to 5, appended as O1, O2 and O3 to the same string. Index 0 of both
  // arrays stays empty because pools are numbered from 1. The announcement time is all zeros,
  // where race-day boards carry month, day, hour and minute.
  void put_final_odds(std::string& to, const Race& race, Day made) {
    std::array<std::vector<OddsCell>, 6> boards;
    std::array<std::int64_t, 6> totals{};
    for (int bt = 1; bt <= 5; ++bt) {
      boards[bt] = race.pools[bt].odds;
      totals[bt] = race.pools[bt].total;
    }
    put_odds(to, to, to, race, made, "4", "00000000", boards, totals);
  }

  // ---- WH ------------------------------------------------------------------

  void put_wh(std::string& to, const World& w, const Race& race, Day made, const std::string& happyo) {
    RecordBuffer b(wh);
    b.text(wh_kubun, "1");
    b.text(wh_make, ymd(made));
    wh_key.put(b, race.spec);
    b.text(wh_happyo, happyo);
    for (const Runner& rn : race.runners) {
      const std::int64_t i = rn.umaban - 1;
      // Runners beyond the slots of the layout are left out.
      if (i >= wh_umaban.count) continue;
      b.number(wh_umaban.at(i), rn.umaban);
      b.text(wh_name.at(i), horse_name(w, rn.horse));
      if (rn.cancel_pre) {
        b.text(wh_weight.at(i), "000");
      } else if (rn.unmeasured) {
        b.text(wh_weight.at(i), "999");
        b.text(wh_diff.at(i), "999");
      } else {
        b.number(wh_weight.at(i), rn.horse_weight);
        if (!rn.first_weigh) {
          b.text(wh_sign.at(i), rn.weight_diff > 0 ? "+" : rn.weight_diff < 0 ? "-" : " ");
          b.number(wh_diff.at(i), rn.weight_diff < 0 ? -rn.weight_diff : rn.weight_diff);
        }
      }
    }
    add(to, b);
  }

  // ---- the day ---------------------------------------------------------------

  void race_day(const World& w, const RaceDay& day) {
    const Day d = day.plan.day;
    std::string card, results;
    for (const Race& race : day.races) {
      put_ra(card, race, Stage::Card, d - 2, race.cond);
      for (const Runner& rn : race.runners) put_se(card, w, race, rn, Stage::Card, d - 2);
      put_ra(results, race, Stage::Results, d, race.cond);
      for (const Runner& rn : race.runners) put_se(results, w, race, rn, Stage::Results, d);
      put_hr(results, race, d);
      put_h1(results, race, d);
      put_final_odds(results, race, d);
    }
    unit("RACE", stamp_of(d - 2, 16, 0, 0), card);
    unit("RACE", stamp_of(d, 18, 0, 0), results);
    if (w.realtime_day(d)) realtime(w, day);
  }

  // Race-day slices: what a race-day fetch would see at each moment.
  void realtime(const World& w, const RaceDay& day) {
    const Day d = day.plan.day;
    const CivilDate cd = day.plan.date;
    struct Slice {
      std::string ra, se, wh, o1, o2, o3;
    };
    std::map<int, Slice> slices;  // minute of the day
    const int open = 9 * 60;
    auto happyo_of = [&](int minute) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d", cd.month, cd.day, minute / 60, minute % 60);
      return std::string(buf);
    };
    auto floor5 = [](int m) { return m / 5 * 5; };
    for (const Race& race : day.races) {
      // Morning: the day's card with weather, going and the changes so far.
      Conditions morning = race.cond;
      // race.cond holds the going after the change, so the morning record shows it one step lower,
      // but not below 1: a turf going of 3 was 2 in the morning, and 1 stays 1.
      if (race.going_change_slot >= 0) {
        morning.turf_going = std::max(1, morning.turf_going - 1);
        morning.dirt_going = std::max(1, morning.dirt_going - 1);
      }
      put_ra(slices[open].ra, race, Stage::RaceDay, d, morning);
      if (race.going_change_slot >= 0) {
        // The change falls at least five minutes after opening. Otherwise its RA record could land
        // in the 9:00 slice together with the morning record of the same race.
        const int t = std::max(open + 5, floor5(race.going_change_slot));
        put_ra(slices[t].ra, race, Stage::RaceDay, d, race.cond);
      }
      // Weights come out 65 minutes before the start, rounded down to five minutes, and not before
      // opening. A start at 15:40 (940) gives 875, so 14:35; a start at 9:50 gives 525, which is
      // raised to 540.
      const int weigh = std::max(open, floor5(race.spec.start - 65));
      put_wh(slices[weigh].wh, w, race, d, happyo_of(weigh));
      // The opening slice holds SE records only for runners that differ from the card: withdrawn
      // beforehand, or with a new jockey or carried weight.
      for (const Runner& rn : race.runners)
        if (rn.cancel_pre || rn.card_jockey >= 0 || rn.card_weight_x10 > 0)
          put_se(slices[open].se, w, race, rn, Stage::RaceDay, d, open);
      for (const Runner& rn : race.runners)
        if (rn.refunded) {
          // Rounded up, unlike the other times: a scratch at 612 goes to slice 615. put_se shows
          // the status only if scratch_time <= now, so rounding down to 610 would give a record
          // without the scratch it is meant to report.
          const int t = std::max(open + 5, (rn.scratch_time + 4) / 5 * 5);
          put_se(slices[t].se, w, race, rn, Stage::RaceDay, d, t);
        }
      // Odds boards stop two minutes before the start. For a start at 940, close is 938 and the
      // last board is at 935.
      const int close = race.spec.start - 2;
      for (int t = open; t < close; t += 5) {
        const int left = close - t;
        // Boards come every 30 minutes, every 10 in the last hour and every 5 in the last half
        // hour. With close at 938 that gives 540, 570 and so on to 870, then 880, 890 and 900,
        // then 910, 915 up to 935.
        if (!(left <= 30 || (left <= 60 && t % 10 == 0) || t % 30 == 0)) continue;
        std::array<std::int64_t, 6> totals{};
        // The random stream is keyed by seed, day, course, race number and minute, so a board does
        // not depend on which other boards were made before it. Changing the parts of the key or
        // their order changes the generated odds.
        const auto boards = intermediate_odds(
            race, left, stream_key(w.options().seed, {20, static_cast<std::uint64_t>(d),
                                                     static_cast<std::uint64_t>(race.spec.course),
                                                     static_cast<std::uint64_t>(race.spec.race_no),
                                                     static_cast<std::uint64_t>(t)}),
            totals);
        Slice& sl = slices[t];
        put_odds(sl.o1, sl.o2, sl.o3, race, d, "1", happyo_of(t), boards, totals);
      }
    }
    const std::string dir = common::format_compact_date(cd);
    // The map is ordered, so slices are written in time order, as yyyymmdd/hhmm folders with a
    // file for each type that has records.
    for (const auto& [minute, s] : slices) {
      char hm[48];
      std::snprintf(hm, sizeof hm, "%02d%02d", minute / 60, minute % 60);
      const fs::path base = out / kRealtimeDir / dir / hm;
      const std::pair<const char*, const std::string*> files[] = {
          {"RA", &s.ra}, {"SE", &s.se}, {"WH", &s.wh}, {"O1", &s.o1}, {"O2", &s.o2}, {"O3", &s.o3}};
      for (const auto& [name, bytes] : files)
        if (!bytes->empty()) write_file(base / (std::string(name) + kUnitSuffix), *bytes);
    }
  }

  // Writes the RA and SE records of local races as one stored file stamped 21:00. There are no
  // payout, vote or odds records for them, and an empty list writes no file.
  void local_races(const World& w, Day day, const std::vector<Race>& races) {
    std::string results;
    for (const Race& race : races) {
      put_ra(results, race, Stage::Local, day, race.cond);
      for (const Runner& rn : race.runners) put_se(results, w, race, rn, Stage::Local, day);
    }
    unit("RACE", stamp_of(day, 21, 0, 0), results);
  }

  // Sorts the workouts into HC records (slope) and WC records (wood) and writes up to two stored
  // files stamped 12:00. `day` is the date the records are made, while each workout keeps its own
  // date.
  void workouts(const World& w, Day day, const std::vector<Workout>& list) {
    std::string slope, wood;
    for (const Workout& wk : list) {
      const Horse& h = w.horses()[wk.horse];
      if (!wk.wood) {
        RecordBuffer b(hc);
        b.text(hc_kubun, "1");
        b.text(hc_make, ymd(day));
        b.number(hc_tresen, wk.tresen);
        b.text(hc_date, ymd(wk.date));
        b.number(hc_time, wk.hhmm);
        b.text(hc_id, h.id);
        for (int k = 2; k <= 4; ++k) b.number(hc_haron[k], wk.haron[k]);
        for (int k = 1; k <= 4; ++k) b.number(hc_lap[k], wk.lap[k]);
        add(slope, b);
      } else {
        RecordBuffer b(wc);
        b.text(wc_kubun, "1");
        b.text(wc_make, ymd(day));
        b.number(wc_tresen, wk.tresen);
        b.text(wc_date, ymd(wk.date));
        b.number(wc_time, wk.hhmm);
        b.text(wc_id, h.id);
        b.number(wc_course, wk.course);
        b.number(wc_mawari, wk.mawari);
        for (int k = 2; k <= 10; ++k) {
          // A negative time is written as all nines across the field, whatever its width, for both
          // the HARON_TIME and the LAP_TIME fields. Slope records have no such case and write
          // their numbers directly.
          if (wk.haron[k] < 0) b.fill(wc_haron[k], '9');
          else b.number(wc_haron[k], wk.haron[k]);
        }
        for (int k = 1; k <= 10; ++k) {
          if (wk.lap[k] < 0) b.fill(wc_lap[k], '9');
          else b.number(wc_lap[k], wk.lap[k]);
        }
        add(wood, b);
      }
    }
    unit("SLOP", stamp_of(day, 12, 0, 0), slope);
    unit("WOOD", stamp_of(day, 12, 0, 0), wood);
  }
};

Writer::Writer(const fs::path& out, const jvlink::Layout& layout) {
  // Accepts a folder that does not exist yet or is empty, and throws for anything else, including
  // a plain file. The check comes before the folder is created, so a refused path is left as it
  // was.
  if (fs::exists(out) && !(fs::is_directory(out) && fs::is_empty(out)))
    throw common::FileSystemError("output folder exists and is not empty: " + out.string());
  fs::create_directories(out);
  impl_ = std::make_unique<Impl>(out, layout);
}

// Defaulted here, where Impl is a complete type, as std::unique_ptr needs that to delete it.
Writer::~Writer() = default;

void Writer::race_day(const World& world, const RaceDay& day) { impl_->race_day(world, day); }
void Writer::local_races(const World& world, Day day, const std::vector<Race>& races) {
  impl_->local_races(world, day, races);
}
void Writer::workouts(const World& world, Day day, const std::vector<Workout>& list) {
  impl_->workouts(world, day, list);
}
// A reference to the live counters: it goes on changing with later calls and is valid only as long
// as the Writer exists.
const WriteSummary& Writer::summary() const { return impl_->sum; }

}  // namespace trv::jvsim
