// The report schema against independent decoders: each of the 26 messages, filled from C with sample values
// through its generated descriptor and packed by protobuf-c, is decoded by `protoc --decode` and by Debian's
// python3-protobuf, both reading a schema of their own kept under tests/kovra/oracle. The texts must match
// what was filled, field for field. Then the envelope senders: id, inner bytes and report names.
#include <gtest/gtest.h>
#include <protobuf-c/protobuf-c.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "kovra/compiled/counter.pb-c.h"
#include "kovra/compiled/dremsdk_report_items.pb-c.h"
#include "kovra/compiled/event.pb-c.h"
#include "kovra/compiled/mirta.pb-c.h"
#include "kovra/compiled/payload.pb-c.h"
#include "kovra/kovra_envelope.h"
#include "kovra/kovra_server.h"
#include "kovra_service.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"

namespace {

// Both decoders read the oracle schema under this directory, not the schema the C code was
// generated from, so a field-number or type mismatch between the two shows up as a text
// difference.
const std::string kOracleDir = std::string(VELMO_TEST_DATA_DIR) + "/../kovra/oracle";
const std::string kOracleScript = std::string(VELMO_TEST_DATA_DIR) + "/../kovra/schema_oracle.py";

// Every report message the tests pack and decode. The first test asserts that there are exactly 26
// entries, so adding a message here also means changing that count and the oracle schema.
const ProtobufCMessageDescriptor *const kAllMessages[] = {
    &io__velmo__pb__message__descriptor,
    &io__velmo__pb__item__descriptor,
    &io__velmo__pb__counter_compact__descriptor,
    &io__velmo__pb__event__descriptor,
    &io__velmo__pb__stat__descriptor,
    &io__velmo__pb__mirta_info__descriptor,
    &io__velmo__pb__dremsdk__session__descriptor,
    &io__velmo__pb__dremsdk__quit__descriptor,
    &io__velmo__pb__dremsdk__zelk__descriptor,
    &io__velmo__pb__dremsdk__drem__descriptor,
    &io__velmo__pb__dremsdk__first_audio_packet_sent__descriptor,
    &io__velmo__pb__dremsdk__first_audio_packet_received__descriptor,
    &io__velmo__pb__dremsdk__audio_sending_stopped__descriptor,
    &io__velmo__pb__dremsdk__first_video_packet_sent__descriptor,
    &io__velmo__pb__dremsdk__first_video_packet_received__descriptor,
    &io__velmo__pb__dremsdk__video_sending_stopped__descriptor,
    &io__velmo__pb__dremsdk__peer_online_status__descriptor,
    &io__velmo__pb__dremsdk__peer_offline_status__descriptor,
    &io__velmo__pb__dremsdk__audio_mute_peer_status__descriptor,
    &io__velmo__pb__dremsdk__video_mute_peer_status__descriptor,
    &io__velmo__pb__dremsdk__audio_mute_all_status__descriptor,
    &io__velmo__pb__dremsdk__video_mute_all_status__descriptor,
    &io__velmo__pb__dremsdk__renew_token__descriptor,
    &io__velmo__pb__dremsdk__renew_token_res__descriptor,
    &io__velmo__pb__dremsdk__first_video_frame_decoded__descriptor,
    &io__velmo__pb__dremsdk__first_video_frame_drawed__descriptor,
};

// Fills a message through its descriptor with values that depend on the field number (negative ones for odd
// numbers, so that 10-byte varints appear), and writes the text a protobuf decoder prints for it.
class filler {
   public:
    // Allocates a zeroed block of the message's size and sets descriptor defaults in it. It then
    // fills every field in field-number order and appends one decoder-style line per value to
    // `text`. Nested messages reuse this with `indent` grown by two spaces, so their lines land
    // between the parent's braces.
    ProtobufCMessage *make(const ProtobufCMessageDescriptor *d, std::string &text, const std::string &indent = "")
    {
        // The block is owned by `blocks_`, so each message and everything it points to live as
        // long as this filler.
        auto *m = static_cast<ProtobufCMessage *>(block(d->sizeof_message));
        protobuf_c_message_init(d, m);
        std::vector<const ProtobufCFieldDescriptor *> fields;
        for (unsigned i = 0; i < d->n_fields; ++i) fields.push_back(&d->fields[i]);
        // Decoders print fields by field number, so the fields are filled (and `text` is written)
        // in ascending id order, whatever order the descriptor lists them in.
        std::sort(fields.begin(), fields.end(), [](auto a, auto b) { return a->id < b->id; });
        for (const ProtobufCFieldDescriptor *f : fields) fill(m, f, text, indent);
        return m;
    }

   private:
    // A deque never moves its existing elements on `emplace_back`, so pointers handed out earlier
    // stay valid as more blocks are added. Each block starts as all zero bytes.
    void *block(size_t n)
    {
        blocks_.emplace_back(n, 0);
        return blocks_.back().data();
    }
    // Repeated fields get two elements, with their count written at `quantifier_offset` and the
    // array placed in a fresh block. Optional scalars get their `has_` flag set to 1. Optional
    // strings and messages have no such flag, because their non-null pointer marks them present.
    void fill(ProtobufCMessage *m, const ProtobufCFieldDescriptor *f, std::string &text, const std::string &indent)
    {
        char *base = reinterpret_cast<char *>(m);
        const bool repeated = f->label == PROTOBUF_C_LABEL_REPEATED;
        // Two elements, so both the count and the per-element stride of repeated fields are
        // exercised.
        const unsigned n = repeated ? 2 : 1;
        void *at = base + f->offset;
        if (repeated) {
            *reinterpret_cast<size_t *>(base + f->quantifier_offset) = n;
            void *array = block(n * element_size(f));
            *reinterpret_cast<void **>(at) = array;
            at = array;
        } else if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->type != PROTOBUF_C_TYPE_STRING &&
                   f->type != PROTOBUF_C_TYPE_MESSAGE) {
            *reinterpret_cast<protobuf_c_boolean *>(base + f->quantifier_offset) = 1;
        }
        // `k` makes the two elements of a repeated field differ, and it is 0 for a singular field.
        for (unsigned k = 0; k < n; ++k) {
            char *slot = static_cast<char *>(at) + k * element_size(f);
            // Fields with odd ids get negative values. For example, INT32 field 3 gets -3003 for
            // element 0 and -3004 for element 1. A negative int32 goes on the wire sign-extended,
            // as a 10-byte varint.
            const long long sign = (f->id % 2) ? -1 : 1;
            const std::string name = indent + f->name;
            switch (f->type) {
                case PROTOBUF_C_TYPE_INT32: {
                    const int32_t v = (int32_t)(sign * (f->id * 1001 + k));
                    memcpy(slot, &v, sizeof v);
                    text += name + ": " + std::to_string(v) + "\n";
                    break;
                }
                case PROTOBUF_C_TYPE_INT64: {
                    // Values exceed 32 bits: field 2 gives 2 * 10000000007 = 20000000014, plus
                    // `k`.
                    const int64_t v = sign * ((int64_t)f->id * 10000000007LL + k);
                    memcpy(slot, &v, sizeof v);
                    text += name + ": " + std::to_string(v) + "\n";
                    break;
                }
                case PROTOBUF_C_TYPE_UINT32: {
                    // Values sit above 2^31 (2147483647), so a decoder that read them as signed
                    // would print a negative number. For example, field 4, element 1 gives
                    // 3000000005.
                    const uint32_t v = 3000000000u + f->id + k;
                    memcpy(slot, &v, sizeof v);
                    text += name + ": " + std::to_string(v) + "\n";
                    break;
                }
                case PROTOBUF_C_TYPE_UINT64: {
                    // Values sit above 2^63 (about 9.22e18) but below 2^64 (about 1.84e19), which
                    // tests unsigned 64-bit printing. For example, field 1 gives
                    // 18000000000000000001.
                    const uint64_t v = 18000000000000000000ull + f->id + k;
                    memcpy(slot, &v, sizeof v);
                    text += name + ": " + std::to_string(v) + "\n";
                    break;
                }
                case PROTOBUF_C_TYPE_BOOL: {
                    // Only true is used, so the expected line is always "true".
                    const protobuf_c_boolean v = 1;
                    memcpy(slot, &v, sizeof v);
                    text += name + ": true\n";
                    break;
                }
                case PROTOBUF_C_TYPE_ENUM: {
                    const auto *e = static_cast<const ProtobufCEnumDescriptor *>(f->descriptor);
                    // A named value where the enum has more than its zero, else a counter id it does not declare.
                    const int v = e->n_values > 1 ? e->values[e->n_values - 1].value : 4000 + (int)f->id;
                    memcpy(slot, &v, sizeof v);
                    // A declared value prints as its enum name and an undeclared one as its
                    // number. For example, field 1 of an enum that has only its zero gets 4001,
                    // with no name.
                    const ProtobufCEnumValue *ev = protobuf_c_enum_descriptor_get_value(e, v);
                    text += name + ": " + (ev != nullptr ? std::string(ev->name) : std::to_string(v)) + "\n";
                    break;
                }
                case PROTOBUF_C_TYPE_STRING: {
                    // For example, field 2, element 1 gets "text-2-1". It is copied with its
                    // terminator into an owned block, because the message stores only a `char *`
                    // to it.
                    const std::string s = "text-" + std::to_string(f->id) + "-" + std::to_string(k);
                    char *copy = static_cast<char *>(block(s.size() + 1));
                    memcpy(copy, s.c_str(), s.size() + 1);
                    memcpy(slot, &copy, sizeof copy);
                    text += name + ": \"" + s + "\"\n";
                    break;
                }
                case PROTOBUF_C_TYPE_BYTES: {
                    // Bytes carry their length, so the three bytes need no terminator, and the
                    // decoders print them as the quoted string "abc".
                    ProtobufCBinaryData b{3, static_cast<uint8_t *>(block(3))};
                    memcpy(b.data, "abc", 3);
                    memcpy(slot, &b, sizeof b);
                    text += name + ": \"abc\"\n";
                    break;
                }
                // The opening line, the sub-message's lines and the closing brace are appended to
                // the same `text` in that order. A repeated message field produces two such
                // blocks.
                case PROTOBUF_C_TYPE_MESSAGE: {
                    text += name + " {\n";
                    ProtobufCMessage *sub =
                        make(static_cast<const ProtobufCMessageDescriptor *>(f->descriptor), text, indent + "  ");
                    memcpy(slot, &sub, sizeof sub);
                    text += indent + "}\n";
                    break;
                }
                default:
                    // Any type without a case here fails the test instead of leaving the field
                    // unset. This includes fixed, sint, float and double, so a schema change to
                    // such a type is noticed.
                    ADD_FAILURE() << "field type " << f->type << " of " << f->name << " has no sample";
            }
        }
    }
    // The per-element stride used to place repeated values and each slot. INT32, UINT32 and ENUM
    // fall through to 4 bytes.
    static size_t element_size(const ProtobufCFieldDescriptor *f)
    {
        switch (f->type) {
            case PROTOBUF_C_TYPE_INT64:
            case PROTOBUF_C_TYPE_UINT64: return 8;
            case PROTOBUF_C_TYPE_STRING:
            case PROTOBUF_C_TYPE_MESSAGE: return sizeof(void *);
            case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
            case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
            default: return 4;
        }
    }
    // Owns every message, array, string and byte block handed out by `block`.
    std::deque<std::vector<uint8_t>> blocks_;
};

// Sizes the buffer from the packed size and then packs into it. The expectation checks that the
// bytes written equal the size that was asked for.
std::vector<uint8_t> pack(const ProtobufCMessage *m)
{
    std::vector<uint8_t> out(protobuf_c_message_get_packed_size(m));
    EXPECT_EQ(out.size(), protobuf_c_message_pack(m, out.data()));
    return out;
}

// Lowercase hex, two digits per byte with the high nibble first. For example, {0x58, 0x07} gives
// "5807". This is the form the Python decoder's request lines take.
std::string hex(const std::vector<uint8_t> &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// A unique directory made by `mkdtemp`, which rewrites the X's in `pattern` in place. It is
// removed with everything in it when the object goes out of scope.
class tmp_dir {
   public:
    tmp_dir()
    {
        char pattern[] = "/tmp/kovra_schema_XXXXXX";
        path = mkdtemp(pattern);
    }
    // `(void)!` discards `system`'s result without a warn-unused-result warning.
    ~tmp_dir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Runs `cmd` through the shell and returns everything it wrote to stdout, or empty if `popen`
// fails. Callers add `2>&1`, so a decoder's error message becomes the compared text and shows up
// in the failure.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// `protoc --decode` of `bytes` as `type` with the oracle schema.
std::string protoc_decode(const tmp_dir &dir, const std::string &type, const std::vector<uint8_t> &bytes)
{
    // One input file per directory, overwritten on each call, so one `tmp_dir` serves many
    // decodes.
    const std::string in = dir.path + "/in.bin";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // Both oracle files are named on the command line with the oracle directory as the import
    // path, so `type` can come from either file.
    return run("protoc --decode=" + type + " -I " + kOracleDir + " " + kOracleDir + "/report_pb.proto " + kOracleDir +
               "/report_dremsdk.proto < " + in + " 2>&1");
}

// python3-protobuf's text of each request line, in order.
std::vector<std::string> python_decode(const tmp_dir &dir, const std::vector<std::string> &requests)
{
    // One request per line, each being "<full type name> <hex bytes>" or, in the envelope test,
    // prefixed with "ENVELOPE".
    const std::string in = dir.path + "/requests.txt";
    {
        std::ofstream f(in);
        for (const auto &r : requests) f << r << "\n";
    }
    // All requests go to a single Python run. The script gets the oracle directory and the scratch
    // directory as arguments and reads the requests on stdin.
    const std::string out = run("/usr/bin/python3 " + kOracleScript + " " + kOracleDir + " " + dir.path + " < " + in +
                                " 2>&1");
    std::vector<std::string> answers;
    std::string cur;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A "----" line closes each answer, so the answers line up with the requests by position.
        if (line == "----") {
            answers.push_back(cur);
            cur.clear();
        } else {
            cur += line + "\n";
        }
    }
    // Text after the last separator (such as a Python traceback) becomes an extra answer marked
    // "unterminated", which makes the count check fail and shows it.
    if (!cur.empty()) answers.push_back("unterminated: " + cur);
    return answers;
}

// The descriptor's `name` is the dotted proto name, for example "io.velmo.pb.dremsdk.Zelk", which
// is the type argument both decoders take.
std::string full_name(const ProtobufCMessageDescriptor *d)
{
    return d->name;
}

TEST(KovraSchema, EveryMessageDecodesToItsSampleValuesWithProtocAndPython)
{
    // Guards the list against silently losing or gaining a message.
    ASSERT_EQ(26u, sizeof kAllMessages / sizeof kAllMessages[0]);
    tmp_dir dir;
    filler fill;
    std::vector<std::string> expected, requests;
    for (const ProtobufCMessageDescriptor *d : kAllMessages) {
        SCOPED_TRACE(full_name(d));
        std::string text;
        // The message stays owned by `fill` until the end of the test.
        const ProtobufCMessage *m = fill.make(d, text);
        const std::vector<uint8_t> bytes = pack(m);
        // `protoc` runs once per message, while the Python decoder gets all requests in one batch
        // after the loop.
        EXPECT_EQ(text, protoc_decode(dir, full_name(d), bytes));
        expected.push_back(text);
        requests.push_back(full_name(d) + " " + hex(bytes));
    }
    const std::vector<std::string> answers = python_decode(dir, requests);
    // On a count mismatch, the last answer is printed, which is usually the decoder's error or an
    // "unterminated" remainder.
    ASSERT_EQ(expected.size(), answers.size()) << (answers.empty() ? "" : answers.back());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], answers[i]) << requests[i];
}

TEST(KovraSchema, ZeroValuesAndAbsentFieldsStayOffTheWire)
{
    tmp_dir dir;
    // A failed zelk report: success false, ec 0, an empty server address: only sid and cid are sent.
    Io__Velmo__Pb__Dremsdk__Zelk zelk = IO__VELMO__PB__DREMSDK__ZELK__INIT;
    // Only `sid` and `cid` hold non-default values. `success` stays false, `ec` stays 0 and
    // `serverip` is empty, so the expected text has only those two lines.
    zelk.sid = const_cast<char *>("s-1");
    zelk.cid = 12;
    zelk.serverip = const_cast<char *>("");
    std::vector<uint8_t> z(io__velmo__pb__dremsdk__zelk__get_packed_size(&zelk));
    ASSERT_EQ(z.size(), io__velmo__pb__dremsdk__zelk__pack(&zelk, z.data()));
    EXPECT_EQ("sid: \"s-1\"\ncid: 12\n", protoc_decode(dir, "io.velmo.pb.dremsdk.Zelk", z));
    // An item without a stream id carries no field 5; a counter id the enum does not declare goes as is.
    Io__Velmo__Pb__Item item;
    // Optional scalars in `Item` have `has_` flags, so only `id` and `value` are marked present.
    // The stream id is left out.
    io__velmo__pb__item__init(&item);
    item.has_id = 1;
    // 4613 is not a declared `Io__Velmo__Pb__Id`, so both decoders print it as a number.
    item.id = (Io__Velmo__Pb__Id)4613;
    item.has_value = 1;
    item.value = -2;
    std::vector<uint8_t> it(io__velmo__pb__item__get_packed_size(&item));
    ASSERT_EQ(it.size(), io__velmo__pb__item__pack(&item, it.data()));
    EXPECT_EQ("id: 4613\nvalue: -2\n", protoc_decode(dir, "io.velmo.pb.Item", it));
    // Two source addresses are two separate field-11 entries (unpacked), seen raw.
    Io__Velmo__Pb__MirtaInfo mirta = IO__VELMO__PB__MIRTA_INFO__INIT;
    // 33554559 encodes as the varint FF 80 80 10, and 7 encodes as 07.
    int32_t ips[2] = {33554559, 7};
    mirta.n_sourceips = 2;
    mirta.sourceips = ips;
    std::vector<uint8_t> mi(io__velmo__pb__mirta_info__get_packed_size(&mirta));
    ASSERT_EQ(mi.size(), io__velmo__pb__mirta_info__pack(&mirta, mi.data()));
    // Field 11 with varint wire type gives key 0x58 (11 << 3). Each element carries its own key,
    // which shows that the field is not packed.
    EXPECT_EQ((std::vector<uint8_t>{0x58, 0xFF, 0x80, 0x80, 0x10, 0x58, 0x07}), mi);
    const std::vector<std::string> answers =
        python_decode(dir, {"io.velmo.pb.dremsdk.Zelk " + hex(z), "io.velmo.pb.Item " + hex(it),
                            "io.velmo.pb.MirtaInfo " + hex(mi)});
    EXPECT_EQ((std::vector<std::string>{"sid: \"s-1\"\ncid: 12\n", "id: 4613\nvalue: -2\n",
                                        "sourceIps: 33554559\nsourceIps: 7\n"}),
              answers);
}

// ---- The envelope senders ----

struct captured {
    std::string name;
    std::vector<uint8_t> packet;
};
// Reports caught by `capture`, in the order they were sent.
std::vector<captured> g_captured;

// Used in place of the network send. It marshals the report into a 1472-byte buffer and records
// the report name together with the `n` bytes written.
void capture(kovra_server *, const kovra_report *report)
{
    std::vector<uint8_t> buf(1472);
    huro_psb_t *psb = huro_alloc_user_psb(buf.data(), buf.size());
    const ssize_t n = marshal_kovra_marshal(psb, report);
    g_captured.push_back({report->report_name, std::vector<uint8_t>(huro_psb_data(psb), huro_psb_data(psb) + n)});
    huro_free_psb_list(psb);
}

TEST(KovraEnvelope, SendersWrapTheMessageAndNameTheReport)
{
    // Zeroed service and channel, holding only what the senders read here: the report server list,
    // the kovra state, `service` and `cid`.
    auto *svc = static_cast<rtc_service_t *>(huro_calloc(1, sizeof(rtc_service_t)));
    auto *ch = static_cast<rtc_channel_t *>(huro_calloc(1, sizeof(rtc_channel_t)));
    INIT_LIST_HEAD(&svc->kovra_servers.head);
    kovra_service_init(svc, &svc->kovra);
    huro_sk_addr_t a{};
    huro_ip_sk_addr_from_string(&a, "127.0.0.22", 8000);
    service_add_kovra_server_ip_unique(svc, &a, huro_sk_addr_len(&a), SERVER_TYPE_QUON);
    ch->service = svc;
    ch->cid = 321;
    // Installs the capture hook. It is reset to null before any assertion, so the hook is not left
    // active if an assertion returns early.
    kovra_service_test_set_send(capture);
    g_captured.clear();

    Io__Velmo__Pb__Dremsdk__Quit quit = IO__VELMO__PB__DREMSDK__QUIT__INIT;
    quit.sid = const_cast<char *>("q");
    quit.dnsparsedtime = 15;
    std::vector<uint8_t> inner(io__velmo__pb__dremsdk__quit__get_packed_size(&quit));
    io__velmo__pb__dremsdk__quit__pack(&quit, inner.data());
    // The same packed Quit bytes go out under four ids: one through the event sender and three
    // through the counter sender.
    kovra_report_event_message(ch, KovraMessageId_Quit, inner.data(), inner.size());
    kovra_report_counter_message(ch, KovraMessageId_Counter, inner.data(), inner.size());
    kovra_report_counter_message(ch, KovraMessageId_Mirta, inner.data(), inner.size());
    kovra_report_counter_message(ch, KovraMessageId_TracerFirstAudioPacketSent, inner.data(), inner.size());
    kovra_service_test_set_send(nullptr);

    ASSERT_EQ(4u, g_captured.size());
    std::vector<std::string> names;
    for (const auto &c : g_captured) names.push_back(c.name);
    // The fourth id gets the report name "Unknown" from the counter sender.
    EXPECT_EQ((std::vector<std::string>{"Event", "CounterCompact", "MirtaInfo", "Unknown"}), names);
    tmp_dir dir;
    // The envelope's field 1 must carry these numbers for the four ids, in send order.
    const int ids[] = {4, 1, 2, 7};
    std::vector<std::string> requests;
    for (size_t i = 0; i < g_captured.size(); ++i) {
        const std::vector<uint8_t> &p = g_captured[i].packet;
        uint32_t cid = 0;
        // The channel id sits at byte offset 16 of the marshalled packet, in host byte order. The
        // envelope message starts at byte 20.
        memcpy(&cid, p.data() + 16, 4);
        EXPECT_EQ(321u, cid);
        const std::vector<uint8_t> envelope(p.begin() + 20, p.end());
        const std::string decoded = protoc_decode(dir, "io.velmo.pb.Message", envelope);
        // Only the first decoded line, the envelope id, is compared.
        EXPECT_EQ("id: " + std::to_string(ids[i]) + "\n", decoded.substr(0, decoded.find('\n') + 1));
        // The "ENVELOPE" prefix and the inner type are passed to the script together with the
        // envelope bytes.
        requests.push_back("ENVELOPE io.velmo.pb.dremsdk.Quit " + hex(envelope));
    }
    for (const std::string &answer : python_decode(dir, requests))
        EXPECT_EQ("sid: \"q\"\ndnsParsedTime: 15\n", answer.substr(answer.find('\n') + 1));
    // Teardown runs in the reverse order of setup.
    kovra_service_fini(svc, &svc->kovra);
    service_cleanup_kovra_servers(svc);
    huro_free(ch);
    huro_free(svc);
}

}  // namespace
