// The index CSV reader against python3's csv.reader, and its record numbers.
#include "engine/index/csv_reader.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"

namespace trv::engine {
namespace {

// Vectors from tests/engine/ref/gen_csv_vectors.py (python3's csv.reader).
TEST(CsvReader, MatchesReferenceReader) {
  const auto cases =
      common::parse_json(common::read_file(std::string(TRV_TEST_DATA) + "/csv_vectors.json"));
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string input = c.at("input").get<std::string>();
    const auto expected = c.at("records").get<std::vector<std::vector<std::string>>>();
    EXPECT_EQ(read_csv(input), expected) << c.at("name").get<std::string>();
  }
}

TEST(CsvReader, RecordNumbersCountEmptyRecordsAndNotPhysicalLines) {
  CsvReader reader("\na,\"x\ny\"\n\r\nb,2");
  std::vector<std::string> fields;
  std::vector<std::size_t> numbers;
  while (reader.next(fields)) numbers.push_back(reader.record_number());
  EXPECT_EQ(numbers, (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(fields, (std::vector<std::string>{}));  // cleared at the end
}

}  // namespace
}  // namespace trv::engine
