/* The drem session of a channel: the login to the media edge server that the zelk answer named, the
 * keep-alive ping with its round-trip time, token renewal and the privilege-expiry notice, the quit, the
 * server's connection reset, and the handlers the channel's drem dispatch calls by URI. The channel's join
 * state machine decides when to log in, ping and renew. Service thread only. */
#ifndef DREM_SESSION_H
#define DREM_SESSION_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_dns.h"
#include "huro_marshalling.h"
#include "huro_psb.h"
#include "huro_socket.h"
#include "huro_types.h"
#include "quon/drem_prot.h"
#include "quon/zelk_prot.h"
#include "quon_domain_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_service;
struct rtc_channel;
typedef struct rtc_channel rtc_channel_t;
struct drem_server;

/* ---- Requests ---- */

/* Builds the login (URI 74) and sends it to the selected drem server. Nothing is sent when the details
 * block cannot be built whole. */
void channel_login_drem(rtc_channel_t *ch, huro_ts_t now);
/* Fills a prepared login record; with no selected drem server it logs and leaves it empty. 0, or -1 when
 * there is no server or the details block could not be built. */
int drem_get_login_req(rtc_channel_t *ch, huro_ts_t now, PLoginEncryptionDrem_v8 *req);
/* One ping (URI 146) with a selected server; the next is due 1000 ms later. */
void channel_ping_drem(rtc_channel_t *ch, huro_ts_t now);
/* The scrambled renewing token (URI 157) with a selected server; the next resend is due 1000 ms later. */
void channel_send_renew_token(rtc_channel_t *ch, huro_ts_t now);
/* Broadcasts PQuit, sends PQuitDrem (URI 3) to the selected server, and sets the channel to INIT. */
void channel_quit_drem(rtc_channel_t *ch);

/* ---- Broadcasts the session sends itself ---- */

/* One inner frame (u16 length, inner server type, inner URI, body of `record` by `ti`, or no body for a
 * NULL record) inside PBroadcastPacket (URI 31) or PBroadcastPacket3 (URI 97, which takes and advances the
 * channel's broadcast sequence). Nothing is sent when the frame cannot be built or does not fit. */
/* The inner frame alone into `payload` within `room` bytes (at most 1280): false, with nothing built, when
 * the record cannot be encoded or the frame would not fit. */
bool drem_build_inner_frame(uint16_t inner_server_type, uint16_t inner_uri, const huro_type_info_t *ti,
                            const char *type_name, const void *record, size_t room, quon_bytes_t *payload);
void ____channel_send_PBroadcastPacket(rtc_channel_t *ch, uint16_t inner_server_type, uint16_t inner_uri,
                                       const huro_type_info_t *ti, const char *type_name, const void *record);
void ____channel_send_PBroadcastPacket3(rtc_channel_t *ch, uint16_t inner_server_type, uint16_t inner_uri,
                                        const huro_type_info_t *ti, const char *type_name, const void *record);
/* PPeerState_B with the local mute flags (URI 97); the next is due 3000 ms later. */
void channel_broadcast_self_state(rtc_channel_t *ch, huro_ts_t now);

/* ---- Answers ---- */

/* Signature of the drem handlers: (channel, sender address, server type, buffer at the body, now). Each
 * decodes its record, acts only while the channel has a selected drem server, and releases the record. */
typedef void (*drem_packet_handler_f)(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p);

/* The dispatch table indexed by URI - 1 (URIs 1..DREM_URI_MAX); empty slots have no handler. */
extern const drem_packet_handler_f drem_packet_handlers[DREM_URI_MAX];

void handle_PLoginEncryptionDremRes_v4_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                              huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PPong1_v7_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type, huro_psb_t *psb,
                             const huro_ts_t *now_p);
void handle_PRenewTokenRes_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                     huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PPrivilegeWillExpireRes_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                              huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PQuitDremRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type, huro_psb_t *psb,
                                const huro_ts_t *now_p);
/* URI 95: logged only. */
void handle_PStreamSubscriptionRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                          huro_psb_t *psb, const huro_ts_t *now_p);
/* URI 106: a non-zero code is handled as a refused login from the sender (_on_join_failed). */
void handle_PUserNotificationRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                        huro_psb_t *psb, const huro_ts_t *now_p);
/* URI 65535: rejoins the channel ("ConnectionReset"). */
void handle_PConnectionReset_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                    huro_psb_t *psb, const huro_ts_t *now_p);

/* A refused login (or user notification): 122 tries the next server without on_error; 123 bans the
 * service, raises on_error 123, quits and cleans the channel up; any other raises on_error "Login drem
 * error". Every code sends the Drem event report, and the Quit report before it unless the channel is joined
 * and stays joined (a notice with a code other than 122 and 123). `address` is the refusing server's (NULL: the
 * selected one). */
void _on_join_failed(rtc_channel_t *ch, uint32_t code, const huro_sk_addr_t *address, huro_ts_t now);

/* ---- Round-trip time and subscription version ---- */

/* Smooths a round-trip sample into the channel's ms_drem_rtt (drem_rtt_smooth). */
void channel_update_drem_rtt(rtc_channel_t *ch, uint16_t sample);
/* The channel's drem round-trip time, at least 20 ms. */
uint16_t channel_get_drem_rtt(const rtc_channel_t *ch);
/* The server's subscription version against the channel's sync_version: equal does nothing; otherwise
 * sync_version becomes version + 1 when version is not older, and the subscriptions are sent again. */
void channel_subscribe_state_sync(rtc_channel_t *ch, uint32_t version);

/* Releases a drem server record's ticket and frees it; the caller unlinks it first. */
void drem_server_delete(struct rtc_service *service, struct drem_server *server);

#ifdef __cplusplus
}
#endif

#endif
