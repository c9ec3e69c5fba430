// The results document's canonical stream, its run digest (the interval left
// out) and the write to a name never used before.
#include "engine/backtest/results_doc.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

using common::json;

TEST(ResultsDoc, StreamedObjectIsCanonical) {
  const json doc = {{"races", json::array({json{{"b", 1}, {"a", "é"}}, json{{"z", nullptr}}})},
                    {"header", {{"n", 2}}},
                    {"run_digest", "x"},
                    {"ÿ", 1},
                    {"cli", {{"phases_sec", {{"write", 0.0}, {"rule_load", 1.5}}}}}};
  std::string text;
  const common::JsonSink sink = [&](std::string_view p) { text.append(p); };
  CanonicalStream out(sink);
  std::vector<StreamMember> members;
  for (const auto& [k, v] : doc.items()) {
    if (k == "races") {
      // The races go out one element at a time through stream_list while other members go out
      // whole; both ways must give the bytes of canonical_json. The lambdas hold references into
      // doc, which has to live until stream_object has run.
      members.push_back({k, [&](CanonicalStream& o) { stream_list(2, [&](std::size_t i) { return doc["races"][i]; }, o); }});
    } else {
      members.push_back({k, [&v = v](CanonicalStream& o) { o.value(v); }});
    }
  }
  stream_object(members, out);
  EXPECT_EQ(text, common::canonical_json(doc));
  // Keys are sorted inside nested objects too, although doc lists "write" first, and 0.0 keeps its
  // decimal.
  EXPECT_NE(text.find("\"rule_load\":1.5,\"write\":0.0"), std::string::npos);
}

TEST(ResultsDoc, DigestLeavesOutTheInterval) {
  const json result = {{"header", {{"a", 1}}}, {"races", json::array()}};
  json with = result;
  with["confidence"] = {{"available", false}};
  EXPECT_EQ(dump_digest(with), dump_digest(result));
  // The digest is the SHA-256 of the canonical text, so its value can be stated from the bytes
  // alone. An array has no member to leave out and is hashed whole.
  EXPECT_EQ(dump_digest(result), common::sha256_hex(R"({"header":{"a":1},"races":[]})"));
  EXPECT_EQ(dump_digest(json::array({1})), common::sha256_hex("[1]"));
}

TEST(ResultsDoc, WriteCreatesANewNameOnly) {
  trv::testing::TempDir dir;
  const auto path = dir / "a" / "b" / "doc.json";
  // The folders a and b do not exist yet; the write makes them.
  stream_write_new(path, [](CanonicalStream& o) { o.value(json{{"k", "値"}}); });
  EXPECT_EQ(common::read_file(path), "{\"k\":\"値\"}");
  // A taken name is refused and keeps its bytes.
  EXPECT_THROW(stream_write_new(path, [](CanonicalStream& o) { o.value(1); }), common::FileExistsError);
  EXPECT_EQ(common::read_file(path), "{\"k\":\"値\"}");
  // A failure while streaming leaves nothing behind, not even the temporary file.
  const auto other = dir / "a" / "b" / "other.json";
  EXPECT_THROW(stream_write_new(other,
                                [](CanonicalStream& o) {
                                  // 3 << 20 is 3,145,728 bytes, so the failure comes after a good
                                  // part of the document was handed over.
                                  o.raw(std::string(3 << 20, ' '));
                                  throw common::ValueError("stop");
                                }),
               common::ValueError);
  EXPECT_EQ(trv::testing::names_in(dir / "a" / "b"), (std::set<std::string>{"doc.json"}));
  // A name taken while the document streams is not replaced.
  EXPECT_THROW(stream_write_new(other,
                                [&](CanonicalStream& o) {
                                  o.value(2);
                                  // The other file appears after streaming began, so a check at
                                  // the start cannot see it. The last step, which gives the
                                  // document its name, has to refuse a taken name by itself.
                                  common::write_new_file(other, "theirs");
                                }),
               common::FileExistsError);
  EXPECT_EQ(common::read_file(other), "theirs");
  EXPECT_EQ(trv::testing::names_in(dir / "a" / "b"), (std::set<std::string>{"doc.json", "other.json"}));
}

}  // namespace
}  // namespace trv::engine
