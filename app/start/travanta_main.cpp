// travanta: the application start.

#include <string>
#include <vector>

#include "app/start/start.hpp"

int main(int argc, char** argv) { return trv::app::start_main(std::vector<std::string>(argv + 1, argv + argc)); }
