/*
 * Creates a fresh scratch directory, starts the SDK log at debug level in it, and reads back every
 * file there as one text. stop() ends the log before removing the directory, so call start() first
 * and stop() last.
 */
#include "debug_log_capture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "rtc_log.h"
#include "test_support.h"

namespace velmo_test {

bool debug_log_capture::start(const char *prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    // mkdtemp replaces XXXXXX in place, so pattern then holds the real directory name.
    if (mkdtemp(pattern.data()) == nullptr) return false;
    dir_ = pattern;
    log_config_t cfg{};
    cfg.log_level = RTC_LOG_DEBUG;
    cfg.log_path = dir_.c_str();
    cfg.log_tag = "";
    return __service_init_log(&cfg) == 0;
}

std::string debug_log_capture::text() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir_, ec)) names.push_back(entry.path().filename());
    // Rolled files first (numbered from the newest, 001), then the current one.
    std::sort(names.begin(), names.end(), std::greater<>());
    std::string all;
    for (const auto &name : names) all += read_file(dir_ + "/" + name);
    return all;
}

void debug_log_capture::stop()
{
    __service_fini_log();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace velmo_test
