// The DNS upstream address check of the VPN interface: the upstream is only constructed.

#include <gtest/gtest.h>

#include "vpn/vpn.h"

using namespace qv;

TEST(VpnApiDns, UpstreamAddresses) {
    EXPECT_EQ(vpn_validate_dns_upstream("127.0.0.1:53"), VPN_EC_NOERROR);
    EXPECT_EQ(vpn_validate_dns_upstream("tls://127.0.0.1"), VPN_EC_NOERROR);
    EXPECT_EQ(vpn_validate_dns_upstream("bogus://whatever"), VPN_EC_ERROR);
}
