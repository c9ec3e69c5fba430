#pragma once
// The ten JRA racecourses and the local courses that host the exchange races
// open to JRA horses: their layouts as the world model uses them.

#include <string>
#include <vector>

namespace trv::jvsim {

enum class Surface : unsigned char { Turf = 0, Dirt = 1, Jump = 2 };

// One course layout: a distance on one surface with its track code.
struct Layout {
  int distance;
  int track_code;
  double weight;  // how often the programme uses it
};

struct CourseInfo {
  int code;              // racecourse code 1..10 (JRA) or 30..61 (local)
  const char* name;      // 中山 ...
  const char* name_en;   // Nakayama ...
  int region;            // 0 east, 1 west (where its home stables are)
  int max_field;         // largest flat field
  int max_field_jump;
  std::vector<Layout> turf, dirt, jump;
};

const CourseInfo& course_info(int code);
// The local courses used for exchange races.
const std::vector<int>& local_course_codes();
bool is_jra_course(int code);

}  // namespace trv::jvsim
