// How long does velmo_rtc_set_params spend on the application's thread for a typical three-key
// document (parse and check), and what does the service thread add (handlers and release)?
#include <benchmark/benchmark.h>

#include "rtc_param_helper.h"
#include "rtc_service_cfg.h"

namespace {

const char kTypicalDocument[] =
    "{\"rtc.local_ap_list\": {\"ipList\": [\"192.0.2.10\", \"192.0.2.11\"], \"mode\": 1}, "
    "\"rtc.drem_list\": [\"192.0.2.20:9000\", \"192.0.2.21:9000\"], "
    "\"rtc.encryption\": {\"enable\": true, \"mode\": \"AES-128-GCM\", \"master_key\": \"0123456789abcdef\"}}";

// The service's stand-in: the parameters only pass it on.
int g_service_object;

class Configured {
   public:
    Configured()
    {
        service_cfg_init();
        param_helper_mod_init(reinterpret_cast<struct rtc_service *>(&g_service_object));
    }
    ~Configured()
    {
        param_helper_mod_fini(nullptr);
        service_cfg_fini();
    }
};

void BM_ParseAndCheck(benchmark::State &state)
{
    Configured configured;
    for (auto _ : state) {
        rtc_param_helper_parsed_t *parsed = param_helper_parse(kTypicalDocument);
        int checked = param_helper_parsed_check(parsed);
        benchmark::DoNotOptimize(checked);
        param_helper_parsed_free(parsed);
    }
}
BENCHMARK(BM_ParseAndCheck);

void BM_ParseCheckAndApply(benchmark::State &state)
{
    Configured configured;
    for (auto _ : state) {
        rtc_param_helper_parsed_t *parsed = param_helper_parse(kTypicalDocument);
        param_helper_parsed_check(parsed);
        service_cfg_set_default_if_needed();
        for (int i = 0; i < parsed->helper_cnt; ++i) parsed->helper_arr[i].handler(&parsed->helper_arr[i]);
        param_helper_parsed_free(parsed);
    }
}
BENCHMARK(BM_ParseCheckAndApply);

}  // namespace
