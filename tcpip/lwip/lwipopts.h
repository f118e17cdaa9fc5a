#pragma once

// Options of the userspace TCP/IP stack behind the TUN listener: no operating-system layer
// (the glue drives the timers from the VPN event loop), one interface, input hooks that
// accept packets to any address, heap allocation throughout.

#define NO_SYS 1
#define LWIP_TIMERS 1
#define LWIP_TIMERS_CUSTOM 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_SEG 1024

#define LWIP_SINGLE_NETIF 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 0
#define LWIP_STATS 0

#define LWIP_IPV4 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_ICMP 1

#define LWIP_IPV6 1
#define LWIP_IPV6_NUM_ADDRESSES 3
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_SCOPES 0

#define LWIP_UDP 1
#define LWIP_TCP 1
#define TCP_LISTEN_BACKLOG 1
// Only a ceiling (the largest segment of a 64 KiB IPv4 packet): lwIP takes each connection's
// segment size from the interface MTU and the client's MSS option, and offers the MTU's in its
// SYN-ACK.
#define TCP_MSS 65495
// The segment size the queue lengths are reckoned in: the usual MTU's, so that a connection at
// MTU 1500 still fills its send buffer.
#define TCP_MSS_TYPICAL 1460
// Left as they were with the usual segment size rather than scaled to the ceiling.
#define TCP_WND_UPDATE_THRESHOLD (4 * TCP_MSS_TYPICAL)
#define PBUF_POOL_BUFSIZE LWIP_MEM_ALIGN_SIZE(TCP_MSS_TYPICAL + PBUF_IP_HLEN + PBUF_TRANSPORT_HLEN + PBUF_LINK_HLEN)
#define TCP_WND 32768
// Bytes in flight towards the TUN reader per connection: the reader's kernel acknowledges
// in bursts, so a 32 KiB buffer leaves the connection idle most of each round trip.
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SNDLOWAT 16384
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + (TCP_MSS_TYPICAL - 1)) / TCP_MSS_TYPICAL)
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 0
#define TCP_TTL 255
#define TCP_QUEUE_OOSEQ 1
// Each queued out-of-order segment pins the whole receive buffer it came in, so the queue is
// bounded in buffers, not in payload (the window bounds that already, and a 1-byte segment
// pins as much as a full one): a full window of full-sized segments per connection.
#define TCP_OOSEQ_MAX_PBUFS ((TCP_WND + TCP_MSS_TYPICAL - 1) / TCP_MSS_TYPICAL)
// lwIP's checks assume TCP_MSS is the segment size itself (TCP_WND and the low-water mark are
// set against it); the checks that still hold are static assertions in the glue.
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

// With TUN offloads the kernel takes partial TCP checksums and hands over checksums it has
// verified: the glue switches lwIP's own work off on the interface for those.
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#define LWIP_HOOK_FILENAME "tcpip_lwip_hooks.h"
#define LWIP_HOOK_IP4_INPUT(pbuf, input_netif) libevent_lwip_ip4_input_hook((pbuf), (input_netif))
#define LWIP_HOOK_IP6_INPUT(pbuf, input_netif) libevent_lwip_ip6_input_hook((pbuf), (input_netif))
