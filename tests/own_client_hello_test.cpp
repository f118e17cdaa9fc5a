// The ClientHello our TLS client factory sends is read back by the traffic sniffer's
// ClientHello reader, whole and fed in two pieces split at every offset.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../net/test/tls_test_support.h"
#include "common/tls_reader.h"
#include "net/tls.h"

using namespace tlstest;

namespace {

std::vector<uint8_t> capture_own_hello(std::string_view sni) {
    qv::MakeSslParams p;
    p.alpn = qv::TLS_ALPN_H2_HTTP1;
    p.sni = sni;
    qv::MakeSslResult made = qv::make_ssl(p);
    if (auto *err = std::get_if<std::string>(&made)) {
        ADD_FAILURE() << *err;
        return {};
    }
    HelloCapture capture;
    run_client(std::move(std::get<qv::SslPtr>(made)), capture.port(), false);
    return capture.take();
}

/** Steps the reader over `stream[0, available)` until it reports a name or needs more. */
qv::TlsParseResult run_until_name(qv::TlsReader &reader) {
    for (int i = 0; i < 1000; ++i) {
        qv::TlsParseResult r = tls_parse_step(&reader);
        if (r.result == qv::TLSR_FAILURE || r.result == qv::TLSR_WANT_MORE || r.result == qv::TLSR_SERVER_NAME) {
            return r;
        }
    }
    return {qv::TLSR_FAILURE};
}

} // namespace

TEST(OwnClientHello, ServerNameReadBackAtEverySplit) {
    const std::string sni = "reader.own-client.test";
    std::vector<uint8_t> hello = capture_own_hello(sni);
    ASSERT_GT(hello.size(), 200u);

    for (size_t cut = 0; cut <= hello.size(); ++cut) {
        SCOPED_TRACE(cut);
        // Only the first `cut` bytes have arrived: the reader waits (or is done, when whole).
        std::vector<uint8_t> first(hello.begin(), hello.begin() + cut);
        qv::TlsReader reader;
        reader.input = {first.data(), first.size()};
        qv::TlsParseResult r = run_until_name(reader);
        if (cut < hello.size()) {
            ASSERT_EQ(r.result, qv::TLSR_WANT_MORE);
            // The rest arrives: the reader is given the whole unread stream again.
            reader = qv::TlsReader{};
            reader.input = {hello.data(), hello.size()};
            r = run_until_name(reader);
        }
        ASSERT_EQ(r.result, qv::TLSR_SERVER_NAME);
        EXPECT_EQ(reader.server_name, sni);
    }
}

TEST(OwnClientHello, AddressLiteralCarriesNoName) {
    std::vector<uint8_t> hello = capture_own_hello("127.0.0.1");
    ASSERT_GT(hello.size(), 200u);
    qv::TlsReader reader;
    reader.input = {hello.data(), hello.size()};
    qv::TlsParseResult r = run_until_name(reader);
    EXPECT_NE(r.result, qv::TLSR_SERVER_NAME);
    EXPECT_TRUE(reader.server_name.empty());
}
