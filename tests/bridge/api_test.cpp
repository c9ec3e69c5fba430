// The page API's call conventions: the operation table, arguments read from
// objects, the refusal and folded-failure shapes, the share mask, the page's
// crash reports, the reading of page messages and the escaping of pushed
// events.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "bridge/api.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/bridge/support.hpp"

namespace bridge = trv::bridge;
using trv::common::json;
using trv::common::ordered_json;
using trv::testing::CrashLogFolder;

namespace {

// Records each edit; refuses a null element and a column switch without
// confirm, and fails on the node "gone" as the session does on an unknown one.
class FakeSession final : public bridge::EditPort {
 public:
  // Each entry is the operation name followed by the arguments as sent, with the keys in
  // alphabetical order because json sorts them. A refused or failed edit leaves no entry, since
  // edit() throws before it appends.
  std::vector<std::string> calls;
  // Guards calls: the concurrent test appends from eight threads while snapshot() reads the size.
  std::mutex mutex;
  int resets = 0;
  ordered_json snapshot(bool mask) override {
    std::lock_guard lock(mutex);
    // The number of recorded edits goes out with the snapshot, so a test can tell from the answer
    // alone whether an edit got through.
    return ordered_json{{"name", mask ? "＊＊＊" : "my rule"}, {"edits", calls.size()}};
  }
  void new_rule() override { ++resets; }
  void edit(const trv::screens::edit_ops::EditOp& row, const trv::screens::op_table::Args& args) override {
    std::lock_guard lock(mutex);
    // The cases below expect set_text without an element to pass and one with an explicit null to
    // be refused, so the two must stay distinguishable through value().
    if (row.name == "set_text" && args.value("element").is_null()) {
      throw trv::screens::builder_core::UIReject("UI_BAD_ELEMENT", "element None");
    }
    // Comparing with true refuses a confirm that was left out as well as one that is false.
    if (row.name == "score_switch_column" && args.value("confirm") != true) {
      throw trv::screens::builder_core::UIReject("UI_TYPE_SWITCH_CONFIRM", "confirm");
    }
    // KeyError is no UIReject, so the answer carries kind and detail instead of identifier and
    // message.
    if (row.name == "remove" && args.value("nid") == "gone") throw trv::common::KeyError("condition tree: no node 'gone'");
    calls.push_back(std::string(row.name) + args.given().dump());
  }
};

// An Api over a FakeSession, with a borrowed pointer to look into it. session is declared before
// api so that its null initializer runs first and cannot overwrite what the factory stores. The
// factory captures this, so the object has to stay where it was built.
struct ApiWithSession {
  FakeSession* session = nullptr;
  bridge::Api api{parts()};
  bridge::ApiParts parts() {
    bridge::ApiParts p;
    p.session = [this] {
      auto s = std::make_unique<FakeSession>();
      // The address is taken before the return hands over ownership; it is valid only while the
      // receiver keeps the session.
      session = s.get();
      return s;
    };
    return p;
  }
};

}  // namespace

TEST(Api, OnlyTheTableIsCallable) {
  std::set<std::string_view> names;
  for (const bridge::PageOp& row : bridge::Api::table().rows) {
    // insert() reports false for a name already in the set, which is how a duplicate row shows up.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(row.handler, nullptr) << row.name;
    // Comparing addresses checks that the lookup yields this very row and not another one with
    // equal contents.
    EXPECT_EQ(bridge::Api::table().find(row.name), &row);
  }
  bridge::Api api;
  // The last name differs from a real operation by its trailing space alone: names have to match
  // exactly.
  for (const char* name : {"_shutdown", "_crash", "shutdown", "", "edit_snapshot "}) {
    const ordered_json out = api.call(name, json::object());
    EXPECT_EQ(out["identifier"], "BRIDGE_OP_UNKNOWN") << name;
    EXPECT_EQ(out["hint"], "");
  }
  const ordered_json missing = api.call("set_mask", json::object());
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(missing.dump(), ordered_json({{"ok", false},
                                          {"identifier", "BRIDGE_OP_BAD_ARGS"},
                                          {"message", "BRIDGE_OP_BAD_ARGS: 'set_mask' に ['flag'] がありません"},
                                          {"hint", ""}})
                                .dump());
}

TEST(Api, EditOpRefusalsSuccessAndFoldedFailure) {
  CrashLogFolder log;
  ApiWithSession w;
  struct Case {
    const char* request;  // the argument object of edit_op
    const char* expected; // keys that must match in the answer
  } cases[] = {
      {R"({"op":"no_such_op"})",
       R"({"ok":false,"identifier":"BRIDGE_OP_UNKNOWN","message":"BRIDGE_OP_UNKNOWN: 'no_such_op'","hint":""})"},
      {R"({"op":7})", R"({"ok":false,"identifier":"BRIDGE_OP_UNKNOWN","message":"BRIDGE_OP_UNKNOWN: 7"})"},
      {R"({"op":"set_text","args":{"nid":"n1","text":"3"}})",
       R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS","message":"BRIDGE_OP_BAD_ARGS: 'set_text' に ['field'] がありません","hint":""})"},
      {R"({"op":"set_range","args":{"hi":"9"}})",
       R"({"ok":false,"message":"BRIDGE_OP_BAD_ARGS: 'set_range' に ['nid', 'cmp', 'lo'] がありません"})"},
      {R"({"op":"set_text","args":{"nid":"n1","field":"lo","text":"3"}})", R"({"ok":true,"snapshot":{"edits":1}})"},
      {R"({"op":"set_text","args":{"nid":"n1","field":"lo","text":"3","element":"race_cond"}})",
       R"({"ok":true,"snapshot":{"edits":2}})"},
      {R"({"op":"set_text","args":{"nid":"n1","field":"lo","text":"3","element":null}})",
       R"({"ok":false,"identifier":"UI_BAD_ELEMENT","message":"UI_BAD_ELEMENT: element None"})"},
      {R"({"op":"score_switch_column","args":{"tid":"t1","col":"odds"}})",
       R"({"ok":false,"identifier":"UI_TYPE_SWITCH_CONFIRM"})"},
      {R"({"op":"score_switch_column","args":{"tid":"t1","col":"odds","confirm":true}})",
       R"({"ok":true,"snapshot":{"edits":3}})"},
      {R"({"op":"race_remain","args":"not an object"})", R"({"ok":true,"snapshot":{"edits":4}})"},
      // Arguments left out or of the wrong shape never reach the session.
      {R"({"op":"remove","args":{}})",
       R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS","message":"BRIDGE_OP_BAD_ARGS: 'remove' に ['nid'] がありません"})"},
      {R"({"op":"move","args":{"nid":"n1"}})",
       R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS","message":"BRIDGE_OP_BAD_ARGS: 'move' に ['delta'] がありません"})"},
      {R"({"op":"set_text","args":{"nid":["n1"],"field":"lo","text":"3"}})",
       R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS","hint":""})"},
      {R"({"op":"remove","args":{"nid":null}})", R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS"})"},
      {R"({"op":"score_set_values","args":{"tid":"t1","rid":"s1","values":"abc"}})",
       R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS"})"},
      // A failure inside the session is folded and recorded.
      {R"({"op":"remove","args":{"nid":"gone"}})",
       R"({"ok":false,"kind":"KeyError","detail":"condition tree: no node 'gone'"})"},
  };
  // The cases share one session and their order matters. The two accepted set_text calls bring
  // edits to 1 and 2, the refused column switch leaves it there, the confirmed one makes it 3 and
  // race_remain 4. A new accepted case shifts the counts after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ordered_json out = w.api.call("edit_op", json::parse(c.request));  // a key it lacks reads as null
    const json expected = json::parse(c.expected);
    // Only the keys named in the expectation are compared, one level deep for objects such as
    // snapshot; other keys of the answer go unchecked.
    for (const auto& [key, value] : expected.items()) {
      if (value.is_object()) {
        for (const auto& [k, v] : value.items()) EXPECT_EQ(json(out[key][k]), v) << key << "." << k;
      } else {
        EXPECT_EQ(json(out[key]), value) << key;
      }
    }
  }
  // The pointer stays null if the factory never ran, and the next check dereferences it.
  ASSERT_NE(w.session, nullptr);
  // Exactly the four accepted edits. The arguments "not an object" arrived as an empty object,
  // hence race_remain{}.
  EXPECT_EQ(w.session->calls,
            (std::vector<std::string>{R"(set_text{"field":"lo","nid":"n1","text":"3"})",
                                      R"(set_text{"element":"race_cond","field":"lo","nid":"n1","text":"3"})",
                                      R"(score_switch_column{"col":"odds","confirm":true,"tid":"t1"})", "race_remain{}"}));
  // One folded failure, one record.
  EXPECT_EQ(log.kinds(), std::vector<std::string>{"js_api"});
}

TEST(Api, TheEditingSessionBehindThePage) {
  CrashLogFolder log;
  bridge::Api api;
  const ordered_json snap = api.call("edit_snapshot", nullptr);
  EXPECT_EQ(snap["ok"], true);
  EXPECT_EQ(snap["snapshot"]["root_op"], "and");
  EXPECT_EQ(snap["snapshot"]["rule_name"], "");
  // A new rule asks for a count that no remain source takes here.
  ordered_json fresh = api.call("edit_new", nullptr)["snapshot"];
  EXPECT_EQ(fresh["race"]["remain"]["state"], "unavailable");
  // The remain part differs between a first snapshot and one after edit_new, so it is taken out of
  // both; everything else must be equal.
  fresh["race"].erase("remain");
  ordered_json first = snap["snapshot"];
  first["race"].erase("remain");
  EXPECT_EQ(fresh, first);
  // An edit reaches the session through its row, its trailing keys left out.
  const ordered_json added = api.call("edit_op", {{"op", "add_condition"}});
  EXPECT_EQ(added["snapshot"]["nodes"].size(), 1u) << added.dump();
  EXPECT_TRUE(log.kinds().empty());
}

// The flag is judged by its truth and not by its JSON type: a non-empty string turns the mask on,
// while 0, an empty string, null and an empty array turn it off.
TEST(Api, MaskFollowsTheTruthOfTheFlag) {
  ApiWithSession w;
  for (const auto& [flag, on] : std::vector<std::pair<json, bool>>{
           {1, true}, {0, false}, {"x", true}, {"", false}, {nullptr, false}, {true, true}, {json::array(), false}}) {
    const ordered_json out = w.api.call("set_mask", {{"flag", flag}});
    EXPECT_EQ(out.dump(), ordered_json({{"ok", true}, {"mask", on}, {"mask_text", "＊＊＊"}}).dump()) << flag;
    // The mask is kept between calls: set_mask stores it, and the later edit_snapshot passes it to
    // the session, whose fake answers with the masked name.
    EXPECT_EQ(w.api.call("edit_snapshot", nullptr)["snapshot"]["name"], on ? "＊＊＊" : "my rule");
  }
  EXPECT_EQ(w.api.call("edit_new", nullptr)["ok"], true);
  // One reset for the one edit_new; neither the mask changes nor the snapshots started a new rule.
  EXPECT_EQ(w.session->resets, 1);
}

// A report without ready text is put together from its fields: a kind outside the known ones
// becomes js_unknown, an empty or absent message "(no message)", and a message that is a number is
// written out, as 42 is. A text that came with the report is used as it stands.
TEST(Api, PageCrashReportsBuildTheirText) {
  struct Case {
    const char* payload;
    const char* kind;
    const char* text;
  } cases[] = {
      {R"({"kind":"js_error","message":"boom","source":"trv://app/web/app.js","lineno":10,"colno":5,"stack":"at f"})",
       "js_error", "js_error: boom\n  at trv://app/web/app.js:10:5\nat f\n"},
      {R"({"kind":"js_weird","message":""})", "js_unknown", "js_unknown: (no message)\n  (stack unavailable)\n"},
      {R"({"kind":"js_rejection","text":"ready text\n"})", "js_rejection", "ready text\n"},
      {R"("not an object")", "js_unknown", "js_unknown: (no message)\n  (stack unavailable)\n"},
      {R"({"kind":"js_bridge_call","message":42})", "js_bridge_call", "js_bridge_call: 42\n  (stack unavailable)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // A fresh log for each case, so that kinds() holds the record of this case alone.
    CrashLogFolder log;
    bridge::Api api;
    EXPECT_EQ(api.call("js_crash", {{"payload", json::parse(c.payload)}}).dump(), R"({"ok":true})");
    EXPECT_EQ(log.kinds(), std::vector<std::string>{c.kind});
    EXPECT_NE(log.text().find(c.text), std::string::npos) << log.text();
  }
  CrashLogFolder unwritable;
  // A directory in the place of the log file cannot be opened for writing, whatever rights the
  // test runs with. The call then answers with ok false instead of throwing.
  std::filesystem::create_directory(unwritable.path() / "crash.log");
  bridge::Api api;
  EXPECT_EQ(api.call("js_crash", {{"payload", {{"kind", "js_error"}}}}).dump(), R"({"ok":false})");
}

TEST(Api, PageMessagesAndPushedScripts) {
  CrashLogFolder log;
  bridge::Api api;
  EXPECT_EQ(bridge::handle_page_message(api, R"({"op":"set_mask","args":{"flag":1}})"),
            R"({"ok":true,"mask":true,"mask_text":"＊＊＊"})");
  // Text that is no JSON, or not strictly (invalid UTF-8, a byte-order mark), names no operation.
  const std::string unknown =
      R"({"ok":false,"identifier":"BRIDGE_OP_UNKNOWN","message":"BRIDGE_OP_UNKNOWN: null","hint":""})";
  for (const std::string bad : {"not json", "[]", R"({"args":{}})", "{\"op\":\"set_mask\xff\"}",
                                "\xef\xbb\xbf{\"op\":\"edit_snapshot\"}"}) {
    // The array and the object without op are valid JSON, yet no operation can be read from them
    // either, so they get the same answer naming null.
    EXPECT_EQ(bridge::handle_page_message(api, bad), unknown) << bad;
  }
  EXPECT_TRUE(log.kinds().empty());

  // A payload's text cannot end the script: every quote escaped, every
  // non-ASCII character and "<", ">", "&" as \u escapes.
  const std::string script = bridge::event_script(
      "__trvRunEvent", ordered_json{{"type", "status"}, {"text", "</script>\"});}})();\u2028終&"}});
  EXPECT_EQ(script,
            "(function(){var f=window.__trvRunEvent;if(typeof f==='function'){f("
            R"({"type": "status", "text": "\u003c/script\u003e\"});}})();\u2028\u7d42\u0026"})"
            ");}})();");
  // A payload that is no UTF-8 is not pushed; the failure is recorded.
  EXPECT_THROW(bridge::event_script("__trvRunEvent", ordered_json{{"text", "\xff"}}), trv::common::ValueError);
}

// Eight threads of fifty rounds each make 400 edits, interleaved with mask changes.
TEST(Api, ConcurrentCallsAnswerEachInShape) {
  ApiWithSession w;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        const ordered_json a = w.api.call("edit_op", {{"op", "add_condition"}, {"args", json::object()}});
        const ordered_json b = w.api.call("set_mask", {{"flag", (i + k) % 2}});
        // The conjunction adds 1 only when both answers of the round are ok, so 400 means that no
        // call failed.
        good += a["ok"] == true && b["ok"] == true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
  // No edit was lost or applied twice. The fake locks its own list, so this does not show that Api
  // itself runs the calls one at a time.
  EXPECT_EQ(w.api.call("edit_snapshot", nullptr)["snapshot"]["edits"], 400);
}

namespace {

// Records what the session's callbacks hand it.
class RecordingSource final : public bridge::RemainSource {
 public:
  std::vector<bridge::RemainRequest> requests;
  // While set, requests are turned down and not recorded.
  bool refuse = false;
  bool close() override { return true; }
  bool request(const bridge::RemainRequest& request) override {
    if (refuse) return false;
    requests.push_back(request);
    return true;
  }
};

}  // namespace

TEST(ApiProviders, TheSessionsRequestsReachTheQuerySources) {
  CrashLogFolder folder;
  auto remain = std::make_shared<RecordingSource>();
  bridge::ApiParts parts;
  // The lambda refers to the local remain, which is declared before api and so outlives it. The
  // test keeps its own share of the source to inspect the requests.
  parts.remain = [&] { return remain; };
  bridge::Api api(parts);
  ordered_json out = api.call("edit_op", json{{"op", "race_remain"}});
  ASSERT_TRUE(out["ok"]) << out.dump();
  ASSERT_EQ(remain->requests.size(), 1u);
  const bridge::RemainRequest& asked = remain->requests[0];
  EXPECT_NE(asked.sql.find("COUNT(*)"), std::string::npos);
  // One parameter for each placeholder in the query.
  EXPECT_EQ(asked.params.size(), static_cast<std::size_t>(std::count(asked.sql.begin(), asked.sql.end(), '?')));
  EXPECT_EQ(asked.token, 1);
  EXPECT_EQ(asked.tree_hash.size(), 16u);
  // The count comes back as an ordinary edit, matched to its request by the token, here 1.
  out = api.call("edit_op", json{{"op", "race_apply_remain"}, {"args", {{"token", 1}, {"count", 42}}}});
  EXPECT_EQ(out["snapshot"]["race"]["remain"]["count"], 42) << out.dump();
  // A repeated answer changes nothing.
  out = api.call("edit_op", json{{"op", "race_apply_remain"}, {"args", {{"token", 1}, {"count", 7}}}});
  // The second answer bears the same token, already settled, so 42 stays and 7 is dropped.
  EXPECT_EQ(out["snapshot"]["race"]["remain"]["count"], 42);
  // A source that does not take the request leaves no count on its way.
  remain->refuse = true;
  out = api.call("edit_op", json{{"op", "race_remain"}});
  EXPECT_EQ(out["snapshot"]["race"]["remain"]["state"], "unavailable") << out.dump();
}
