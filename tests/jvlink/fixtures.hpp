#pragma once
// Hand-built JV-Data records for the decoder tests. Field positions are
// written here from the published record format (1-based positions, as the
// format lists them), independently of jv_offsets.json, so that the tests
// check the layout file instead of restating it. Text fields hold cp932
// bytes written out literally.

#include <stdexcept>
#include <string>
#include <string_view>

namespace trv::testing {

// cp932 bytes of a few names.
inline const std::string kDanonDecile = "\x83\x5F\x83\x6D\x83\x93\x83\x66\x83\x54\x83\x43\x83\x8B";  // ダノンデサイル
inline const std::string kJustinMilano =
    "\x83\x57\x83\x83\x83\x58\x83\x65\x83\x42\x83\x93\x83\x7E\x83\x89\x83\x6D";  // ジャスティンミラノ
inline const std::string kAiueo = "\x83\x41\x83\x43\x83\x45\x83\x47\x83\x49";  // アイウエオ
inline const std::string kYokoyama = "\x89\xA1\x8E\x52\x93\x54";  // 横山典
inline const std::string kYasuda = "\x88\xC0\x93\x63\xE3\xC4";    // 安田翔
inline const std::string kTokyoYushun = "\x93\x8C\x8B\x9E\x97\x44\x8F\x78";  // 東京優駿
inline const std::string kIdeographicSpace = "\x81\x40";

// A record of the given type and length: blanks, the type at position 1,
// CR LF at the end.
class RecordBuilder {
 public:
  RecordBuilder(std::string_view type, std::size_t length) : bytes_(length, ' ') {
    put(1, type);
    bytes_[length - 2] = '\r';
    bytes_[length - 1] = '\n';
  }
  // Raw bytes at a 1-based position.
  RecordBuilder& put(std::size_t pos, std::string_view raw) {
    if (pos == 0 || pos - 1 + raw.size() > bytes_.size()) throw std::out_of_range("fixture field past the record");
    bytes_.replace(pos - 1, raw.size(), raw);
    return *this;
  }
  // Raw bytes at a 1-based position of element k (1-based) of a block.
  RecordBuilder& put_in(std::size_t block, std::size_t element_length, std::size_t k, std::size_t rel,
                        std::string_view raw) {
    return put(block + (k - 1) * element_length + (rel - 1), raw);
  }
  // The 16-byte race key (year, month-day, course, meeting, day, race) at 12.
  RecordBuilder& race_key(std::string_view key16) { return put(12, key16); }
  const std::string& bytes() const { return bytes_; }
  std::string str() const { return bytes_; }

 private:
  std::string bytes_;
};

inline constexpr std::string_view kRaceId = "2024052605021211";  // 2024-05-26 Tokyo, 2nd meeting, day 12, race 11
inline constexpr std::string_view kOldRaceId = "2003060105020811";

// RA: a turf race with a cp932 title.
inline RecordBuilder ra_record() {
  RecordBuilder r("RA", 1272);
  r.put(3, "7").put(4, "20240527").race_key(kRaceId);
  r.put(28, "7").put(33, kTokyoYushun);
  r.put(611, "1").put(612, "091").put(615, "A").put(617, "11").put(619, "A01").put(622, "3");
  r.put(623, "000").put(626, "999").put(629, "000").put(632, "000").put(635, "999");
  r.put(698, "2400").put(706, "11").put(710, "C ");
  r.put(714, "00030000").put(722, "00012000").put(730, "00007500");
  r.put(810, "00000850");
  r.put(874, "1540").put(882, "18").put(884, "18").put(886, "18");
  r.put(888, "1").put(889, "2").put(890, "0");
  r.put(891, "124109115");  // lap times (not materialised)
  r.put(970, "352").put(973, "474").put(976, "339").put(979, "455");
  r.put(982, "11(*1,3)-5");  // corner passing order (not materialised)
  r.put(1270, "0");
  return r;
}

// SE: the winner, with katakana name, kanji short names and an unset corner.
inline RecordBuilder se_record() {
  RecordBuilder r("SE", 555);
  r.put(3, "7").put(4, "20240527").race_key(kRaceId);
  r.put(28, "3").put(29, "05").put(31, "2021105678");
  r.put(41, kDanonDecile + kIdeographicSpace + kIdeographicSpace);
  r.put(77, "00").put(79, "1").put(80, "1").put(81, "03").put(83, "03").put(85, "2");
  r.put(86, "01234").put(91, kYasuda).put(99, "123456").put(105, kAiueo);
  r.put(289, "570").put(292, "570").put(295, "0");
  r.put(297, "00666").put(302, "00666").put(307, kYokoyama).put(323, "0").put(324, "0");
  r.put(325, "486").put(328, "+").put(329, "004");
  r.put(332, "0").put(333, "01").put(335, "01").put(337, "0").put(338, "0").put(339, "2241");
  r.put(343, "   ").put(346, "   ").put(349, "   ");
  r.put(352, "00").put(354, "05").put(356, "04").put(358, "03");
  r.put(360, "0462").put(364, "09").put(366, "00030000").put(374, "00000850");
  r.put(388, "464").put(391, "336");
  r.put(394, "2021104321");  // rival horse block (not materialised)
  r.put(553, "3");
  return r;
}

// HC: a slope workout with an unmeasured 4-furlong time.
inline RecordBuilder hc_record() {
  RecordBuilder r("HC", 60);
  r.put(3, "1").put(4, "20240523").put(12, "1").put(13, "20240522").put(21, "0712").put(25, "2021105678");
  r.put(35, "0000").put(39, "000").put(42, "3841").put(46, "126").put(49, "2585").put(53, "125").put(56, "121");
  return r;
}

// WC: a woodchip workout with over-range sentinels in the long times.
inline RecordBuilder wc_record() {
  RecordBuilder r("WC", 105);
  r.put(3, "1").put(4, "20240523").put(12, "0").put(13, "20240522").put(21, "0630").put(25, "2021105678");
  r.put(35, "2").put(36, "1").put(37, " ");
  r.put(38, "9999").put(42, "999");  // 10 furlongs: over range
  r.put(80, "5120").put(84, "128").put(87, "3840").put(91, "125").put(94, "2590").put(98, "124").put(101, "118");
  return r;
}

// HR: payouts of every kind of slot and the three flag blocks.
inline RecordBuilder hr_record() {
  RecordBuilder r("HR", 719);
  r.put(3, "1").put(4, "20240526").race_key(kRaceId).put(28, "18").put(30, "17");
  r.put(32, "001001000");  // not established: bracket quinella; the sixth (reserved) position set too
  r.put(41, "000000010");  // special payout: trio
  r.put(50, "100000000");  // refund: win
  r.put(59, "0000001000000000000000000000");  // horse 7 refunded
  r.put(87, "00000000").put(95, "00000000");
  // win: slot 1 paid, slot 2 blank, slot 3 all zeros without amount
  r.put_in(103, 13, 1, 1, "05").put_in(103, 13, 1, 3, "000000250").put_in(103, 13, 1, 12, "03");
  r.put_in(103, 13, 3, 1, "00").put_in(103, 13, 3, 3, "000000000").put_in(103, 13, 3, 12, "00");
  // place: three horses
  r.put_in(142, 13, 1, 1, "05000000120" "03").put_in(142, 13, 2, 1, "12000000300" "07");
  r.put_in(142, 13, 3, 1, "01000000110" "01");
  r.put_in(207, 13, 1, 1, "36000001520" "08");      // bracket quinella
  r.put_in(246, 16, 1, 1, "0512000004560" "015");   // quinella
  r.put_in(294, 16, 1, 1, "0512000001230" "014");   // quinella place
  r.put_in(294, 16, 2, 1, "0105000000340" "003");
  r.put_in(294, 16, 3, 1, "0112000000890" "010");
  r.put_in(406, 16, 1, 1, "9999999999999" "999");   // reserved block: never emitted
  r.put_in(454, 16, 1, 1, "0512000008000" "025");   // exacta
  r.put_in(550, 18, 1, 1, "000000000000070" "000");  // trio: special payout
  r.put_in(604, 19, 1, 1, "051201000050000" "0120");  // trifecta
  return r;
}

// H1: votes with a no-vote, a cancelled and a blank slot; totals with a
// refund and an unreadable total.
inline RecordBuilder h1_record() {
  RecordBuilder r("H1", 28955);
  r.put(3, "4").put(4, "20240526").race_key(kRaceId).put(28, "18").put(30, "17");
  r.put(32, "7777770").put(39, "3");
  r.put(40, "0000001000000000000000000000");  // horse 7 refunded
  r.put(68, "00000000").put(76, "00000000");
  r.put_in(84, 15, 1, 1, "01" "00000012345" "05");
  r.put_in(84, 15, 2, 1, "02" "00000000000" "  ");
  r.put_in(84, 15, 3, 1, "03" "-----------" "--");
  r.put_in(504, 15, 1, 1, "01" "00000004321" "02");
  r.put_in(1464, 18, 1, 1, "0102" "00000054321" "001");
  r.put_in(12480, 20, 816, 1, "161718" "00000000077" "816");  // last trio slot
  r.put(28800, "00000000500");  // win total
  r.put(28811, "abcdefghijk");  // place total: not a number
  r.put(28877, "00000000020");  // win refunded total
  r.put(28888, "00000000000");  // place refunded total
  return r;
}

// O1: win, place and bracket odds with every status; race date and
// announcement time as given.
inline RecordBuilder o1_record(std::string_view race_id, std::string_view data_kubun, std::string_view happyo) {
  RecordBuilder r("O1", 962);
  r.put(3, data_kubun).put(4, "20240526").race_key(race_id).put(28, happyo).put(36, "18").put(38, "18");
  r.put(40, "777").put(43, "3");
  r.put_in(44, 8, 1, 1, "01" "0035" "01");
  r.put_in(44, 8, 2, 1, "02" "9999" "18");  // cap
  r.put_in(44, 8, 3, 1, "03" "----" "--");  // cancelled before sale
  r.put_in(44, 8, 4, 1, "04" "****" "**");  // cancelled after sale
  r.put_in(44, 8, 5, 1, "05" "0000" "00");  // no votes
  r.put_in(44, 8, 6, 1, "06" "12a4" "07");  // garbage
  r.put_in(268, 12, 1, 1, "01" "0011" "0015" "01");
  r.put_in(268, 12, 2, 1, "02" "0999" "0999" "18");  // old era: cap; new era: 99.9
  r.put_in(268, 12, 3, 1, "03" "9999" "9999" "17");  // new era: cap
  r.put_in(604, 9, 1, 1, "12" "00123" "01");
  r.put(928, "00000123456").put(939, "00000023456").put(950, "00000003456");
  return r;
}

inline RecordBuilder o2_record() {
  RecordBuilder r("O2", 2042);
  r.put(3, "5").put(4, "20240527").race_key(kRaceId).put(28, "00000000").put(36, "18").put(38, "18");
  r.put(40, "7");
  r.put_in(41, 13, 1, 1, "0102" "001234" "001");
  r.put_in(41, 13, 153, 1, "1718" "999999" "153");  // last slot, capped
  r.put(2030, "00000765432");
  return r;
}

inline RecordBuilder o3_record() {
  RecordBuilder r("O3", 2654);
  r.put(3, "4").put(4, "20240526").race_key(kRaceId).put(28, "00000000").put(36, "18").put(38, "18");
  r.put(40, "7");
  r.put_in(41, 17, 1, 1, "0102" "00120" "00150" "001");
  r.put_in(41, 17, 2, 1, "0103" "-----" "-----" "---");
  r.put(2642, "00000345678");
  return r;
}

// WH: race-day weights with every sentinel.
inline RecordBuilder wh_record() {
  RecordBuilder r("WH", 847);
  r.put(3, "1").put(4, "20240526").race_key(kRaceId).put(28, "05261450");
  r.put_in(36, 45, 1, 1, "01").put_in(36, 45, 1, 3, kAiueo).put_in(36, 45, 1, 39, "486+004");
  r.put_in(36, 45, 2, 1, "02").put_in(36, 45, 2, 3, kDanonDecile).put_in(36, 45, 2, 39, "512-012");
  r.put_in(36, 45, 3, 1, "03").put_in(36, 45, 3, 39, "999 999");  // could not be weighed
  r.put_in(36, 45, 4, 1, "04").put_in(36, 45, 4, 39, "000    ");  // scratched
  r.put_in(36, 45, 5, 1, "00").put_in(36, 45, 5, 39, "450+002");  // horse number 00: skipped
  r.put_in(36, 45, 6, 1, "06").put_in(36, 45, 6, 39, "   +000");  // no weight, no change
  return r;
}

}  // namespace trv::testing
