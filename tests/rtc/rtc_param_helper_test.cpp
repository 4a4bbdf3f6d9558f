// The JSON parameters of velmo_rtc_set_params: documents refused as a whole, every key's accepted
// and refused values with the log line of each refusal and what its handler changes in the
// configuration record, and the registry.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/rtc_crypt_mgr.h"
#include "huro_mm.h"
#include "huro_socket.h"
#include "param_fixture.h"

namespace {

using param_test::Configured;
using param_test::set_params;
using param_test::take_lines;

// A line of module "param" at `level` ("err", "wrn", ...) whose text ends with `text`, or, with
// `whole` false, holds it.
::testing::AssertionResult has_line(const std::vector<std::string> &lines, const std::string &level,
                                    const std::string &text, bool whole = true)
{
    // The head pins both the level and the module, so "err" matches only a line holding
    // "][err][param][". With whole true, the text must end the line, including its trailing "\n";
    // with whole false, it may sit anywhere in the line.
    const std::string head = "][" + level + "][param][";
    // The size check comes first in both modes: in whole mode it keeps line.size() - text.size()
    // from wrapping below zero, which would make compare throw instead of just failing to match.
    for (const auto &line : lines)
        if (line.find(head) != std::string::npos && line.size() >= text.size() &&
            (whole ? line.compare(line.size() - text.size(), text.size(), text) == 0
                   : line.find(text) != std::string::npos))
            return ::testing::AssertionSuccess();
    // On failure, every captured line goes into the message, each indented by two spaces, so the
    // test output shows what the module actually logged next to the text it expected.
    std::string all;
    for (const auto &line : lines) all += "  " + line;
    return ::testing::AssertionFailure() << "no [" << level << "] line ending \"" << text << "\" in:\n" << all;
}

// Builds n copies of c. It sets the lengths on both sides of a limit: 128 and 129 key characters,
// and the 99- and 100-character addresses.
std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Reads the record's drem list as an array of huro_sk_addr_t. The caller must keep i below
// drem_list.count; drem_is asserts the count before indexing.
const huro_sk_addr_t &drem_at(const rtc_service_cfg_t &cfg, int i)
{
    return static_cast<const huro_sk_addr_t *>(cfg.drem_list.values)[i];
}

// Reads only the IPv4 part of the address. If inet_ntop fails, the buffer keeps its empty start,
// so the result is "" rather than garbage. The family is checked separately by the caller.
std::string ipv4_of(const huro_sk_addr_t &addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.in.sin_addr, text, sizeof text);
    return text;
}

// ---- documents refused before any checker runs ---------------------------------------------------

struct DocumentCase {
    // Each case is named twice: the suite's name generator turns it into the test name, and
    // PrintTo prints it.
    const char *name;
    // A null pointer is passed straight to set_params, which refuses it with "Invalid arguments"
    // before any parsing.
    const char *json;  // nullptr: no text at all
    // The case needs only one logged "err" line ending with this text; other refusal lines may be
    // logged beside it.
    const char *line;  // the refusal's line at level "err"
};

// Configured comes first in the base list, so every case gets the fixture's fresh record and
// registry from its SetUp.
class Documents : public Configured, public ::testing::WithParamInterface<DocumentCase> {};

// Every case is refused with -1 before any checker or handler runs, so the record's defaults must
// survive.
TEST_P(Documents, AreRefusedWithTheirLineAndChangeNothing)
{
    const DocumentCase &c = GetParam();
    EXPECT_EQ(-1, set_params(c.json));
    auto lines = take_lines();
    EXPECT_TRUE(has_line(lines, "err", c.line));
    // The MTU is the witness that nothing was applied: several refused documents carry
    // "rtc.net_mtu": 600, which would show here if any member had reached its handler.
    EXPECT_EQ(RTC_NET_MTU_DEFAULT, service_cfg_net_mtu());
}

// Builds eleven net_mtu members, one over the ten that TenMembersAreTheMost accepts. The first
// pass adds "{" plus a member with no comma, and the next ten each add ",\"rtc.net_mtu\": 600".
const std::string kElevenMembers = [] {
    std::string doc = "{";
    // Writes the comma only before the second and later members (i > 0), so the object stays valid
    // JSON and is refused for its length alone.
    for (int i = 0; i < 11; ++i) doc += std::string(i ? "," : "") + "\"rtc.net_mtu\": 600";
    return doc + "}";
}();

// The offsets point at where parsing stopped. For the unclosed object, 19 is the text's whole
// length. For the missing colon, 15 is the index of the '6' that stands where ':' should be. The
// pairs of cases show how the type lines encode types: a number logs 8, a string 16, null 4, an
// array 32 and an object 64. The one-member array passes the length check but carries no keys.
INSTANTIATE_TEST_SUITE_P(
    Param, Documents,
    ::testing::Values(
        DocumentCase{"NoText", nullptr, "Invalid arguments\n"},
        DocumentCase{"EmptyText", "", "Json token failed, err at offset 0\n"},
        DocumentCase{"UnclosedObject", "{\"rtc.net_mtu\": 600", "Json token failed, err at offset 19\n"},
        DocumentCase{"MissingColon", "{\"rtc.net_mtu\" 600}", "Json token failed, err at offset 15\n"},
        DocumentCase{"TrailingComma", "{\"rtc.net_mtu\": 600,}", "Json token failed, err at offset 21\n"},
        DocumentCase{"Number", "1400", "Json type is error, jtype=8\n"},
        DocumentCase{"String", "\"rtc.net_mtu\"", "Json type is error, jtype=16\n"},
        DocumentCase{"Null", "null", "Json type is error, jtype=4\n"},
        DocumentCase{"EmptyObject", "{}", "json object len error, jdoc_type=64,jdoc_len=0\n"},
        DocumentCase{"EmptyArray", "[]", "json object len error, jdoc_type=32,jdoc_len=0\n"},
        DocumentCase{"ElevenMembers", kElevenMembers.c_str(), "json object len error, jdoc_type=64,jdoc_len=11\n"},
        DocumentCase{"ArrayHasNoKeys", "[{\"rtc.net_mtu\": 600}]", "Inval arguments\n"},
        DocumentCase{"UnknownKey", "{\"rtc.net_mtu\": 600, \"rtc.unknown\": 1}", "Not support cfg key rtc.unknown\n"},
        DocumentCase{"KeyOfOtherCase", "{\"RTC.NET_MTU\": 600}", "Not support cfg key RTC.NET_MTU\n"},
        DocumentCase{"KeyPrefix", "{\"rtc.net_mt\": 600}", "Not support cfg key rtc.net_mt\n"},
        DocumentCase{"KeyExtended", "{\"rtc.net_mtu2\": 600}", "Not support cfg key rtc.net_mtu2\n"},
        DocumentCase{"UnknownKeyNamesItsMember", "{\"rtc.unknown\": 1}", "Parse one rtc.unknown failed\n"},
        DocumentCase{"MtuAsString", "{\"rtc.net_mtu\": \"1400\"}",
                     "rtc.net_mtu registed val_type is 8, but input is 16\n"},
        DocumentCase{"MtuAsNull", "{\"rtc.net_mtu\": null}", "rtc.net_mtu registed val_type is 8, but input is 4\n"},
        DocumentCase{"CcVersionAsBool", "{\"rtc.velmo_cc_version\": true}",
                     "rtc.velmo_cc_version registed val_type is 8, but input is 2\n"},
        DocumentCase{"WebchatAsNumber", "{\"rtc.interop_webchat\": 1}",
                     "rtc.interop_webchat registed val_type is 3, but input is 8\n"},
        DocumentCase{"EncryptionAsArray", "{\"rtc.encryption\": []}",
                     "rtc.encryption registed val_type is 64, but input is 32\n"},
        DocumentCase{"DremListAsObject", "{\"rtc.drem_list\": {}}",
                     "rtc.drem_list registed val_type is 32, but input is 64\n"},
        DocumentCase{"DremListAsString", "{\"rtc.drem_list\": \"127.0.0.1:9000\"}",
                     "rtc.drem_list registed val_type is 32, but input is 16\n"},
        DocumentCase{"LocalApAsArray", "{\"rtc.local_ap_list\": [\"127.0.0.1\"]}",
                     "rtc.local_ap_list registed val_type is 64, but input is 32\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Lets googletest print a failing parameter by its name rather than as raw struct bytes.
void PrintTo(const DocumentCase &c, std::ostream *os)
{
    *os << c.name;
}

// ---- one key at a time: accepted values and what they change, refused values and their line --------

using Effect = std::function<void(const rtc_service_cfg_t &)>;

struct KeyCase {
    const char *name;
    // Held as a std::string, because most cases are built by joining pieces at run time.
    std::string json;
    // Chooses which branch of CheckerAndHandler runs. Only one of line and effect is used for a
    // given case.
    bool accepted;
    const char *line;  // refused: the checker's line at level "err"
    // It is null for refused cases and is called only when the document was taken.
    Effect effect;     // accepted: what the record holds afterwards
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

// Same layout as Documents: Configured gives each key case a fresh record and registry.
class Keys : public Configured, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, CheckerAndHandler)
{
    const KeyCase &c = GetParam();
    // Starts at -1, so an accepted case passes only if set_params wrote a failed-handler count of
    // 0 into it.
    int failed = -1;
    const int result = set_params(c.json.c_str(), &failed);
    auto lines = take_lines();
    if (c.accepted) {
        ASSERT_EQ(0, result);
        EXPECT_EQ(0, failed);
        // Runs the case's expectation against the record as it stands after the handlers.
        c.effect(*service_cfg_current());
    } else {
        EXPECT_EQ(-1, result);
        EXPECT_TRUE(has_line(lines, "err", c.line));
        // With whole false this matches anywhere in a line, so any "Check (rtc.<key> : ...)
        // failed" line counts. That shows the refusal names the failing key.
        EXPECT_TRUE(has_line(lines, "err", "] Check (rtc.", false)) << "the failing key is named";
        // Nothing of a refused document reaches the record.
        const rtc_service_cfg_t &cfg = *service_cfg_current();
        EXPECT_EQ(RTC_NET_MTU_DEFAULT, service_cfg_net_mtu());
        // 1 is the record's starting congestion-control version; TypicalDocumentSetsEveryKey
        // changes it to 2.
        EXPECT_EQ(1, cfg.velmo_cc_ver);
        EXPECT_EQ(nullptr, cfg.crypto_config);
        EXPECT_EQ(0, cfg.drem_list.count);
        EXPECT_FALSE(cfg.local_ap.is_set);
    }
}

// An accepted case carries no expected line.
KeyCase accept(const char *name, std::string json, Effect effect)
{
    return KeyCase{name, std::move(json), true, nullptr, std::move(effect)};
}

// A refused case carries no effect; CheckerAndHandler never calls it on this path.
KeyCase refuse(const char *name, std::string json, const char *line)
{
    return KeyCase{name, std::move(json), false, line, nullptr};
}

// Checks the MTU both through the accessor and in the record field, so the two can't drift apart.
Effect mtu_is(int mtu)
{
    return [mtu](const rtc_service_cfg_t &cfg) {
        EXPECT_EQ(mtu, service_cfg_net_mtu());
        EXPECT_EQ(mtu, cfg.velmo_net_mtu);
    };
}

// Only the stored version is checked. The version key has no range, so 0 and negative values are
// kept, and 2.7 is cut down to 2.
Effect cc_is(int ver)
{
    return [ver](const rtc_service_cfg_t &cfg) { EXPECT_EQ(ver, cfg.velmo_cc_ver); };
}

// Wraps the given members, which may be empty, into a one-key "rtc.encryption" object.
std::string encryption(const std::string &members)
{
    return "{\"rtc.encryption\": {" + members + "}}";
}

// A null mode, salt or salt_type means the record must hold a null pointer there, not an empty
// string. The master key is compared as text.
Effect crypto_is(int enable, const char *mode, const std::string &key, const char *salt = nullptr,
                 const char *salt_type = nullptr)
{
    return [=](const rtc_service_cfg_t &cfg) {
        ASSERT_NE(nullptr, cfg.crypto_config);
        const crypt_mgr_config_t &c = *cfg.crypto_config;
        EXPECT_EQ(enable, c.enable);
        if (mode)
            EXPECT_STREQ(mode, c.mode);
        else
            EXPECT_EQ(nullptr, c.mode);
        // The key must be non-null even for a disabled configuration. Disabled cases expect ""
        // here.
        ASSERT_NE(nullptr, c.master_key);
        EXPECT_EQ(key, c.master_key);
        if (salt)
            EXPECT_STREQ(salt, c.salt);
        else
            EXPECT_EQ(nullptr, c.salt);
        if (salt_type)
            EXPECT_STREQ(salt_type, c.salt_type);
        else
            EXPECT_EQ(nullptr, c.salt_type);
    };
}

// Its length sits well inside the 128-character limit that EncryptionKey128 and EncryptionKey129
// bracket.
const std::string kKey = "k3y-0f-the-channel";

// Quotes each entry and separates them with ", ". For example, {"a", "b"} gives {"rtc.drem_list":
// ["a", "b"]}, and an empty vector gives an empty array.
std::string drem(const std::vector<std::string> &entries)
{
    std::string doc = "{\"rtc.drem_list\": [";
    for (size_t i = 0; i < entries.size(); ++i) doc += (i ? ", \"" : "\"") + entries[i] + "\"";
    return doc + "]}";
}

// Asserts the count before indexing, so drem_at never reads past the stored entries. Ports are
// stored in network order, hence ntohs; "00080" comes back as 80.
Effect drem_is(const std::vector<std::pair<std::string, int>> &expected)
{
    return [expected](const rtc_service_cfg_t &cfg) {
        ASSERT_EQ(expected.size(), cfg.drem_list.count);
        for (size_t i = 0; i < expected.size(); ++i) {
            const huro_sk_addr_t &addr = drem_at(cfg, (int)i);
            EXPECT_EQ(AF_INET, addr.sa.sa_family);
            EXPECT_EQ(expected[i].first, ipv4_of(addr));
            EXPECT_EQ(expected[i].second, ntohs(addr.in.sin_port));
        }
    };
}

// Wraps members, possibly none, into a "rtc.local_ap_list" object.
std::string local_ap(const std::string &members)
{
    return "{\"rtc.local_ap_list\": {" + members + "}}";
}

// The port is always expected to be LOCAL_AP_PORT, because no document here gives one. Both lists
// are compared by size and then entry by entry.
Effect local_ap_is(bool is_set, std::vector<std::string> ips, std::vector<std::string> domains, local_proxy_mode_e mode)
{
    return [=](const rtc_service_cfg_t &cfg) {
        const local_ap_config_t &ap = cfg.local_ap;
        EXPECT_EQ(is_set, ap.is_set);
        EXPECT_EQ(LOCAL_AP_PORT, ap.port);
        EXPECT_EQ(mode, ap.mode);
        ASSERT_EQ((int)ips.size(), ap.ip_list_size);
        for (size_t i = 0; i < ips.size(); ++i) EXPECT_STREQ(ips[i].c_str(), ap.ip_list[i]);
        ASSERT_EQ((int)domains.size(), ap.domain_list_size);
        for (size_t i = 0; i < domains.size(); ++i) EXPECT_STREQ(domains[i].c_str(), ap.domain_list[i]);
    };
}

// The pair sits on a length boundary: "1" plus 98 zeros is 99 characters, which passes the format
// step and then fails to convert ("Convert strip to sk_addr failed"). The 100-character one is
// refused earlier as a bad format.
const std::string kIp99 = "1" + repeat('0', 98);
const std::string kIp100 = "1" + repeat('0', 99);

// From the cases: the MTU range is 576 to 1500, and a fraction is dropped, so 1500.9 gives 1500
// but 575.9 is still refused. A disabled encryption ignores its other members, and the default
// mode is AES-128-GCM. At most five drem entries are taken, and port 0 or above 65535 is refused.
// Local AP lists skip entries that are not text or are empty and keep the first five. A mode other
// than 0, or a mode that is not a number, gives LocalOnly.
INSTANTIATE_TEST_SUITE_P(
    Param, Keys,
    ::testing::Values(
        // "rtc.net_mtu"
        accept("Mtu576", "{\"rtc.net_mtu\": 576}", mtu_is(576)),
        accept("Mtu1500", "{\"rtc.net_mtu\": 1500}", mtu_is(1500)),
        accept("MtuFractionTruncated", "{\"rtc.net_mtu\": 1500.9}", mtu_is(1500)),
        refuse("Mtu575", "{\"rtc.net_mtu\": 575}", "net_mtu config value is not in arrange\n"),
        refuse("Mtu575Fraction", "{\"rtc.net_mtu\": 575.9}", "net_mtu config value is not in arrange\n"),
        refuse("Mtu1501", "{\"rtc.net_mtu\": 1501}", "net_mtu config value is not in arrange\n"),
        refuse("MtuNegative", "{\"rtc.net_mtu\": -1400}", "net_mtu config value is not in arrange\n"),
        refuse("MtuHuge", "{\"rtc.net_mtu\": 1e300}", "net_mtu config value is not in arrange\n"),
        // "rtc.velmo_cc_version": no range
        accept("CcVersion2", "{\"rtc.velmo_cc_version\": 2}", cc_is(2)),
        accept("CcVersion0", "{\"rtc.velmo_cc_version\": 0}", cc_is(0)),
        accept("CcVersionNegative", "{\"rtc.velmo_cc_version\": -3}", cc_is(-3)),
        accept("CcVersionTruncated", "{\"rtc.velmo_cc_version\": 2.7}", cc_is(2)),
        // "rtc.interop_webchat"
        accept("WebchatTrue", "{\"rtc.interop_webchat\": true}",
               [](const rtc_service_cfg_t &cfg) { EXPECT_TRUE(cfg.interop_webchat); }),
        accept("WebchatFalse", "{\"rtc.interop_webchat\": false}",
               [](const rtc_service_cfg_t &cfg) { EXPECT_FALSE(cfg.interop_webchat); }),
        // "rtc.encryption"
        accept("EncryptionDisabled", encryption("\"enable\": false"), crypto_is(0, nullptr, "")),
        accept("EncryptionWithoutEnable", encryption(""), crypto_is(0, nullptr, "")),
        accept("EncryptionDisabledIgnoresTheRest", encryption("\"enable\": false, \"mode\": 5, \"master_key\": 7"),
               crypto_is(0, nullptr, "")),
        accept("EncryptionDefaultMode", encryption("\"enable\": true, \"master_key\": \"" + kKey + "\""),
               crypto_is(1, "AES-128-GCM", kKey)),
        accept("EncryptionEcbIgnoresSalt",
               encryption("\"enable\": true, \"mode\": \"AES-128-ECB\", \"salt\": 5, \"salt_type\": \"x\", "
                          "\"master_key\": \"" +
                          kKey + "\""),
               crypto_is(1, "AES-128-ECB", kKey)),
        accept("EncryptionGcm2WithSalt",
               encryption("\"enable\": true, \"mode\": \"AES-256-GCM2\", \"salt\": \"s4lt-of-gcm2\", "
                          "\"master_key\": \"" +
                          kKey + "\""),
               crypto_is(1, "AES-256-GCM2", kKey, "s4lt-of-gcm2")),
        accept("EncryptionGcm2SaltType",
               encryption("\"enable\": true, \"mode\": \"AES-128-GCM2\", \"salt\": \"00112233\", \"salt_type\": "
                          "\"HEX\", \"master_key\": \"" +
                          kKey + "\""),
               crypto_is(1, "AES-128-GCM2", kKey, "00112233", "HEX")),
        accept("EncryptionKey128", encryption("\"enable\": true, \"master_key\": \"" + repeat('k', 128) + "\""),
               crypto_is(1, "AES-128-GCM", repeat('k', 128))),
        refuse("EncryptionEnableNotBool", encryption("\"enable\": 1, \"master_key\": \"" + kKey + "\""),
               "field enable is not bool type\n"),
        refuse("EncryptionModeNotString", encryption("\"enable\": true, \"mode\": 5, \"master_key\": \"x\""),
               "field mode is not string type\n"),
        refuse("EncryptionModeUnknown",
               encryption("\"enable\": true, \"mode\": \"AES-128-gcm\", \"master_key\": \"x\""),
               "Invalid crypto mode\n"),
        refuse("EncryptionModeEndMarker", encryption("\"enable\": true, \"mode\": \"\", \"master_key\": \"x\""),
               "Invalid crypto mode\n"),
        refuse("EncryptionGcm2WithoutSalt",
               encryption("\"enable\": true, \"mode\": \"AES-128-GCM2\", \"master_key\": \"" + kKey + "\""),
               "Must set salt in GCM2 mode\n"),
        refuse("EncryptionGcm2SaltNotString",
               encryption("\"enable\": true, \"mode\": \"AES-128-GCM2\", \"salt\": 12, \"master_key\": \"x\""),
               "field salt is not string type\n"),
        refuse("EncryptionGcm2EmptySalt",
               encryption("\"enable\": true, \"mode\": \"AES-256-GCM2\", \"salt\": \"\", \"master_key\": \"x\""),
               "empty salt string\n"),
        refuse("EncryptionSaltTypeNotString",
               encryption("\"enable\": true, \"mode\": \"AES-256-GCM2\", \"salt\": \"s\", \"salt_type\": 1, "
                          "\"master_key\": \"x\""),
               "salt_type is not string type\n"),
        refuse("EncryptionSaltTypeUnknown",
               encryption("\"enable\": true, \"mode\": \"AES-256-GCM2\", \"salt\": \"s\", \"salt_type\": \"hex\", "
                          "\"master_key\": \"x\""),
               "Not support salt_type(hex)\n"),
        refuse("EncryptionNoKey", encryption("\"enable\": true"), "not have master_key field\n"),
        refuse("EncryptionKeyNotString", encryption("\"enable\": true, \"master_key\": 7"),
               "field master_key is not string type\n"),
        refuse("EncryptionKey129", encryption("\"enable\": true, \"master_key\": \"" + repeat('k', 129) + "\""),
               "Invalid len master_key 129\n"),
        refuse("EncryptionEmptyKey", encryption("\"enable\": true, \"master_key\": \"\""),
               "Invalid len master_key 0\n"),
        // "rtc.drem_list": IPv4 "address:port" only, at most five
        accept("DremEmpty", drem({}), drem_is({})),
        accept("DremOne", drem({"127.0.0.2:9000"}), drem_is({{"127.0.0.2", 9000}})),
        accept("DremPortLimits", drem({"127.0.0.2:1", "127.0.0.3:65535", "127.0.0.4:00080"}),
               drem_is({{"127.0.0.2", 1}, {"127.0.0.3", 65535}, {"127.0.0.4", 80}})),
        accept("DremFive", drem({"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4", "10.0.0.5:5"}),
               drem_is({{"10.0.0.1", 1}, {"10.0.0.2", 2}, {"10.0.0.3", 3}, {"10.0.0.4", 4}, {"10.0.0.5", 5}})),
        refuse("DremSix", drem({"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4", "10.0.0.5:5", "10.0.0.6:6"}),
               "Array is langer than 5\n"),
        refuse("DremNotString", "{\"rtc.drem_list\": [\"127.0.0.2:9000\", 9000]}", "Check obj type not string\n"),
        refuse("DremEmptyString", drem({""}), "Invalid ip:port format. ps:we support config ipv4 only!\n"),
        refuse("DremNoPort", drem({"127.0.0.2"}), "Invalid ip:port format. ps:we support config ipv4 only!\n"),
        refuse("DremIpv6", drem({"[::1]:9000"}), "Invalid ip:port format. ps:we support config ipv4 only!\n"),
        refuse("DremIpv6Bare", drem({"::1:9000"}), "Invalid ip:port format. ps:we support config ipv4 only!\n"),
        refuse("DremNoAddress", drem({":9000"}), "Invalid ip:port format.\n"),
        refuse("DremAddress100", drem({kIp100 + ":9000"}), "Invalid ip:port format.\n"),
        refuse("DremEmptyPort", drem({"127.0.0.2:"}), "Invalid ip:port format.\n"),
        refuse("DremPort0", drem({"127.0.0.2:0"}), "Invalid ip:port format.\n"),
        refuse("DremPort65536", drem({"127.0.0.2:65536"}), "Invalid ip:port format.\n"),
        refuse("DremPort70000", drem({"127.0.0.2:70000"}), "Invalid ip:port format.\n"),
        refuse("DremPortLong", drem({"127.0.0.2:99999999999999999999"}), "Invalid ip:port format.\n"),
        refuse("DremPortTrailing", drem({"127.0.0.2:9000x"}), "Invalid ip:port format.\n"),
        refuse("DremPortSigned", drem({"127.0.0.2:+80"}), "Invalid ip:port format.\n"),
        refuse("DremPortSpace", drem({"127.0.0.2: 80"}), "Invalid ip:port format.\n"),
        refuse("DremPortLetters", drem({"127.0.0.2:x"}), "Invalid ip:port format.\n"),
        refuse("DremName", drem({"localhost:9000"}), "Convert strip to sk_addr failed\n"),
        refuse("DremOctet256", drem({"127.0.0.256:9000"}), "Convert strip to sk_addr failed\n"),
        refuse("DremAddress99", drem({kIp99 + ":9000"}), "Convert strip to sk_addr failed\n"),
        // "rtc.local_ap_list"
        accept("LocalApOneIp", local_ap("\"ipList\": [\"127.0.0.1\"]"),
               local_ap_is(true, {"127.0.0.1"}, {}, LocalOnly)),
        accept("LocalApIpv6", local_ap("\"ipList\": [\"::1\"], \"mode\": 0"),
               local_ap_is(true, {"::1"}, {}, ConnectivityFirst)),
        accept("LocalApDomainsConnectivityFirst", local_ap("\"domainList\": [\"localhost\"], \"mode\": 0"),
               local_ap_is(true, {}, {"localhost"}, ConnectivityFirst)),
        accept("LocalApSkipsNonTexts", local_ap("\"ipList\": [1, \"\", null, \"127.0.0.1\"], \"domainList\": [{}]"),
               local_ap_is(true, {"127.0.0.1"}, {}, LocalOnly)),
        accept("LocalApAtMostFive",
               local_ap("\"ipList\": [\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\", \"10.0.0.4\", \"10.0.0.5\", "
                        "\"10.0.0.6\", \"not checked\"]"),
               local_ap_is(true, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, {}, LocalOnly)),
        accept("LocalApOtherModeIsLocalOnly", local_ap("\"ipList\": [\"127.0.0.1\"], \"mode\": 7"),
               local_ap_is(true, {"127.0.0.1"}, {}, LocalOnly)),
        accept("LocalApModeNotNumber", local_ap("\"ipList\": [\"127.0.0.1\"], \"mode\": \"0\""),
               local_ap_is(true, {"127.0.0.1"}, {}, LocalOnly)),
        accept("LocalApNothingToSet", local_ap(""),
               [](const rtc_service_cfg_t &cfg) { EXPECT_FALSE(cfg.local_ap.is_set); }),
        refuse("LocalApIpListNotArray", local_ap("\"ipList\": \"127.0.0.1\""), "ipList: not array\n"),
        refuse("LocalApDomainListNotArray", local_ap("\"domainList\": 5"), "domainList: not array\n"),
        refuse("LocalApIpNotLiteral", local_ap("\"ipList\": [\"127.0.0.1\", \"localhost\"]"),
               "ipList: entry 1 is not an ip address\n")),
    [](const auto &info) { return std::string(info.param.name); });

// ---- across documents ----------------------------------------------------------------------------

TEST_F(Configured, EveryEncryptionModeNameIsTaken)
{
    // Every name gets a salt, so the GCM2 modes, which need one, are taken like the rest. ECB is
    // known from EncryptionEcbIgnoresSalt to ignore it.
    for (const char *mode : {"AES-128-XTS", "AES-128-ECB", "AES-256-XTS", "SM4-128-ECB", "AES-128-GCM", "AES-256-GCM",
                             "AES-128-GCM2", "AES-256-GCM2"}) {
        std::string doc = encryption("\"enable\": true, \"mode\": \"" + std::string(mode) +
                                     "\", \"salt\": \"s4lt\", \"master_key\": \"" + kKey + "\"");
        ASSERT_EQ(0, set_params(doc.c_str())) << mode;
        // The record holds the mode as the same text it was given, so each name must come back
        // unchanged.
        EXPECT_STREQ(mode, service_cfg_current()->crypto_config->mode);
    }
}

// A second encryption document replaces the configuration rather than merging into it: the first
// one's mode, salt and salt_type must all be gone.
TEST_F(Configured, EncryptionIsReplacedWhole)
{
    ASSERT_EQ(0, set_params(encryption("\"enable\": true, \"mode\": \"AES-256-GCM2\", \"salt\": \"s4lt-one\", "
                                       "\"salt_type\": \"SHA256\", \"master_key\": \"" +
                                       kKey + "\"")
                                .c_str()));
    ASSERT_EQ(0, set_params(encryption("\"enable\": false").c_str()));
    // With nullptr for the salt and salt_type, this proves the earlier values did not carry over.
    crypto_is(0, nullptr, "")(*service_cfg_current());
}

// The registry is rebuilt with a null service as its context. The encryption checker still passes,
// but its handler needs the service and fails.
TEST_F(Configured, EncryptionHandlerNeedsTheService)
{
    param_helper_mod_fini(param_test::fake_service());
    param_helper_mod_init(nullptr);
    int failed = 0;
    // set_params still returns 0, because the document passed its checks; the handler's failure
    // shows only in the failed count.
    ASSERT_EQ(0, set_params(encryption("\"enable\": false").c_str(), &failed));
    // One handler failed, so the count is 1, and the record keeps no crypto configuration.
    EXPECT_EQ(1, failed);
    EXPECT_TRUE(has_line(take_lines(), "err", "Invalid param\n"));
    EXPECT_EQ(nullptr, service_cfg_current()->crypto_config);
}

TEST_F(Configured, HandlersWithoutACheckedValueFail)
{
    // The service thread only ever receives checked documents; an unchecked one is refused entry by entry.
    rtc_param_helper_parsed_t *parsed = param_helper_parse(
        "{\"rtc.encryption\": {}, \"rtc.drem_list\": [], \"rtc.velmo_cc_version\": 3, \"rtc.local_ap_list\": {}, "
        "\"rtc.net_mtu\": 600}");
    // Parsing alone succeeds; checking is a separate step that is skipped here on purpose.
    ASSERT_NE(nullptr, parsed);
    // handle_all returns 5, one failure per member: no checker ran to prepare a value, so every
    // handler refuses, and the MTU of 600 never lands.
    EXPECT_EQ(5, param_test::handle_all(parsed));
    EXPECT_EQ(RTC_NET_MTU_DEFAULT, service_cfg_net_mtu());
}

// A new list replaces the old one rather than adding to it: two entries, then one, then none.
TEST_F(Configured, EmptyDremListClearsTheConfiguredOne)
{
    ASSERT_EQ(0, set_params(drem({"127.0.0.2:9000", "127.0.0.3:9001"}).c_str()));
    ASSERT_EQ(2, service_cfg_current()->drem_list.count);
    ASSERT_EQ(0, set_params(drem({"127.0.0.4:9002"}).c_str()));
    drem_is({{"127.0.0.4", 9002}})(*service_cfg_current());
    // An empty array is taken and clears the list; it is not treated as absent.
    ASSERT_EQ(0, set_params(drem({}).c_str()));
    drem_is({})(*service_cfg_current());
}

// Counts the calls to the local AP apply hook; LocalAp's SetUp resets it to 0.
int g_apply_calls;
// Keeps the service pointer of the last apply, so a test can see which context the hook received.
struct rtc_service *g_apply_service;

// Stands in for the apply step: it records only the call and its argument.
void count_apply(struct rtc_service *service)
{
    ++g_apply_calls;
    g_apply_service = service;
}

class LocalAp : public Configured {
   protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the hook is installed on the freshly set-up registry.
        Configured::SetUp();
        g_apply_calls = 0;
        g_apply_service = nullptr;
        // From here on, a local AP change reaches count_apply rather than any real apply step.
        param_helper_set_local_ap_apply(count_apply);
    }
    void TearDown() override
    {
        // The hook is removed before the base teardown, so it can't outlive this fixture's
        // counters.
        param_helper_set_local_ap_apply(nullptr);
        Configured::TearDown();
    }
};

TEST_F(LocalAp, SetAppliesThenTheSameListChangesNothingAndADifferentOneIsApplied)
{
    // The first set of a list is applied once, with the registry's service as the argument.
    ASSERT_EQ(0, set_params(local_ap("\"ipList\": [\"127.0.0.1\"]").c_str()));
    EXPECT_EQ(1, g_apply_calls);
    EXPECT_EQ(param_test::fake_service(), g_apply_service);
    local_ap_is(true, {"127.0.0.1"}, {}, LocalOnly)(*service_cfg_current());
    // Drops this document's lines, so the next check sees only what the repeated document logged.
    take_lines();

    // The same list with the same mode is noticed as unchanged ("set 1") and is not applied again.
    ASSERT_EQ(0, set_params(local_ap("\"ipList\": [\"127.0.0.1\"]").c_str()));
    EXPECT_TRUE(has_line(take_lines(), "ntc", "unchanged, set 1\n"));
    EXPECT_EQ(1, g_apply_calls);
    // A different list, or the same one with another mode, is applied: success means it took effect.
    ASSERT_EQ(0, set_params(local_ap("\"ipList\": [\"127.0.0.9\"], \"mode\": 0").c_str()));
    EXPECT_EQ(2, g_apply_calls);
    local_ap_is(true, {"127.0.0.9"}, {}, ConnectivityFirst)(*service_cfg_current());
    // The list is the same, but the mode goes from 0 to 1, and that alone is enough to apply
    // again.
    ASSERT_EQ(0, set_params(local_ap("\"ipList\": [\"127.0.0.9\"], \"mode\": 1").c_str()));
    EXPECT_EQ(3, g_apply_calls);
    // Adding a domain list is a change too. Without a mode member, the stored mode is LocalOnly.
    ASSERT_EQ(0, set_params(local_ap("\"ipList\": [\"127.0.0.9\"], \"domainList\": [\"ap.example.test\"]").c_str()));
    EXPECT_EQ(4, g_apply_calls);
    local_ap_is(true, {"127.0.0.9"}, {"ap.example.test"}, LocalOnly)(*service_cfg_current());
}

TEST_F(LocalAp, DocumentWithoutAddressesRemovesASetConfiguration)
{
    // The hook runs once for this set, which holds both an IP and a domain.
    ASSERT_EQ(0, set_params(local_ap("\"ipList\": [\"127.0.0.1\"], \"domainList\": [\"localhost\"]").c_str()));
    // With no addresses left, the configuration is removed: is_set becomes false and the hook runs
    // a second time. The mode from this document is still stored.
    ASSERT_EQ(0, set_params(local_ap("\"ipList\": [], \"mode\": 0").c_str()));
    EXPECT_EQ(2, g_apply_calls);
    local_ap_is(false, {}, {}, ConnectivityFirst)(*service_cfg_current());
    // Not set before, not set now: nothing to apply.
    ASSERT_EQ(0, set_params(local_ap("").c_str()));
    EXPECT_EQ(2, g_apply_calls);
    EXPECT_TRUE(has_line(take_lines(), "ntc", "unchanged, set 0\n"));
}

TEST_F(LocalAp, RecordKeepsItsOwnCopiesOfTheTexts)
{
    // Both texts must outlive the document buffer they were parsed from.
    std::string doc = local_ap("\"ipList\": [\"127.0.0.1\"], \"domainList\": [\"ap.example.test\"]");
    ASSERT_EQ(0, set_params(doc.c_str()));
    doc.assign(doc.size(), 'x');  // the parsed document is long gone; the record must not point into it
    // Compares against literals, so a record that still pointed into doc would now read x's and
    // fail.
    local_ap_is(true, {"127.0.0.1"}, {"ap.example.test"}, LocalOnly)(*service_cfg_current());
}

// A key given twice is not refused as a duplicate: each member is checked and handled in turn.
TEST_F(Configured, KeyGivenTwiceIsAppliedTwiceInDocumentOrder)
{
    // The later value, 700, is the one left.
    ASSERT_EQ(0, set_params("{\"rtc.net_mtu\": 600, \"rtc.net_mtu\": 700}"));
    EXPECT_EQ(700, service_cfg_net_mtu());
    ASSERT_EQ(0, set_params("{\"rtc.interop_webchat\": true, \"rtc.interop_webchat\": false}"));
    auto lines = take_lines();
    // Both notices appear, in document order, so the handler really ran twice rather than once
    // with the last value.
    EXPECT_TRUE(has_line(lines, "ntc", "set interop_webchat 0 -> 1\n"));
    EXPECT_TRUE(has_line(lines, "ntc", "set interop_webchat 1 -> 0\n"));
    EXPECT_FALSE(service_cfg_current()->interop_webchat);
}

// Only the third member is out of range (1501), yet the whole document is refused.
TEST_F(Configured, OneRefusedValueRefusesTheWholeDocument)
{
    EXPECT_EQ(-1, set_params("{\"rtc.velmo_cc_version\": 2, \"rtc.interop_webchat\": true, \"rtc.net_mtu\": 1501}"));
    EXPECT_TRUE(has_line(take_lines(), "err", "Check (rtc.net_mtu : number) failed\n"));
    // The two valid members before it leave no trace: the version stays 1 and webchat stays off.
    EXPECT_EQ(1, service_cfg_current()->velmo_cc_ver);
    EXPECT_FALSE(service_cfg_current()->interop_webchat);
}

// Ten members is the limit that is still taken, one below the eleven refused in Documents.
TEST_F(Configured, TenMembersAreTheMost)
{
    std::string doc = "{";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? "," : "") + "\"rtc.net_mtu\": " + std::to_string(600 + i);
    ASSERT_EQ(0, set_params((doc + "}").c_str()));
    // The members run in order, so the last, 600 + 9 = 609, is what remains.
    EXPECT_EQ(609, service_cfg_net_mtu());
}

// One document sets all six built-in keys at once, and each is checked with the same helpers as
// the single-key cases.
TEST_F(Configured, TypicalDocumentSetsEveryKey)
{
    const std::string doc =
        "{\"rtc.net_mtu\": 1200, \"rtc.velmo_cc_version\": 2, \"rtc.interop_webchat\": true, "
        "\"rtc.drem_list\": [\"127.0.0.2:9000\"], "
        "\"rtc.local_ap_list\": {\"ipList\": [\"127.0.0.1\"], \"mode\": 1}, "
        "\"rtc.encryption\": {\"enable\": true, \"mode\": \"SM4-128-ECB\", \"master_key\": \"" +
        kKey + "\"}}";
    ASSERT_EQ(0, set_params(doc.c_str()));
    const rtc_service_cfg_t &cfg = *service_cfg_current();
    EXPECT_EQ(1200, service_cfg_net_mtu());
    EXPECT_EQ(2, cfg.velmo_cc_ver);
    EXPECT_TRUE(cfg.interop_webchat);
    drem_is({{"127.0.0.2", 9000}})(cfg);
    local_ap_is(true, {"127.0.0.1"}, {}, LocalOnly)(cfg);
    crypto_is(1, "SM4-128-ECB", kKey)(cfg);
    // Fields no parameter touches keep their defaults.
    EXPECT_TRUE(cfg.enable_jorv_encryption);
    EXPECT_EQ(-1, cfg.network_type);
    EXPECT_TRUE(service_cfg_fec_config().enable);
}

// ---- secrets never reach the log ----------------------------------------------------------------

TEST_F(Configured, MasterKeyAndSaltNeverReachALine)
{
    // Distinct words that could not appear in any log line by chance, so a search for them finds
    // only a leak.
    const std::string key = "Sup3rSecretMasterKey", salt = "Sp3cialSaltText";
    const std::string secret_doc =
        "\"enable\": true, \"mode\": \"AES-128-GCM2\", \"salt\": \"" + salt + "\", \"master_key\": \"" + key + "\"";
    // Each document reaches a different exit: taken, refused by a checker, missing salt, key too
    // long, syntax error, and unknown key.
    const std::vector<std::string> docs = {
        encryption(secret_doc),                                // taken
        encryption(secret_doc + ", \"salt_type\": \"nope\""),  // refused by its checker
        encryption("\"enable\": true, \"mode\": \"AES-128-GCM2\", \"master_key\": \"" + key + "\""),  // no salt
        encryption("\"enable\": true, \"master_key\": \"" + key + repeat('x', 120) + "\""),           // too long
        "{\"rtc.net_mtu\" 1400, " + encryption(secret_doc).substr(1),  // syntax error before the key
        "{\"rtc.nope\": 1, " + encryption(secret_doc).substr(1),       // unknown key before it
    };
    // Results are ignored on purpose: only the lines matter, whichever way each document ends.
    for (const auto &doc : docs) set_params(doc.c_str());
    auto lines = take_lines();
    // A checker failure names the key and its member list, but no member's value.
    EXPECT_TRUE(
        has_line(lines, "err", "Check (rtc.encryption : {enable, mode, salt, master_key, salt_type}) failed\n"));
    EXPECT_TRUE(has_line(lines, "err", "Json token failed, err at offset 15\n"));
    // Checks every captured line from all six documents, not just the error lines.
    for (const auto &line : lines) {
        EXPECT_EQ(std::string::npos, line.find(key)) << line;
        EXPECT_EQ(std::string::npos, line.find(salt)) << line;
    }
}

// ---- the registry --------------------------------------------------------------------------------

int g_custom_checked;
// The values handed to custom_handler, in the order the members were handled.
std::vector<std::string> g_custom_handled;

// Copies the string value into priv_data. The handler reads it there, and the registry frees it
// afterwards.
int custom_checker(rtc_param_helper_t *helper)
{
    ++g_custom_checked;
    // The copy is made with huro_strdup, so it can be freed with huro_free, the default the
    // registry falls back on.
    helper->priv_data = huro_strdup(helper->cfg_val->valuestring);
    return 0;
}

// Relies on the checker having run first: priv_data is null until custom_checker fills it.
int custom_handler(rtc_param_helper_t *helper)
{
    // The context given at registration must reach the handler unchanged.
    EXPECT_EQ(param_test::fake_service(), helper->context);
    g_custom_handled.emplace_back(static_cast<const char *>(helper->priv_data));
    return 0;
}

// A string-typed entry whose context is the fake service. No free function is given, so the
// registry logs that and falls back to huro_free, as the later test shows.
rtc_param_helper_t custom_entry(const char *key)
{
    return rtc_param_helper_t{
        CFG_PARAM_ENUM_NETWORK, key,     nullptr, PARAM_VAL_STRING, param_test::fake_service(), custom_checker,
        custom_handler,         nullptr, nullptr};
}

// The fixture's registry already holds the six built-in keys, so four more reach the limit of ten.
TEST_F(Configured, RegistryHoldsTenEntriesAndRefusesMore)
{
    const char *keys[] = {"t.1", "t.2", "t.3", "t.4", "t.5"};
    for (int i = 0; i < 4; ++i) {
        rtc_param_helper_t entry = custom_entry(keys[i]);
        EXPECT_EQ(0, param_helper_mod_register(&entry)) << i;
    }
    // This is the eleventh entry overall, hence the name, and it is refused with a critical line.
    rtc_param_helper_t eleventh = custom_entry(keys[4]);
    EXPECT_EQ(-1, param_helper_mod_register(&eleventh));
    EXPECT_TRUE(has_line(take_lines(), "crt", "helper cnt 10 is overused\n"));
    // A null entry is refused outright.
    EXPECT_EQ(-1, param_helper_mod_register(nullptr));
    // The refused entry was never stored, so its key is unknown.
    EXPECT_EQ(-1, set_params("{\"t.5\": \"x\"}"));
}

TEST_F(Configured, RegisteredEntryIsCopiedPerMemberAndItsDataFreedByDefault)
{
    g_custom_checked = 0;
    g_custom_handled.clear();
    rtc_param_helper_t entry = custom_entry("t.custom");
    ASSERT_EQ(0, param_helper_mod_register(&entry));
    // This change is made after registering and must not affect the parsed entries below.
    entry.cfg_key = "changed after registering";  // the registry keeps its own copy

    rtc_param_helper_parsed_t *parsed = param_helper_parse("{\"t.custom\": \"one\", \"t.custom\": \"two\"}");
    ASSERT_NE(nullptr, parsed);
    // Each member gets its own copy of the entry, even when both name the same key.
    ASSERT_EQ(2, parsed->helper_cnt);
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ("t.custom", parsed->helper_arr[i].cfg_key);
        EXPECT_EQ(PARAM_VAL_STRING, parsed->helper_arr[i].val_type);
        // priv_data is empty until the checker runs; nothing is carried over from the registered
        // entry.
        EXPECT_EQ(nullptr, parsed->helper_arr[i].priv_data);
    }
    EXPECT_STREQ("one", parsed->helper_arr[0].cfg_val->valuestring);
    EXPECT_STREQ("two", parsed->helper_arr[1].cfg_val->valuestring);
    ASSERT_EQ(0, param_helper_parsed_check(parsed));
    // The checker runs once per member.
    EXPECT_EQ(2, g_custom_checked);
    EXPECT_EQ(0, param_test::handle_all(parsed));
    // The handlers see the checkers' copies in document order.
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), g_custom_handled);
    EXPECT_TRUE(has_line(take_lines(), "ntc", "helper: t.custom have no priv_free, use huro_free default\n"));
}

// After fini, every key is refused until the registry is initialised again.
TEST_F(Configured, EmptyRegistryKnowsNoKey)
{
    param_helper_mod_fini(param_test::fake_service());
    EXPECT_EQ(-1, set_params("{\"rtc.net_mtu\": 600}"));
    EXPECT_TRUE(has_line(take_lines(), "err", "Not support cfg key rtc.net_mtu\n"));
    // Re-initialising restores the built-in keys, so the same document is taken again.
    param_helper_mod_init(param_test::fake_service());
    EXPECT_EQ(0, set_params("{\"rtc.net_mtu\": 600}"));
}

// A null pointer, or a zeroed struct with no entries, can't come out of param_helper_parse; the
// check refuses both with -1.
TEST_F(Configured, CheckRefusesWhatParseCannotHaveMade)
{
    EXPECT_EQ(-1, param_helper_parsed_check(nullptr));
    rtc_param_helper_parsed_t empty{};
    EXPECT_EQ(-1, param_helper_parsed_check(&empty));
    // Freeing a null pointer must return without harm.
    param_helper_parsed_free(nullptr);
}

}  // namespace

namespace {

// Counts each call in the int that ctx points to, and returns 0.
int count_allocation(size_t, void *ctx)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

TEST_F(Configured, JsonDocumentsUseThePlatformAllocator)
{
    int allocations = 0;
    // The hook is installed only around the parse, so only that call's allocations are counted.
    huro_mm_set_test_hook(count_allocation, &allocations);
    cJSON *doc = cJSON_Parse("{\"a\": [1, 2, \"three\"]}");
    // It is removed before any assertion, so a failing test never leaves the hook on the counter.
    huro_mm_set_test_hook(nullptr, nullptr);
    ASSERT_NE(nullptr, doc);
    EXPECT_GE(allocations, 5);  // the object, its array, three elements, key and string texts
    cJSON_Delete(doc);
}

}  // namespace
