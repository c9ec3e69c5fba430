/*
 * Guards the edges of a run: the files it reads, the name it writes, the stake amounts and the
 * index registry. The checks return quietly or throw a RunRefusal holding an identifier and a
 * message, so a caller can run them one after another and stop at the first throw. For a database,
 * require_settled belongs before require_db_kind, because the latter opens the file as immutable
 * and reads its table names. The caller keeps the FileStamp that file_stamp returns and hands it
 * to require_unchanged later; nothing is remembered here between calls.
 */
#include "engine/backtest/runner_inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "engine/source/db_identity.hpp"
#include "platform/user_dirs.hpp"

namespace trv::engine {

using common::json;
namespace fs = std::filesystem;
namespace sq = common::sqlite;

namespace {

// The longest name one folder entry may have, and the longest path.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kPathMax = 4095;

// A path as a message shows it: bytes that are not UTF-8 text, and control
// bytes, as \xNN.
std::string shown_path(const fs::path& path) {
  // One bad byte switches the whole path to the escaped form, so valid Japanese text in it is then
  // shown as \xNN too.
  const std::string& raw = path.native();
  if (common::is_valid_utf8(raw) && std::none_of(raw.begin(), raw.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return raw;
  }
  std::string out;
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // High four bits first, then the low four: byte 0x0A gives 0 and 10, written as \x0A.
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failed lstat
// of whatever cause reads as "not there".
bool lexists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The tables a back-test reads of the race database, and the archive's.
constexpr std::array<const char*, 14> kRaceTables = {
    "races",          "entries",           "horses",          "training_hanro",     "training_wood",
    "payouts",        "race_bet_status_hr", "race_refunds",   "race_meta_hr",       "votes_final",
    "race_bet_status_h1", "odds_final",    "race_bet_status_odds", "race_bet_status"};
constexpr std::array<const char*, 2> kArchiveTables = {"fetch_log", "raw_records"};

// The first bytes of a rollback journal that still holds a transaction.
constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

}  // namespace

// Both defaults only compose a path under the same data folder; whether a file is there is left to
// checks such as require_file.
std::string default_master_db() {
  return (platform::data_folder() / platform::MASTER_FOLDER_NAME / platform::MASTER_DB_FILE_NAME).string();
}
std::string default_ts_db() { return (platform::data_folder() / platform::MASTER_FOLDER_NAME / "trv_odds_ts.db").string(); }

// The identifier depends on the kind of fault alone, while the text comes from `words` when the
// caller gave one. Without it the facts are joined in order, so {"a", "b"} becomes "a, b".
RunRefusal refusal(const OptionFault& fault, const OptionWords& words) {
  const char* identifier = "";
  switch (fault.kind) {
    case OptionFault::Kind::mode_mismatch: identifier = "CLI_MODE_MISMATCH"; break;
    case OptionFault::Kind::segment_unknown: identifier = "CLI_OOS_INVALID"; break;
    case OptionFault::Kind::segment_with_race_list: identifier = "CLI_OOS_WITH_RACES"; break;
    case OptionFault::Kind::index_column_twice: identifier = "INDEX_ID_CONFLICT"; break;
    case OptionFault::Kind::registry_unreadable: identifier = "CLI_ARG_VALUE_MISSING"; break;
  }
  if (words) return RunRefusal(identifier, words(fault));
  std::string detail;
  for (std::size_t i = 0; i < fault.facts.size(); ++i) detail += (i > 0 ? ", " : "") + fault.facts[i];
  return RunRefusal(identifier, detail);
}

// Returns the path as given, not resolved. stat follows links, so a link to a regular file passes,
// while a folder or a device is refused.
std::filesystem::path require_file(const std::filesystem::path& path, const std::string& label) {
  const auto refuse = [&](const char* what) {
    return RunRefusal("CLI_FILE_NOT_FOUND", label + what + common::escape_text(path.string()));
  };
  struct stat st {};
  if (path.empty()) throw refuse("が無い: ");
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return path;
    throw refuse("が通常のファイルでない（not a regular file）: ");
  }
  if (errno == ELOOP) throw refuse("のシンボリックリンクが循環している（symbolic link loop）: ");
  // errno still belongs to the failed stat above and must be tested before lstat can overwrite it.
  // A missing target with an existing link means the link dangles; other failures fall through to
  // the plain "not found" text.
  if (errno == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw refuse("のシンボリックリンクの先が無い（dangling symbolic link）: ");
  }
  throw refuse("が無い: ");
}

RunRefusal output_exists(const fs::path& out) {
  return RunRefusal("CLI_OUT_EXISTS", "結果JSONが既にある: " + shown_path(out) + "（同じ名前には書かない）");
}

// Creates nothing. The length checks come before the existence check because lstat fails on an
// overlong name, which lexists would report as a free name.
void require_output_name(const fs::path& out) {
  const auto invalid = [&](const std::string& what) { return RunRefusal("CLI_OUT_INVALID", what); };
  const std::string shown = shown_path(out);
  if (!common::is_valid_utf8(out.native())) throw invalid("結果JSONの名前がUTF-8でない: " + shown);
  const fs::path name = out.filename();
  if (name.empty() || name == "." || name == "..") throw invalid("結果JSONのファイル名が無い: " + shown);
  if (out.native().size() > kPathMax) {
    throw invalid("結果JSONのパスが長すぎる: " + std::to_string(out.native().size()) + "バイト（上限" +
                  std::to_string(kPathMax) + "）");
  }
  // Each component is measured in bytes, not characters: at three bytes per kana, 85 of them make
  // 255 and pass, 86 make 258 and are refused.
  for (const fs::path& part : out) {
    if (part.native().size() > kNameMax) {
      throw invalid("結果JSONの名前が長すぎる: " + shown_path(part) + "（" + std::to_string(part.native().size()) +
                    "バイト・上限" + std::to_string(kNameMax) + "）");
    }
  }
  if (lexists(out)) throw output_exists(out);
  // The nearest folder on the way up that exists must be a folder we may
  // write in; the missing ones below it are made at the write.
  const fs::path folder = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  fs::path existing = folder;
  // Climbs until something exists. For "a/b/c.json" with neither folder present it tries "a/b",
  // then "a", then "."; an absolute path stops at the root, which has no relative part.
  while (!lexists(existing) && existing.has_relative_path() && existing.parent_path() != existing) {
    existing = existing.parent_path().empty() ? fs::path(".") : existing.parent_path();
  }
  std::error_code ec;
  const auto cannot = [&](const std::string& why) {
    return invalid("結果JSONのフォルダが作れない: " + shown_path(folder) + "（" + shown_path(existing) + why + "）");
  };
  // lexists also stops at a dangling link or a plain file, and both are refused here because
  // is_directory follows links.
  if (!fs::is_directory(existing, ec)) throw cannot(" はフォルダでない");
  // Adding an entry to a folder takes both write and search permission.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) throw cannot(" に書き込めない");
}

// The comparison is made on the arbitrary-precision value, so a huge amount cannot wrap before it
// is tested. An absent amount is skipped and one equal to the limit passes.
void require_stake_bound(const AllocationSpec& allocation) {
  const std::pair<const char*, const std::optional<mpz_class>*> amounts[] = {
      {"B", &allocation.budget}, {"fixed", &allocation.fixed}, {"payout", &allocation.payout}};
  for (const auto& [key, amount] : amounts) {
    if (*amount && **amount > LIMIT_STAKE_MAX) {
      throw RunRefusal("CLI_STAKE_TOO_LARGE", std::string(key) + "=" + (*amount)->get_str() + "円が上限" +
                                                  std::to_string(LIMIT_STAKE_MAX) +
                                                  "円を超える（賭け金・払戻・ブートストラップの和を64ビットに収める上限）");
    }
  }
}

// A -wal file can hold committed pages that the main file lacks, so its mere presence refuses the
// run, even when it is empty.
void require_settled(const fs::path& db, const std::string& label) {
  const fs::path wal = db.native() + "-wal";
  if (lexists(wal)) {
    throw RunRefusal("CLI_DB_JOURNAL_PRESENT", label + "の横に -wal ファイルがある: " + shown_path(wal) +
                                                   "（書き手が開いたままか異常終了した。書き手を閉じてから実行）");
  }
  const fs::path journal = db.native() + "-journal";
  std::ifstream in(journal, std::ios::binary);
  std::array<unsigned char, kJournalMagic.size()> head{};
  // A journal is judged by its content, since SQLite's truncate and persist modes leave the file
  // behind after a commit, emptied or with a zeroed header. A file shorter than eight bytes fails
  // the read and passes the check.
  if (in && in.read(reinterpret_cast<char*>(head.data()), head.size()) && head == kJournalMagic) {
    throw RunRefusal("CLI_DB_JOURNAL_PRESENT", label + "の横に書きかけの -journal がある: " + shown_path(journal) +
                                                   "（書き手が書き込み中か異常終了した。書き手を閉じてから実行）");
  }
}

// SQLite may notice that a file is no database only when it first reads it, so the query sits
// inside the try as well as the open. Names alone are compared: a view satisfies a table name, and
// columns are not looked at.
void require_db_kind(const fs::path& db, DbKind kind, const std::string& label) {
  std::set<std::string> present;
  try {
    sq::Connection conn(db, sq::OpenMode::ReadOnlyImmutable);
    sq::Statement st = conn.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')");
    while (st.step()) present.insert(st.column_text(0));
  } catch (const sq::SqliteError&) {
    throw RunRefusal("CLI_DB_WRONG_KIND", label + "がSQLiteのデータベースでない: " + shown_path(db));
  }
  const bool race = kind == DbKind::race;
  std::string missing;
  // Generic because the two table lists are arrays of different lengths. It gathers every missing
  // name, so one message reports them all.
  const auto check = [&](const auto& tables) {
    for (const char* t : tables) {
      if (!present.count(t)) missing += (missing.empty() ? "" : ", ") + std::string(t);
    }
  };
  if (race) {
    check(kRaceTables);
  } else {
    check(kArchiveTables);
  }
  if (!missing.empty()) {
    throw RunRefusal("CLI_DB_WRONG_KIND", label + "が" + (race ? "競走データベース" : "時系列オッズの保管庫") +
                                              "でない: " + shown_path(db) + "（無い表: " + missing + "）");
  }
}

// Stamps whatever the path leads to now, following links. The modification time becomes one count
// of nanoseconds: 5 s and 7 ns give 5000000007.
FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw common::FileSystemError("cannot stat " + path.string() + ": " + std::system_category().message(errno));
  }
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   sqlite_change_counter(path)};
}

// Tests run from the broadest change to the finest, so the message names a replaced file before a
// size difference. A new modification time alone is enough to refuse, even with the same bytes.
void require_unchanged(const fs::path& db, const FileStamp& opened, const std::string& label) {
  std::string what;
  try {
    const FileStamp now = file_stamp(db);
    if (now.device != opened.device || now.inode != opened.inode) {
      what = "別のファイルに置き換わった";
    } else if (now.size != opened.size) {
      what = "サイズが変わった（" + std::to_string(opened.size) + "→" + std::to_string(now.size) + "）";
    } else if (now.mtime_ns != opened.mtime_ns || now.change_counter != opened.change_counter) {
      what = "中身が書き換わった";
    }
  } catch (const common::FileSystemError&) {
    // file_stamp throws this when stat fails, so a file that can no longer be reached is reported
    // as gone.
    what = "無くなった";
  }
  if (!what.empty()) {
    throw RunRefusal("CLI_DB_CHANGED", label + "が実行中に変わった: " + shown_path(db) + "（" + what +
                                           "＝読んだ内容が保てないので結果は書かない）");
  }
}

// Leaves out csv_path, so the file's location does not travel with the row's description.
json RegistryRow::meta() const {
  return json{{"id", id}, {"name", name}, {"direction", direction}, {"sentinel_values", sentinel_values}};
}

// All or nothing: the first bad row refuses the whole registry. Unknown keys are ignored, and
// repeated ids are kept.
std::vector<RegistryRow> load_index_registry(const std::filesystem::path& path, const OptionWords& words) {
  const auto refuse = [&](const char* kind, const std::string& text) {
    return refusal({OptionFault::Kind::registry_unreadable, {path.string(), kind, text}}, words);
  };
  json doc;
  try {
    doc = common::parse_json(common::read_file(path, common::read_cap::small_document));
  } catch (const common::Error& e) {
    throw refuse(e.kind(), e.message());
  }
  if (!doc.is_object() || !doc.contains("index_registry")) throw refuse("KeyError", "'index_registry'");
  const json& rows = doc["index_registry"];
  if (!rows.is_array()) throw refuse("ValueError", "index_registry is not a list");
  std::vector<RegistryRow> out;
  for (const json& row : rows) {
    if (!row.is_object()) throw refuse("ValueError", "a registry row is not an object");
    // An optional key may be absent, giving "", but if present it must be text: "name": null is
    // refused.
    const auto text = [&](const char* key, bool required) -> std::string {
      const auto it = row.find(key);
      if (it == row.end()) {
        if (required) throw refuse("KeyError", std::string("'") + key + "'");
        return "";
      }
      if (!it->is_string()) throw refuse("ValueError", std::string(key) + " is not text");
      return it->get<std::string>();
    };
    RegistryRow r;
    r.id = text("id", true);
    r.csv_path = text("csv_path", true);
    r.name = text("name", false);
    r.direction = text("direction", false);
    // Only the list itself is checked; its elements are taken over as they are.
    if (const auto it = row.find("sentinel_values"); it != row.end()) {
      if (!it->is_array()) throw refuse("ValueError", "sentinel_values is not a list");
      r.sentinel_values = *it;
    }
    out.push_back(std::move(r));
  }
  // Ids compare as text, so "i10" comes before "i2"; rows with equal ids keep their file order.
  std::stable_sort(out.begin(), out.end(), [](const RegistryRow& a, const RegistryRow& b) { return a.id < b.id; });
  return out;
}

}  // namespace trv::engine
