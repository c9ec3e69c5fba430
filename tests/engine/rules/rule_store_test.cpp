// The rule file store: the written text against python3, integrity, load
// refusals, ledgers that never shrink, renames, collisions, rewrites and the folder lock.
#include "engine/rules/rule_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "engine/rules/rule_elements.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {

using common::json;

namespace {

namespace fs = std::filesystem;
using common::parse_json;
using common::read_file;

// Drives the rule store through real files in a fresh temporary folder for each test. Documents
// are built by new_rule_document, gain ledger records through append_trial, and reach the disk
// either by save_rule, at a path the test picks, or by save_rule_in_dir, under a name taken from
// the rule hash; load_rule reads them back. Refusals are compared as strings from failure_of and
// identifier_of. Damage is done with write_text and hand_edit, which go round the store, so its
// checks first meet it at the next load or save.
const fs::path kData = TRV_TEST_DATA;

// The tests lean on these values: "B": 1000 is searched for as text in the saved file, and U is
// changed from 5 to 4, 6 or 7 to give the rule another hash and so another file name.
json default_elements() {
  return parse_json(R"({"rank":{"form":"top_n","key":{"kind":"score"},"n_top":3},
    "construction":{"bet_type":"tansho","construction":"point","U":5},"allocation":{"mode":"equal","B":1000}})");
}

// Returns the whole message, identifier first and then the detail, or "ok" when nothing was
// thrown. Only RuleFailClosed is caught; another exception type escapes and fails the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuleFailClosed& e) {
    return e.what();
  }
  return "ok";
}

// Like failure_of, but returns the bare identifier, so the detail text after the colon plays no
// part in the comparison.
std::string identifier_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuleFailClosed& e) {
    return e.identifier();
  }
  return "ok";
}

// Writes the text as given, with no integrity hash computed and no ledger compared.
void write_text(const fs::path& path, const std::string& text) { common::atomic_write(path, text); }

// Replaces the first occurrence of `from` in a file.
void hand_edit(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_file(path);
  const auto at = text.find(from);
  // A fatal assertion returns from this helper only. The calling test goes on with the file
  // unedited, though it is already marked as failed.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_text(path, text);
}

// Takes the document by value, so the caller's copy keeps its own ledger. With n = 3 the added
// records carry i = 0, 1 and 2.
json with_records(json doc, int n) {
  for (int i = 0; i < n; ++i) append_trial(doc, {{"kind", "run"}, {"i", i}});
  return doc;
}

TEST(RuleStore, WrittenTextEqualsPython) {
  testing::TempDir dir;
  for (const char* name : {"rule_file_ledger.json", "rule_file_full.json"}) {
    const std::string expected = read_file(kData / name);
    json doc = parse_json(expected);
    // A wrong hash goes in so that byte equality below can hold only if the save computes a new
    // one.
    doc["file_integrity"] = "stale";  // recomputed by the save
    save_rule(doc, dir / name);
    EXPECT_EQ(read_file(dir / name), expected) << name;
    EXPECT_EQ(load_rule(dir / name), parse_json(expected));
  }
  // The remaining checks fix the format itself: no carriage returns, one newline after the last
  // brace, Japanese text written as it is instead of as escapes, and nesting shown by one more
  // space per level.
  const std::string text = read_file(dir / "rule_file_ledger.json");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_NE(text.find("逃げ馬・重馬場"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n \"elements\": {\n  \"allocation\": {\n   \"B\": 1000,\n", 0), 0u);
}

TEST(RuleStore, NewDocumentRoundTripAndIntegrity) {
  testing::TempDir dir;
  const json doc = new_rule_document(default_elements(), "テスト");
  EXPECT_EQ(doc["rule_id"].get<std::string>().size(), 36u);
  // The same elements give a fresh rule_id each time, while the hash below depends on the elements
  // alone. Identity and content are therefore separate: two rules can share a hash, and one rule
  // can change its hash.
  EXPECT_NE(doc["rule_id"], new_rule_document(default_elements())["rule_id"]);
  EXPECT_EQ(doc["meta"], json({{"name", "テスト"}}));
  EXPECT_EQ(doc["trial_ledger"], json::array());
  EXPECT_EQ(rule_hash_of_document(doc), rule_hash_of(canonicalize_elements(default_elements())));

  // Neither folder exists yet, so the save has to make both levels.
  const auto [path, saved] = save_rule_in_dir(doc, dir / "rules" / "nested");
  EXPECT_EQ(path.filename().string(), rule_hash_of_document(doc).substr(0, 16) + ".json");
  EXPECT_EQ(load_rule(path), saved);

  // One hand edit of the saved text and the identifier that the next load must give, "ok" meaning
  // that it loads.
  struct Edit {
    const char* from;
    const char* to;
    const char* identifier;
  };
  // The name edit loads, so meta lies outside the integrity hash, while the budget and the ledger
  // lie inside it. A changed rule_format is reported as an unsupported format, not as an integrity
  // mismatch.
  const Edit edits[] = {
      {"\"B\": 1000", "\"B\": 1001", "FILE_INTEGRITY_MISMATCH"},
      {"\"rule_format\": 1", "\"rule_format\": 2", "RULE_FORMAT_UNSUPPORTED"},
      {"\"name\": \"テスト\"", "\"name\": \"改名\"", "ok"},
      {"\"trial_ledger\": []", "\"trial_ledger\": [{\"kind\": \"run\"}]", "FILE_INTEGRITY_MISMATCH"},
  };
  for (const auto& e : edits) {
    const std::string original = read_file(path);
    hand_edit(path, e.from, e.to);
    EXPECT_EQ(identifier_of([&] { load_rule(path); }), e.identifier) << e.from;
    // Puts the saved text back, so each row is judged by its own edit and not by one left over
    // from the row before.
    write_text(path, original);
  }
  // A boolean must not pass for the number 1, although Python counts the two as equal. The message
  // spells the value the Python way, as True.
  hand_edit(path, "\"rule_format\": 1", "\"rule_format\": true");
  EXPECT_EQ(failure_of([&] { load_rule(path); }),
            "RULE_FORMAT_UNSUPPORTED: rule_format=True（対応=1・移行変換器は版上げ時）");
}

TEST(RuleStore, LoadRefusals) {
  testing::TempDir dir;
  const fs::path path = save_rule_in_dir(new_rule_document(default_elements()), dir.path()).first;
  json doc = parse_json(read_file(path));
  doc.erase("trial_ledger");
  write_text(path, rule_file_text(doc));
  EXPECT_EQ(failure_of([&] { load_rule(path); }), "FILE_SCHEMA_MISSING: 必須キー欠落: trial_ledger");
  // Now rule_id and trial_ledger are both missing, yet the message names only rule_id: the load
  // reports one key, the first it misses in its own order.
  doc.erase("rule_id");
  write_text(path, rule_file_text(doc));
  EXPECT_EQ(failure_of([&] { load_rule(path); }), "FILE_SCHEMA_MISSING: 必須キー欠落: rule_id");
  // A JSON array has no keys at all, so it is refused for the first required one, rule_format.
  write_text(path, "[1]");
  EXPECT_EQ(failure_of([&] { load_rule(path); }), "FILE_SCHEMA_MISSING: 必須キー欠落: rule_format");
  // Unreadable text is a plain failure, never the store's own refusal, and
  // names the file.
  const auto plain_failure = [&](const fs::path& file) -> std::string {
    // The prefix records which exception type came out, so the checks below can tell a parse
    // failure from a missing file. A type not listed here escapes and fails the test.
    try {
      load_rule(file);
    } catch (const common::IdentifierError& e) {
      return std::string("refusal ") + e.what();
    } catch (const common::ParseError& e) {
      return std::string("ParseError ") + e.what();
    } catch (const common::FileSystemError& e) {
      return std::string("FileSystemError ") + e.what();
    }
    return "ok";
  };
  // In turn: a byte order mark before a valid object, an object cut off after a colon, and a
  // string holding a byte that is not valid UTF-8.
  for (const char* text : {"\xEF\xBB\xBF{}", "{\"rule_format\": ", "{\"a\": \"\xFF\"}"}) {
    write_text(path, text);
    const std::string failure = plain_failure(path);
    EXPECT_EQ(failure.rfind("ParseError ", 0), 0u) << failure;
    EXPECT_NE(failure.find(path.string()), std::string::npos) << failure;
  }
  const std::string missing = plain_failure(dir / "missing.json");
  EXPECT_EQ(missing.rfind("FileSystemError ", 0), 0u) << missing;
  EXPECT_NE(missing.find((dir / "missing.json").string()), std::string::npos) << missing;
}

TEST(RuleStore, LedgerNeverShrinksAtThePath) {
  testing::TempDir dir;
  const json doc = new_rule_document(default_elements());
  const fs::path path = dir / "r.json";
  save_rule(with_records(doc, 3), path);
  const std::string before = read_file(path);
  EXPECT_EQ(failure_of([&] { save_rule(with_records(doc, 2), path); }),
            "TRIAL_LEDGER_SHRUNK: trial_ledgerが3件→2件＝追記のみ・リセット不可（03_§8）＝保存拒否: " + path.string());
  // The refusal comes before anything is written, so the file with three records is still there
  // byte for byte.
  EXPECT_EQ(read_file(path), before);
  // Three records of another kind replace the three on disk and the save passes. This guard
  // compares the number of records, not what they say.
  json other = doc;
  for (int i = 0; i < 3; ++i) append_trial(other, {{"kind", "operate"}});
  EXPECT_EQ(failure_of([&] { save_rule(other, path); }), "ok");

  // If the file at the path cannot be parsed, the length of its ledger is unknown, so the save is
  // refused instead of taken as growth from zero.
  write_text(path, "{not json");
  EXPECT_EQ(identifier_of([&] { save_rule(doc, path); }), "TRIAL_LEDGER_UNREADABLE");
  // Valid JSON that is no object holds no ledger to lose, so save_rule overwrites it.
  // save_rule_in_dir is stricter and reports a collision for such a file.
  write_text(path, "\"a text\"");
  EXPECT_EQ(failure_of([&] { save_rule(doc, path); }), "ok");
}

TEST(RuleStore, EditedRuleMovesToItsNewNameAndLeavesOthersAlone) {
  testing::TempDir dir;
  json doc = new_rule_document(default_elements(), "a");
  const auto [old_path, saved] = save_rule_in_dir(doc, dir.path());
  // A second rule with its own rule_id, which the clean-up after the edit below must leave in
  // place.
  const auto other = save_rule_in_dir(new_rule_document(parse_json(R"({"origin":"manual","asof":{"t_asof":5}})")),
                                      dir.path()).first;
  // Neither file can be matched to a rule_id: one does not parse and the other is an array. The
  // folder scan has to step over both without failing or deleting them.
  write_text(dir / "broken.json", "{");
  write_text(dir / "list.json", "[]");

  json edited = saved;
  // Changing U from 5 to 4 changes the rule hash and with it the file name. The save then writes a
  // new file and removes the old one, which holds the same rule_id.
  edited["elements"]["construction"]["U"] = 4;
  const auto [new_path, resaved] = save_rule_in_dir(edited, dir.path());
  EXPECT_NE(new_path, old_path);
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(dir / "broken.json"));
  EXPECT_TRUE(fs::exists(dir / "list.json"));
  EXPECT_EQ(load_rule(new_path)["rule_id"], doc["rule_id"]);
}

TEST(RuleStore, DuplicateWithoutEditsCollides) {
  testing::TempDir dir;
  const json original = save_rule_in_dir(with_records(new_rule_document(default_elements(), "元"), 2), dir.path()).second;
  // The copy gets a new rule_id and name but keeps the elements and both ledger records, so its
  // hash, and therefore its file name, is still that of the original.
  json copy = duplicate_rule_document(original, "写し");
  EXPECT_NE(copy["rule_id"], original["rule_id"]);
  EXPECT_EQ(copy["meta"], json({{"name", "写し"}}));
  EXPECT_EQ(copy["trial_ledger"], original["trial_ledger"]);
  EXPECT_EQ(rule_hash_of_document(copy), rule_hash_of_document(original));
  const std::string path = (dir / (rule_hash_of_document(copy).substr(0, 16) + ".json")).string();
  EXPECT_EQ(failure_of([&] { save_rule_in_dir(copy, dir.path()); }),
            "RULE_FILE_COLLISION: 同じ保存先に別のルールが実在: " + path + "（既存rule_id='" +
                original["rule_id"].get<std::string>() + "' ／ 保存しようとしたrule_id='" +
                copy["rule_id"].get<std::string>() + "'）＝上書きしません");
  // One changed element gives the copy a hash of its own. It can then stand beside the original,
  // whose file is not removed because the rule_id differs.
  copy["elements"]["asof"]["t_asof"] = 9;
  const auto [copy_path, saved_copy] = save_rule_in_dir(copy, dir.path());
  EXPECT_EQ(testing::names_in(dir.path()).size(), 2u);
  EXPECT_EQ(load_rule(copy_path)["trial_ledger"], original["trial_ledger"]);
  // A source without a ledger yields an empty one, so the duplicate does not lack that required
  // key.
  EXPECT_EQ(duplicate_rule_document(json{{"elements", json::object()}}, "")["trial_ledger"], json::array());
}

TEST(RuleStore, UnreadableFileAtThePlaceCollides) {
  testing::TempDir dir;
  const json doc = new_rule_document(default_elements());
  const fs::path path = dir / (rule_hash_of_document(doc).substr(0, 16) + ".json");
  // The file stands exactly where this rule would be saved. Since its owner cannot be read, it is
  // treated as another rule's file and not overwritten.
  write_text(path, "{");
  EXPECT_EQ(identifier_of([&] { save_rule_in_dir(doc, dir.path()); }), "RULE_FILE_COLLISION");
  write_text(path, "[1, 2]");
  EXPECT_EQ(failure_of([&] { save_rule_in_dir(doc, dir.path()); }),
            "RULE_FILE_COLLISION: 既存ファイルを読めない（JSONオブジェクトでない）: " + path.string() + "＝上書きしません");
  EXPECT_EQ(read_file(path), "[1, 2]");
}

TEST(RuleStore, AppendTrialChecksTheRecord) {
  json doc = new_rule_document(default_elements());
  // The messages use Python's spellings: a JSON array is a list, a missing kind is None, and an
  // empty one is shown as two quotes.
  EXPECT_EQ(failure_of([&] { append_trial(doc, json::array()); }), "TRIAL_RECORD_INVALID: 試行記録がdictでない: list");
  EXPECT_EQ(failure_of([&] { append_trial(doc, {{"n", 1}}); }), "TRIAL_RECORD_INVALID: kindが非空文字列でない: None");
  EXPECT_EQ(failure_of([&] { append_trial(doc, {{"kind", ""}}); }), "TRIAL_RECORD_INVALID: kindが非空文字列でない: ''");
  EXPECT_EQ(failure_of([&] { append_trial(doc, {{"kind", 3}}); }), "TRIAL_RECORD_INVALID: kindが非空文字列でない: 3");
  // The four refused records left no trace, so the check comes before the append.
  EXPECT_TRUE(doc["trial_ledger"].empty());
  // The same document comes back by reference, not a copy.
  EXPECT_EQ(&append_trial(doc, {{"kind", "operate"}, {"date", "2024-05-05"}}), &doc);
  EXPECT_EQ(doc["trial_ledger"].size(), 1u);
}

// An older copy of a rule under another name (the editor's elements changed)
// must not delete a file of the same rule that holds a longer ledger.
TEST(RuleStore, StaleFileWithLongerLedgerIsNeverRemoved) {
  testing::TempDir dir;
  const json doc = new_rule_document(default_elements());
  const fs::path recorded = save_rule_in_dir(with_records(doc, 3), dir.path()).first;
  const std::string before = read_file(recorded);

  json editor_copy = with_records(doc, 1);
  // U = 7 leads to a name that no file has yet, so nothing at the target can object. The refusal
  // has to come from finding the same rule_id with three records under the older name.
  editor_copy["elements"]["construction"]["U"] = 7;
  EXPECT_EQ(failure_of([&] { save_rule_in_dir(editor_copy, dir.path()); }),
            "TRIAL_LEDGER_SHRUNK: trial_ledgerが3件→1件＝追記のみ・リセット不可（03_§8）＝保存拒否: " +
                recorded.string());
  EXPECT_EQ(read_file(recorded), before);
  // No file appeared under the new name either: the ledgers are compared before the write, not
  // between the write and the removal.
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{recorded.filename().string()});

  // With the ledger merged the edit saves and the old name goes.
  editor_copy["trial_ledger"] = load_rule(recorded)["trial_ledger"];
  const fs::path moved = save_rule_in_dir(editor_copy, dir.path()).first;
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{moved.filename().string()});
  EXPECT_EQ(load_rule(moved)["trial_ledger"].size(), 3u);
}

// The rule's other files are read through the integrity check: a tampered
// copy (its ledger longer by hand) neither blocks the save nor is removed
// with the stale files; a refusal names the file whose ledger is longer.
TEST(RuleStore, OtherFilesOfTheRuleCountOnlyWhenIntact) {
  testing::TempDir dir;
  const json doc = new_rule_document(default_elements());
  // Same rule_id, other elements: a copy of this document stands under a different name but still
  // belongs to the rule being saved.
  json elsewhere = doc;
  elsewhere["elements"]["construction"]["U"] = 6;
  const fs::path other = dir / (rule_hash_of_document(elsewhere).substr(0, 16) + ".json");
  const fs::path target = dir / (rule_hash_of_document(doc).substr(0, 16) + ".json");
  const std::string shrunk = "TRIAL_LEDGER_SHRUNK: trial_ledgerが3件→1件＝追記のみ・リセット不可（03_§8）＝保存拒否: ";
  // Says where the one existing copy stands, whether it was edited by hand, and how the save of a
  // single record must end.
  struct Case {
    const char* name;
    fs::path at;       // where the copy with 3 records stands
    bool tampered;     // its integrity hash no longer matches
    std::string refusal;  // "ok" when the save goes through
  };
  // Only the first row passes. Under another name a tampered copy is ignored, but at the target
  // path its three records still count, so tampering there does not open the way to overwriting
  // it.
  const Case cases[] = {
      {"tampered copy under another name", other, true, "ok"},
      {"intact copy under another name", other, false, shrunk + other.string()},
      {"intact copy at the place", target, false, shrunk + target.string()},
      {"tampered copy at the place", target, true, shrunk + target.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both places are emptied first, so each case starts with exactly one copy in the folder.
    for (const fs::path& p : {other, target}) fs::remove(p);
    json copy = with_records(c.at == other ? elsewhere : doc, 3);
    save_rule(copy, c.at);
    // Alters the third record (i runs 0, 1, 2) without changing the number of records, so only the
    // integrity hash is broken.
    if (c.tampered) hand_edit(c.at, "\"i\": 2", "\"i\": 20");
    const std::string before = read_file(c.at);

    EXPECT_EQ(failure_of([&] { save_rule_in_dir(with_records(doc, 1), dir.path()); }), c.refusal);
    EXPECT_EQ(read_file(c.at), before);
    // After a refusal the target exists only if the copy already stood there. In the case that
    // passes, the new file stands beside the tampered one.
    EXPECT_EQ(fs::exists(target), c.refusal == "ok" || c.at == target);
  }
}

// A rewrite replaces the file by a rename: a crash can leave only the old
// file or the new one (and at worst a hidden temporary file, which no scan
// takes for a rule file), never a half-written one.
TEST(RuleStore, RewriteReplacesTheFileWhole) {
  testing::TempDir dir;
  const auto [path, saved] = save_rule_in_dir(new_rule_document(default_elements()), dir.path());
  const std::string before = read_file(path);
  // The link keeps the old inode reachable. Had the save written into the existing file, the new
  // text would show through this name too.
  fs::create_hard_link(path, dir / "old_link");
  // Stands for what a crash in the middle of a write leaves behind; the save below must succeed
  // with it in the folder.
  write_text(dir / ("." + path.filename().string() + ".999.1.tmp"), "{\"elements\": {");

  json next = saved;
  append_trial(next, {{"kind", "operate"}});
  save_rule_in_dir(next, dir.path());
  EXPECT_EQ(read_file(dir / "old_link"), before);  // the old inode was left as it was
  EXPECT_EQ(load_rule(path)["trial_ledger"].size(), 1u);
}

// The editor's save and operate mode's recording from two threads: every
// record lands, none is lost to an interleaved read-merge-write.
TEST(RuleStore, ConcurrentSavesLoseNoRecord) {
  testing::TempDir dir;
  const auto [path, saved] = save_rule_in_dir(new_rule_document(default_elements(), "v0"), dir.path());
  constexpr int kWriters = 4;
  constexpr int kRecords = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, since the loop variable changes and ends while the
    // threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRecords; ++i) {
        // An exception leaving a thread's function would end the whole process, so failures are
        // counted here and checked after the join.
        try {
          append_trial_to_file(path, {{"kind", "operate"}, {"writer", w}, {"i", i}});
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    // The editor: rename the rule, keeping what is on disk merged in.
    for (int i = 0; i < kRecords; ++i) {
      try {
        // Held from the load to the save. Without it a record appended in between would be absent
        // from the merged ledger, and the save would be refused as a shrink. The save may lock
        // again inside, as this thread already holds the lock.
        RuleFileLock lock(dir.path());
        // Starts from the first saved copy, whose ledger is empty, which is why the ledger on disk
        // is put in below. Only the name changes, so the hash and the path stay the same.
        json doc = saved;
        doc["meta"]["name"] = "v" + std::to_string(i);
        doc["trial_ledger"] = load_rule(path)["trial_ledger"];
        save_rule_in_dir(doc, dir.path());
      } catch (...) {
        ++failures;
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const json final_doc = load_rule(path);
  EXPECT_EQ(final_doc["trial_ledger"].size(), static_cast<std::size_t>(kWriters * kRecords));
  // A count of 100 could also come from one record written twice and another lost. The 100
  // distinct pairs of writer and index rule that out.
  std::set<std::pair<int, int>> seen;
  for (const auto& r : final_doc["trial_ledger"]) seen.emplace(r["writer"].get<int>(), r["i"].get<int>());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRecords));
}

// Other processes see the folder's lock as a flock on the folder itself (a
// descriptor of this process's own conflicts the same way); the thread that
// holds it takes it again without waiting, and the inner release keeps it.
TEST(RuleStore, TheFolderLockIsAFlockOnTheFolder) {
  testing::TempDir dir;
  const fs::path rules = dir / "rules";
  // Opens the folder anew, because a flock belongs to the opened description and a second one
  // conflicts even inside this process. Without LOCK_NB the probe would wait for a lock that its
  // own thread holds. The close drops a lock the probe obtained.
  const auto flock_free = [&] {
    const int fd = ::open(rules.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
  };
  {
    const RuleFileLock outer(rules);  // makes the missing folder
    {
      // Another spelling of the same folder must lead to the same lock; compared as plain text the
      // two paths would differ.
      const RuleFileLock inner(rules / ".");
      EXPECT_FALSE(flock_free());
    }
    EXPECT_FALSE(flock_free());
    // A save inside the held lock must neither wait for it nor let it go when it finishes.
    save_rule_in_dir(new_rule_document(default_elements()), rules);
    EXPECT_FALSE(flock_free());
  }
  EXPECT_TRUE(flock_free());
  EXPECT_EQ(testing::names_in(rules).size(), 1u);  // no lock file beside the rules
}

}  // namespace
}  // namespace trv::engine
