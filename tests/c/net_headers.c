/* Compiled as C11: the socket, route and resolver headers stay usable from C. */
#include "huro_dns.h"
#include "huro_route.h"
#include "huro_socket.h"

int velmo_c_net_header_check(void);
int velmo_c_net_header_check(void)
{
    huro_sk_addr_t addr = {0};
    huro_def_rt_t def_rt;
    huro_sk_addrinfo_t info = {0};
    huro_init_def_rt(&def_rt);
    return (int)huro_sk_addr_len(&addr) + huro_def_rt_valid(&def_rt) + (int)info.sk_addr_len;
}
