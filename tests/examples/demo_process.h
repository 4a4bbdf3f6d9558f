// Starting a demo program as a child process in a working directory of its own (where it writes its received
// media and its library log), for the end-to-end demo tests.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace velmo_test {

// Loopnet's access point (loopnet_world puts it on 127.0.0.2), as the demos' --local-ap value.
inline const std::string kDemoLocalAp = "{\"ipList\":[\"127.0.0.2\"],\"mode\":1}";

inline bool start_demo_in(child_process &child, const std::string &dir, const std::string &program,
                          const std::vector<std::string> &args, const std::string &name)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir};
    for (const std::string &w : with_emulator({program})) argv.push_back(w);
    argv.insert(argv.end(), args.begin(), args.end());
    return child.start(argv, name);
}

}  // namespace velmo_test
