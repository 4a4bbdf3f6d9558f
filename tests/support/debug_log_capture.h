// Runs the SDK log at debug level into a scratch directory, so a test program can read back every line its
// tests made (to check that secrets and addresses never reach a log).
#pragma once

#include <string>

namespace velmo_test {

class debug_log_capture {
public:
    // Starts the SDK log at debug level in a new directory under /tmp named after `prefix`. False on failure.
    bool start(const char *prefix);
    // Everything logged so far, rolled files included (oldest first).
    std::string text() const;
    // Stops the SDK log and removes the directory.
    void stop();

private:
    std::string dir_;
};

}  // namespace velmo_test
