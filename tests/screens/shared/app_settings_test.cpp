// The atomic JSON writer (python3's exact text, the replace retries, no
// temporary file left behind, the leftovers of killed writers removed) and the settings file (unreadable files are
// never overwritten, merges keep every other key in place, one lock over
// every read-merge-write).

#include "screens/shared/app_settings.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/errors.hpp"
#include "engine/index/index_files.hpp"
#include "platform/file_replace.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace settings = trv::screens::app_settings;
namespace fs = std::filesystem;
using trv::common::ordered_json;
using trv::testing::ScopedEnv;
using trv::testing::slurp;
using trv::testing::spit;
using trv::testing::TempDir;

namespace {

// The vectors keep their inputs and expected outputs as JSON text inside strings. That way key
// order and number spelling survive this parse into plain nlohmann::json, whose objects sort their
// keys.
nlohmann::json vectors() {
  std::ifstream in(std::string(TRV_TEST_DATA) + "/settings_vectors.json", std::ios::binary);
  return nlohmann::json::parse(in);
}

// Restores the plain rename when a test is done with its hook.
struct RenameHook {
  // The hooks installed here capture locals of the test by reference. The guard has to be declared
  // after those locals, so that it is destroyed first and no hook outlives what it refers to.
  explicit RenameHook(trv::platform::RenameHook hook) { trv::platform::set_rename_hook(std::move(hook)); }
  ~RenameHook() { trv::platform::set_rename_hook(nullptr); }
};

// Follows the contract of a rename hook: 0 on success, otherwise the errno value that the writer
// uses to decide whether to try again.
int plain_rename(const fs::path& from, const fs::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

TEST(JsonWriter, TextEqualsPythonJsonDumps) {
  TempDir tmp;
  const auto all = vectors()["writes"];
  // Without this floor an empty vector file would pass, because the loop below would have nothing
  // to check.
  ASSERT_GT(all.size(), 20u);
  for (const auto& v : all) {
    // Parsed with order kept, so a vector with sort_keys off can expect the keys in the order of
    // its input.
    const ordered_json doc = trv::common::parse_ordered_json(v["input"].get<std::string>());
    // The folder "sub" does not exist at the first vector, so the writer has to create it. Each
    // later vector replaces the file written by the one before.
    const fs::path target = tmp / "sub" / "out.json";
    settings::write_json_atomic(target, doc, v["indent"].get<int>(), v["sort_keys"].get<bool>(),
                                v["trailing_newline"].get<bool>());
    EXPECT_EQ(slurp(target), v["expected"].get<std::string>())
        << v["name"] << " indent " << v["indent"] << " sort " << v["sort_keys"];
    EXPECT_EQ(trv::testing::names_in(tmp / "sub"), std::set<std::string>{"out.json"});
  }
}

TEST(JsonWriter, TemporaryNameHoldsProcessAndThread) {
  // The temporary file lies in the target's own folder, since a rename across file systems fails
  // with EXDEV.
  const fs::path temp = settings::json_temp_path("/d/gui_settings.json");
  EXPECT_EQ(temp.parent_path(), "/d");
  EXPECT_EQ(temp.filename().string(),
            "gui_settings.json." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp");
  std::string other;
  // Both threads share one process id, so only the thread id can tell the names apart. The main
  // thread is still alive, so the system cannot give its id to the new thread.
  std::thread([&] { other = settings::json_temp_path("/d/gui_settings.json").string(); }).join();
  EXPECT_NE(other, temp.string());
}

TEST(JsonWriter, AWriteRemovesTheLeftoversOfItsTargetsWritersThatAreGone) {
  // Gives a process id that was real and belongs to no running process any more. The fork comes
  // before the worker thread starts, and _exit keeps the child from flushing output buffers it
  // inherited from the test runner.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child stays in the process table as a zombie and its id still
  // counts as existing.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Hands the worker's thread id to the main thread. The get() below blocks until the worker has
  // set it, so the thread is surely running when the file names are built.
  std::promise<pid_t> running_tid;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    running_tid.set_value(::gettid());
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const std::string me = std::to_string(::getpid()), dead = std::to_string(ended);
  const std::string live_thread = std::to_string(running_tid.get_future().get());
  TempDir tmp;
  const fs::path target = tmp / "gui_settings.json";
  // On Linux the main thread's id equals the process id, so this is the name the ended process's
  // main thread would have used.
  const std::string killed = "gui_settings.json." + dead + "." + dead + ".tmp";
  // Writers still at work, and another target's file: the writer's targets
  // may lie in the user's own folders (an index meta file beside its CSV).
  const std::set<std::string> kept = {"gui_settings.json." + me + "." + live_thread + ".tmp",
                                      "gui_settings.json.1.1.tmp", "notes.json." + dead + "." + dead + ".tmp"};
  // 1 << 16 is 65536 bytes of opening braces. The files to be kept hold a brace too, so only the
  // names tell the leftover from the others.
  spit(tmp / killed, std::string(1 << 16, '{'));
  // Process 1 exists on every running Linux system, so the name with 1.1 stands for a writer at
  // work in another process. The notes.json file carries the dead process id but belongs to a
  // different target.
  for (const std::string& name : kept) spit(tmp / name, "{");
  // This single write does the clean-up. The worker must still be running at this point, otherwise
  // its file would count as a leftover too, which is why stop is set only afterwards.
  settings::write_json_atomic(target, ordered_json{{"a", 1}});
  stop = true;
  worker.join();
  // Exact equality checks both directions: the killed writer's file is gone, and nothing else was
  // removed or left behind.
  std::set<std::string> expected = kept;
  expected.insert("gui_settings.json");
  EXPECT_EQ(trv::testing::names_in(tmp.path()), expected);
}

TEST(JsonWriter, ATargetHeldForAMomentIsStillReplaced) {
  TempDir tmp;
  const fs::path target = tmp / "f.json";
  spit(target, "old");
  std::chrono::steady_clock::time_point first;
  int calls = 0;
  // Plays a target that is busy for a short while. The window is measured from the first attempt,
  // so slow test setup cannot use it up before the writer starts.
  RenameHook hook([&](const fs::path& from, const fs::path& to) {
    if (calls++ == 0) first = std::chrono::steady_clock::now();
    // Held open by another program for 50 ms from the first attempt on.
    if (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(50)) return EACCES;
    return plain_rename(from, to);
  });
  settings::write_json_atomic(target, ordered_json{{"a", 1}});
  // Also pins the writer's default arguments: an indent of one space and a newline at the end.
  EXPECT_EQ(slurp(target), "{\n \"a\": 1\n}\n");
  // The first attempt falls inside the 50 ms window and is refused, so success takes at least a
  // second one. The upper bound shows that the waits between attempts outlast the window before
  // the retries run out.
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, settings::REPLACE_RETRY_MAX);
  EXPECT_EQ(trv::testing::names_in(tmp.path()), std::set<std::string>{"f.json"});
}

TEST(JsonWriter, ATargetHeldTooLongFailsAfterTenAttemptsAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "f.json";
  spit(target, "old");
  struct Case {
    // The errno value that the hook returns at every attempt.
    int error;
    // How many rename calls are expected before the writer gives up.
    int attempts;
  };
  // EACCES and EBUSY can pass once another program lets go of the file, so they use up all ten
  // attempts. Waiting does not bring two file systems together or free a full disk, so EXDEV and
  // ENOSPC fail at the first.
  for (const Case c : {Case{EACCES, 10}, Case{EBUSY, 10}, Case{EXDEV, 1}, Case{ENOSPC, 1}}) {
    int calls = 0;
    RenameHook hook([&](const fs::path&, const fs::path&) {
      ++calls;
      return c.error;
    });
    // The hook never renames, so the error has to reach the caller. The checks after it show that
    // the old content is untouched and that the temporary file is removed on the failing path too.
    EXPECT_THROW(settings::write_json_atomic(target, ordered_json{{"a", 1}}), trv::common::FileSystemError);
    EXPECT_EQ(calls, c.attempts) << c.error;
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(trv::testing::names_in(tmp.path()), std::set<std::string>{"f.json"});
  }
}

TEST(JsonWriter, AFolderThatCannotBeCreatedRaises) {
  TempDir tmp;
  // A regular file stands where a folder is needed. Creating a folder below it fails for every
  // user, root included, which permission bits would not ensure.
  spit(tmp / "file", "x");
  EXPECT_THROW(settings::write_json_atomic(tmp / "file" / "sub" / "f.json", ordered_json::object()),
               trv::common::FileSystemError);
}

TEST(SettingsFile, NoFileReadsAsDefaultsAndTheFirstSaveHoldsOnlyItsKey) {
  TempDir tmp;
  // A missing file counts as readable. Only a file that exists but cannot be understood blocks
  // saving, so a first start can still write its settings.
  EXPECT_TRUE(settings::settings_readable(tmp.path()));
  EXPECT_EQ(settings::guide_state(tmp.path()), std::nullopt);
  const auto raw = settings::read_settings_raw(tmp.path());
  EXPECT_TRUE(raw.readable);
  EXPECT_EQ(raw.object, ordered_json::object());
  // The data folder "new" does not exist yet, so the save has to create it. The answer is the path
  // of the written file, and nullopt would mean that nothing was saved.
  const auto written = settings::save_settings_file({.guide = "done"}, tmp / "new");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, tmp / "new" / "gui_settings.json");
  // Only the key given in the update is written; the fields left unset add neither defaults nor
  // nulls.
  EXPECT_EQ(slurp(*written), "{\n \"guide\": \"done\"\n}\n");
}

TEST(SettingsFile, AnUnreadableFileKeepsItsExactBytes) {
  struct Case {
    std::string what;
    std::string bytes;
  };
  // Each text fails in its own way: the top level is no object, the JSON is cut short or followed
  // by more, or a value is one that strict JSON cannot hold. 1e400 is valid grammar but lies past
  // the largest double, about 1.8e308. nlohmann's own parser skips a byte-order mark, so refusing
  // one is a rule of this project's reader.
  const std::vector<Case> cases{
      {"an array", "[]"},
      {"a number", "5\n"},
      {"invalid JSON", "{\"guide\": \"done\""},
      {"an empty file", ""},
      {"a byte-order mark", "\xEF\xBB\xBF{\"guide\": \"done\"}"},
      {"NaN", "{\"guide\": \"done\", \"x\": NaN}"},
      {"Infinity", "{\"x\": -Infinity}"},
      {"a float too large", "{\"x\": 1e400}"},
      {"invalid UTF-8", "{\"guide\": \"d\xFF\"}"},
      {"trailing data", "{} {}"},
  };
  // A fresh folder for each case keeps the listing of names at the end meaningful.
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path file = tmp / "gui_settings.json";
    spit(file, c.bytes);
    EXPECT_FALSE(settings::settings_readable(tmp.path())) << c.what;
    const auto raw = settings::read_settings_raw(tmp.path());
    EXPECT_FALSE(raw.readable) << c.what;
    // An unreadable file gives an empty object, the same as a missing one. Callers that mean to
    // write must look at the readable flag, or they would take damaged settings for none.
    EXPECT_EQ(raw.object, ordered_json::object()) << c.what;
    EXPECT_EQ(settings::guide_state(tmp.path()), std::nullopt) << c.what;
    // The save reports the refusal as nullopt and does not throw. Merging into the empty object
    // would replace everything the user had with this single key.
    EXPECT_EQ(settings::save_settings_file({.last_save_dir = "D:\\csv"}, tmp.path()), std::nullopt) << c.what;
    // The registry takes the same refusal, even though its update would replace the whole key and
    // needs nothing of the old value.
    EXPECT_EQ(settings::save_settings_file({.index_registry = ordered_json::array()}, tmp.path()), std::nullopt);
    EXPECT_EQ(slurp(file), c.bytes) << c.what;
    EXPECT_EQ(trv::testing::names_in(tmp.path()), std::set<std::string>{"gui_settings.json"}) << c.what;
  }
}

TEST(SettingsFile, IntegersPastSixtyFourBitsAreReadableAndKeptExactly) {
  TempDir tmp;
  const fs::path file = tmp / "gui_settings.json";
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. Plain
  // nlohmann::json would turn such numbers into doubles and lose digits at the next write.
  spit(file, R"({"guide": "done", "x": 18446744073709551616, )"
             R"("training_params": {"training_hanro": {"window_days": 100000000000000000000, "max_lap1_tenths": 120}}, )"
             R"("index_registry": [{"id": "index_1", "name": -99999999999999999999999}]})");
  EXPECT_TRUE(settings::settings_readable(tmp.path()));
  EXPECT_EQ(settings::guide_state(tmp.path()), "done");
  const auto params = settings::load_training_params(tmp.path());
  // The huge window_days is a whole number but not an accepted one, so it falls back to the
  // default 5. Its neighbour max_lap1_tenths keeps 120, since each item is judged alone.
  EXPECT_EQ(params.hanro.days, 5);
  EXPECT_EQ(params.hanro.tenths, 120);
  const auto loaded = settings::load_settings_file(tmp.path());
  ASSERT_EQ(loaded.index_registry.size(), 1u);
  // Canonical rows hold names as text, so the number comes back as a string with all its digits.
  EXPECT_EQ(loaded.index_registry[0]["name"], "-99999999999999999999999");
  ASSERT_TRUE(settings::save_settings_file({.last_save_dir = "D:\\csv"}, tmp.path()));
  // The checks search the raw text. Parsing it first could round the numbers in the same way on
  // both sides and hide a loss.
  const std::string saved = slurp(file);
  EXPECT_NE(saved.find("\"x\": 18446744073709551616,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"window_days\": 100000000000000000000,"), std::string::npos) << saved;
  // The save touched only last_save_dir, so the name is still a number in the file and not the
  // text that loading made of it. It ends its line without a comma because it is the last key of
  // its row.
  EXPECT_NE(saved.find("\"name\": -99999999999999999999999\n"), std::string::npos) << saved;
}

TEST(SettingsFile, ALinkOrAFolderInPlaceOfTheFileIsUnreadable) {
  TempDir tmp;
  spit(tmp / "elsewhere.json", "{\"guide\": \"done\"}");
  fs::create_directories(tmp / "a");
  // A rename onto a link replaces the link itself and leaves the file it points to behind. The
  // settings are therefore refused as unreadable, and both the link and its target must come
  // through the save unchanged.
  fs::create_symlink(tmp / "elsewhere.json", tmp / "a" / "gui_settings.json");
  EXPECT_FALSE(settings::settings_readable(tmp / "a"));
  EXPECT_EQ(settings::save_settings_file({.guide = "seen"}, tmp / "a"), std::nullopt);
  EXPECT_EQ(slurp(tmp / "elsewhere.json"), "{\"guide\": \"done\"}");
  EXPECT_TRUE(fs::is_symlink(tmp / "a" / "gui_settings.json"));
  // A folder of that name cannot be read as a file or replaced by one, and it takes the same
  // refusal.
  fs::create_directories(tmp / "b" / "gui_settings.json");
  EXPECT_FALSE(settings::settings_readable(tmp / "b"));
  EXPECT_EQ(settings::save_settings_file({.guide = "seen"}, tmp / "b"), std::nullopt);
}

TEST(SettingsFile, MergesKeepEveryOtherKeyInPlace) {
  const auto all = vectors();
  for (const auto& v : all["merges"]) {
    TempDir tmp;
    spit(tmp / "gui_settings.json", v["start"].get<std::string>());
    const ordered_json value = trv::common::parse_ordered_json(v["value"].get<std::string>());
    // Only the field named by the vector is set. The guide is typed as text, while last_save_dir
    // and training_params take any JSON value, so only the guide has to be converted.
    settings::SettingsUpdate update;
    const std::string key = v["key"];
    if (key == "last_save_dir") update.last_save_dir = value;
    if (key == "guide") update.guide = value.get<std::string>();
    if (key == "training_params") update.training_params = value;
    ASSERT_TRUE(settings::save_settings_file(update, tmp.path())) << v["name"];
    // Comparing the text and not the parsed value makes the position of every key and the
    // formatting part of the check.
    EXPECT_EQ(slurp(tmp / "gui_settings.json"), v["expected"].get<std::string>()) << v["name"];
  }
}

TEST(SettingsFile, SavingTheRegistryMakesRowsCanonicalAndDropsTheLegacyKey) {
  TempDir tmp;
  // index_csv is the legacy key for a single index. It comes before guide here, so the result also
  // shows that its removal leaves the remaining key in place.
  spit(tmp / "gui_settings.json", "{\"index_csv\": \"/x.csv\", \"guide\": \"seen\"}");
  const ordered_json rows = ordered_json::parse(
      R"([{"name": 7, "id": "index_x1000", "extra": 1, "sentinel_values": "-1"}, "not a row"])");
  // The first row has its keys out of order, a number for a name, an unknown key, and a text where
  // the sentinel list belongs. The second is no object at all; it becomes an empty row and is not
  // dropped, so the number of rows stays the same.
  ASSERT_TRUE(settings::save_settings_file({.index_registry = rows}, tmp.path()));
  const ordered_json saved = trv::common::parse_ordered_json(slurp(tmp / "gui_settings.json"));
  // dump() of an ordered_json keeps the key order, so this one text checks the values, the order
  // of the six row keys and the missing index_csv.
  EXPECT_EQ(saved.dump(), R"({"guide":"seen","index_registry":[{"id":"index_x1000","name":"7","csv_path":"",)"
                          R"("direction":"","sentinel_values":[],"registered_at":""},{"id":"","name":"","csv_path":"",)"
                          R"("direction":"","sentinel_values":[],"registered_at":""}]})");
  // No rows given means the empty registry.
  ASSERT_TRUE(settings::save_settings_file({.index_registry = ordered_json(nullptr)}, tmp.path()));
  // A null clears the list but keeps the key, unlike an unset field, which leaves the stored
  // registry as it is.
  EXPECT_EQ(trv::common::parse_ordered_json(slurp(tmp / "gui_settings.json"))["index_registry"], ordered_json::array());
}

TEST(SettingsFile, CanonicalRowTableOfCases) {
  struct Case {
    std::string row;
    std::string want;
  };
  // The canonical row: these six keys in this order, whatever the input looked like. Consumers can
  // then read every key without testing for it.
  const std::string empty =
      R"({"id":"","name":"","csv_path":"","direction":"","sentinel_values":[],"registered_at":""})";
  // Null, false, 0 and an empty list all become empty text, as Python's truth test would have it.
  // Other values are turned into text: 999 gives "999", 2.5 gives "2.5", true gives Python's
  // "True", and an object becomes its compact JSON. Inside the sentinel list each entry is
  // converted in the same way.
  const std::vector<Case> cases{
      {"[1, 2]", empty},
      {"null", empty},
      {R"({"id": null, "name": false, "csv_path": 0, "direction": "", "registered_at": [], "sentinel_values": null})",
       empty},
      {R"({"registered_at": "2025-01-02", "direction": "smaller_better", "csv_path": "/a.csv", "name": "指数 1",
          "id": "index_2", "sentinel_values": ["-1", 999, 1.5, true], "note": "dropped"})",
       R"({"id":"index_2","name":"指数 1","csv_path":"/a.csv","direction":"smaller_better",)"
       R"("sentinel_values":["-1","999","1.5","True"],"registered_at":"2025-01-02"})"},
      {R"({"id": true, "name": 2.5, "csv_path": {"a": 1}})",
       R"({"id":"True","name":"2.5","csv_path":"{\"a\":1}","direction":"","sentinel_values":[],"registered_at":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::canonical_index_row(ordered_json::parse(c.row)).dump(), c.want) << c.row;
  }
}

TEST(SettingsFile, LastSaveDirIsTextOrNull) {
  TempDir tmp;
  struct Case {
    ordered_json given;
    ordered_json stored;
  };
  // Blanks around a real path are kept, as they may belong to it. Text of nothing but blanks, the
  // ideographic space included, is stored as null, and the number 12 becomes "12".
  const std::vector<Case> cases{
      {" D:\\csv ", " D:\\csv "}, {"　 \t", nullptr}, {"", nullptr}, {nullptr, nullptr}, {12, "12"}};
  // The folder is shared by all cases, so each save also has to replace the value left by the one
  // before.
  for (const Case& c : cases) {
    ASSERT_TRUE(settings::save_settings_file({.last_save_dir = c.given}, tmp.path()));
    EXPECT_EQ(settings::read_settings_raw(tmp.path()).object["last_save_dir"], c.stored) << c.given;
  }
}

TEST(SettingsFile, GuideStateTableOfCases) {
  TempDir tmp;
  struct Case {
    std::string file;
    std::optional<std::string> want;
  };
  // Three states are known. Any other value except null counts as "seen", such as "other" or 3, so
  // a damaged entry does not look like a first start. Null, a missing key and an unreadable file
  // give no state.
  const std::vector<Case> cases{
      {R"({"guide": "seen"})", "seen"},       {R"({"guide": "skipped"})", "skipped"},
      {R"({"guide": "done"})", "done"},       {R"({"guide": "other"})", "seen"},
      {R"({"guide": 3})", "seen"},            {R"({"guide": null})", std::nullopt},
      {R"({"x": 1})", std::nullopt},          {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    spit(tmp / "gui_settings.json", c.file);
    EXPECT_EQ(settings::guide_state(tmp.path()), c.want) << c.file;
  }
  {
    // The inner block restores the variable before the next ScopedEnv changes it, so the two never
    // overlap.
    ScopedEnv env{{"TRV_NO_GUIDE", "1"}};
    EXPECT_TRUE(settings::guide_suppressed());
  }
  // A variable that is set but empty does not suppress the guide.
  ScopedEnv env{{"TRV_NO_GUIDE", ""}};
  EXPECT_FALSE(settings::guide_suppressed());
}

// Without one lock over the whole read, merge and write, two threads could read the same old
// object, and the later write would drop the key the earlier one had added. Several rounds give
// that interleaving more chances to show.
TEST(SettingsFile, EightThreadsSavingDifferentKeysLoseNone) {
  TempDir tmp;
  for (int round = 0; round < 10; ++round) {
    fs::remove(tmp / "gui_settings.json");
    // No thread writes the key "kept", so it survives only if every merge starts from what the
    // file holds at that moment.
    spit(tmp / "gui_settings.json", "{\"kept\": [1, 2, 3]}");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the thread may still be starting.
      threads.emplace_back([&, t] {
        settings::SettingsUpdate update;
        // Eight threads share four keys, so each key has two writers: threads 0 and 4 save the
        // registry, 1 and 5 the last folder, 2 and 6 the training parameters, 3 and 7 the guide.
        switch (t % 4) {
          case 0: update.index_registry = ordered_json::array({ordered_json{{"id", "index_x1000"}}}); break;
          case 1: update.last_save_dir = "/csv"; break;
          case 2: update.training_params = ordered_json{{"training_hanro", {{"window_days", 7}}}}; break;
          default: update.guide = "skipped"; break;
        }
        EXPECT_TRUE(settings::save_settings_file(update, tmp.path()));
      });
    }
    for (auto& th : threads) th.join();
    const ordered_json saved = settings::read_settings_raw(tmp.path()).object;
    for (const char* key : {"kept", "index_registry", "last_save_dir", "training_params", "guide"}) {
      ASSERT_TRUE(saved.contains(key)) << key << " lost in round " << round << ": " << saved.dump();
    }
    // The temporary files carry thread ids, so the writers do not collide on a name, and none may
    // remain once all are done.
    EXPECT_EQ(trv::testing::names_in(tmp.path()), std::set<std::string>{"gui_settings.json"});
  }
}

TEST(SettingsFile, AnUnwritableDataFolderAnswersNull) {
  TempDir tmp;
  spit(tmp / "file", "x");
  // The data folder would lie below a regular file and cannot be created. The save catches that
  // failure and answers nullopt, where write_json_atomic alone would throw.
  EXPECT_EQ(settings::save_settings_file({.guide = "done"}, tmp / "file" / "data"), std::nullopt);
  // Resolved data folder that failed its probe: nothing is written there.
  spit(tmp / "local_file", "x");
  spit(tmp / "tmp_file", "x");
  // With TRV_GUI_WORKDIR unset, the folder is worked out from the other variables. Both point to
  // regular files, so no folder can be made under either.
  ScopedEnv env{{"TRV_GUI_WORKDIR", std::nullopt},
                {"LOCALAPPDATA", (tmp / "local_file").string()},
                {"TMPDIR", (tmp / "tmp_file").string()}};
  EXPECT_EQ(settings::save_settings_file({.guide = "done"}), std::nullopt);
  // The path still names the place under LOCALAPPDATA although it cannot be written to, so a
  // message can show where the settings were expected.
  EXPECT_EQ(settings::settings_file_path(), tmp / "local_file" / "Travanta" / "gui_settings.json");
}

namespace {

// Builds n rows with distinct ids, starting at index_2: for n = 50 they run from index_2 to
// index_51.
ordered_json registry_of(int n) {
  ordered_json rows = ordered_json::array();
  for (int i = 0; i < n; ++i) rows.push_back({{"id", "index_" + std::to_string(i + 2)}, {"name", "n"}});
  return rows;
}

}  // namespace

TEST(SettingsFile, RegistryOfFiftyLoadsAndFiftyOneOverflows) {
  TempDir tmp;
  spit(tmp / "gui_settings.json", ordered_json{{"index_registry", registry_of(50)}}.dump());
  EXPECT_EQ(settings::load_settings_file(tmp.path()).index_registry.size(), 50u);
  // One row past the limit refuses the whole load. The valid last_save_dir beside it is not
  // returned either, and the registry is not cut down to 50.
  spit(tmp / "gui_settings.json", ordered_json{{"index_registry", registry_of(51)}, {"last_save_dir", "/x"}}.dump());
  // Written as try and catch because the identifier and the text of the exception are compared,
  // which EXPECT_THROW does not allow.
  try {
    settings::load_settings_file(tmp.path());
    ADD_FAILURE() << "no overflow";
  } catch (const trv::engine::IndexImportError& e) {
    EXPECT_EQ(e.identifier(), "INDEX_REGISTRY_OVERFLOW");
    EXPECT_EQ(e.detail(), "登録の記録が51件（上限50件）＝読み込みませんでした（設定を直してから開いてください）");
  }
}

TEST(SettingsFile, LoadGivesCanonicalRowsAndTheLastFolder) {
  TempDir tmp;
  struct Case {
    std::string file;
    std::size_t rows;
    std::optional<std::string> last;
  };
  // Values of the wrong type are passed over without an error: a registry that is no list gives no
  // rows, and a number as last_save_dir gives none on loading, although saving turns a number into
  // text. A legacy path made of blanks does not produce a row.
  const std::vector<Case> cases{
      {R"({"index_registry": [{"id": "index_x1000", "x": 1}], "last_save_dir": " /csv "})", 1, " /csv "},
      {R"({"index_registry": [], "last_save_dir": "　"})", 0, std::nullopt},
      {R"({"index_registry": "not a list", "last_save_dir": 5})", 0, std::nullopt},
      {R"({"index_csv": "   "})", 0, std::nullopt},
      {R"([1])", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    spit(tmp / "gui_settings.json", c.file);
    const auto loaded = settings::load_settings_file(tmp.path());
    EXPECT_EQ(loaded.index_registry.size(), c.rows) << c.file;
    // Canonicalising a second time must change nothing, so loaded rows can be saved again without
    // drifting.
    for (const auto& row : loaded.index_registry) EXPECT_EQ(row, settings::canonical_index_row(row));
    EXPECT_EQ(loaded.last_save_dir, c.last) << c.file;
  }
}

TEST(SettingsFile, LegacyIndexPathMigratesToOneRowWithItsMetaDirection) {
  TempDir tmp;
  const fs::path csv = tmp / "指数.csv";
  // The legacy path is stored with blanks around it, and the migrated row must hold it trimmed.
  spit(tmp / "gui_settings.json", ordered_json{{"index_csv", "  " + csv.string() + " "}}.dump());
  auto rows = settings::load_settings_file(tmp.path()).index_registry;
  ASSERT_EQ(rows.size(), 1u);
  // No meta file exists yet, so direction and sentinels stay empty. Comparing the dumps checks the
  // key order as well.
  EXPECT_EQ(rows[0].dump(), ordered_json({{"id", "index_x1000"}, {"name", "指数 1"}, {"csv_path", csv.string()},
                                          {"direction", ""}, {"sentinel_values", ordered_json::array()},
                                          {"registered_at", ""}})
                                .dump());
  // The meta file takes the CSV's name with .csv replaced by .meta.json, in the same folder.
  spit(tmp / "指数.meta.json", R"({"direction": "smaller_better", "sentinel_values": ["-1", 999]})");
  // The meta file is read anew at each load, so the second load finds the direction that the first
  // one lacked. Its sentinel 999 becomes the text "999".
  rows = settings::load_settings_file(tmp.path()).index_registry;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["direction"], "smaller_better");
  EXPECT_EQ(rows[0]["sentinel_values"], ordered_json::array({"-1", "999"}));
  // Saving the registry removes the legacy key; the migrated row is written then.
  ASSERT_TRUE(settings::save_settings_file({.index_registry = ordered_json(rows)}, tmp.path()));
  const ordered_json saved = settings::read_settings_raw(tmp.path()).object;
  EXPECT_FALSE(saved.contains("index_csv"));
  EXPECT_EQ(saved["index_registry"][0]["id"], "index_x1000");
}

TEST(SettingsFile, FillDirectionTableOfCases) {
  TempDir tmp;
  const std::string csv = (tmp / "r.csv").string();
  // Every row points to the same r.csv, so r.meta.json beside it is the one place a direction can
  // come from.
  const auto row = [&](std::string direction, ordered_json sentinels) {
    return ordered_json{{"id", "index_2"}, {"csv_path", csv}, {"direction", direction}, {"sentinel_values", sentinels}};
  };
  struct Case {
    std::string what;
    std::optional<std::string> meta;  // content of r.meta.json, nullopt for none
    ordered_json row;
    std::string want_direction;
    ordered_json want_sentinels;
  };
  const ordered_json none = ordered_json::array();
  // The meta file fills gaps and does not overrule the row: a direction or sentinels already there
  // are kept. A direction must match exactly, so "Larger_better" with a capital counts as unknown.
  // A meta file that cannot be read leaves the row as it was and raises nothing.
  const std::vector<Case> cases{
      {"no meta file", std::nullopt, row("", none), "", none},
      {"meta fills both", R"({"direction": "larger_better", "sentinel_values": ["0", 1.5]})", row("", none),
       "larger_better", ordered_json::array({"0", "1.5"})},
      {"row sentinels kept", R"({"direction": "larger_better", "sentinel_values": ["0"]})",
       row("", ordered_json::array({"9"})), "larger_better", ordered_json::array({"9"})},
      {"meta sentinels not a list", R"({"direction": "smaller_better", "sentinel_values": "0"})", row("", none),
       "smaller_better", none},
      {"row direction kept", R"({"direction": "smaller_better"})", row("larger_better", none), "larger_better", none},
      {"unknown direction in meta", R"({"direction": "Larger_better"})", row("", none), "", none},
      {"meta not an object", R"(["larger_better"])", row("", none), "", none},
      {"meta not JSON", "{direction", row("", none), "", none},
      {"meta with a byte-order mark", "\xEF\xBB\xBF{\"direction\": \"larger_better\"}", row("", none), "", none},
  };
  for (const Case& c : cases) {
    // Clears the meta file of the previous case. fs::remove answers false when there is none and
    // does not throw.
    fs::remove(tmp / "r.meta.json");
    if (c.meta) spit(tmp / "r.meta.json", *c.meta);
    const ordered_json out = settings::fill_direction(c.row);
    EXPECT_EQ(out["direction"], c.want_direction) << c.what;
    EXPECT_EQ(out["sentinel_values"], c.want_sentinels) << c.what;
  }
  const ordered_json no_path{{"id", "index_2"}, {"direction", ""}};
  // A usable meta file lies in the folder, but without csv_path the row gives no way to find it.
  // The row comes back unchanged, without any keys added.
  spit(tmp / "r.meta.json", R"({"direction": "larger_better"})");
  EXPECT_EQ(settings::fill_direction(no_path), no_path);
}

TEST(SettingsFile, WorkoutParametersFallBackItemByItem) {
  TempDir tmp;
  const std::string defaults =
      R"({"training_hanro":{"max_lap1_tenths":135,"window_days":5},"training_wood":{"max_lap1_tenths":135,"window_days":5}})";
  struct Case {
    std::string file;
    std::string want;
  };
  // Each number is judged alone. A window of 31 days falls back to 5 while the 120 beside it is
  // kept. true and 1.5 are refused because they are not integers, while 1 and 300 are accepted. A
  // group that is no object falls back as a whole, and an unknown group is ignored.
  const std::vector<Case> cases{
      {R"({"training_params": {"training_hanro": {"window_days": 31, "max_lap1_tenths": 120}}})",
       R"({"training_hanro":{"max_lap1_tenths":120,"window_days":5},"training_wood":{"max_lap1_tenths":135,"window_days":5}})"},
      {R"({"training_params": {"training_wood": {"window_days": true, "max_lap1_tenths": 300}}})",
       R"({"training_hanro":{"max_lap1_tenths":135,"window_days":5},"training_wood":{"max_lap1_tenths":300,"window_days":5}})"},
      {R"({"training_params": {"training_hanro": 7, "other": {"window_days": 2}}})", defaults},
      {R"({"training_params": {"training_hanro": {"window_days": 1, "max_lap1_tenths": 1.5}}})",
       R"({"training_hanro":{"max_lap1_tenths":135,"window_days":1},"training_wood":{"max_lap1_tenths":135,"window_days":5}})"},
      {R"({"training_params": "x"})", defaults},
      {R"({"guide": "done"})", defaults},
      {R"([{"training_params": {"training_hanro": {"window_days": 9}}}])", defaults},
      {"{broken", defaults},
  };
  for (const Case& c : cases) {
    spit(tmp / "gui_settings.json", c.file);
    EXPECT_EQ(trv::engine::to_json(settings::load_training_params(tmp.path())).dump(), c.want) << c.file;
  }
  // A missing file gives the same defaults as a broken one.
  fs::remove(tmp / "gui_settings.json");
  EXPECT_EQ(trv::engine::to_json(settings::load_training_params(tmp.path())).dump(), defaults);
}
