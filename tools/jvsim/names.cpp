/*
 * Composes names by drawing entries from fixed tables and joining them. The functions for horses,
 * people, owners and silks draw from the caller's generator, so the number and order of their
 * draws decide what later calls return; a race title starts a generator of its own from its key.
 * Adding, removing or reordering table entries therefore changes the names that a seed gives.
 * Lengths are cut by characters through utf8_prefix().
 */
#include "tools/jvsim/names.hpp"

#include <array>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace trv::jvsim {
namespace {

template <class T, std::size_t N>
const T& pick(Rng& rng, const std::array<T, N>& a) {
  return a[rng.below(N)];
}

// The declared size must match the number of entries. With fewer entries the rest would be null
// pointers, and building a std::string from one is undefined; the tables below follow the same
// rule.
const std::array<const char*, 40> kCrowns = {
    "サクラ", "メイショウ", "エイシン", "マイネル", "トウカイ", "ダイワ", "タガノ", "ショウナン",
    "アドマイヤ", "ゴールド", "シゲル", "テイエム", "ナムラ", "ヒシ", "マチカネ", "ミッキー",
    "ウイン", "エア", "カシノ", "キタサン", "コスモ", "サトノ", "シルク", "スズカ",
    "タイキ", "ディープ", "トーセン", "ニシノ", "ノボ", "ハギノ", "ビッグ", "ファイン",
    "ブルー", "ベスト", "マイン", "ヤマニン", "ラッキー", "レッド", "ロード", "ワンダー"};

const std::array<const char*, 96> kWords = {
    "ローズ",   "スター",   "ブライト", "ウインド", "キング",   "クイーン", "ダンス",   "フラッシュ",
    "ドリーム", "ハート",   "ライト",   "シルバー", "サンデー", "ミラクル", "グローリー", "フェアリー",
    "ルビー",   "パール",   "ジュエル", "ノヴァ",   "ステラ",   "オーシャン", "リバー", "フォレスト",
    "カムイ",   "アロー",   "ソング",   "メロディ", "ハーモニー", "リズム", "ブレイブ", "ナイト",
    "セイント", "エンジェル", "ロマン", "レジェンド", "ヒーロー", "ファイター", "ランナー", "ウェーブ",
    "ストーム", "サンダー", "レイン",   "スノー",   "サニー",   "ムーン",   "サン",     "スカイ",
    "クラウン", "ティアラ", "プリンス", "プリンセス", "バロン", "デューク", "マーチ",   "エイプリル",
    "オーロラ", "コメット", "ギャラクシー", "コスモス", "リリー", "ロータス", "マリン", "カナロア",
    "ボルト",   "スパーク", "ファイア", "フレイム", "アイス",   "クリスタル", "ダイヤ", "エメラルド",
    "トパーズ", "オパール", "サファイア", "アンバー", "ジェイド", "ヴェール", "シャドウ", "ミスト",
    "ブリーズ", "ゲイル",   "テンペスト", "ハリケーン", "ラプソディ", "ワルツ", "タンゴ", "ボレロ",
    "ソナタ",   "カノン",   "アリア",   "ファンタジー", "ミラージュ", "ヴィジョン", "ビート", "ペガサス"};

const std::array<const char*, 62> kSyllables = {
    "ア", "イ", "ウ", "エ", "オ", "カ", "キ", "ク", "ケ", "コ", "サ", "シ", "ス", "セ", "ソ", "タ",
    "チ", "ツ", "テ", "ト", "ナ", "ニ", "ヌ", "ネ", "ノ", "ハ", "ヒ", "フ", "ヘ", "ホ", "マ", "ミ",
    "ム", "メ", "モ", "ヤ", "ユ", "ヨ", "ラ", "リ", "ル", "レ", "ロ", "ワ", "ン", "ガ", "ギ", "グ",
    "ゲ", "ゴ", "ザ", "ジ", "ズ", "ダ", "デ", "ド", "バ", "ビ", "ブ", "ベ", "ボ", "パ"};

const std::array<const char*, 60> kFamily = {
    "佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺", "山本", "中村", "小林", "加藤",
    "吉田", "山田", "佐々木", "山口", "松本", "井上", "木村", "林", "斎藤", "清水",
    "山崎", "森", "池田", "橋本", "阿部", "石川", "山下", "中島", "石井", "小川",
    "前田", "岡田", "長谷川", "藤田", "後藤", "近藤", "村上", "遠藤", "青木", "坂本",
    "斉藤", "福田", "太田", "西村", "藤井", "金子", "岡本", "藤原", "中野", "三浦",
    "原田", "中川", "松田", "竹内", "小野", "田村", "中山", "和田", "石田", "上田"};

const std::array<const char*, 40> kGiven = {
    "一", "豊", "健", "誠", "翔", "拓也", "大輔", "勇", "優", "隆", "剛", "聡", "亮", "淳",
    "武", "浩", "茂", "修", "進", "学", "和也", "直樹", "康", "裕", "智", "勝", "悟", "純",
    "明", "博", "秀", "信", "正", "達也", "望", "海斗", "蓮", "陸", "颯", "恵"};

const std::array<const char*, 14> kColours = {"赤", "青", "黄", "緑", "紫", "白", "黒",
                                               "水色", "桃", "茶", "橙", "えんじ", "薄紫", "灰"};
const std::array<const char*, 12> kPatterns = {"一本輪", "二本輪", "縦縞", "山形一本輪", "襷",
                                                "菱山形", "星散らし", "元禄", "帯", "十字襷",
                                                "格子縞", "蛇目散らし"};

const std::array<std::pair<const char*, const char*>, 60> kRaceWords = {{
    {"若竹", "Wakatake"},     {"初咲", "Hatsuzaki"},   {"梅花", "Baika"},         {"早春", "Soshun"},
    {"白梅", "Hakubai"},      {"雪見", "Yukimi"},      {"春菜", "Haruna"},        {"桃花", "Toka"},
    {"若葉", "Wakaba"},       {"山吹", "Yamabuki"},    {"新緑", "Shinryoku"},     {"青嵐", "Seiran"},
    {"菖蒲", "Shobu"},        {"紫陽花", "Ajisai"},    {"夏至", "Geshi"},         {"天の川", "Amanogawa"},
    {"向日葵", "Himawari"},   {"朝顔", "Asagao"},      {"桔梗", "Kikyo"},         {"萩", "Hagi"},
    {"秋桜", "Akizakura"},    {"紅葉", "Momiji"},      {"菊花", "Kikka"},         {"錦秋", "Kinshu"},
    {"霜月", "Shimotsuki"},   {"師走", "Shiwasu"},     {"冬至", "Toji"},          {"寒椿", "Kantsubaki"},
    {"睦月", "Mutsuki"},      {"如月", "Kisaragi"},    {"弥生", "Yayoi"},         {"卯月", "Uzuki"},
    {"皐月", "Satsuki"},      {"水無月", "Minazuki"},  {"文月", "Fumizuki"},      {"葉月", "Hazuki"},
    {"長月", "Nagatsuki"},    {"神無月", "Kannazuki"}, {"白川", "Shirakawa"},     {"鳴門", "Naruto"},
    {"鞍馬", "Kurama"},       {"比叡", "Hiei"},        {"大雪", "Taisetsu"},      {"摩周", "Mashu"},
    {"富士", "Fuji"},         {"筑波", "Tsukuba"},     {"房総", "Boso"},          {"武蔵野", "Musashino"},
    {"アクアマリン", "Aquamarine"}, {"スピカ", "Spica"}, {"フローラ", "Flora"}, {"ペルセウス", "Perseus"},
    {"アンドロメダ", "Andromeda"}, {"オリオン", "Orion"}, {"カペラ", "Capella"}, {"シリウス", "Sirius"},
    {"ベテルギウス", "Betelgeuse"}, {"アルデバラン", "Aldebaran"}, {"プロキオン", "Procyon"}, {"リゲル", "Rigel"}}};

// 特別 stands here twice, so it is drawn twice as often as each of the other three suffixes.
const std::array<std::pair<const char*, const char*>, 5> kSpecialSuffix = {
    {{"特別", "Tokubetsu"}, {"ステークス", "Stakes"}, {"賞", "Sho"}, {"カップ", "Cup"}, {"特別", "Tokubetsu"}}};
const std::array<std::pair<const char*, const char*>, 6> kGradedSuffix = {
    {{"ステークス", "Stakes"}, {"記念", "Kinen"}, {"カップ", "Cup"}, {"賞", "Sho"},
     {"杯", "Hai"}, {"大賞典", "Daishoten"}}};

}  // namespace

// Counts code points, not bytes: a kana takes three bytes in UTF-8, and a cut by bytes could leave
// part of a character.
std::string utf8_prefix(const std::string& text, std::size_t n) {
  const std::u32string u = common::utf8_to_u32(text);
  if (u.size() <= n) return text;
  return common::u32_to_utf8(std::u32string_view(u).substr(0, n));
}

std::string make_horse_name(Rng& rng) {
  std::string name;
  // One draw picks the form: 40% an entry of kCrowns and one of kWords, 35% two entries of kWords
  // (which may be the same one), 25% loose syllables.
  const double r = rng.uniform();
  if (r < 0.40) {
    name = std::string(pick(rng, kCrowns)) + pick(rng, kWords);
  } else if (r < 0.75) {
    name = std::string(pick(rng, kWords)) + pick(rng, kWords);
  } else {
    const int n = rng.range(3, 6);
    for (int i = 0; i < n; ++i) {
      // Redrawing the first syllable takes a varying number of draws, which shifts what the
      // generator gives next.
      std::string syllable = pick(rng, kSyllables);
      while (i == 0 && syllable == "ン") syllable = pick(rng, kSyllables);  // no word begins with it
      name += syllable;
    }
    if (rng.chance(0.3)) name += "ー";
  }
  // アドマイヤ and ファンタジー make 11 characters, which are cut to アドマイヤファンタ.
  return utf8_prefix(name, 9);
}

PersonName make_person_name(Rng& rng) {
  // Two statements fix the order of the draws: the family name first, then the given name.
  const std::string family = pick(rng, kFamily);
  const std::string given = pick(rng, kGiven);
  PersonName p;
  p.full = family + given;
  // 佐々木 and 拓也 give 佐々木拓, while a short name such as 林一 stays whole and equals the full one.
  p.abbrev = utf8_prefix(family + given, 4);
  return p;
}

// A company with two words (45%), a farm with one word (15%) or a person's full name (40%).
// Nothing is cut here: the longest words have six characters, so a name has at most 3 + 6 + 6 =
// 15.
std::string make_owner_name(Rng& rng) {
  const double r = rng.uniform();
  if (r < 0.45) return std::string("（株）") + pick(rng, kWords) + pick(rng, kWords);
  if (r < 0.60) return std::string("（有）") + pick(rng, kWords) + "ファーム";
  PersonName p = make_person_name(rng);
  return p.full;
}

// Gives texts such as 赤，白帯 or 赤，白帯，青袖. The colours are drawn independently, so one may come up
// twice.
std::string make_silks(Rng& rng) {
  std::string s = pick(rng, kColours);
  s += "，";
  s += pick(rng, kColours);
  s += pick(rng, kPatterns);
  if (rng.chance(0.5)) {
    s += "，";
    s += pick(rng, kColours);
    s += "袖";
  }
  return s;
}

RaceTitle make_race_title(std::uint64_t key, bool graded, const char* course_name,
                          const char* course_name_en) {
  // Seeding from the key alone makes the title independent of any draws made elsewhere.
  Rng rng(key);
  const auto& word = kRaceWords[rng.below(kRaceWords.size())];
  RaceTitle t;
  std::string stem = word.first;
  std::string stem_en = word.second;
  // Only a graded race makes this draw; for the others the test stops at the flag, so the suffix
  // comes from the generator's second draw instead of its third.
  if (graded && rng.chance(0.35)) {
    stem = std::string(course_name) + stem;
    stem_en = std::string(course_name_en) + " " + stem_en;
  }
  const auto& suffix = graded ? kGradedSuffix[rng.below(kGradedSuffix.size())]
                              : kSpecialSuffix[rng.below(kSpecialSuffix.size())];
  t.name = utf8_prefix(stem + suffix.first, 30);
  t.name_en = stem_en + " " + suffix.second;
  // The two longer abbreviations are cut from the title with its suffix, the shortest from the
  // stem alone. 若竹ステークス gives 若竹ステーク for six characters and 若竹 for three; with 中山 in front, the
  // stem gives 中山若.
  t.short10 = utf8_prefix(t.name, 10);
  t.short6 = utf8_prefix(t.name, 6);
  t.short3 = utf8_prefix(stem, 3);
  return t;
}

}  // namespace trv::jvsim
