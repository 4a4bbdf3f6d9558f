/* Compiled as C11: the frame, client and transport headers stay usable from C units. */
#include "net_common.h"
#include "net_client/net_client.h"
#include "quon/quon_base.h"
#include "transport/rtc_transport.h"
#include "transport/tls_roots.h"
#include "transport/trans_stream_buffer.h"
#include "transport/trans_tcp.h"
#include "transport/trans_tls.h"

int velmo_c_transport_header_check(void);
int velmo_c_transport_header_check(void)
{
    transport_config_t cfg = {0};
    quon_header h = {0, 0};
    return (int)cfg.sock_type + h.uri + (int)TRANS_CONNECTED + (int)kSockTcp + (int)QUON_FRAME_HEADER_LEN +
           (int)NETWORK_TYPE_LAN + (int)TLS_RBUF_SIZE;
}
