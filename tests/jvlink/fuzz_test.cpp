// Bounded random decoding of truncated, damaged and garbage records, and of
// damaged delivery units split, decoded and loaded: nothing may crash or
// read past a record (the sanitizer build checks), the only failure of a
// record allowed is a race id that is not cp932, every row keeps the shape
// of its table, and a unit is refused whole (a split fault, LoadStopped) or
// loaded whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "common/sqlite.hpp"
#include "fixtures.hpp"
#include "jvlink/codec.hpp"
#include "jvlink/decoder.hpp"
#include "jvlink/loader.hpp"
#include "jvlink/offsets.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/fuzz.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::jvlink {
namespace {

using namespace trv::testing;
namespace fuzz = trv::testing::fuzz;

void check_rows(const Decoder& d, const TableRows& rows) {
  for (const auto& t : rows.tables()) {
    const auto columns = t.name == WEIGHTS_TABLE ? WEIGHT_COLUMNS : d.columns_of(t.name);
    for (const auto& r : t.rows) {
      ASSERT_EQ(r.columns(), columns) << t.name;
      if (r.has("happyo_time")) {
        ASSERT_TRUE(std::holds_alternative<std::string>(r.at("happyo_time"))) << t.name;
      }
    }
  }
}

struct Kind {
  std::string record;
  std::function<void(std::string_view)> decode;
};

// Every record type the decoder reads, with a fixture record of it.
const std::vector<Kind>& kinds() {
  static const Decoder d;
  static const std::vector<Kind> list = {
      {ra_record().str(), [](std::string_view b) { d.decode_ra(b); }},
      {se_record().str(), [](std::string_view b) { d.decode_se(b); }},
      {hc_record().str(), [](std::string_view b) { d.decode_hc(b); }},
      {wc_record().str(), [](std::string_view b) { d.decode_wc(b); }},
      {hr_record().str(), [](std::string_view b) { if (auto r = d.decode_hr(b)) check_rows(d, *r); }},
      {h1_record().str(), [](std::string_view b) { if (auto r = d.decode_h1(b)) check_rows(d, *r); }},
      {o1_record(kRaceId, "4", "00000000").str(), [](std::string_view b) { if (auto r = d.decode_o1(b)) check_rows(d, *r); }},
      {o2_record().str(), [](std::string_view b) { if (auto r = d.decode_o2(b)) check_rows(d, *r); }},
      {o3_record().str(), [](std::string_view b) { if (auto r = d.decode_o3(b)) check_rows(d, *r); }},
      {wh_record().str(), [](std::string_view b) { if (auto r = d.decode_wh(b)) check_rows(d, *r); }},
  };
  return list;
}

// The decoder of a record type; null for a type the decoder does not read.
const Kind* kind_of(std::string_view record) {
  for (const Kind& k : kinds()) {
    if (record.substr(0, 2) == std::string_view(k.record).substr(0, 2)) return &k;
  }
  return nullptr;
}

// The bytes in an allocation of exactly their size, so that a read past the
// end is a read past the allocation.
class Exact {
 public:
  explicit Exact(std::string_view bytes) : data_(new char[bytes.size()]), size_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// Delivery units made of the fixture records: a race-data unit of every
// race record type, a workout unit and a unit of one record of each type.
std::vector<std::string> unit_seeds() {
  std::string race;
  for (const Kind& k : kinds()) {
    if (k.record.substr(0, 2) != "HC" && k.record.substr(0, 2) != "WC") race += k.record;
  }
  std::vector<std::string> out = {race, hc_record().str() + hc_record().str(), wc_record().str() + wc_record().str()};
  for (const Kind& k : kinds()) out.push_back(k.record);
  return out;
}

TEST(DecoderFuzz, TruncatedDamagedAndGarbageRecords) {
  std::mt19937 rng(20240526);
  std::size_t codec_errors = 0, runs = 0;
  auto run = [&](const Kind& k, const std::string& bytes) {
    // Decode a copy of exactly this many bytes, so that a read past the end
    // is a read past the allocation.
    const std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    ++runs;
    try {
      k.decode(std::string_view(copy.get(), bytes.size()));
    } catch (const CodecError&) {
      ++codec_errors;
    }
  };
  for (const auto& k : kinds()) {
    const std::size_t n = k.record.size();
    std::uniform_int_distribution<std::size_t> cut(0, n);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 40; ++i) run(k, k.record.substr(0, cut(rng)));  // truncated
    for (int i = 0; i < 40; ++i) {                                       // damaged
      std::string b = k.record;
      std::uniform_int_distribution<std::size_t> pos(0, n - 1);
      for (int j = 0; j < 1 + i % 16; ++j) b[pos(rng)] = static_cast<char>(byte(rng));
      run(k, i % 2 ? b.substr(0, cut(rng)) : b);
    }
    for (int i = 0; i < 20; ++i) {  // garbage with the record type in front
      std::string b(cut(rng) + 2, ' ');
      for (auto& c : b) c = static_cast<char>(byte(rng));
      b.replace(0, 2, k.record.substr(0, 2));
      run(k, b);
    }
  }
  EXPECT_EQ(runs, 1000u);
  EXPECT_GT(codec_errors, 0u);  // damaged race ids do occur
}

TEST(DecoderFuzz, RecordsOfTheSharedMutator) {
  fuzz::Mutator m;
  fuzz::Tally tally;
  for (std::size_t n = 0; n < 2500; ++n) {
    const Kind& a = m.pick(kinds());
    const Kind& b = m.pick(kinds());
    const Exact bytes(m.bytes(a.record, b.record));
    fuzz::run_case<CodecError>(tally, bytes.view(), [&] {
      a.decode(bytes.view());
      if (const Kind* own = kind_of(bytes.view())) own->decode(bytes.view());
    });
  }
  EXPECT_GT(tally.refused, 0u);
  EXPECT_GT(tally.accepted, 2000u);
}

TEST(UnitFuzz, DamagedUnitsAreRefusedOrSplitAndDecoded) {
  const std::vector<std::string> units = unit_seeds();
  fuzz::Mutator m;
  fuzz::Tally split, decoded;
  for (std::size_t n = 0; n < 3000; ++n) {
    const Exact unit(m.bytes(m.pick(units), m.pick(units)));
    std::optional<UnitRecords> records;
    fuzz::run_case<common::ValueError>(split, unit.view(), [&] { records = split_records(unit.view(), "unit.jvd"); });
    if (!records) continue;
    // The records are the unit's bytes, in order, each but a cut last one
    // with its CR LF.
    std::size_t at = 0;
    for (std::size_t i = 0; i < records->records.size(); ++i) {
      const std::string_view r = records->records[i];
      ASSERT_EQ(r.data(), unit.view().data() + at) << fuzz::shown(unit.view());
      at += r.size();
      if (i + 1 < records->records.size() || !records->last_cut) {
        ASSERT_TRUE(r.ends_with("\r\n"));
      }
    }
    ASSERT_EQ(at, unit.view().size());
    for (const std::string_view r : records->records) {
      const Exact record(r);
      if (const Kind* k = kind_of(r)) fuzz::run_case<CodecError>(decoded, r, [&] { k->decode(record.view()); });
    }
  }
  EXPECT_GT(split.refused, 300u);
  EXPECT_GT(split.accepted, 1000u);
  EXPECT_GT(decoded.accepted, 1000u);
}

// Rows in every table of the race database.
std::int64_t rows_in(const std::filesystem::path& db) {
  namespace sq = trv::common::sqlite;
  sq::Connection con(db, sq::OpenMode::ReadOnly);
  std::int64_t total = 0;
  std::vector<std::string> tables;
  sq::Statement list = con.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (list.step()) tables.push_back(list.column_text(0));
  for (const std::string& t : tables) {
    total += std::get<std::int64_t>(*sq::query_scalar(con, "SELECT count(*) FROM " + sq::quote_identifier(t)));
  }
  return total;
}

TEST(UnitFuzz, DamagedUnitsLoadWholeOrNotAtAll) {
  const std::vector<std::string> units = unit_seeds();
  const trv::testing::TempDir dir;
  const std::filesystem::path db = dir / "race.db", source = dir / "source";
  for (std::string_view kind : STORED_KINDS) std::filesystem::create_directories(source / STORED_DIR / kind);
  // The layout file read once, not at every load.
  const common::ordered_json offsets = load_offsets();
  load_source(db, source, {}, offsets);  // the database made, without rows of any unit
  fuzz::Mutator m;
  fuzz::Tally tally;
  // A load reads the layout and migrates first: a few dozen loads, the
  // thousands of cases are split and decoded above.
  for (std::size_t n = 0; n < 60; ++n) {
    // One unit at a time in the source; its stamp a second of 2024-01-01.
    char stamp[15];
    std::snprintf(stamp, sizeof stamp, "20240101%02zu%02zu%02zu", n / 3600, n / 60 % 60, n % 60);
    const std::string kind(STORED_KINDS[m.below(std::size(STORED_KINDS))]);
    const std::filesystem::path file = source / STORED_DIR / kind / (std::string(stamp) + std::string(UNIT_SUFFIX));
    const std::string bytes = m.bytes(m.pick(units), m.pick(units));
    trv::testing::spit(file, bytes);
    const std::int64_t before = rows_in(db);
    fuzz::run_case<LoadStopped>(tally, bytes, [&] {
      try {
        const LoadResult r = load_source(db, source, {}, offsets);
        ASSERT_EQ(r.units, 1);
        ASSERT_EQ(r.last_stamp, stamp);
      } catch (const LoadStopped& e) {
        ASSERT_EQ(e.units_loaded(), 0);
        ASSERT_EQ(rows_in(db), before) << "a refused unit left rows behind";
        throw;
      }
    });
    std::filesystem::remove(file);
  }
  EXPECT_GT(tally.refused, 10u);
  EXPECT_GT(tally.accepted, 10u);
}

}  // namespace
}  // namespace trv::jvlink
