// The record-layout file: the shipped file's content, and every stop of the
// loader and of the table generation, each from a small change of it.
#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "fixtures.hpp"
#include "jvlink/decoder.hpp"
#include "jvlink/bet_types.hpp"
#include "jvlink/offsets.hpp"
#include "jvlink/schema.hpp"

namespace trv::jvlink {
namespace {

using common::ordered_json;

// The file is read once, on the first call, and shared by the tests as a constant. A test that
// needs a change copies it into its own `ordered_json` first, so that no change leaks into another
// test.
const ordered_json& shipped() {
  static const ordered_json layout = load_offsets();
  return layout;
}

// The result refers into `layout`, so an assignment through it changes the caller's copy. An
// unknown name throws, which makes a misspelt group fail the test instead of leaving the layout
// unchanged and the case without meaning.
ordered_json& group(ordered_json& layout, const std::string& type, const std::string& name) {
  for (auto& g : layout["record_types"][type]["repeat_groups"]) {
    if (g["name"] == name) return g;
  }
  throw std::runtime_error("no group " + name);
}

TEST(LayoutFile, FieldsFitTheRecordsAndNamedFieldsExist) {
  const Layout layout = parse_layout(shipped());
  for (const auto& rec : layout.record_types) {
    const auto length = record_length(rec.type);
    ASSERT_TRUE(length) << rec.type;
    // Offsets are half open, so an end may equal the limit. An RA record of 1272 bytes has its CR
    // LF at 1270 and 1271, and a field may end at 1270 at the latest.
    const auto limit = static_cast<std::int64_t>(*length) - 2;  // CR LF
    for (const auto& f : rec.fields()) EXPECT_LE(f.off.end, limit) << rec.type << "." << f.name;
    for (const auto& g : rec.repeat_groups) {
      for (const auto& c : g.fields()) {
        // The last element reaches furthest, so checking element count - 1 covers the whole group.
        // The next check keeps a child inside its stride; past it, the child would read bytes of
        // the following element.
        EXPECT_LE(g.element_start(g.count() - 1) + c.off.end, limit) << rec.type << "." << g.name << "." << c.name;
        EXPECT_LE(c.off.end, g.stride()) << rec.type << "." << g.name << "." << c.name;
      }
    }
  }
  // These record types share the place of the race key: bytes 11 up to 27, which are the 16 digits
  // of an id such as 2024052605021211.
  for (const char* t : {"RA", "SE", "HR", "H1", "O1", "O2", "O3", "WH"}) {
    const auto& rec = layout.record(t);
    EXPECT_EQ(rec.field("KAISAI_NEN").off.start, 11) << t;
    EXPECT_EQ(rec.field("RACE_BANGO").off.end, 27) << t;
  }
  const TableSpecs specs = build_table_specs(layout);
  // Every physical column of races and entries that rules and readers name.
  for (const char* c : {"race_id", "date", "going", "course_code", "grade", "distance", "track_code", "data_kubun",
                        "kaisai_nen", "kaisai_gappi", "kaisai_kai", "kaisai_nichime", "race_bango", "yobi_code",
                        "tokubetsu_kyoso_bango", "kyosomei_kubun", "jusho_kaiji", "henkomae_grade_code", "race_type",
                        "kyoso_kigo_code", "juryo_shubetsu_code", "kyoso_joken_code_2sai", "kyoso_joken_code_3sai",
                        "kyoso_joken_code_4sai", "kyoso_joken_code_5sai_ijo", "kyoso_joken_code_saijakunen",
                        "henkomae_kyori", "henkomae_track_code", "course_kubun", "henkomae_course_kubun",
                        "race_class", "honshokin2", "honshokin3", "honshokin4", "honshokin5", "honshokin6",
                        "honshokin7", "fukashokin1", "fukashokin2", "fukashokin3", "fukashokin4", "fukashokin5",
                        "start_time", "henkomae_hasso_jikoku", "tenko_code", "shiba_babajotai_code",
                        "dirt_babajotai_code", "n_registered", "n_starters", "nyusen_tosu", "zenhan_3f",
                        "zenhan_4f", "kohan_3f", "kohan_4f", "record_koshin_kubun"}) {
    EXPECT_TRUE(specs.at("races").find(c)) << c;
  }
  // The list above holds 55 names as well, so names and size together pin the exact set: a new
  // column fails here even if the old ones are all present. The 49 of entries work the same way.
  EXPECT_EQ(specs.at("races").columns.size(), 55u);
  for (const char* c : {"race_id", "horse_id", "data_kubun", "kaisai_nen", "kaisai_gappi", "keibajo_code",
                        "kaisai_kaiji", "kaisai_nichiji", "race_bango", "waku", "umaban", "umakigo_code", "sex",
                        "hinshu_code", "moshoku_code", "barei", "tozai_shozoku_code", "trainer_id", "banushi_code",
                        "weight_carried", "henkomae_futan_juryo", "blinker", "jockey_id", "henkomae_kishu_code",
                        "apprentice", "henkomae_kishu_minarai_code", "horse_weight", "zogen_fugo", "zogen_sa",
                        "ijo_kubun", "nyusen_juni", "finish_pos", "dochaku_kubun", "dochaku_tosu", "time",
                        "chakusa_code1", "chakusa_code2", "chakusa_code3", "corner_pos_1", "corner_pos_2",
                        "corner_pos_3", "corner_pos_4", "odds", "popularity", "prize_won", "last3f", "kyaku",
                        "jockey_name", "trainer_name"}) {
    EXPECT_TRUE(specs.at("entries").find(c)) << c;
  }
  EXPECT_EQ(specs.at("entries").columns.size(), 49u);
  EXPECT_EQ(specs.at("entries").find("weight_carried")->transform, Transform::Div10);
  EXPECT_EQ(specs.at("entries").find("corner_pos_1")->transform, Transform::ZeroNull);
  for (const auto& t : specs.tables) {
    // What is left after the base tables comes from the emits of the repeat groups. Those tables
    // hang on a race, so race_id has to lead both the primary key and the columns.
    if (std::find(std::begin(BASE_TABLES), std::end(BASE_TABLES), t.name) != std::end(BASE_TABLES)) continue;
    EXPECT_EQ(t.pk.front(), "race_id") << t.name;
    EXPECT_EQ(t.columns.front().name, "race_id") << t.name;
    EXPECT_EQ(t.dataspec, "RACE");
  }
  // A table fed by several record types carries their names joined by a slash, in place of a
  // single type.
  EXPECT_EQ(specs.at("race_refunds").record_type, "HR/H1");
  EXPECT_EQ(specs.at("odds_final").record_type, "O1/O2/O3");
  EXPECT_EQ(specs.at("race_meta_hr").pk, std::vector<std::string>{"race_id"});
  // The outside builder finds the data division by its source.
  const auto* kubun = specs.at("odds_final").find("data_kubun");
  ASSERT_TRUE(kubun);
  EXPECT_EQ(kubun->source.kind, SourceKind::Jv);
  EXPECT_EQ(kubun->source.ref, "DATA_KUBUN");
  EXPECT_EQ(specs.at("race_bet_status_h1").find("valid_votes_x100")->source.kind, SourceKind::Derive);
}

// One small change of the shipped layout and the stop it has to cause. `message` may be cut off
// where the rest of the text does not matter, as in the case of the column name that is no
// identifier.
struct StopCase {
  const char* what;
  std::function<void(ordered_json&)> change;
  const char* message;  // the beginning of the message
};

void expect_value_error(const ordered_json& layout, const char* message, const char* what) {
  try {
    build_table_specs(layout);
    ADD_FAILURE() << what << ": no stop";
  } catch (const common::ValueError& e) {
    // `rfind` with position 0 can match at the very start only, so this is a test for a prefix. An
    // exception of another type is not caught here and fails the test by itself.
    EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << what << ": " << e.what();
  }
}

TEST(LayoutStops, TableGeneration) {
  const StopCase cases[] = {
      {"unknown kind", [](ordered_json& l) { group(l, "HR", "HARAIMODOSHI_TANSHO")["emit"]["columns"][0]["kind"] = "weird"; },
       "emit の kind 'weird' は未定義です（列 pay_yen）"},
      {"one column, two types",
       [](ordered_json& l) { group(l, "HR", "HARAIMODOSHI_FUKUSHO")["emit"]["columns"][0]["kind"] = "text"; },
       "表 payouts の列 pay_yen の型が食い違います: INTEGER と TEXT"},
      {"undeclared table", [](ordered_json& l) { group(l, "HR", "HARAIMODOSHI_WIDE")["emit"]["table"] = "payouts_wide"; },
       "emit 先の表 ['payouts_wide'] が jv_offsets.json の emit_tables に宣言されていません"},
      {"declared, never emitted", [](ordered_json& l) { l["emit_tables"]["spare"] = {{"pk", {"race_id"}}}; },
       "emit_tables に宣言があるのに、どの反復ブロックも emit しない表があります: ['spare']"},
      {"fed only by a group that is not materialised",
       [](ordered_json& l) {
         // The group now names the table and the table is declared, yet the stop is the one for a
         // table without an emit: a group that is not materialised does not count as a source.
         group(l, "HR", "HARAIMODOSHI_YOBI")["emit"] = {{"table", "spare"}, {"columns", ordered_json::array()}};
         l["emit_tables"]["spare"] = {{"pk", {"race_id"}}};
       },
       "emit_tables に宣言があるのに、どの反復ブロックも emit しない表があります: ['spare']"},
      {"key column nobody makes", [](ordered_json& l) { l["emit_tables"]["payouts"]["pk"].push_back("umaban"); },
       "表 payouts の主キー列 ['umaban'] を作る emit がありません"},
      {"emitted table named like a base table",
       [](ordered_json& l) {
         // The table is declared as well, or the stop for an undeclared table would apply. Other
         // payout groups still feed payouts, so that table does not become one without an emit.
         group(l, "HR", "HARAIMODOSHI_TANSHO")["emit"]["table"] = "entries";
         l["emit_tables"]["entries"] = {{"pk", {"race_id"}}};
       },
       "emit 先の表名が既存の表と衝突しています: ['entries']"},
      {"emitted table named like a meta table",
       [](ordered_json& l) {
         // SQLite does not tell table names apart by the case of their ASCII letters, so a name in
         // capitals can collide with one in small letters.
         group(l, "HR", "HARAIMODOSHI_TANSHO")["emit"]["table"] = "DB_META";
         l["emit_tables"]["DB_META"] = {{"pk", {"race_id"}}};
       },
       "emit 先の表名が既存の表と衝突しています: ['DB_META']"},
      {"table name that is no identifier",
       [](ordered_json& l) {
         // Here too the emit and the declaration change together, which leaves the blank in the
         // name as the one thing wrong.
         group(l, "HR", "HARAIMODOSHI_TANSHO")["emit"]["table"] = "pay outs";
         l["emit_tables"]["pay outs"] = {{"pk", {"race_id"}}};
       },
       "jv_offsets.json の表名 'pay outs' は SQL の識別子にできません"},
      {"column name that is no identifier",
       [](ordered_json& l) { l["record_types"]["SE"]["fields"]["BAMEI\"); DROP TABLE races; --"] = {{"off", {40, 76}}, {"materialize", true}}; },
       "jv_offsets.json の列名"},
      {"negative offset", [](ordered_json& l) { l["record_types"]["RA"]["fields"]["KYORI"]["off"] = {-1, 4}; },
       "jv_offsets.json の RA.KYORI.off[0] が不正です: 負の値です"},
      {"reversed offset", [](ordered_json& l) { l["record_types"]["SE"]["fields"]["BAMEI"]["off"] = {76, 40}; },
       "jv_offsets.json の SE.BAMEI.off が不正です: 終了 40 が開始 76 より前です"},
      {"offset that is not a pair", [](ordered_json& l) { l["record_types"]["RA"]["fields"]["KYORI"]["off"] = {697}; },
       "jv_offsets.json の RA.KYORI.off が不正です"},
      {"negative child offset", [](ordered_json& l) { group(l, "O1", "ODDS_TANSHO")["fields"]["ODDS"]["off"] = {2, -6}; },
       "jv_offsets.json の O1.ODDS_TANSHO.ODDS.off[1] が不正です: 負の値です"},
      {"negative stride", [](ordered_json& l) { group(l, "O1", "ODDS_TANSHO")["stride"] = -8; },
       "jv_offsets.json の O1.ODDS_TANSHO.stride が不正です"},
      {"huge count", [](ordered_json& l) { group(l, "O1", "ODDS_TANSHO")["count"] = 1LL << 40; },
       "jv_offsets.json の O1.ODDS_TANSHO.count が不正です: 大きすぎる値です"},
      {"materialize that is not a boolean", [](ordered_json& l) { l["record_types"]["RA"]["fields"]["KYORI"]["materialize"] = 1; },
       "jv_offsets.json の RA.KYORI.materialize が不正です: 真偽値ではありません"},
      {"workout key not materialised",
       [](ordered_json& l) { l["record_types"]["WC"]["fields"]["CHOKYO_TIME"]["materialize"] = false; },
       "表 training_wood の主キー列 ['chokyo_time'] がありません"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from piling up; otherwise an earlier case's
    // fault could answer for a later one.
    ordered_json layout = shipped();
    c.change(layout);
    expect_value_error(layout, c.message, c.what);
  }
}

TEST(LayoutStops, MissingKeys) {
  // The key is looked for within its quotes, so the message has to name that very key. For
  // 'fields' a text that merely contains the word would not do.
  auto key_error = [](const std::function<void(ordered_json&)>& change, const char* key) {
    ordered_json layout = shipped();
    change(layout);
    try {
      build_table_specs(layout);
      ADD_FAILURE() << key << ": no stop";
    } catch (const common::KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + key + "'"), std::string::npos) << e.what();
    }
  };
  // Table generation cannot do without these four record types, so taking out one of them has to
  // stop it with the name of the type.
  for (const char* t : {"RA", "SE", "HC", "WC"}) key_error([&](ordered_json& l) { l["record_types"].erase(t); }, t);
  key_error([](ordered_json& l) { l["record_types"]["HR"]["fields"]["TOROKU_TOSU"].erase("materialize"); }, "materialize");
  key_error([](ordered_json& l) { l.erase("record_types"); }, "record_types");

  // WH is needed by the decoder only.
  ordered_json no_wh = shipped();
  no_wh["record_types"].erase("WH");
  EXPECT_NO_THROW(build_table_specs(no_wh));
  // The same layout that just passed table generation is refused by the constructor of the
  // decoder, before any record is given to it.
  EXPECT_THROW(Decoder{no_wh}, common::KeyError);

  // A missing HR, or a group without its position, fails only when such a
  // record is decoded.
  ordered_json lazy = shipped();
  group(lazy, "HR", "HARAIMODOSHI_TANSHO").erase("stride");
  lazy["record_types"]["O2"]["repeat_groups"][0].erase("fields");
  // The constructor stands outside any expectation: if it threw for the missing stride or fields,
  // the test would fail here. O1 is decoded last by the same decoder, which shows that the two
  // damaged record types do not affect a sound one.
  const Decoder d(lazy);
  EXPECT_THROW(d.decode_hr(testing::hr_record().bytes()), common::KeyError);
  EXPECT_THROW(d.decode_o2(testing::o2_record().bytes()), common::KeyError);
  EXPECT_TRUE(d.decode_o1(testing::o1_record(testing::kRaceId, "4", "00000000").bytes()));

  ordered_json no_fields = shipped();
  // Unlike the missing `fields` of a single O2 group above, the missing `fields` of the whole O3
  // record already stops table generation.
  no_fields["record_types"]["O3"].erase("fields");
  EXPECT_THROW(build_table_specs(no_fields), common::KeyError);  // its scalars need them
}

TEST(LayoutStops, WhileDecoding) {
  // Skip values without a skip field, on a group with three children and no key.
  ordered_json skip = shipped();
  // `tansho` refers into `skip`, so these edits must come before the decoder is built from it.
  auto& tansho = group(skip, "HR", "HARAIMODOSHI_TANSHO")["emit"];
  tansho.erase("key_col");
  tansho.erase("key_field");
  // Without the key column and its field there is nothing left to tell which child the skip values
  // apply to. The combo column is put back as a plain text column, so the payouts table still gets
  // it from this group.
  tansho["columns"].push_back({{"col", "combo"}, {"kind", "text"}, {"field", "UMABAN"}});
  tansho["emit_skip_values"] = {"00"};
  const Decoder d1(skip);
  try {
    d1.decode_hr(testing::hr_record().bytes());
    ADD_FAILURE() << "no stop";
  } catch (const common::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "emit_skip_values を使うなら emit_skip_field を明示してください（子フィールドが複数あるのでどれを見るか決められません）");
  }
  // An unknown kind on a column whose name has a key type passes the table
  // generation and stops at the first element decoded.
  ordered_json kind = shipped();
  // Both stops in this test come from `decode_hr`; the decoder is built outside the try block, so
  // a refusal at construction would not be taken for the expected one.
  group(kind, "HR", "FUSEIRITSU_FLAG")["emit"]["columns"].push_back({{"col", "rectype"}, {"kind", "weird"}, {"field", "FLAG"}});
  const Decoder d2(kind);
  try {
    d2.decode_hr(testing::hr_record().bytes());
    ADD_FAILURE() << "no stop";
  } catch (const common::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "emit の kind 'weird' を知りません（列 rectype）");
  }
  // An unknown position map fails at the first non-blank element; a count
  // above the map's length at the first element past its end.
  ordered_json map = shipped();
  group(map, "HR", "TOKUBARAI_FLAG")["emit"]["index_map"] = "NO_MAP";
  EXPECT_THROW(Decoder(map).decode_hr(testing::hr_record().bytes()), common::KeyError);
  ordered_json count = shipped();
  // The fourth element lies past the end of the position map and reads byte 43. With a value there
  // it needs a place in the map and throws; blanked, it is passed over, and the same count of 4
  // decodes without an error.
  group(count, "O1", "HATSUBAI_FLAG")["count"] = 4;
  auto o1 = testing::o1_record(testing::kRaceId, "4", "00000000");  // byte 43 holds another field
  EXPECT_THROW(Decoder(count).decode_o1(o1.bytes()), IndexError);
  o1.put(43, " ");
  EXPECT_NO_THROW(Decoder(count).decode_o1(o1.bytes()));  // a blank element is never mapped
}

TEST(LayoutEmits, WithoutEmitTablesOnlyBaseTablesAndNoChecks) {
  // An empty `emit_tables` and a missing one have to behave alike, so the same checks run on both.
  for (const bool empty : {false, true}) {
    ordered_json layout = shipped();
    if (empty) {
      layout["emit_tables"] = ordered_json::object();
    } else {
      layout.erase("emit_tables");
    }
    // A string where an object belongs would break any code that reads the emit, so getting past
    // this line shows that emits are not looked at without `emit_tables`.
    group(layout, "HR", "HARAIMODOSHI_TANSHO")["emit"] = "not even an object";
    const TableSpecs specs = build_table_specs(layout);
    EXPECT_EQ(specs.names(), (std::vector<std::string>{"races", "entries", "horses", "training_hanro", "training_wood"}));
    EXPECT_TRUE(repeat_table_specs(layout).tables.empty());
    const Decoder d(layout);
    const auto rows = d.decode_hr(testing::hr_record().bytes());
    // The HR record is still accepted: the result holds a value, but no tables, which differs from
    // a record that is not decoded at all.
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->tables().empty());
  }
}

TEST(LayoutEmits, KeyTypeWinsOverAConstant) {
  // bet_type comes from a position map in the flag groups and from a
  // constant in the payout groups: INTEGER both times, no conflict.
  const TableSpecs specs = build_table_specs(shipped());
  // The type is settled by the name of the column, and the source by the group. The two tables
  // therefore agree on INTEGER while one takes the value from a constant and the other from the
  // element's position.
  EXPECT_EQ(specs.at("payouts").find("bet_type")->type, "INTEGER");
  EXPECT_EQ(specs.at("payouts").find("bet_type")->source.kind, SourceKind::Const);
  EXPECT_EQ(specs.at("race_bet_status_hr").find("bet_type")->source.kind, SourceKind::EmitIndex);
  EXPECT_EQ(specs.at("race_bet_status_hr").find("bet_type")->source.ref, "HR.FUSEIRITSU_FLAG");
  EXPECT_EQ(specs.at("payouts").pk, (std::vector<std::string>{"race_id", "bet_type", "slot_no"}));
  // The key columns come first and in key order, followed by the value columns.
  EXPECT_EQ(specs.at("payouts").column_names(),
            (std::vector<std::string>{"race_id", "bet_type", "slot_no", "combo", "pay_yen", "popularity", "status"}));
}

}  // namespace
}  // namespace trv::jvlink
