#include "snmp/ethernet_snmp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log_wrapper.h"
#include "net/failing_channels.h"
#include "net/net_peers.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "snmp/snmp_codec.h"
#include "snmp/snmp_test_util.h"
#include "snmp/snmpd_agent.h"
#include "support/case_names.h"
#include "support/record_capture.h"

namespace {

using nettest::Answer;
using nettest::Settings;
using nettest::UdpResponder;
using snmptest::Binding;
using snmptest::Buf;
using snmptest::Bytes;
using snmptest::Oid;
using snmptest::Response;
using snmptest::Tlv;
using V = std::vector<uint8_t>;

// --- Records written through the logging library ---------------------------

std::vector<std::string> Records() { return testsupport::RecordCapture::Records(); }
void ClearRecords() { testsupport::RecordCapture::Clear(); }
size_t CountRecords(const std::string& text) { return testsupport::RecordCapture::Count(text); }

// The capture library stays bound for the whole run.
using LogCapture = testsupport::RecordCaptureEnvironment;
LogCapture* const g_capture = static_cast<LogCapture*>(::testing::AddGlobalTestEnvironment(new LogCapture));

// --- Addresses: in the /24 of this process's own under 127.0.0.0/8 ----------

uint32_t Base() { return (nettest::PrinterAddress() & 0xFFFFFF00u) | 0x10u; }
// Where the system reports every loopback sender as 127.0.0.1 (Wine), only a
// responder on 127.0.0.1 passes the channel's check of the sender.
uint32_t ResponderAddress() { return nettest::LoopbackSendersReported() ? Base() + 1 : 0x7F000001u; }
uint32_t AgentAddress() { return Base() + 5; }
uint32_t SilentAddress() { return Base() + 9; }  // nothing listens there
std::string Dotted(uint32_t a) { return plat::FormatDottedAddress(a); }

plat::wstring W(const std::string& text) { return plat::Utf8ToWide(text); }

V With(V v, const V& tail) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

const V kSysDescr0 = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00};
const V kSysObject0 = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00};

uint32_t RequestIdOf(const V& request) {
    int32_t id = 0;
    SnmpReadRequestId(Buf(request), &id);
    return static_cast<uint32_t>(id);
}

// --- Against a scripted responder on port 161 --------------------------------

class SnmpChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_capture->Ready()) << "the capture library did not bind";
        plat::SocketStartup();
        ClearRecords();
    }
    void TearDown() override { channel_.Close(); }

    // Answers every request with what answer() makes of its request-id.
    bool Start(std::function<std::vector<Answer>(uint32_t id)> answer, uint32_t requestTimeout = 1000) {
        responder_ =
            std::make_unique<UdpResponder>(ResponderAddress(), CEthernetSNMP::kPort,
                                           [answer](const V& request) { return answer(RequestIdOf(request)); });
        if (!responder_->Ok()) return false;
        settings_ = std::make_unique<Settings>(Dotted(ResponderAddress()), requestTimeout);
        return channel_.Open(settings_->get(), 0x77) == MV_OK;
    }
    bool OpenSilent(uint32_t requestTimeout = 1000) {
        settings_ = std::make_unique<Settings>(Dotted(SilentAddress()), requestTimeout);
        return channel_.Open(settings_->get(), 0x77) == MV_OK;
    }

    CEthernetSNMP channel_{nullptr};
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<UdpResponder> responder_;
};

#define START_OR_SKIP(...) \
    if (!Start(__VA_ARGS__)) GTEST_SKIP() << "cannot bind UDP port 161 on " << Dotted(ResponderAddress())

const V kHello = {0x04, 0x05, 'h', 'e', 'l', 'l', 'o'};

TEST_F(SnmpChannelTest, ReturnsTheValueAndNameOfTheMatchingBinding) {
    START_OR_SKIP([](uint32_t id) {
        return std::vector<Answer>{{Response(0xA2, 0, Binding(kSysDescr0, kHello), id)}};
    });
    SharedBuffer value, name;
    ASSERT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, &name), MV_OK);
    EXPECT_EQ(Bytes(value), (V{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(Bytes(name), kSysDescr0);
    // Only a value wanted.
    SharedBuffer only;
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &only, nullptr), MV_OK);
    EXPECT_EQ(Bytes(only), (V{'h', 'e', 'l', 'l', 'o'}));
    // What went out: one GetNextRequest each, with the community.
    const std::vector<V> requests = responder_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0][13], 0xA1);
    EXPECT_EQ(V(requests[0].begin() + 5, requests[0].begin() + 13), (V{0x04, 0x06, 'v', 'a', 'n', 't', 'o', 'r'}));
    EXPECT_EQ(RequestIdOf(requests[1]), RequestIdOf(requests[0]) + 1);
}

// A late answer to an earlier request carries that request's id; it must not
// be taken for the answer to this one.
TEST_F(SnmpChannelTest, SkipsResponsesToEarlierRequests) {
    const V stale = {0x04, 0x05, 's', 't', 'a', 'l', 'e'};
    START_OR_SKIP([stale](uint32_t id) {
        return std::vector<Answer>{{Response(0xA2, 0, Binding(kSysDescr0, stale), id - 1)},
                                   {Response(0xA2, 0, Binding(kSysDescr0, kHello), id), 30}};
    });
    SharedBuffer value;
    ASSERT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK);
    EXPECT_EQ(Bytes(value), (V{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(CountRecords("Stale Response"), 1u);
}

TEST_F(SnmpChannelTest, OnlyStaleResponsesEndInATimeout) {
    START_OR_SKIP([](uint32_t id) {
        return std::vector<Answer>{{Response(0xA2, 0, Binding(kSysDescr0, kHello), id + 7)}};
    });
    SharedBuffer value = Buf({0xEE});
    EXPECT_EQ(channel_.SendReceive(200, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_TIMEOUT);
    EXPECT_EQ(Bytes(value), (V{0xEE}));
    EXPECT_EQ(CountRecords("CEthernetSNMP::SendReceive,Timeout"), 1u);
}

// An answer that names nothing under the identifier, or noSuchName echoing
// the name asked for, is "not found" (MV_E_NOT_OPEN: for the connection table,
// nobody); any other error answer is a failed query, which decides nothing.
struct BadAnswer {
    const char* what;
    std::function<V(uint32_t id)> make;
    uint32_t result;
    bool errorIndexRecord;
};

const V kSysDescrNoIndex = {0x06, 0x07, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01};  // the name asked for

class SnmpChannelBadAnswerTest : public SnmpChannelTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(SnmpChannelBadAnswerTest, GivesItsResultAndLeavesTheOutputs) {
    const BadAnswer& c = GetParam();
    START_OR_SKIP([&c](uint32_t id) { return std::vector<Answer>{{c.make(id)}}; });
    SharedBuffer value = Buf({0xEE}), name = Buf({0xEF});
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, &name), c.result);
    EXPECT_EQ(Bytes(value), (V{0xEE}));
    EXPECT_EQ(Bytes(name), (V{0xEF}));
    EXPECT_EQ(CountRecords("ErrorIndex : 1.3.6.1.2.1.1.1"), c.errorIndexRecord ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SnmpChannelBadAnswerTest,
    ::testing::Values(
        BadAnswer{"another name", [](uint32_t id) { return Response(0xA2, 0, Binding(kSysObject0, kHello), id); },
                  MV_E_NOT_OPEN, false},
        BadAnswer{"noSuchName echoing the name asked for",
                  [](uint32_t id) {
                      return Response(0xA2, 2, Binding(kSysDescrNoIndex, {0x05, 0x00}), id);
                  },
                  MV_E_NOT_OPEN, true},
        BadAnswer{"noSuchName naming another object",
                  [](uint32_t id) {
                      return Response(0xA2, 2, Binding(kSysDescr0, {0x05, 0x00}), id);
                  },
                  kSnmpErrorAnswer, true},
        BadAnswer{"genErr echoing the name asked for",
                  [](uint32_t id) {
                      return Response(0xA2, 5, Binding(kSysDescrNoIndex, {0x05, 0x00}), id);
                  },
                  kSnmpErrorAnswer, true},
        BadAnswer{"tooBig with another name",
                  [](uint32_t id) {
                      return Response(0xA2, 1, Binding(kSysObject0, {0x05, 0x00}), id);
                  },
                  kSnmpErrorAnswer, true},
        BadAnswer{"value cut short inside a sound message",
                  [](uint32_t id) {
                      return Response(0xA2, 0, Binding(kSysDescr0, {0x04, 0x09, 'h', 'e', 'l', 'l', 'o'}), id);
                  },
                  MV_E_NOT_OPEN, false}),
    testsupport::NameFromWhat());

// A datagram from the printer whose header cannot be read cannot be matched
// to the request: it is skipped like a stale answer and the wait goes on for
// the real one (taken as "no binding", it would read as "nobody holds the
// printer").
struct Unreadable {
    const char* what;
    std::function<V(uint32_t id)> make;
};

class SnmpChannelUnreadableTest : public SnmpChannelTest, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(SnmpChannelUnreadableTest, IsSkippedAndTheAnswerAfterItTaken) {
    const Unreadable& c = GetParam();
    START_OR_SKIP([&c](uint32_t id) {
        return std::vector<Answer>{{c.make(id)}, {Response(0xA2, 0, Binding(kSysDescr0, kHello), id), 30}};
    });
    SharedBuffer value;
    ASSERT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK);
    EXPECT_EQ(Bytes(value), (V{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(CountRecords("Stale Response"), 1u);
    EXPECT_EQ(CountRecords("ErrorIndex"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, SnmpChannelUnreadableTest,
    ::testing::Values(
        Unreadable{"pdu tag 0xA5", [](uint32_t id) { return Response(0xA5, 0, Binding(kSysDescr0, kHello), id); }},
        Unreadable{"datagram cut short",
                   [](uint32_t id) {
                       V v = Response(0xA2, 0, Binding(kSysDescr0, kHello), id);
                       v.pop_back();
                       return v;
                   }},
        Unreadable{"request-id not an integer",
                   [](uint32_t) {
                       return Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00},
                                             Tlv(0xA2, With({0x04, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00},
                                                            Tlv(0x30, Binding(kSysDescr0, kHello))))));
                   }},
        Unreadable{"not SNMP",
                   [](uint32_t) {
                       return V{'h', 'e', 'l', 'l', 'o'};
                   }}),
    testsupport::NameFromWhat());

// A run of skipped answers writes one record, also over several queries; a
// matching answer re-arms it.
TEST_F(SnmpChannelTest, StaleResponseRecordOncePerRun) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    START_OR_SKIP([seen](uint32_t id) {
        // Queries 0 and 1: two stale answers and no real one; query 2: a
        // stale one, then the answer; query 3: a stale one, then the answer.
        const int n = (*seen)++;
        std::vector<Answer> answers = {{Response(0xA2, 0, Binding(kSysDescr0, kHello), id - 1)}, {V{'x'}, 5}};
        if (n >= 2) answers.push_back({Response(0xA2, 0, Binding(kSysDescr0, kHello), id), 20});
        return answers;
    });
    SharedBuffer value;
    EXPECT_EQ(channel_.SendReceive(150, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_TIMEOUT);
    EXPECT_EQ(channel_.SendReceive(150, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_TIMEOUT);
    EXPECT_EQ(CountRecords("Stale Response"), 1u);
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK);
    EXPECT_EQ(CountRecords("Stale Response"), 1u);
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK);
    EXPECT_EQ(CountRecords("Stale Response"), 2u);
}

// A cancel ends the query even while stale answers keep arriving faster
// than the receive wait's slice: without a test of the flag after each one
// the query would run to the end of its time-out.
TEST_F(SnmpChannelTest, CancelEndsTheQueryUnderAStreamOfStaleAnswers) {
    START_OR_SKIP([](uint32_t) { return std::vector<Answer>{}; });
    std::atomic<bool> done{false};
    std::atomic<int> streamed{0};
    std::thread stream([&] {
        // Waits for the request, then sends stale answers every 2 ms until
        // the query has ended.
        while (!done && responder_->RequestCount() == 0) plat::SleepMs(1);
        while (!done) {
            responder_->SendNow(Response(0xA2, 0, Binding(kSysDescr0, kHello), 0x12345));
            if (++streamed == 20) channel_.Cancel();
            plat::SleepMs(2);
        }
    });
    SharedBuffer value = Buf({0xEE});
    // The time-out only bounds the test should the cancel be missed.
    const uint32_t r = channel_.SendReceive(10000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr);
    done = true;
    stream.join();
    EXPECT_EQ(r, MV_E_CANCELLED);
    EXPECT_EQ(Bytes(value), (V{0xEE}));
    EXPECT_GE(streamed.load(), 20);
}

TEST_F(SnmpChannelTest, NullOidTextOrClosedChannelIsRefusedWithoutSending) {
    SharedBuffer value;
    EXPECT_EQ(channel_.SendReceive(100, PLAT_W("1.3.6.1"), &value, nullptr), MV_E_FAILED);  // not opened
    START_OR_SKIP([](uint32_t id) {
        return std::vector<Answer>{{Response(0xA2, 0, Binding(kSysDescr0, kHello), id)}};
    });
    EXPECT_EQ(channel_.SendReceive(100, nullptr, &value, nullptr), MV_E_FAILED);
    channel_.Close();
    EXPECT_EQ(channel_.SendReceive(100, PLAT_W("1.3.6.1"), &value, nullptr), MV_E_FAILED);
    EXPECT_EQ(responder_->RequestCount(), 0u);
}

// One record for a run of time-outs; any other outcome of the exchange
// re-arms it, a found value or not.
TEST_F(SnmpChannelTest, TimeoutRecordOncePerRun) {
    // What each request gets, in the order sent: the responder may take up a
    // request after the next one was decided on (the short queries return at
    // once), so the plan goes by the request's place, not by a shared mode.
    // 0 silent, 1 answer, 2 answer with another name. The responder's thread
    // outlives this body's locals: the count is shared.
    auto seen = std::make_shared<std::atomic<int>>(0);
    START_OR_SKIP([seen](uint32_t id) {
        static constexpr int kPlan[] = {0, 0, 0, 1, 0, 2, 0};
        const int n = (*seen)++;
        const int m = n < 7 ? kPlan[n] : 0;
        if (m == 0) return std::vector<Answer>{};
        return std::vector<Answer>{{Response(0xA2, 0, Binding(m == 1 ? kSysDescr0 : kSysObject0, kHello), id)}};
    });
    const std::string timeoutRecord = "CEthernetSNMP::SendReceive,Timeout";
    SharedBuffer value;
    auto silent = [&] { return channel_.SendReceive(1, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr); };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(silent(), MV_E_TIMEOUT);
    EXPECT_EQ(CountRecords(timeoutRecord), 1u);
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK);
    EXPECT_EQ(silent(), MV_E_TIMEOUT);
    EXPECT_EQ(CountRecords(timeoutRecord), 2u);
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_NOT_OPEN);
    EXPECT_EQ(silent(), MV_E_TIMEOUT);
    EXPECT_EQ(CountRecords(timeoutRecord), 3u);
}

TEST_F(SnmpChannelTest, AllOnesTimeoutMeansTheSettingsDefaultAndZeroIsUsedAsIs) {
    ASSERT_TRUE(OpenSilent(400));
    SharedBuffer value;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel_.SendReceive(0xFFFFFFFF, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_TIMEOUT);
    EXPECT_GE(nettest::MsSince(start), 390u);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel_.SendReceive(0, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_TIMEOUT);
    EXPECT_LT(nettest::MsSince(start), 300u);
}

TEST_F(SnmpChannelTest, OpenTowardsPort161AndRefuseASecondOpen) {
    ASSERT_TRUE(OpenSilent());
    EXPECT_EQ(channel_.GetPort(), 161u);
    EXPECT_EQ(channel_.Open(settings_->get(), 0x77), MV_E_FAILED);
    channel_.Close();
    EXPECT_EQ(channel_.GetPort(), 0u);
}

using FailingOptionSnmp = nettest::FailingOption<CEthernetSNMP>;

TEST_F(SnmpChannelTest, FailingBufferOptionUndoesTheOpenWithOneRecord) {
    const std::map<int, int> both = {{plat::sockopt::kSendBuffer, 512}, {plat::sockopt::kReceiveBuffer, 512}};
    Settings settings(Dotted(SilentAddress()));
    for (const int failing : {0, plat::sockopt::kSendBuffer, plat::sockopt::kReceiveBuffer}) {
        SCOPED_TRACE(failing);
        ClearRecords();
        FailingOptionSnmp channel(nullptr);
        channel.failing = failing;
        if (failing == 0) {
            EXPECT_EQ(channel.Open(settings.get(), 0x77), MV_OK);
            EXPECT_EQ(channel.sizes, both);
            EXPECT_EQ(channel.GetPort(), 161u);
            EXPECT_EQ(CountRecords("setsockopt"), 0u);
            continue;
        }
        EXPECT_EQ(channel.Open(settings.get(), 0x77), MV_E_FAILED);
        EXPECT_EQ(channel.GetPort(), 0u);
        SharedBuffer value;
        EXPECT_EQ(channel.SendReceive(100, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_FAILED);
        // API,<id>,,setsockopt,0,<error>,<caller>,<socket>,ffff,<option>
        std::vector<std::string> records;
        for (const std::string& r : Records())
            if (r.find("setsockopt") != std::string::npos) records.push_back(r);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].rfind("API,77,,setsockopt,0,2747,CEthernetSNMP::Open,", 0), 0u) << records[0];
        const std::string tail = failing == plat::sockopt::kSendBuffer ? ",ffff,1001" : ",ffff,1002";
        EXPECT_EQ(records[0].substr(records[0].size() - tail.size()), tail) << records[0];
        channel.failing = 0;
        EXPECT_EQ(channel.Open(settings.get(), 0x77), MV_OK);  // closed, not half open
    }
}

// The community is a secret of the site: it is in every request and in no
// record, whatever goes wrong.
TEST_F(SnmpChannelTest, CommunityNeverReachesALogRecord) {
    SnmpSetCommunity(PLAT_W("s3cr3tC0mm"));
    auto round = std::make_shared<std::atomic<int>>(0);
    START_OR_SKIP([round](uint32_t id) {
        switch ((*round)++) {
        case 0: return std::vector<Answer>{{Response(0xA2, 2, Binding(kSysDescrNoIndex, kHello), id)}};
        case 1:
            return std::vector<Answer>{{Response(0xA2, 0, Binding(kSysDescr0, kHello), id + 1)},
                                       {Response(0xA2, 0, Binding(kSysDescr0, kHello), id), 10}};
        default: return std::vector<Answer>{};
        }
    });
    SharedBuffer value;
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_NOT_OPEN);
    EXPECT_EQ(channel_.SendReceive(1000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK);
    EXPECT_EQ(channel_.SendReceive(1, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_TIMEOUT);
    SnmpSetCommunity(nullptr);
    ASSERT_GE(Records().size(), 3u);
    for (const std::string& r : Records()) EXPECT_EQ(r.find("s3cr3tC0mm"), std::string::npos) << r;
    const std::vector<V> requests = responder_->Requests();
    ASSERT_FALSE(requests.empty());
    const std::string sent(requests[0].begin(), requests[0].end());
    EXPECT_NE(sent.find("s3cr3tC0mm"), std::string::npos);
}

// --- Against net-snmp's agent -----------------------------------------------------

// snmpd on the agent address, port 161, community "vantor"; a listener on
// port 9100 of the same address with one connection to it, so that the
// agent's TCP connection table has an entry for it.
class SnmpAgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plat::SocketStartup();
        const uint32_t address = AgentAddress();
        listener_ = plat::SocketOpenTcp();
        plat::SocketSetOptionInt(listener_, plat::sockopt::kSolSocket, plat::sockopt::kReuseAddr, 1);
        if (plat::SocketBind(listener_, {address, 9100}) != 0 || plat::SocketListen(listener_, 4) != 0) {
            skipReason_ = "cannot listen on " + Dotted(address) + ":9100";
            return;
        }
        client_ = plat::SocketOpenTcp();
        plat::SocketAddress peer;
        if (plat::SocketConnect(client_, {address, 9100}) != 0 ||
            (accepted_ = plat::SocketAccept(listener_, &peer)) == plat::kInvalidSocket) {
            skipReason_ = "cannot connect to the listener on " + Dotted(address) + ":9100";
            return;
        }
        skipReason_ = agent_.Start(address, "Marvane test agent");
    }

    static void TearDownTestSuite() {
        agent_.Stop();
        for (plat::Socket* s : {&client_, &accepted_, &listener_}) {
            if (*s != plat::kInvalidSocket) plat::SocketClose(*s);
            *s = plat::kInvalidSocket;
        }
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ClearRecords();
        settings_ = std::make_unique<Settings>(Dotted(AgentAddress()), 2000);
        ASSERT_EQ(channel_.Open(settings_->get(), 0x55), MV_OK);
    }

    CEthernetSNMP channel_{nullptr};
    std::unique_ptr<Settings> settings_;

    static inline std::string skipReason_;
    static inline snmptest::SnmpdAgent agent_;
    static inline plat::Socket listener_ = plat::kInvalidSocket;
    static inline plat::Socket client_ = plat::kInvalidSocket;
    static inline plat::Socket accepted_ = plat::kInvalidSocket;
};

TEST_F(SnmpAgentTest, SystemDescription) {
    SharedBuffer value, name;
    ASSERT_EQ(channel_.SendReceive(2000, PLAT_W("1.3.6.1.2.1.1.1"), &value, &name), MV_OK);
    const V text = Bytes(value);
    EXPECT_EQ(std::string(text.begin(), text.end()), "Marvane test agent");
    EXPECT_EQ(Bytes(name), Bytes(Oid("1.3.6.1.2.1.1.1.0")));
}

TEST_F(SnmpAgentTest, TcpConnectionTableEntryOfPort9100) {
    const std::string query = "1.3.6.1.2.1.6.13.1.3." + Dotted(AgentAddress()) + ".9100";
    SharedBuffer value, name;
    ASSERT_EQ(channel_.SendReceive(2000, W(query).c_str(), &value, &name), MV_OK);
    EXPECT_TRUE(SnmpOidStartsWith(name, Oid(query)));
    EXPECT_EQ(Bytes(value), (V{0x23, 0x8C}));  // tcpConnLocalPort 9100
}

TEST_F(SnmpAgentTest, ObjectTheAgentDoesNotHave) {
    SharedBuffer value = Buf({0xEE});
    EXPECT_EQ(channel_.SendReceive(2000, PLAT_W("1.3.6.1.9.9.9"), &value, nullptr), MV_E_NOT_OPEN);
    EXPECT_EQ(Bytes(value), (V{0xEE}));
    EXPECT_EQ(CountRecords("ErrorIndex : 1.3.6.1.9.9.9"), 1u);
}

}  // namespace
