/* The zelk client of a channel: creates the channel on the access point and receives the drem
 * media-server addresses. */
#ifndef QUON_ZELK_CLIENT_H
#define QUON_ZELK_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zelk_client zelk_client_t;

/* Creation record; `context` is the owning channel (struct rtc_channel). */
struct zelk_client_cfg {
    void *context;
};

/* Creates the client's UDP transport ("zelk-%s" with the channel's tag) and, in domain-limit mode,
 * its domain manager; NULL on failure. */
zelk_client_t *zelk_client_create(struct zelk_client_cfg *cfg);
/* NULL is ignored. */
void zelk_client_destroy(zelk_client_t *client);
/* Sends the create-channel request to the current access-point address; -1 without client,
 * channel, service or access-point address. */
int zelk_client_get_drem_addr(zelk_client_t *client);

#ifdef __cplusplus
}
#endif

#endif
