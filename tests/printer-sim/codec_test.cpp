/*
 * Checks the byte formats of the Veldo control datagram and of SNMP messages in memory, with no
 * socket or printer involved. The Veldo tests use headers made by the separate ControlDatagram
 * helper, so Build is not measured against itself. The SNMP tests go from the parts up: object
 * identifiers, integers and lengths against bytes written out by hand, then messages from
 * SampleRequest that are encoded and handed to Decode intact, cut short or altered.
 */
#include "snmp.h"
#include "veldo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/control_datagram.h"

namespace printersim {
namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::ControlDatagram;

TEST(Veldo, BuildWritesTheBigEndianHeader) {
    const Bytes data = {1, 2, 3};
    const Bytes p = veldo::Build('q', 0x03000010, 0xF000, data);
    Bytes expected = ControlDatagram("VELDO", 'q', 0x03000010, 0xF000, 3);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(p, expected);
}

// The 14-byte header and 498 data bytes fill the 512-byte limit; the length field at bytes 12 and
// 13 must hold the cut size, 0x01F2, not 600.
TEST(Veldo, BuildCutsDataTo498Bytes) {
    const Bytes p = veldo::Build('C', 1, 0, Bytes(600, 0xAB));
    ASSERT_EQ(p.size(), 512u);
    EXPECT_EQ(p[12], 0x01);
    EXPECT_EQ(p[13], 0xF2);  // 498
}

struct ParseCase {
    const char* name;
    Bytes datagram;
    veldo::ParseResult result;
    size_t dataSize;
};

// Appends bytes without touching the header's length field, so the two can disagree.
Bytes WithData(Bytes header, size_t extra) {
    header.resize(header.size() + extra, 0x55);
    return header;
}

class VeldoParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VeldoParse, AcceptsOnlyWhatFits) {
    const ParseCase& c = GetParam();
    veldo::Message m;
    ASSERT_EQ(veldo::Parse(c.datagram.data(), c.datagram.size(), &m), c.result);
    if (c.result == veldo::ParseResult::Ok) {
        EXPECT_EQ(m.type, 'Q');
        EXPECT_EQ(m.command, 0x03000014u);
        EXPECT_EQ(m.data.size(), c.dataSize);
    }
}

// The cases sit on the limits: 13 bytes is one short of a header, 14 + 499 is one over 512, and a
// length of 4 with 3 bytes present reaches past the end. Five bytes with a length of 2 pass, and
// the message keeps 2.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, VeldoParse,
    ::testing::Values(
        ParseCase{"HeaderOnly", ControlDatagram("VELDO", 'Q', 0x03000014, 0, 0), veldo::ParseResult::Ok, 0},
        ParseCase{"TrailingBytesIgnored", WithData(ControlDatagram("VELDO", 'Q', 0x03000014, 0, 2), 5),
                  veldo::ParseResult::Ok, 2},
        ParseCase{"ThirteenBytes", Bytes(13, 'V'), veldo::ParseResult::TooShort, 0},
        ParseCase{"Over512", WithData(ControlDatagram("VELDO", 'Q', 0x03000014, 0, 0), 499),
                  veldo::ParseResult::TooLong, 0},
        ParseCase{"WrongMagic", ControlDatagram("VELDX", 'Q', 0x03000014, 0, 0), veldo::ParseResult::BadMagic, 0},
        ParseCase{"LengthBeyondDatagram", WithData(ControlDatagram("VELDO", 'Q', 0x03000014, 0, 4), 3),
                  veldo::ParseResult::BadLength, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnmpOid, TextRoundTripAndRejects) {
    snmp::Oid oid;
    ASSERT_TRUE(snmp::ParseOid("1.3.6.1.4.1.9473.3.1.3.1.7.21.0", &oid));
    EXPECT_EQ(snmp::OidText(oid), "1.3.6.1.4.1.9473.3.1.3.1.7.21.0");
    ASSERT_TRUE(snmp::ParseOid(".1.3.6", &oid));
    EXPECT_EQ(oid, (snmp::Oid{1, 3, 6}));
    // 99999999999 does not fit the 32 bits of a sub-identifier; the others have a missing or
    // non-numeric part.
    for (const char* bad : {"", ".", "1..3", "1.3.", "1.x", "1.3.99999999999"})
        EXPECT_FALSE(snmp::ParseOid(bad, &oid)) << bad;
}

// The first two numbers share one value, 40 * 1 + 3 = 0x2B. 9473 is 74 * 128 + 1, so it becomes
// 0xCA 0x01, with the top bit set on each byte but the last.
TEST(SnmpOid, EncodesSubIdentifiersInBase128) {
    EXPECT_EQ(snmp::EncodeOidContent({1, 3, 6, 1, 4, 1, 9473}), (Bytes{0x2B, 6, 1, 4, 1, 0xCA, 0x01}));
    EXPECT_EQ(snmp::EncodeOidContent({1, 3, 6, 1, 2, 1, 6, 13, 1, 3, 0xFFFFFFFFu}),
              (Bytes{0x2B, 6, 1, 2, 1, 6, 13, 1, 3, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}));
    // 40 * 2 + 100 = 180 no longer fits 7 bits, so it is split as 1 * 128 + 52.
    EXPECT_EQ(snmp::EncodeOidContent({2, 100}), (Bytes{0x81, 0x34}));
}

// A leading zero byte keeps a positive number from reading as negative: 128 alone would be 0x80,
// which is -128.
TEST(SnmpInteger, ShortestTwosComplement) {
    // clang-format off
    const std::pair<int64_t, Bytes> cases[] = {{0, {0}},           {127, {0x7F}},          {128, {0, 0x80}},
                                               {-1, {0xFF}},       {-129, {0xFF, 0x7F}},   {9100, {0x23, 0x8C}},
                                               {50123, {0, 0xC3, 0xCB}}, {0xFFFFFFFFll, {0, 0xFF, 0xFF, 0xFF, 0xFF}}};
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(snmp::Integer(c.first).content, c.second) << c.first;
}

// Up to 127 the byte is the length itself; beyond that, 0x80 plus the count of length bytes comes
// first, so 300 is 0x82 then 0x012C.
TEST(SnmpLength, ShortAndLongForms) {
    EXPECT_EQ(snmp::EncodeLength(127), (Bytes{0x7F}));
    EXPECT_EQ(snmp::EncodeLength(200), (Bytes{0x81, 0xC8}));
    EXPECT_EQ(snmp::EncodeLength(300), (Bytes{0x82, 0x01, 0x2C}));
}

snmp::Message SampleRequest() {
    snmp::Message m;
    m.community = {'v', 'a', 'n', 't', 'o', 'r'};
    m.pduType = snmp::tag::kGetNextRequest;
    m.requestId = 0x12345678;
    m.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 1}, snmp::Null()});
    // 300 bytes force long-form lengths, which the round trip and the truncation tests then cover.
    m.bindings.push_back({{1, 3, 6, 1, 4, 1, 9473, 3, 1, 3, 1, 7, 21}, snmp::OctetString(std::string(300, 'x'))});
    return m;
}

TEST(SnmpMessage, EncodeDecodeRoundTrip) {
    const snmp::Message m = SampleRequest();
    const Bytes wire = snmp::Encode(m);
    snmp::Message back;
    std::string why;
    ASSERT_TRUE(snmp::Decode(wire.data(), wire.size(), &back, &why)) << why;
    EXPECT_EQ(back.community, m.community);
    EXPECT_EQ(back.pduType, m.pduType);
    EXPECT_EQ(back.requestId, m.requestId);
    ASSERT_EQ(back.bindings.size(), 2u);
    EXPECT_EQ(back.bindings[0].name, m.bindings[0].name);
    EXPECT_EQ(back.bindings[1].value.content, m.bindings[1].value.content);
}

TEST(SnmpMessage, DecodeRejectsEveryTruncationAndTrailingBytes) {
    const Bytes wire = snmp::Encode(SampleRequest());
    snmp::Message m;
    for (size_t n = 0; n < wire.size(); ++n) EXPECT_FALSE(snmp::Decode(wire.data(), n, &m, nullptr)) << n;
    Bytes longer = wire;
    longer.push_back(0);
    EXPECT_FALSE(snmp::Decode(longer.data(), longer.size(), &m, nullptr));
}

TEST(SnmpMessage, DecodeRejectsIndefiniteAndOversizedLengths) {
    Bytes wire = snmp::Encode(SampleRequest());
    Bytes indefinite = wire;
    // Byte 1 begins the length of the outer sequence; 0x80 there means indefinite length.
    indefinite[1] = 0x80;
    snmp::Message m;
    EXPECT_FALSE(snmp::Decode(indefinite.data(), indefinite.size(), &m, nullptr));
    // Claims 4294967295 bytes where 3 follow.
    const Bytes huge = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x00};
    EXPECT_FALSE(snmp::Decode(huge.data(), huge.size(), &m, nullptr));
}

}  // namespace
}  // namespace printersim
