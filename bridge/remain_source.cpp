/*
 * Answers each request for a remaining-race count on one worker thread. request records the newest
 * token and queues count, which lets the settle time pass, gives up if a newer token has arrived,
 * and otherwise gets its answer from counted. That looks in the memo first and runs the statement
 * only on a miss, after prepare has made the objects it reads. The memo and the two ready flags
 * hold only for the current connection, so invalidate clears them together with it.
 */
#include "bridge/remain_source.hpp"

#include <thread>

#include "screens/editor/remain_sql.hpp"

namespace trv::bridge {

namespace sq = common::sqlite;
using common::json;
using common::ordered_json;
namespace remain_sql = screens::remain_sql;

namespace {

// A statement's parameters as the memo's key: each value with its storage
// class, so that "7" and 7 stay apart.
std::string params_key(const std::vector<sq::Value>& params) {
  std::string out;
  for (const sq::Value& v : params) {
    if (std::holds_alternative<sq::Null>(v)) {
      out += "n;";
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out += "i" + std::to_string(*i) + ";";
    } else if (const auto* d = std::get_if<double>(&v)) {
      out += "d" + common::float_repr(*d) + ";";
    } else {
      const std::string& bytes =
          std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::get<sq::Blob>(v).bytes;
      // Text and blobs carry their length, so a ";" or a tag letter inside them cannot be mistaken
      // for the next value: 7 followed by "ab" gives i7;s2:ab, while the text "7" gives s1:7.
      out += (std::holds_alternative<std::string>(v) ? "s" : "b") + std::to_string(bytes.size()) + ":" + bytes;
    }
  }
  return out;
}

}  // namespace

RemainCountSource::RemainCountSource(SourceLinks links, std::chrono::milliseconds settle)
    : settle_(settle), core_(std::string(REMAIN_THREAD), std::move(links), [this] { invalidate(); }) {}

RemainCountSource::~RemainCountSource() { core_.close(); }

bool RemainCountSource::request(const RemainRequest& request) {
  const std::int64_t token = request.token;
  latest_.store(token);  // every older request still waiting is superseded
  // The token is stored before the queueing, so even a request that is turned down supersedes the
  // ones still waiting. The task holds its own copies of the statement and parameters because it
  // runs after this call has returned.
  return core_.take([this, token] { push(token, std::nullopt); },
                    [this, sql = request.sql, params = request.params, token] { count(sql, params, token); });
}

bool RemainCountSource::close() { return core_.close(); }

// The flags stand for objects made through the dropped connection; left true, they would make
// prepare skip them on the next one.
void RemainCountSource::invalidate() {
  reader_.drop();
  view_ready_ = false;
  headcount_ready_ = false;
  memo_.clear();
  memo_order_.clear();
}

void RemainCountSource::count(const std::string& sql, const std::vector<sq::Value>& params, std::int64_t token) {
  // Tokens 1, 2 and 3 sent within one settle cost one count: 1 wakes, sees 3 and ends, 2 ends here
  // without sleeping, and 3 sleeps and counts. Once past the second check, a count is pushed even
  // if a newer request arrives meanwhile.
  if (latest_.load() != token) return;
  std::this_thread::sleep_for(settle_);
  if (latest_.load() != token) return;
  std::optional<std::int64_t> answer;
  try {
    answer = counted(sql, params);
  } catch (...) {
    core_.fail(std::current_exception());
    answer.reset();
  }
  push(token, answer);
}

std::optional<std::int64_t> RemainCountSource::counted(const std::string& sql, const std::vector<sq::Value>& params) {
  if (reader_.drop_if_stale()) invalidate();
  // Here only the memo goes; the connection and its view stay in use.
  if (reader_.follow_training_params()) {
    memo_.clear();
    memo_order_.clear();
  }
  MemoKey key{sql, params_key(params)};
  if (const auto hit = memo_.find(key); hit != memo_.end()) return hit->second;

  prepare(sql);
  ++statements_;
  const std::optional<sq::Value> first = sq::query_scalar(reader_.open(), sql, params);
  const auto* number = first ? std::get_if<std::int64_t>(&*first) : nullptr;
  // A missing, non-integer or negative result is no answer and is not memoised, so the same
  // request runs the statement again.
  if (number == nullptr || *number < 0) return std::nullopt;
  remember(std::move(key), *number);
  return *number;
}

void RemainCountSource::prepare(const std::string& sql) {
  sq::Connection& conn = reader_.open();
  // The headcount is made only once a statement needs it. Each flag is set after its statements
  // have run, so a failure midway leaves it false and the next call starts that step over.
  if (remain_sql::needs_headcount(sql) && !headcount_ready_) {
    for (const std::string& statement : remain_sql::headcount_ddl()) conn.exec(statement);
    ++headcount_builds_;
    headcount_ready_ = true;
    view_ready_ = false;  // made again, with the headcount
  }
  if (!view_ready_) {
    for (const std::string& statement : remain_sql::view_ddl(headcount_ready_)) conn.exec(statement);
    view_ready_ = true;
  }
}

// Expects a key not yet in the memo, which the lookup in counted ensures, so that map and queue
// hold the same keys. The 65th entry pushes out the first one stored; a hit does not renew an
// entry's place.
void RemainCountSource::remember(MemoKey key, std::int64_t count) {
  memo_order_.push_back(key);
  memo_[std::move(key)] = count;
  while (memo_.size() > CACHE_LIMIT && !memo_order_.empty()) {
    memo_.erase(memo_order_.front());
    memo_order_.pop_front();
  }
}

void RemainCountSource::push(std::int64_t token, std::optional<std::int64_t> count) {
  try {
    ordered_json event = ordered_json::object();
    event["type"] = count ? EVENT_REMAIN : EVENT_REMAIN_ERROR;
    event["token"] = token;
    event["count"] = count ? ordered_json(*count) : ordered_json(nullptr);
    core_.push(event);
  } catch (...) {
    core_.fail(std::current_exception());
  }
}

RemainCountSource::Counters RemainCountSource::counters() const {
  Counters out;
  out.statements = statements_.load();
  out.headcount_builds = headcount_builds_.load();
  out.opened = reader_.opened();
  out.off_thread = reader_.released_off_thread();
  out.failures = core_.failures();
  out.push_failures = core_.push_failures();
  return out;
}

std::vector<std::string> RemainCountSource::failure_log() const { return core_.failure_log(); }

}  // namespace trv::bridge
