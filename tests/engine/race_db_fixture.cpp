/*
 * Sets up an empty race database for tests, which then insert the rows they need.
 */
#include "tests/engine/race_db_fixture.hpp"

namespace trv::engine::testing {

// Expects a database without these tables: there is no IF NOT EXISTS, so a second call on the same
// database fails.
void create_race_schema(sq::Connection& db) {
  // No foreign keys are declared, so a test may add entries or odds without the race they belong
  // to. The primary keys decide what counts as a duplicate: odds_final takes several rows for one
  // combination as long as happyo_time differs. race_meta_hr has a race id and nothing else, so
  // the presence of a row is its whole meaning.
  db.exec(R"(
CREATE TABLE races (race_id TEXT, date TEXT, going INTEGER, course_code INTEGER, distance INTEGER,
  track_code INTEGER, n_starters INTEGER, start_time TEXT, henkomae_hasso_jikoku TEXT,
  kyoso_joken_code_saijakunen TEXT, shiba_babajotai_code TEXT, dirt_babajotai_code TEXT, PRIMARY KEY (race_id));
CREATE TABLE entries (race_id TEXT, horse_id TEXT, umaban INTEGER, jockey_id TEXT, trainer_id TEXT,
  finish_pos INTEGER, popularity INTEGER, ijo_kubun INTEGER, weight_carried REAL, barei TEXT,
  PRIMARY KEY (race_id, horse_id));
CREATE TABLE training_hanro (horse_id TEXT, chokyo_date TEXT, chokyo_time TEXT, tresen TEXT, date TEXT,
  haron4 TEXT, lap4 TEXT, haron3 TEXT, lap3 TEXT, haron2 TEXT, lap2 TEXT, lap1 TEXT,
  PRIMARY KEY (horse_id, chokyo_date, chokyo_time, tresen));
CREATE TABLE training_wood (horse_id TEXT, chokyo_date TEXT, chokyo_time TEXT, tresen TEXT, date TEXT,
  haron4 TEXT, lap4 TEXT, haron3 TEXT, lap3 TEXT, haron2 TEXT, lap2 TEXT, lap1 TEXT,
  PRIMARY KEY (horse_id, chokyo_date, chokyo_time, tresen));
CREATE TABLE race_meta_hr (race_id TEXT, PRIMARY KEY (race_id));
CREATE TABLE odds_final (race_id TEXT, bet_type INTEGER, combo TEXT, happyo_time TEXT, odds_low_x10 INTEGER,
  status TEXT, popularity INTEGER, data_kubun TEXT, PRIMARY KEY (race_id, bet_type, combo, happyo_time));
CREATE TABLE race_refunds (race_id TEXT, refund_kind TEXT, number INTEGER, rectype TEXT,
  PRIMARY KEY (race_id, refund_kind, number, rectype));
CREATE TABLE race_bet_status_h1 (race_id TEXT, bet_type INTEGER, hatsubai_flag TEXT, PRIMARY KEY (race_id, bet_type));
CREATE INDEX idx_races_date ON races(date);
CREATE INDEX idx_entries_race ON entries(race_id);
CREATE INDEX idx_training_hanro_date ON training_hanro(date);
CREATE INDEX idx_training_wood_date ON training_wood(date);
CREATE INDEX idx_training_hanro_horse_date ON training_hanro(horse_id, date, chokyo_time, tresen);
CREATE INDEX idx_training_wood_horse_date ON training_wood(horse_id, date, chokyo_time, tresen);
)");
}

}  // namespace trv::engine::testing
