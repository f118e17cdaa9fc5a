#pragma once

// The IP input hooks: each packet passes one of them before lwIP looks at it.
// 1: the hook took the buffer (freed or kept it); 0: lwIP goes on with the packet.

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;

int libevent_lwip_ip4_input_hook(struct pbuf *p, struct netif *input_netif);
int libevent_lwip_ip6_input_hook(struct pbuf *p, struct netif *input_netif);

#ifdef __cplusplus
}
#endif
