// Compiled-in payout rates: header and rows as stored, with their digest.
#include "engine/catalog/takeout.hpp"

namespace trv::engine::takeout {

Table compiled_table() {
  return Table{
      FIELDS,
      {
          {"2014-06-07", "", "tansho", "8000",
           "設定払戻率80.00%。出典：日本中央競馬会公式サイト「払戻金の計算方法」（2014年6月7日以降の払戻率。2025-01-15確認）"},
          {"2014-06-07", "", "fukusho", "8000", "設定払戻率80.00%。出典同上"},
          {"2014-06-07", "", "umaren", "7750", "設定払戻率77.50%。出典同上"},
          {"2014-06-07", "", "wide", "7750", "設定払戻率77.50%。出典同上"},
      }};
}

const std::string_view TABLE_DIGEST = "903fccfb3678e1568ee29ab721fa908d02d99bddf091c9ef8ac4d51b5bd45ec3";

}  // namespace trv::engine::takeout
