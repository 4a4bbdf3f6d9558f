// libFuzzer target: hostile bytes through the decoders of every record an access point, a zelk or a
// drem server (or a peer through it) sends to the client, and a report server's acknowledgement.
#include "fuzz_decoder.h"
#include "kovra/kovra_server.h"
#include "kovra_service.h"
#include "quon/ap_prot.h"
#include "quon/drem_prot.h"
#include "quon/zelk_prot.h"

namespace {

using fuzz_decoder::Target;

// The order is the seed corpus's first byte: append only.
const Target kTargets[] = {
    {&PGetAPAddrsRes8_struct_type, sizeof(PGetAPAddrsRes8)},
    {&PRegisterUserNameRes_struct_type, sizeof(PRegisterUserNameRes)},
    {&PApGenericResponse_struct_type, sizeof(PApGenericResponse)},
    {&PCreateChannelAndGetAddrs_Res_v5_struct_type, sizeof(PCreateChannelAndGetAddrs_Res_v5)},
    {&PLoginEncryptionDremRes_v4_struct_type, sizeof(PLoginEncryptionDremRes_v4)},
    {&PPong1_v7_struct_type, sizeof(PPong1_v7)},
    {&PRenewTokenRes_v2_struct_type, sizeof(PRenewTokenRes_v2)},
    {&PPrivilegeWillExpireRes_v2_struct_type, sizeof(PPrivilegeWillExpireRes_v2)},
    {&PQuitDremRes_struct_type, sizeof(PQuitDremRes)},
    {&PConnectionReset_struct_type, sizeof(PConnectionReset)},
    {&PBroadcastPacket_struct_type, sizeof(PBroadcastPacket)},
    {&PBroadcastPacket3_struct_type, sizeof(PBroadcastPacket3)},
    {&PPeerState_B_struct_type, sizeof(PPeerState_B)},
    {&PVideoRtcpFeedback_struct_type, sizeof(PVideoRtcpFeedback)},
    {&PVideoData4_struct_type, sizeof(PVideoData4)},
    {&PGetReportAPAddrsRes_struct_type, sizeof(PGetReportAPAddrsRes)},
    {&PReportHeader_struct_type, sizeof(PReportHeader)},
    {&PStreamSubscriptionRes_struct_type, sizeof(PStreamSubscriptionRes)},
    {&PUserNotificationRes_struct_type, sizeof(PUserNotificationRes)},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_decoder::run(kTargets, data, size);
}
