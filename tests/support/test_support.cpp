#include "test_support.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velmo_test {

std::string data_path(const std::string &relative) { return std::string(VELMO_TEST_DATA_DIR) + "/" + relative; }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool running_as_root() { return geteuid() == 0; }

}  // namespace velmo_test
