/*
 * Builds the JSON events the statistics source pushes to the page, as plain functions that keep no
 * state between calls. Each event carries its `type`, the `token` of the request it belongs to,
 * and then the fields of that type. Failure texts take two steps: reason_text turns a reason word
 * into wording, and error_event sends the text it is given without looking it up.
 */
#include "bridge/factor_events.hpp"

#include <utility>

#include "bridge/job_lock.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge {

namespace w = screens::wording;
using common::ordered_json;
using screens::results_view::count_text;

// The words tested first have a wording constant of their own; the others are looked up in
// w::FS_REASON. The last line dereferences the "error" entry unchecked, so that entry must stay in
// the table.
std::string reason_text(std::string_view reason) {
  if (reason == "population_empty") return std::string(w::FS_POPULATION_EMPTY);
  if (reason == "exclude_too_wide") return std::string(w::FS_EXCLUDE_TOO_WIDE);
  if (reason == "race_date") return std::string(w::FS_RACE_DATE_REQUIRED);
  if (reason == "superseded") return "";
  if (const auto text = w::FS_REASON.find(reason)) return std::string(*text);
  return std::string(*w::FS_REASON.find("error"));
}

ordered_json factor_event(std::int64_t token, ordered_json payload) {
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR;
  event["token"] = token;
  event["payload"] = std::move(payload);
  return event;
}

ordered_json error_event(std::int64_t token, std::string_view reason, const std::string& text) {
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_ERROR;
  event["token"] = token;
  event["reason"] = reason;
  event["text"] = text;
  return event;
}

// A missing holder is sent as null. It also compares unequal to JOB_RUN, so its text comes from
// reason_for, which takes the optional as it is.
ordered_json busy_event(std::int64_t token, const std::optional<std::string>& holder) {
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_BUSY;
  event["token"] = token;
  event["holder"] = holder ? ordered_json(*holder) : ordered_json(nullptr);
  event["text"] = holder == JOB_RUN ? std::string(w::FS_BUSY_RUN) : std::string(reason_for(holder));
  return event;
}

// `text` is a list of one to three lines: the heading, the figures and the pause note. The figures
// need a total above 0 as well as `with_progress`; with done 5, total 20 and no `sec` the line
// shows "-" for the seconds. The fields done, total and sec are sent either way.
ordered_json preparing_event(std::int64_t token, const BuildProgress& p, bool with_progress) {
  ordered_json text = ordered_json::array({w::FS_PREPARING});
  if (with_progress && p.total > 0) {
    text.push_back(w::fill(w::FS_PREPARING_FMT, {{"done", count_text(p.done)},
                                                 {"total", count_text(p.total)},
                                                 {"sec", p.sec ? count_text(*p.sec) : std::string("-")}}));
  }
  if (p.paused) text.push_back(w::FS_PAUSED);
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_PREPARING;
  event["token"] = token;
  event["done"] = p.done;
  event["total"] = p.total;
  event["sec"] = p.sec ? ordered_json(*p.sec) : ordered_json(nullptr);
  event["paused"] = p.paused;
  event["text"] = text;
  return event;
}

// Shares the type of a cache build's event, with zeros and a null `sec` in place of figures, so
// the fields are the same for both.
ordered_json index_preparing_event(std::int64_t token) {
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_PREPARING;
  event["token"] = token;
  event["done"] = 0;
  event["total"] = 0;
  event["sec"] = nullptr;
  event["paused"] = false;
  event["text"] = ordered_json::array({w::FS_INDEX_PREPARING});
  return event;
}

// The counts are cast to the signed 64-bit type that the figures of the other events have.
ordered_json applying_event(std::int64_t token, const std::string& nid, const std::string& col, std::string_view head,
                            std::size_t done, std::size_t total) {
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_APPLYING;
  event["token"] = token;
  event["nid"] = nid;
  event["col"] = col;
  event["done"] = static_cast<std::int64_t>(done);
  event["total"] = static_cast<std::int64_t>(total);
  event["text"] = ordered_json::array(
      {head, w::fill(w::FS_APPLYING_FMT, {{"done", count_text(static_cast<std::int64_t>(done))},
                                          {"total", count_text(static_cast<std::int64_t>(total))}})});
  event["cancel"] = w::FS_CANCEL;
  return event;
}

// Every inner brace is a pair that starts with a string, which the JSON library reads as an
// object; an entry of another shape would turn the whole into an array.
ordered_json cancelled_event(std::int64_t token, const std::string& nid, const std::string& col) {
  return ordered_json{{"type", EVENT_FACTOR_CANCELLED},
                      {"token", token},
                      {"nid", nid},
                      {"col", col},
                      {"text", w::FS_TRANSFORM_CANCELLED}};
}

}  // namespace trv::bridge
