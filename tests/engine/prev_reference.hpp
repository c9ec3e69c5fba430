/*
 * Computes the expected contents of temp.prev_resolution from entries, races_v and race_meta_hr,
 * without reading the built table. One function runs the statements in list order, reads the
 * result of the last and drops the helper tables; the other reads the built table in the same key
 * order, so a test can compare the two row by row. The order of the list is fixed, because later
 * statements read tables made by earlier ones. SQLite keeps temporary tables private to a
 * connection, so both functions need the connection on which prev_resolution was built.
 */
#pragma once
// An independent formulation of prev_resolution in SQL with window
// functions: horse history by ROWS frames, jockey and trainer figures by a
// RANGE frame over the day number. Tests compare every row of the built
// table with it.

#include <string>
#include <vector>

#include "common/sqlite.hpp"

namespace trv::engine::testing {

// Statements of the reference: temporary tables, then the final query.
inline const std::vector<std::string>& prev_reference_sql() {
  // A row counts as a past run (cand) when its race is in race_meta_hr and ijo_kubun is not 1, 2
  // or 3. Frames in ref_e3 stop at the row before, so a race never counts in its own history.
  // Frames in ref_c include the current row, because the final query reaches them through prev_id,
  // the latest earlier run. Jockey and trainer sums in ref_a run over days, from 365 before to 1
  // before, which leaves out other races of the same day. Distance bands change at 1401, 1801 and
  // 2201, so 1400 is band 0 and 1401 band 1.
  static const std::vector<std::string> sql = {
      R"(CREATE TEMP TABLE ref_e AS SELECT e.race_id, e.horse_id, e.barei, e.ijo_kubun, e.finish_pos AS fp, e.popularity, e.trainer_id,
         EXISTS (SELECT 1 FROM race_meta_hr AS h WHERE h.race_id = e.race_id) AS hr,
         CAST(strftime('%s', v.date) AS INTEGER) / 86400 AS day,
         v.distance, v.course_code, v.track_kind,
         CASE WHEN v.distance IS NULL THEN NULL WHEN v.distance >= 2201 THEN 3 WHEN v.distance >= 1801 THEN 2
              WHEN v.distance >= 1401 THEN 1 ELSE 0 END AS band
  FROM entries AS e LEFT JOIN races_v AS v ON v.race_id = e.race_id
  WHERE e.horse_id <> '0000000000')",
      R"(CREATE TEMP TABLE ref_e2 AS SELECT *, CASE WHEN hr AND (ijo_kubun IS NULL OR ijo_kubun NOT IN (1, 2, 3)) THEN 1 ELSE 0 END AS cand FROM temp.ref_e)",
      R"(CREATE TEMP TABLE ref_e3 AS SELECT *,
    ROW_NUMBER() OVER (PARTITION BY horse_id ORDER BY race_id) AS rn,
    MAX(CASE WHEN cand = 1 THEN race_id END) OVER (PARTITION BY horse_id ORDER BY race_id
        ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prev_id,
    COALESCE(SUM(cand) OVER wco, 0) AS co_s, COALESCE(SUM(cand * (fp = 1)) OVER wco, 0) AS co_w,
    COALESCE(SUM(cand * (fp BETWEEN 1 AND 3)) OVER wco, 0) AS co_p,
    COALESCE(SUM(cand) OVER wdb, 0) AS db_s, COALESCE(SUM(cand * (fp = 1)) OVER wdb, 0) AS db_w,
    COALESCE(SUM(cand * (fp BETWEEN 1 AND 3)) OVER wdb, 0) AS db_p,
    COALESCE(SUM(cand) OVER wtk, 0) AS tk_s, COALESCE(SUM(cand * (fp = 1)) OVER wtk, 0) AS tk_w,
    COALESCE(SUM(cand * (fp BETWEEN 1 AND 3)) OVER wtk, 0) AS tk_p
  FROM temp.ref_e2
  WINDOW wco AS (PARTITION BY horse_id, course_code ORDER BY race_id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING),
         wdb AS (PARTITION BY horse_id, band ORDER BY race_id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING),
         wtk AS (PARTITION BY horse_id, track_kind ORDER BY race_id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING))",
      R"(CREATE TEMP TABLE ref_c AS SELECT horse_id, race_id, rn, fp, popularity, distance, course_code, trainer_id, day,
    COUNT(*) OVER w5 AS n5, SUM(fp = 1) OVER w5 AS n5w, SUM(fp BETWEEN 1 AND 3) OVER w5 AS n5p,
    SUM(CASE WHEN fp > 0 THEN fp END) OVER w5 AS s5, SUM(fp > 0) OVER w5 AS f5,
    SUM(CASE WHEN fp > 0 THEN fp END) OVER w3 AS s3, SUM(fp > 0) OVER w3 AS f3,
    COUNT(*) OVER wc AS cs, SUM(fp = 1) OVER wc AS cw, SUM(fp BETWEEN 1 AND 3) OVER wc AS cp
  FROM temp.ref_e3 WHERE cand = 1
  WINDOW w5 AS (PARTITION BY horse_id ORDER BY race_id ROWS BETWEEN 4 PRECEDING AND CURRENT ROW),
         w3 AS (PARTITION BY horse_id ORDER BY race_id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW),
         wc AS (PARTITION BY horse_id ORDER BY race_id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW))",
      R"(CREATE TEMP TABLE ref_r AS SELECT e.race_id, e.horse_id, e.jockey_id, e.trainer_id,
    CAST(strftime('%s', v.date) AS INTEGER) / 86400 AS day,
    CASE WHEN e.ijo_kubun IN (1, 2, 3) THEN 0 ELSE 1 END AS ran,
    CASE WHEN e.ijo_kubun IN (1, 2, 3) THEN 0 ELSE e.finish_pos = 1 END AS win,
    CASE WHEN e.ijo_kubun IN (1, 2, 3) THEN 0 ELSE e.finish_pos BETWEEN 1 AND 3 END AS plc
  FROM entries AS e JOIN races_v AS v ON v.race_id = e.race_id
  WHERE EXISTS (SELECT 1 FROM race_meta_hr AS h WHERE h.race_id = e.race_id))",
      R"(CREATE TEMP TABLE ref_a AS SELECT race_id, horse_id,
    CASE WHEN jockey_id IS NULL OR jockey_id IN ('00000', '') THEN NULL ELSE COALESCE(SUM(ran) OVER wj, 0) END AS js,
    CASE WHEN jockey_id IS NULL OR jockey_id IN ('00000', '') THEN NULL ELSE COALESCE(SUM(win) OVER wj, 0) END AS jw,
    CASE WHEN jockey_id IS NULL OR jockey_id IN ('00000', '') THEN NULL ELSE COALESCE(SUM(plc) OVER wj, 0) END AS jp,
    CASE WHEN trainer_id IS NULL OR trainer_id IN ('00000', '') THEN NULL ELSE COALESCE(SUM(ran) OVER wt, 0) END AS ts,
    CASE WHEN trainer_id IS NULL OR trainer_id IN ('00000', '') THEN NULL ELSE COALESCE(SUM(win) OVER wt, 0) END AS tw,
    CASE WHEN trainer_id IS NULL OR trainer_id IN ('00000', '') THEN NULL ELSE COALESCE(SUM(plc) OVER wt, 0) END AS tp
  FROM temp.ref_r
  WINDOW wj AS (PARTITION BY jockey_id ORDER BY day RANGE BETWEEN 365 PRECEDING AND 1 PRECEDING),
         wt AS (PARTITION BY trainer_id ORDER BY day RANGE BETWEEN 365 PRECEDING AND 1 PRECEDING))",
      "CREATE INDEX temp.ref_c_key ON ref_c(horse_id, race_id)",
      "CREATE INDEX temp.ref_a_key ON ref_a(race_id, horse_id)",
      R"(SELECT X.race_id, X.horse_id, X.prev_id,
  CASE WHEN P.race_id IS NOT NULL THEN X.day - P.day END,
  P.fp, P.popularity, P.distance, P.course_code,
  CASE WHEN P.race_id IS NOT NULL THEN P.trainer_id IS NOT X.trainer_id END,
  CASE WHEN P.race_id IS NULL THEN
    CASE WHEN CAST(X.barei AS INTEGER) <= 3 THEN 'init' ELSE 'prev_out_of_window' END END,
  CASE WHEN P.race_id IS NULL THEN 0 ELSE X.rn - P.rn - 1 END,
  CASE WHEN P.f3 > 0 THEN (P.s3 * 20 + P.f3) / (2 * P.f3) END,
  CASE WHEN P.f5 > 0 THEN (P.s5 * 20 + P.f5) / (2 * P.f5) END,
  CASE WHEN P.n5 > 0 THEN (P.n5w * 20000 + P.n5) / (2 * P.n5) END,
  CASE WHEN P.n5 > 0 THEN (P.n5p * 20000 + P.n5) / (2 * P.n5) END,
  P.n5,
  CASE WHEN P.race_id IS NOT NULL THEN X.co_s END,
  CASE WHEN P.race_id IS NOT NULL AND X.co_s > 0 THEN (X.co_w * 20000 + X.co_s) / (2 * X.co_s) END,
  CASE WHEN P.race_id IS NOT NULL AND X.co_s > 0 THEN (X.co_p * 20000 + X.co_s) / (2 * X.co_s) END,
  CASE WHEN P.race_id IS NOT NULL THEN X.db_s END,
  CASE WHEN P.race_id IS NOT NULL AND X.db_s > 0 THEN (X.db_w * 20000 + X.db_s) / (2 * X.db_s) END,
  CASE WHEN P.race_id IS NOT NULL AND X.db_s > 0 THEN (X.db_p * 20000 + X.db_s) / (2 * X.db_s) END,
  CASE WHEN P.race_id IS NOT NULL THEN X.tk_s END,
  CASE WHEN P.race_id IS NOT NULL AND X.tk_s > 0 THEN (X.tk_w * 20000 + X.tk_s) / (2 * X.tk_s) END,
  CASE WHEN P.race_id IS NOT NULL AND X.tk_s > 0 THEN (X.tk_p * 20000 + X.tk_s) / (2 * X.tk_s) END,
  P.cs,
  CASE WHEN P.cs > 0 THEN (P.cw * 20000 + P.cs) / (2 * P.cs) END,
  CASE WHEN P.cs > 0 THEN (P.cp * 20000 + P.cs) / (2 * P.cs) END,
  A.js, CASE WHEN A.js > 0 THEN (A.jw * 20000 + A.js) / (2 * A.js) END,
  CASE WHEN A.js > 0 THEN (A.jp * 20000 + A.js) / (2 * A.js) END,
  A.ts, CASE WHEN A.ts > 0 THEN (A.tw * 20000 + A.ts) / (2 * A.ts) END,
  CASE WHEN A.ts > 0 THEN (A.tp * 20000 + A.ts) / (2 * A.ts) END
FROM temp.ref_e3 AS X
LEFT JOIN temp.ref_c AS P ON P.horse_id = X.horse_id AND P.race_id = X.prev_id
JOIN temp.ref_a AS A ON A.race_id = X.race_id AND A.horse_id = X.horse_id
WHERE X.hr
ORDER BY X.race_id, X.horse_id)",
  };
  // The final query rounds half up in whole numbers. Mean finishes are in tenths: places 1, 2 and
  // 2 give (5 * 20 + 3) / 6 = 17. Rates are in ten-thousandths: 1 win in 3 gives (20000 + 3) / 6 =
  // 3333. A zero count gives NULL instead of a division.
  return sql;
}

// Rows of the reference and of the built table, in key order.
inline std::vector<std::vector<trv::common::sqlite::Value>> prev_reference_rows(trv::common::sqlite::Connection& c) {
  const auto& sql = prev_reference_sql();
  // A call that threw halfway leaves its tables behind, so they are cleared first. The temp prefix
  // keeps the drop away from a table of the same name in the main database.
  for (const char* t : {"ref_e", "ref_e2", "ref_e3", "ref_c", "ref_r", "ref_a"})
    c.exec(std::string("DROP TABLE IF EXISTS temp.") + t);
  // Runs all but the last statement, which is the query and returns rows.
  for (std::size_t i = 0; i + 1 < sql.size(); ++i) c.exec(sql[i]);
  auto rows = trv::common::sqlite::query_all(c, sql.back());
  // The rows are already in memory here, so the tables can go; their indexes go with them.
  for (const char* t : {"ref_e", "ref_e2", "ref_e3", "ref_c", "ref_r", "ref_a"})
    c.exec(std::string("DROP TABLE temp.") + t);
  return rows;
}
inline std::vector<std::vector<trv::common::sqlite::Value>> prev_built_rows(trv::common::sqlite::Connection& c) {
  // SELECT * takes the columns in the order of the built table, so that order must match the final
  // query of the reference. A column added to one has to be added to the other at the same place.
  return trv::common::sqlite::query_all(c, "SELECT * FROM temp.prev_resolution ORDER BY race_id, horse_id");
}

}  // namespace trv::engine::testing
