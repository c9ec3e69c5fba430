// Bounded random decoding of truncated, damaged and garbage records: nothing
// may crash or read past a record (the sanitizer build checks), the only
// failure allowed is a race id that is not cp932, and every row keeps the
// shape of its table.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fixtures.hpp"
#include "jvlink/codec.hpp"
#include "jvlink/decoder.hpp"

namespace trv::jvlink {
namespace {

using namespace trv::testing;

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

TEST(DecoderFuzz, TruncatedDamagedAndGarbageRecords) {
  const Decoder d;
  struct Kind {
    std::string record;
    std::function<void(std::string_view)> decode;
  };
  const std::vector<Kind> kinds = {
      {ra_record().str(), [&](std::string_view b) { d.decode_ra(b); }},
      {se_record().str(), [&](std::string_view b) { d.decode_se(b); }},
      {hc_record().str(), [&](std::string_view b) { d.decode_hc(b); }},
      {wc_record().str(), [&](std::string_view b) { d.decode_wc(b); }},
      {hr_record().str(), [&](std::string_view b) { if (auto r = d.decode_hr(b)) check_rows(d, *r); }},
      {h1_record().str(), [&](std::string_view b) { if (auto r = d.decode_h1(b)) check_rows(d, *r); }},
      {o1_record(kRaceId, "4", "00000000").str(), [&](std::string_view b) { if (auto r = d.decode_o1(b)) check_rows(d, *r); }},
      {o2_record().str(), [&](std::string_view b) { if (auto r = d.decode_o2(b)) check_rows(d, *r); }},
      {o3_record().str(), [&](std::string_view b) { if (auto r = d.decode_o3(b)) check_rows(d, *r); }},
      {wh_record().str(), [&](std::string_view b) { if (auto r = d.decode_wh(b)) check_rows(d, *r); }},
  };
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
  for (const auto& k : kinds) {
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

}  // namespace
}  // namespace trv::jvlink
