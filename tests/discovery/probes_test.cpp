// The search's datagrams, built with the module's code and read by the
// simulator's independent SNMP and control-protocol code, and the answers
// the simulator's code builds read back.
#include "probes.h"

#include <gtest/gtest.h>

#include "snmp.h"
#include "veldo.h"

namespace discovery {
namespace {

namespace sim = printersim::snmp;

sim::Message Decode(const Bytes& bytes) {
    sim::Message m;
    std::string why;
    EXPECT_TRUE(sim::Decode(bytes.data(), bytes.size(), &m, &why)) << why;
    return m;
}

sim::Oid Oid(const char* text) {
    sim::Oid oid;
    EXPECT_TRUE(sim::ParseOid(text, &oid)) << text;
    return oid;
}

// An agent's answer to request: the given bindings, or an error status.
Bytes Answer(const sim::Message& request, std::vector<sim::VarBind> bindings, int64_t errorStatus = 0) {
    sim::Message m;
    m.version = 0;
    m.community = request.community;
    m.pduType = sim::tag::kGetResponse;
    m.requestId = request.requestId;
    m.errorStatus = errorStatus;
    m.errorIndex = errorStatus != 0 ? 1 : 0;
    m.bindings = errorStatus != 0 ? request.bindings : std::move(bindings);
    return sim::Encode(m);
}

TEST(ProbesTest, SystemQueryAsksForTheDescriptionAndObjectIdentifier) {
    ASSERT_TRUE(LoadCommunity());
    const SnmpRequest request = BuildSystemQuery();
    const sim::Message m = Decode(request.bytes);
    EXPECT_EQ(m.version, 0);
    EXPECT_EQ(m.pduType, sim::tag::kGetNextRequest);
    EXPECT_EQ(m.requestId, request.requestId);
    EXPECT_EQ(std::string(m.community.begin(), m.community.end()), "vantor");
    ASSERT_EQ(m.bindings.size(), 2u);
    EXPECT_EQ(sim::OidText(m.bindings[0].name), "1.3.6.1.2.1.1.1");
    EXPECT_EQ(sim::OidText(m.bindings[1].name), "1.3.6.1.2.1.1.2");

    sim::Value objectId{sim::tag::kObjectId, sim::EncodeOidContent(Oid("1.3.6.1.4.1.9473.1.2"))};
    const Bytes answer = Answer(m, {{Oid("1.3.6.1.2.1.1.1.0"), sim::OctetString(std::string("Label printer"))},
                                    {Oid("1.3.6.1.2.1.1.2.0"), objectId}});
    SystemReply r = ReadSystemReply(answer.data(), answer.size(), request.requestId);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.description, "Label printer");
    EXPECT_EQ(r.objectId, "1.3.6.1.4.1.9473.1.2");

    // Another request's answer, and bytes that are no SNMP, are not answers.
    EXPECT_FALSE(ReadSystemReply(answer.data(), answer.size(), request.requestId + 1).answered);
    const Bytes junk = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(ReadSystemReply(junk.data(), junk.size(), request.requestId).answered);
    // An agent that answers with an error has still answered.
    const Bytes error = Answer(m, {}, sim::error::kNoSuchName);
    r = ReadSystemReply(error.data(), error.size(), request.requestId);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.description, "");
}

TEST(ProbesTest, ListenerQueryFindsOnlyAListeningRowOnPort9100) {
    const uint32_t own = 0x0A4D0004;  // 10.77.0.4
    struct Case {
        uint32_t local;   // the row the query asks about: 0 or own
        const char* row;  // the binding's name the agent returns
        int64_t state;
        bool listener;
    };
    const char* base = "1.3.6.1.2.1.6.13.1.1";
    const Case cases[] = {
        {0, "1.3.6.1.2.1.6.13.1.1.0.0.0.0.9100.0.0.0.0.0", 2, true},
        {own, "1.3.6.1.2.1.6.13.1.1.10.77.0.4.9100.0.0.0.0.0", 2, true},
        // An established connection sorts after the listener: no listener.
        {own, "1.3.6.1.2.1.6.13.1.1.10.77.0.4.9100.10.77.0.1.50000", 5, false},
        // The next row is another port or another address, or the next column.
        {0, "1.3.6.1.2.1.6.13.1.1.0.0.0.0.9101.0.0.0.0.0", 2, false},
        {own, "1.3.6.1.2.1.6.13.1.1.10.77.0.5.9100.0.0.0.0.0", 2, false},
        {0, "1.3.6.1.2.1.6.13.1.2.0.0.0.0.22.0.0.0.0.0", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const SnmpRequest request = BuildListenerQuery(c.local);
        const sim::Message m = Decode(request.bytes);
        ASSERT_EQ(m.bindings.size(), 1u);
        EXPECT_EQ(sim::OidText(m.bindings[0].name),
                  std::string(base) + (c.local == 0 ? ".0.0.0.0.9100" : ".10.77.0.4.9100"));
        const Bytes answer = Answer(m, {{Oid(c.row), sim::Integer(c.state)}});
        const ListenerReply r = ReadListenerReply(answer.data(), answer.size(), request.requestId, c.local);
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.listener, c.listener);
    }
}

TEST(ProbesTest, IdentificationQueryAndItsReply) {
    const Bytes query = BuildIdentificationQuery();
    printersim::veldo::Message m;
    ASSERT_EQ(printersim::veldo::Parse(query.data(), query.size(), &m), printersim::veldo::ParseResult::Ok);
    EXPECT_EQ(m.type, 'Q');
    EXPECT_EQ(m.command, 0u);
    EXPECT_TRUE(m.data.empty());

    struct Case {
        char type;
        uint32_t command;
        std::string data;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {'q', 0, std::string("NV-K100 printer-sim\0rest", 24) + std::string(40, 'x'), true, "NV-K100 printer-sim"},
        {'q', 0, std::string(40, 'A'), true, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},  // 32 bytes at most
        {'q', 0, "", true, ""},
        {'Q', 0, "echo", false, ""},             // the query itself coming back
        {'q', 0x03000010, "status", false, ""},  // another command's reply
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes reply = printersim::veldo::Build(c.type, c.command, 0,
                                                     reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
        std::string text = "unchanged";
        EXPECT_EQ(ReadIdentificationReply(reply.data(), reply.size(), &text), c.ok);
        if (c.ok) EXPECT_EQ(text, c.text);
    }
    const Bytes shortOne = {'V', 'E', 'L', 'D', 'O', 'q', 0, 0, 0};
    std::string text;
    EXPECT_FALSE(ReadIdentificationReply(shortOne.data(), shortOne.size(), &text));
}

TEST(ProbesTest, ObjectIdentifierText) {
    struct Case {
        Bytes element;
        const char* text;
    };
    const Case cases[] = {
        {{0x06, 0x03, 0x2B, 0x06, 0x01}, "1.3.6.1"},
        {{0x06, 0x07, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xCA, 0x01}, "1.3.6.1.4.1.9473"},
        {{0x06, 0x01, 0x00}, "0.0"},
        {{0x06, 0x02, 0x88, 0x37}, "2.999"},
        {{0x06, 0x02, 0x2B, 0x86}, ""},  // cut in a sub-identifier
        {{0x04, 0x01, 0x2B}, ""},        // not an OBJECT IDENTIFIER
        {{0x06, 0x05, 0x2B}, ""},        // shorter than its length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OidElementText(c.element.data(), c.element.size()), c.text);
    }
}

}  // namespace
}  // namespace discovery
