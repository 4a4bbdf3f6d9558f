/*
 * Turns the demo programs' command line into an app_config_t and then turns that config into
 * everything the programs need: library start-up and channel options, file readers, frame
 * descriptions and send intervals. media_demo_parse_and_check runs first. Its getopt_long loop
 * fills the fields, check_options rejects unusable values, and choose_files supplies default file
 * paths and fixed sample rates. The other functions assume those checks passed; for example, the
 * interval functions divide by the frame rate and the sample rate. The file-scope long_flag is
 * shared by the option table and the parse loop. The error handler stops a run by setting
 * app->stop.
 */
#include "media_demo_config.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "local_ap.h"
#include "utility.h"

namespace {

// Values getopt_long stores in `long_flag` for the two long-only options.
constexpr int LONG_FLAG_LOCAL_AP = 1;
constexpr int LONG_FLAG_CONN_CNT = 2;

// Also the preset video path of the multi program and the path the usage text names.
constexpr const char *DEFAULT_VIDEO_FILE = "send_video.h264";
// Also the preset audio path of the multi program, and the PCM file choose_files picks when no
// G.711 codec is set.
constexpr const char *DEFAULT_AUDIO_FILE = "send_audio_16k_1ch.pcm";
constexpr int DEFAULT_FRAME_RATE = 25;
// Replaces a pcm_duration of 0 in check_options and is printed in the usage text.
constexpr int DEFAULT_PCM_DURATION_MS = 20;
// Highest frame rate a video frame description may carry.
constexpr int MAX_SEND_FRAME_RATE = 60;

// Frame durations the library accepts in audio codec options: 20 to 100 ms in steps of 10.
constexpr int MIN_PCM_DURATION_MS = 20;
constexpr int MAX_PCM_DURATION_MS = 100;

// File-scope so that long_options can point at it; getopt_long writes it for --local-ap and
// --conn-cnt, and the parse loop reads it in case 0.
int long_flag = 0;

// Entries with a null flag make getopt_long return the letter, so each long name and its short
// letter share one switch case; the all-null entry ends the table.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"app-id", required_argument, nullptr, 'i'},
    {"token", required_argument, nullptr, 't'},
    {"channel-id", required_argument, nullptr, 'c'},
    {"user-id", required_argument, nullptr, 'u'},
    {"video-type", required_argument, nullptr, 'v'},
    {"audio-type", required_argument, nullptr, 'a'},
    {"audio-codec", required_argument, nullptr, 'C'},
    {"fps", required_argument, nullptr, 'f'},
    {"send-audio-file", required_argument, nullptr, 'S'},
    {"send-video-file", required_argument, nullptr, 's'},
    {"pcm-sample-rate", required_argument, nullptr, 'r'},
    {"pcm-channel-num", required_argument, nullptr, 'n'},
    {"area", required_argument, nullptr, 'A'},
    {"audio-mixer", no_argument, nullptr, 'm'},
    {"recv-only", no_argument, nullptr, 'R'},
    {"domain-limit", no_argument, nullptr, 'd'},
    {"pcm-duration", required_argument, nullptr, 'D'},
    {"log-level", required_argument, nullptr, 'L'},
    {"local-ap", required_argument, &long_flag, LONG_FLAG_LOCAL_AP},
    {"conn-cnt", required_argument, &long_flag, LONG_FLAG_CONN_CNT},
    {nullptr, 0, nullptr, 0},
};

// A colon after a letter means it needs an argument; h, m, R and d take none. This string must
// list the same letters as long_options or a short form will be reported as unknown.
constexpr const char *short_options = "hi:t:c:u:v:a:C:f:S:s:r:n:A:mRdD:L:";

// Counts every value from AACLC_8K to HEAAC as AAC, so it depends on the AAC types being
// contiguous in that enum.
bool is_aac(int audio_data_type)
{
    return audio_data_type >= AUDIO_DATA_TYPE_AACLC_8K && audio_data_type <= AUDIO_DATA_TYPE_HEAAC;
}

// True for the two G.711 codec types, which need 8 kHz input.
bool is_g711_codec(int audio_codec_type)
{
    return audio_codec_type == AUDIO_CODEC_TYPE_G711A || audio_codec_type == AUDIO_CODEC_TYPE_G711U;
}

// The sample rate an audio file of this type has; 0 keeps the configured one.
int forced_sample_rate(int audio_data_type, int audio_codec_type)
{
    // Examples: PCMA gives 8000, HEAAC gives 32000, plain OPUS hits default and gives 0, so an -r
    // value stays. PCM data gives 8000 with a G.711 codec and 16000 otherwise.
    switch (audio_data_type) {
    case AUDIO_DATA_TYPE_OPUSFB:
    case AUDIO_DATA_TYPE_AACLC:
        return 48000;
    case AUDIO_DATA_TYPE_PCMA:
    case AUDIO_DATA_TYPE_PCMU:
    case AUDIO_DATA_TYPE_AACLC_8K:
        return 8000;
    case AUDIO_DATA_TYPE_G722:
    case AUDIO_DATA_TYPE_AACLC_16K:
        return 16000;
    case AUDIO_DATA_TYPE_HEAAC:
        return 32000;
    case AUDIO_DATA_TYPE_PCM:
        return is_g711_codec(audio_codec_type) ? 8000 : 16000;
    default:
        return 0;
    }
}

// The default audio file of a type, or null for a type the demos do not know.
const char *default_audio_file(int audio_data_type, int audio_codec_type)
{
    // OPUS and OPUSFB share one file; each AAC variant has a file whose name states its rate,
    // matching forced_sample_rate.
    switch (audio_data_type) {
    case AUDIO_DATA_TYPE_OPUS:
    case AUDIO_DATA_TYPE_OPUSFB:
        return "send_audio.opus";
    case AUDIO_DATA_TYPE_PCMA:
        return "send_audio.pcma";
    case AUDIO_DATA_TYPE_PCMU:
        return "send_audio.pcmu";
    case AUDIO_DATA_TYPE_G722:
        return "send_audio.g722";
    case AUDIO_DATA_TYPE_AACLC_8K:
        return "send_audio_8k.aac";
    case AUDIO_DATA_TYPE_AACLC_16K:
        return "send_audio_16k.aac";
    case AUDIO_DATA_TYPE_AACLC:
        return "send_audio_48k.aac";
    case AUDIO_DATA_TYPE_HEAAC:
        return "send_audio_32k.aac";
    case AUDIO_DATA_TYPE_PCM:
        // Raw PCM for a G.711 codec must be 8 kHz mono, so a separate file is chosen.
        return is_g711_codec(audio_codec_type) ? "send_audio_8k_1ch.pcm" : DEFAULT_AUDIO_FILE;
    default:
        return nullptr;
    }
}

// Returns null for any type other than H264, JPEG or H265; choose_files turns that into
// MEDIA_DEMO_EXIT_BAD_TYPE.
const char *default_video_file(int video_data_type)
{
    switch (video_data_type) {
    case VIDEO_DATA_TYPE_H264:
        return "send_video.h264";
    case VIDEO_DATA_TYPE_GENERIC_JPEG:
        return "send_video.jpeg";
    case VIDEO_DATA_TYPE_H265:
        return "send_video.h265";
    default:
        return nullptr;
    }
}

// Lets each parse or check error print the usage and return the failure code in one statement; -h
// also ends this way.
int usage_failure(const char *program_name)
{
    media_demo_print_usage(program_name);
    return MEDIA_DEMO_EXIT_FAILURE;
}

// Step 3: refuses what the library would refuse later, or what the pacer cannot use, before anything starts.
int check_options(app_config_t *app, const char *program_name)
{
    // app_id and channel_id are read as strings here, so they must point at strings by this time,
    // whether from options or from the caller.
    if (app->app_id[0] == '\0') {
        util_log(UTIL_LOG_ERR, "MUST provide App ID\n");
        return usage_failure(program_name);
    }
    if (app->channel_id[0] == '\0') {
        util_log(UTIL_LOG_ERR, "MUST provide channel name\n");
        return usage_failure(program_name);
    }
    // A rate of 0 would divide by zero in media_demo_video_interval_us; for example, -f 0 stops
    // here.
    if (app->send_video_frame_rate < 1 || app->send_video_frame_rate > MEDIA_DEMO_MAX_FRAME_RATE) {
        util_log(UTIL_LOG_ERR, "Invalid video frame rate: %d\n", app->send_video_frame_rate);
        return usage_failure(program_name);
    }
    // 0 is the library's own "default frame length"; the readers need the length itself.
    if (app->pcm_duration == 0) {
        app->pcm_duration = DEFAULT_PCM_DURATION_MS;
    }
    if (app->pcm_duration < MIN_PCM_DURATION_MS || app->pcm_duration > MAX_PCM_DURATION_MS ||
        app->pcm_duration % 10 != 0) {
        util_log(UTIL_LOG_ERR, "Invalid pcm duration: %d (20 to 100 ms in steps of 10)\n", app->pcm_duration);
        return usage_failure(program_name);
    }
    // choose_files may later replace this rate with a fixed positive one, so the rate stays
    // positive for media_demo_audio_interval_us.
    if (app->pcm_sample_rate <= 0) {
        util_log(UTIL_LOG_ERR, "Invalid pcm sample rate: %d\n", app->pcm_sample_rate);
        return usage_failure(program_name);
    }
    if (app->pcm_channel_num < 1) {
        util_log(UTIL_LOG_ERR, "Invalid pcm channel number: %d\n", app->pcm_channel_num);
        return usage_failure(program_name);
    }
    // Scratch buffer used only to learn whether the built parameters fit; media_demo_start_library
    // builds them again into a buffer of the same size.
    char params[MEDIA_DEMO_PARAMS_SIZE];
    if (app->local_ap_list[0] != '\0' && demo_local_ap_params(app->local_ap_list, params, sizeof params) != 0) {
        util_log(UTIL_LOG_ERR, "The --local-ap value is too long: %zu characters, at most %zu\n",
                 strlen(app->local_ap_list), (size_t)DEMO_LOCAL_AP_VALUE_MAX);
        return usage_failure(program_name);
    }
    return 0;
}

// Steps 4 and 5.
int choose_files(app_config_t *app)
{
    // A path from -s, or the multi program's preset, is kept; only a null path is filled from the
    // video type.
    if (app->send_video_file_path == nullptr) {
        app->send_video_file_path = default_video_file(app->video_data_type);
        if (app->send_video_file_path == nullptr) {
            util_log(UTIL_LOG_ERR, "Invalid video data type %d\n", app->video_data_type);
            return MEDIA_DEMO_EXIT_BAD_TYPE;
        }
    }
    // A user-given audio file is kept, but a type with a fixed rate still replaces
    // pcm_sample_rate; for example, -a 3 -r 44100 ends with 8000.
    if (app->send_audio_file_path != nullptr) {
        const int rate = forced_sample_rate(app->audio_data_type, app->audio_codec_type);
        if (rate != 0) {
            app->pcm_sample_rate = rate;
        }
        return 0;
    }
    // With no path, the type decides the file; an unknown type stops with MEDIA_DEMO_EXIT_BAD_TYPE
    // before any rate is touched.
    app->send_audio_file_path = default_audio_file(app->audio_data_type, app->audio_codec_type);
    if (app->send_audio_file_path == nullptr) {
        util_log(UTIL_LOG_ERR, "Invalid audio data type %d\n", app->audio_data_type);
        return MEDIA_DEMO_EXIT_BAD_TYPE;
    }
    const int rate = forced_sample_rate(app->audio_data_type, app->audio_codec_type);
    if (rate != 0) {
        app->pcm_sample_rate = rate;
    }
    return 0;
}

}  // namespace

// Prints to stdout. The frame-rate, file and duration defaults come from the constants above, so
// they follow changes to them; the other defaults are literal text.
void media_demo_print_usage(const char *program_name)
{
    printf("\nUsage: %s [OPTION]\n", program_name);
    printf(" -h, --help                : show help info\n");
    printf(" -i, --app-id              : application id; either app-id OR token MUST be set\n");
    printf(" -t, --token               : token for authentication\n");
    printf(" -c, --channel-id          : channel name; default is 'hello_demo'\n");
    printf(" -u, --user-id             : user id; default is 0\n");
    printf(" -L, --log-level           : set log level. if set -1 mean disable log\n");
    printf(" -v, --video-type          : video data type for the input video file; default is 2\n");
    printf("                             support: 2=H264, 3=H265, 20=JPEG\n");
    printf(" -a, --audio-type          : audio data type for the input audio file; default is 100=pcm\n");
    printf("                             support: 3=PCMA 4=PCMU 5=G722 6=AACLC-8K 7=AACLC-16K 8=AACLC-48K "
           "9=HEAAC-32K 100=PCM\n");
    printf(" -C, --audio-codec         : audio codec type; only valid when audio type is PCM; default is 1=opus\n");
    printf("                             support: 0:Disable 1=OPUS, 2=G722 3=G711A 4=G711U\n");
    printf(" -f  --fps                 : video frame rate; default is %d\n", DEFAULT_FRAME_RATE);
    printf(" -s, --send-video-file     : send video file path; default is './%s'\n", DEFAULT_VIDEO_FILE);
    printf(" -S, --send-audio-file     : send audio file path; default is './%s'\n", DEFAULT_AUDIO_FILE);
    printf(" -r, --pcm-sample-rate     : sample rate for the input PCM data; only valid when audio type is PCM\n");
    printf(" -n, --pcm-channel-num     : channel number for the input PCM data; only valid when audio type is PCM\n");
    printf(" -D, --pcm-duration        : sample duration; default is %d (ms: 20 to 100 in steps of 10)\n",
           DEFAULT_PCM_DURATION_MS);
    printf(" -A, --area                : hex format with 0x header, supported area_code list:\n");
    printf("                             CN (Mainland China) : 0x00000001\n");
    printf("                             NA (North America)  : 0x00000002\n");
    printf("                             EU (Europe)         : 0x00000004\n");
    printf("                             AS (Asia)           : 0x00000008\n");
    printf("                             JP (Japan)          : 0x00000010\n");
    printf("                             IN (India)          : 0x00000020\n");
    printf("                             OC (Oceania)        : 0x00000040\n");
    printf("                             SA (South-American) : 0x00000080\n");
    printf("                             AF (Africa)         : 0x00000100\n");
    printf("                             KR (South Korea)    : 0x00000200\n");
    printf("                             OVS (Global except China): 0xFFFFFFFE\n");
    printf("                             GLOB (Global)       : 0xFFFFFFFF\n");
    printf(" -m, --audio-mixer         : enable audio mixer to mix multiple incoming audio streams\n");
    printf(" -R, --recv-only           : do not send video and audio data\n");
    printf(" -d, --domain-limit        : domain limit is enabled\n");
    printf(" --local-ap                : params_str = {\"ipList\": [\"ip1\", \"ip2\"], \"domainList\":[\"domain1\", "
           "\"domain2\"], \"mode\": 1}\n");
    printf("                             mode: 0: ConnectivityFirst, 1: LocalOnly\n");
    printf(" --conn-cnt                : number of connections of media_demo_multi, at most 5; default is 3\n");
    printf("\nExample:\n");
    printf("    %s --app-id xxx [--token xxx] --channel-id xxx --send-video-file ./video.h264 --fps 15 "
           "--send-audio-file ./audio.pcm\n",
           program_name);
}

int media_demo_parse_and_check(media_demo_program program, app_config_t *app, int argc, char **argv)
{
    // The multi program starts with log level 0, three connections and preset file paths, so
    // choose_files keeps those paths unless -s or -S overrides them. The single program keeps
    // whatever the caller put in app.
    const bool multi = program == media_demo_program::multi;
    app->log_level = multi ? 0 : RTC_LOG_INFO;
    app->conn_cnt = multi ? 3 : 0;
    if (multi) {
        app->send_video_file_path = DEFAULT_VIDEO_FILE;
        app->send_audio_file_path = DEFAULT_AUDIO_FILE;
    }

    // Setting opterr to 0 silences getopt's own message; unknown options and missing arguments
    // both come back as '?' and reach default.
    opterr = 0;  // an unknown option gets the demo's own line
    for (;;) {
        // Cleared before every call so that case 0 sees only the value this call stored.
        long_flag = 0;
        // Saved so that default can find the word that failed, whether or not getopt advanced
        // optind past it.
        const int prev_optind = optind;
        const int opt = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
        case 0:
            if (long_flag == LONG_FLAG_LOCAL_AP) {
                // Keeps a pointer into argv, not a copy; the same holds for the app id, token,
                // channel and file paths below.
                app->local_ap_list = optarg;
            } else if (long_flag == LONG_FLAG_CONN_CNT) {
                uint32_t count = 0;
                if (!util_parse_option("--conn-cnt", optarg, &count)) {
                    return usage_failure(argv[0]);
                }
                // Out-of-range counts are clamped, not rejected; for example, --conn-cnt 9 becomes
                // MEDIA_DEMO_MAX_CONNECTIONS.
                app->conn_cnt = count > MEDIA_DEMO_MAX_CONNECTIONS ? MEDIA_DEMO_MAX_CONNECTIONS : count;
            }
            break;
        case 'h':
            return usage_failure(argv[0]);
        case 'i':
            app->app_id = optarg;
            break;
        case 't':
            app->token = optarg;
            break;
        case 'c':
            app->channel_id = optarg;
            break;
        case 'u':
            if (!util_parse_option("-u", optarg, &app->uid)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'v':
            if (!util_parse_option("-v", optarg, &app->video_data_type)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'a':
            if (!util_parse_option("-a", optarg, &app->audio_data_type)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'C':
            if (!util_parse_option("-C", optarg, &app->audio_codec_type)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'f':
            if (!util_parse_option("-f", optarg, &app->send_video_frame_rate)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'S':
            app->send_audio_file_path = optarg;
            break;
        case 's':
            app->send_video_file_path = optarg;
            break;
        case 'r':
            if (!util_parse_option("-r", optarg, &app->pcm_sample_rate)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'n':
            if (!util_parse_option("-n", optarg, &app->pcm_channel_num)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'D':
            if (!util_parse_option("-D", optarg, &app->pcm_duration)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'A':
            // The extra 16 matches the hex form the usage text asks for, as in -A 0x00000002.
            if (!util_parse_option("-A", optarg, &app->area_code, 16)) {
                return usage_failure(argv[0]);
            }
            break;
        case 'm':
            app->enable_audio_mixer = true;
            break;
        case 'R':
            app->received_data_only = true;
            break;
        case 'd':
            app->domain_limit = true;
            break;
        case 'L':
            if (!util_parse_option("-L", optarg, &app->log_level)) {
                return usage_failure(argv[0]);
            }
            break;
        default:
            // The command-line word that failed: the one getopt stopped at.
            printf("Unknown cmd param %s\n", argv[optind > prev_optind ? optind - 1 : prev_optind]);
            return usage_failure(argv[0]);
        }
    }
    // Words left after the options, such as a stray file name, are refused, and only the first of
    // them is reported.
    if (optind < argc) {
        printf("Unknown cmd param %s\n", argv[optind]);
        return usage_failure(argv[0]);
    }

    // Checks run only after every option is read, so the order of options on the command line does
    // not matter.
    const int checked = check_options(app, argv[0]);
    if (checked != 0) {
        return checked;
    }
    return choose_files(app);
}

// Call after a successful parse: every string field, token included, is read here.
void media_demo_print_config(const app_config_t *app)
{
    printf("---------------app config show start---------------------\n");
    printf("<common config info>:\n");
    printf("  appid                   : %s\n", app->app_id);
    printf("  channel                 : %s\n", app->channel_id);
    // Never the token itself: the output of a demo ends up in logs and bug reports.
    if (app->token[0] != '\0') {
        printf("  token                   : (set, %zu chars)\n", strlen(app->token));
    } else {
        printf("  token                   : (not set)\n");
    }
    printf("  uid                     : %u\n", app->uid);
    printf("  area                    : 0x%x\n", app->area_code);
    printf("  log-level               : %d\n", app->log_level);
    printf("<video config info>       -\n");
    printf("  video_data_type         : %d\n", app->video_data_type);
    printf("  send_video_frame_rate   : %d\n", app->send_video_frame_rate);
    printf("  send_video_file_path    : %s\n", app->send_video_file_path);
    printf("<audio config info>       -\n");
    printf("  audio_data_type         : %d\n", app->audio_data_type);
    printf("  audio_codec_type        : %d\n", app->audio_codec_type);
    // pcm_sample_rate and pcm_duration are cast for %u; both are positive after check_options.
    printf("  pcm_sample_rate         : %u\n", static_cast<unsigned>(app->pcm_sample_rate));
    printf("  pcm_duration            : %u\n", static_cast<unsigned>(app->pcm_duration));
    printf("  send_audio_file_path    : %s\n", app->send_audio_file_path);
    printf("<advanced config info>    -\n");
    printf("  enable_audio_mixer      : %d\n", app->enable_audio_mixer ? 1 : 0);
    printf("  received_data_only      : %d\n", app->received_data_only ? 1 : 0);
    printf("---------------app config show end-----------------------\n");
}

// The readers are built from the paths and rates settled by media_demo_parse_and_check; on failure
// the single program logs one more, specific line before the common one.
int media_demo_create_readers(media_demo_program program, app_config_t *app)
{
    const bool single = program == media_demo_program::single;
    // Any video type other than JPEG or H265 is read with the H264 parser.
    int video_kind = FILE_PARSER_KIND_H264;
    if (app->video_data_type == VIDEO_DATA_TYPE_GENERIC_JPEG) {
        video_kind = FILE_PARSER_KIND_JPEG;
    } else if (app->video_data_type == VIDEO_DATA_TYPE_H265) {
        video_kind = FILE_PARSER_KIND_H265;
    }
    app->video_parser = create_file_parser(video_kind, app->send_video_file_path, nullptr);
    if (app->video_parser == nullptr) {
        if (single) {
            util_log(UTIL_LOG_ERR, "create file parser for video failed\n");
        }
        util_log(UTIL_LOG_ERR, "Failed to initialize application\n");
        return MEDIA_DEMO_EXIT_FAILURE;
    }

    // Types that are none of Opus, G.711, G.722 or AAC keep the PCM parser.
    int audio_kind = FILE_PARSER_KIND_PCM;
    switch (app->audio_data_type) {
    case AUDIO_DATA_TYPE_OPUS:
    case AUDIO_DATA_TYPE_OPUSFB:
        audio_kind = FILE_PARSER_KIND_OPUS;
        break;
    case AUDIO_DATA_TYPE_PCMA:
    case AUDIO_DATA_TYPE_PCMU:
        audio_kind = FILE_PARSER_KIND_G711;
        break;
    case AUDIO_DATA_TYPE_G722:
        audio_kind = FILE_PARSER_KIND_G722;
        break;
    default:
        if (is_aac(app->audio_data_type)) {
            audio_kind = FILE_PARSER_KIND_AAC;
        }
        break;
    }
    // The same rate, channel count and duration go to every audio parser kind, not only to PCM.
    const file_parser_params_t params = {app->pcm_sample_rate, app->pcm_channel_num, app->pcm_duration};
    app->audio_parser = create_file_parser(audio_kind, app->send_audio_file_path, &params);
    if (app->audio_parser == nullptr) {
        if (single) {
            util_log(UTIL_LOG_ERR, "create file parser for audio failed\n");
        }
        util_log(UTIL_LOG_ERR, "Failed to initialize application\n");
        return MEDIA_DEMO_EXIT_FAILURE;
    }
    return 0;
}

uint32_t media_demo_video_interval_us(const app_config_t *app)
{
    // Example: 25 fps gives 40000 us and 30 fps gives 33333 us, truncated; check_options ensures
    // the divisor is at least 1.
    return static_cast<uint32_t>(1000000 / app->send_video_frame_rate);
}

uint32_t media_demo_audio_interval_us(const app_config_t *app)
{
    if (!is_aac(app->audio_data_type)) {
        // Every non-AAC type is paced by the configured frame length; for example, 20 ms gives
        // 20000 us.
        return static_cast<uint32_t>(app->pcm_duration) * 1000u;
    }
    // An ADTS frame holds 1024 samples of the core coder. HE-AAC's spectral band replication doubles them at
    // the output rate (32 kHz here), so each of its frames lasts 2048 output samples.
    const int64_t samples = app->audio_data_type == AUDIO_DATA_TYPE_HEAAC ? 2048 : 1024;
    // Uses the rate that choose_files fixed: AACLC at 48000 gives 1024*1000000/48000 = 21333 us,
    // AACLC_8K gives 128000 us, and HEAAC at 32000 gives 2048*1000000/32000 = 64000 us. The 64-bit
    // product keeps 1024*1000000 from overflowing an int.
    return static_cast<uint32_t>(samples * 1000000 / app->pcm_sample_rate);
}

int media_demo_start_library(media_demo_program program, const app_config_t *app,
                             const velmo_rtc_event_handler_t *handler)
{
    rtc_service_option_t service_opt;
    // Zeroing first leaves every option not set below at 0.
    memset(&service_opt, 0, sizeof service_opt);
    service_opt.area_code = app->area_code;
    service_opt.log_cfg.log_path = app->log_path;
    service_opt.log_cfg.log_level = static_cast<rtc_log_level_e>(app->log_level);
    // A level of -1 turns logging off, as the -L help text says; it is still cast into the level
    // field.
    service_opt.log_cfg.log_disable = app->log_level == -1;
    service_opt.domain_limit = app->domain_limit;

    // An empty app id is passed as null rather than as an empty string.
    int rval = velmo_rtc_init(app->app_id[0] != '\0' ? app->app_id : nullptr, handler, &service_opt);
    if (rval < 0) {
        util_log(UTIL_LOG_ERR, "Failed to initialize Velmo sdk, reason: %s\n", velmo_rtc_err_2_str(rval));
        return MEDIA_DEMO_EXIT_FAILURE;
    }

    rval = velmo_rtc_set_bwe_param(0, 100000, 1000000, 500000);
    // Only the single program treats a failure here as fatal; the multi program goes on with the
    // library already initialised.
    if (rval != 0 && program == media_demo_program::single) {
        util_log(UTIL_LOG_ERR, "Failed set bwe param, reason: %s\n", velmo_rtc_err_2_str(rval));
        return MEDIA_DEMO_EXIT_FAILURE;
    }

    if (app->local_ap_list[0] != '\0') {
        char params[MEDIA_DEMO_PARAMS_SIZE];
        // The return value is not checked because check_options already built the same parameters
        // into a buffer of the same size.
        demo_local_ap_params(app->local_ap_list, params, sizeof params);  // fits: checked at start-up
        rval = velmo_rtc_set_params(params);
        if (rval != 0) {
            util_log(UTIL_LOG_ERR, "set local_ap_list %s failed, reason: %s\n", app->local_ap_list,
                     velmo_rtc_err_2_str(rval));
            return MEDIA_DEMO_EXIT_FAILURE;
        }
    }
    return 0;
}

// Returned by value; fields that are not set stay zero from the memset.
rtc_channel_options_t media_demo_channel_options(const app_config_t *app)
{
    rtc_channel_options_t options;
    memset(&options, 0, sizeof options);
    options.auto_subscribe_audio = true;
    options.auto_subscribe_video = true;
    // pcm_duration is always sent, but codec type, rate and channel count are set only for raw PCM
    // input.
    options.audio_codec_opt.pcm_duration = app->pcm_duration;
    if (app->audio_data_type == AUDIO_DATA_TYPE_PCM) {
        options.audio_codec_opt.audio_codec_type = static_cast<audio_codec_type_e>(app->audio_codec_type);
        options.audio_codec_opt.pcm_sample_rate = app->pcm_sample_rate;
        options.audio_codec_opt.pcm_channel_num = app->pcm_channel_num;
    }
    // Both programs: -m asks for the channel's mix, which the library makes only with its mixer on.
    options.enable_audio_mixer = app->enable_audio_mixer;
    return options;
}

void media_demo_handle_error(app_config_t *app, connection_id_t conn_id, int code, const char *msg)
{
    // Every code except over-bandwidth, including unknown codes that are only logged as warnings,
    // ends by setting app->stop.
    switch (code) {
    case ERR_INVALID_APP_ID:
        util_log(UTIL_LOG_ERR, "Invalid App ID. Please double check. Error msg \"%s\"\n", msg);
        break;
    case ERR_INVALID_CHANNEL_NAME:
        util_log(UTIL_LOG_ERR, "Invalid channel name for conn_id %u. Please double check. Error msg \"%s\"\n",
                 conn_id, msg);
        break;
    case ERR_TOKEN_EXPIRED:
    case ERR_INVALID_TOKEN:
        util_log(UTIL_LOG_ERR, "Invalid token. Please double check. Error msg \"%s\"\n", msg);
        break;
    case ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY:
        util_log(UTIL_LOG_ERR, "Dynamic token is enabled but is not provided. Error msg \"%s\"\n", msg);
        break;
    case ERR_SEND_VIDEO_OVER_BANDWIDTH_LIMIT:
        util_log(UTIL_LOG_ERR, "Not enough uplink bandwdith. Error msg \"%s\"\n", msg);
        // Returns early, so a lack of uplink bandwidth is logged but the run goes on.
        return;
    default:
        util_log(UTIL_LOG_WRN, "Error %d is captured. Error msg \"%s\"\n", code, msg);
        break;
    }
    app->stop = true;
}

void media_demo_log_user_joined(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    util_log(UTIL_LOG_INF, "[conn-%u] Remote user \"%u\" has joined the channel, elapsed %d ms\n", conn_id, uid,
             elapsed);
}

void media_demo_log_user_offline(connection_id_t conn_id, uint32_t uid, int reason)
{
    util_log(UTIL_LOG_INF, "[conn-%u] Remote user \"%u\" has left the channel, reason %d\n", conn_id, uid, reason);
}

void media_demo_log_user_mute_audio(connection_id_t conn_id, uint32_t uid, bool muted)
{
    util_log(UTIL_LOG_INF, "[conn-%u] audio: uid=%u muted=%d\n", conn_id, uid, muted ? 1 : 0);
}

void media_demo_log_user_mute_video(connection_id_t conn_id, uint32_t uid, bool muted)
{
    util_log(UTIL_LOG_INF, "[conn-%u] video: uid=%u muted=%d\n", conn_id, uid, muted ? 1 : 0);
}

void media_demo_log_target_bitrate_changed(connection_id_t conn_id, uint32_t target_bps)
{
    // Integer division truncates; for example, 1234567 bps is logged as 1234 kbps.
    util_log(UTIL_LOG_INF, "[conn-%u] Bandwidth change detected. Please adjust encoder bitrate to %u kbps\n", conn_id,
             target_bps / 1000);
}

void media_demo_log_key_frame_gen_req(connection_id_t conn_id, uint32_t, video_stream_type_e)
{
    // The frames come from a file, so nothing can make a key frame sooner: they go on unchanged.
    util_log(UTIL_LOG_WRN,
             "[conn-%u] Frame loss detected. Please notify the encoder to generate key frame immediately\n", conn_id);
}

// Only the key flag is taken from the frame; type, stream and rotation are fixed, and the rate
// comes from the config.
video_frame_info_t media_demo_video_info(const app_config_t *app, const media_frame_t *frame)
{
    video_frame_info_t info;
    memset(&info, 0, sizeof info);
    info.data_type = static_cast<video_data_type_e>(app->video_data_type);
    info.stream_type = VIDEO_STREAM_HIGH;
    info.frame_type = frame->key ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
    // The library takes frame rates up to 60; above that the frame clock follows the wall clock (0).
    info.frame_rate = app->send_video_frame_rate <= MAX_SEND_FRAME_RATE
                          ? static_cast<video_frame_rate_e>(app->send_video_frame_rate)
                          : 0;
    info.rotation = VIDEO_ORIENTATION_0;
    return info;
}

audio_frame_info_t media_demo_audio_info(const app_config_t *app)
{
    // Only data_type is set; the other fields of info are not written here.
    audio_frame_info_t info;
    info.data_type = static_cast<audio_data_type_e>(app->audio_data_type);
    return info;
}
