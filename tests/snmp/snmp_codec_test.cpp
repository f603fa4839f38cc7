/*
 * Pins the SNMP codec to exact bytes: requests and their BER parts are encoded and compared with
 * hand-written arrays, and hand-built responses are walked, searched and checked. Many decoder
 * inputs are cut short, oversized or mistyped, and the expected results fix what the codec reports
 * then. Larger tests join both directions, building a request and reading its id back. The
 * request-id counter and the community are process-wide, so a test that expects a certain id
 * stores it first, and the community tests put the default back because the expected requests
 * contain it.
 */
#include "snmp/snmp_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "snmp/snmp_test_util.h"
#include "support/case_names.h"

namespace {

using snmptest::Binding;
using snmptest::Buf;
using snmptest::Bytes;
using snmptest::Oid;
using snmptest::Response;
using snmptest::Tlv;
using V = std::vector<uint8_t>;

// The request-id counter as the process found it before any test ran.
uint32_t g_requestIdAtStart = 0xDEADBEEF;

// gtest runs SetUp before the first test, so the counter is copied before any test stores a value
// of its own in it.
class RequestIdAtStart : public ::testing::Environment {
public:
    void SetUp() override { g_requestIdAtStart = SnmpRequestId.load(); }
};
// Initialising this at namespace scope registers the environment before the tests are run. gtest
// takes ownership of the object, so it must not be deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RequestIdAtStart);

// Takes v by value, so the caller's vector stays as it was and calls can be nested to chain
// several pieces.
V With(V v, const V& tail) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// Widens char by char without decoding, so it is right for ASCII only; a UTF-8 sequence would
// become one wide character per byte.
plat::wstring W(const std::string& ascii) { return plat::wstring(ascii.begin(), ascii.end()); }

// --- OBJECT IDENTIFIER text ---------------------------------------------

struct OidCase {
    const char* text;
    V expected;  // empty: the encoding fails
};

class SnmpMakeOidTest : public ::testing::TestWithParam<OidCase> {};

TEST_P(SnmpMakeOidTest, EncodesDottedText) {
    const OidCase& c = GetParam();
    // The string made by W lives until the end of the full expression, so the pointer from c_str()
    // is good for the whole call.
    EXPECT_EQ(Bytes(SnmpMakeOid(W(c.text).c_str())), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SnmpMakeOidTest,
    ::testing::ValuesIn(std::vector<OidCase>{
        {"1.3.6.1.2.1.1.1", {0x06, 0x07, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01}},
        {"1.3.6.1.4.1.9473.3.1.3.1.7.21",
         {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xCA, 0x01, 0x03, 0x01, 0x03, 0x01, 0x07, 0x15}},
        {"1.3.6.1.128", {0x06, 0x05, 0x2B, 0x06, 0x01, 0x81, 0x00}},
        {"1.3.6.1.16383", {0x06, 0x05, 0x2B, 0x06, 0x01, 0xFF, 0x7F}},
        {"1.3.6.1.16384", {}},
        {"1.3.6.1.4294967295", {}},
        {"2B.6.1", {0x06, 0x03, 0x2B, 0x06, 0x01}},
        {"1.3.6.1", {0x06, 0x03, 0x2B, 0x06, 0x01}},
        {"1.3", {0x06, 0x02, 0x01, 0x03}},
        {"1.3.", {0x06, 0x01, 0x2B}},
        {"", {0x06, 0x00}},
        {"1.3.6.1x.5", {0x06, 0x03, 0x2B, 0x06, 0x01}},
        {"1.3.6.1.2.", {0x06, 0x04, 0x2B, 0x06, 0x01, 0x02}},
        {"1.3..6", {0x06, 0x03, 0x2B, 0x00, 0x06}},
        {"x", {0x06, 0x01, 0x00}},
        {"1.3.6.1.2.1.6.13.1.3.127.0.0.1.9100",
         {0x06, 0x0F, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x06, 0x0D, 0x01, 0x03, 0x7F, 0x00, 0x00, 0x01, 0xC7, 0x0C}},
    }));

// Failure shows as an empty buffer with not even a tag, and a null pointer is reported the same
// way as an oversized component.
TEST(SnmpMakeOid, NullTextFails) { EXPECT_TRUE(SnmpMakeOid(nullptr).Empty()); }

// The content may hold at most 1021 bytes, whether the last sub-identifier
// takes one byte or two.
TEST(SnmpMakeOid, ContentLimitIs1021Bytes) {
    // The encoded content has 1 + ones + (bytes of last) bytes: "1.3." gives 0x2B and each "1."
    // one more. "200" takes two bytes, 81 48.
    auto text = [](size_t ones, const char* last) {
        std::string t = "1.3.";
        for (size_t i = 0; i < ones; ++i) t += "1.";
        return W(t + last);
    };
    // 0x2B + 1019 ones + one byte = 1021.
    const SharedBuffer fits = SnmpMakeOid(text(1019, "1").c_str());
    // The 4 bytes in front are the tag, 0x82 for two length bytes, and the length itself: 1021 =
    // 0x03FD.
    ASSERT_EQ(fits.Length(), 4u + 1021u);
    EXPECT_EQ(V(fits.Data(), fits.Data() + 4), (V{0x06, 0x82, 0x03, 0xFD}));
    // 1022 bytes.
    EXPECT_TRUE(SnmpMakeOid(text(1020, "1").c_str()).Empty());
    // 0x2B + 1018 ones + two bytes = 1021; one more one makes 1022.
    EXPECT_EQ(SnmpMakeOid(text(1018, "200").c_str()).Length(), 4u + 1021u);
    EXPECT_TRUE(SnmpMakeOid(text(1019, "200").c_str()).Empty());
    // Far more components than fit stop at the limit.
    EXPECT_TRUE(SnmpMakeOid(text(5000, "1").c_str()).Empty());
}

// --- Element encoders ---------------------------------------------------

TEST(BerMakeTlv, LengthForms) {
    struct Case {
        // The values sit on both sides of each change of form: up to 127 the length is one byte,
        // up to 255 it is 81 and one byte, up to 65535 it is 82 and two. 65536 would need a third
        // length byte, and the encoder gives no element for it.
        size_t contentLength;
        V header;  // empty: no element
    };
    // clang-format off
    const Case cases[] = {
        {0, {0x04, 0x00}},          {1, {0x04, 0x01}},         {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},  {200, {0x04, 0x81, 0xC8}}, {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}}, {300, {0x04, 0x82, 0x01, 0x2C}}, {65535, {0x04, 0x82, 0xFF, 0xFF}},
        {65536, {}},                {70000, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        const V content(c.contentLength, 0x5A);
        const SharedBuffer element = BerMakeTlv(0x04, Buf(content));
        if (c.header.empty()) {
            EXPECT_TRUE(element.Empty()) << c.contentLength;
            continue;
        }
        // The whole element is compared, so a right header with missing or shifted content still
        // fails.
        V expected = c.header;
        expected.insert(expected.end(), content.begin(), content.end());
        EXPECT_EQ(Bytes(element), expected) << c.contentLength;
    }
}

TEST(BerMakeInteger, ShortestFormForEachRange) {
    // A zero byte goes in front where the top bit would otherwise make the number negative: 128 is
    // 00 80, not 80. From 0x80000000 up this stops and the four bytes go out as they are, so such
    // a value reads as a negative 32-bit INTEGER. Request-ids depend on this, since
    // SnmpReadRequestId turns them back into the same 32 bits.
    const std::pair<uint32_t, V> cases[] = {
        {0, {0x02, 0x01, 0x00}},
        {127, {0x02, 0x01, 0x7F}},
        {128, {0x02, 0x02, 0x00, 0x80}},
        {0x7FFF, {0x02, 0x02, 0x7F, 0xFF}},
        {0x8000, {0x02, 0x03, 0x00, 0x80, 0x00}},
        {0x7FFFFF, {0x02, 0x03, 0x7F, 0xFF, 0xFF}},
        {0x800000, {0x02, 0x04, 0x00, 0x80, 0x00, 0x00}},
        {0x12345678, {0x02, 0x04, 0x12, 0x34, 0x56, 0x78}},
        {0x80000000, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
        {0xFFFFFFFF, {0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) EXPECT_EQ(Bytes(BerMakeInteger(c.first)), c.second) << std::hex << c.first;
}

TEST(BerMakeNull, IsTheNullElementAlsoWhenFirstUsedByManyThreads) {
    // Sized before the threads start, so each thread writes a slot of its own, the vector never
    // reallocates and no lock is needed.
    std::vector<V> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value, because the loop has moved on by the time a thread reads
        // it.
        threads.emplace_back([&seen, i] { seen[i] = Bytes(BerMakeNull()); });
    }
    // The joins come before any slot is read; they order the threads' writes before the
    // comparison.
    for (auto& t : threads) t.join();
    for (const V& element : seen) EXPECT_EQ(element, (V{0x05, 0x00}));
}

TEST(ConcatBuffers, JoinsAndPassesThroughEmpty) {
    EXPECT_EQ(Bytes(ConcatBuffers(Buf({1, 2}), Buf({3}))), (V{1, 2, 3}));
    const SharedBuffer a = Buf({7, 8});
    // Comparing the pointers shows that joining with an empty buffer hands back the same block and
    // not an equal copy.
    EXPECT_EQ(ConcatBuffers(a, SharedBuffer()).Data(), a.Data());
    EXPECT_EQ(ConcatBuffers(SharedBuffer(), a).Data(), a.Data());
    EXPECT_TRUE(ConcatBuffers(SharedBuffer(), SharedBuffer()).Empty());
    // A zero is a real byte to append, not an end mark, so the length must grow by one.
    EXPECT_EQ(Bytes(AppendByte(Buf({1}), 0)), (V{1, 0}));
    EXPECT_EQ(Bytes(AppendByte(SharedBuffer(), 9)), (V{9}));
    const uint8_t head[] = {0x30, 0x02};
    EXPECT_EQ(Bytes(PrependBytes(head, 2, Buf({5, 0}))), (V{0x30, 0x02, 5, 0}));
}

// --- Requests -------------------------------------------------------------

V RequestBytes(uint8_t id, const V& bindings) {
    // Works from the inside out, since each length needs its content finished first. The id is
    // written as one content byte, so it must stay below 0x80; from 128 up the encoder would use
    // two. The two integers after it are error-status and error-index, both 0.
    V pdu = {0x02, 0x01, id, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
    const V list = Tlv(0x30, bindings);
    pdu.insert(pdu.end(), list.begin(), list.end());
    // Version 0 and the default community. A test that changes the community has to restore it, or
    // this expectation no longer fits.
    V message = {0x02, 0x01, 0x00, 0x04, 0x06, 'v', 'a', 'n', 't', 'o', 'r'};
    const V p = Tlv(0xA1, pdu);
    message.insert(message.end(), p.begin(), p.end());
    return Tlv(0x30, message);
}

TEST(SnmpBuildRequest, GetNextRequestForOneObject) {
    SnmpRequestId.store(5);
    // The lengths nest: the name (9 bytes) and the null (2) make 0x0B, its header makes the list
    // 0x0D, three integers of 3 bytes plus the list with its header make 9 + 15 = 0x18, and
    // version, community and PDU make 3 + 8 + 26 = 0x25.
    const V expected = {0x30, 0x25, 0x02, 0x01, 0x00, 0x04, 0x06, 'v',  'a',  'n',  't',  'o',  'r',
                        0xA1, 0x18, 0x02, 0x01, 0x05, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0D,
                        0x30, 0x0B, 0x06, 0x07, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x05, 0x00};
    EXPECT_EQ(Bytes(SnmpBuildRequest(SnmpMakeOid(PLAT_W("1.3.6.1.2.1.1.1")))), expected);
}

TEST(SnmpBuildRequest, BindingsInOrderAndFailedOidHoldsOnlyNull) {
    SnmpRequestId.store(9);
    std::vector<SharedBuffer> oids;
    oids.push_back(SnmpMakeOid(PLAT_W("1.3.6.1")));
    // An empty buffer is what SnmpMakeOid returns on failure. Its binding is kept with the null
    // alone, so the bindings after it keep their positions.
    oids.push_back(SharedBuffer());
    oids.push_back(SnmpMakeOid(PLAT_W("1.3.1")));
    const V bindings = {0x30, 0x07, 0x06, 0x03, 0x2B, 0x06, 0x01, 0x05, 0x00,  // 1.3.6.1
                        0x30, 0x02, 0x05, 0x00,                                // failed oid
                        0x30, 0x06, 0x06, 0x02, 0x2B, 0x01, 0x05, 0x00};       // 1.3.1
    EXPECT_EQ(Bytes(SnmpBuildRequest(std::move(oids))), RequestBytes(9, bindings));
    // Each request built takes the next id, so this one carries 10 after the 9 above. With no
    // names the list is still there, as 30 00.
    EXPECT_EQ(Bytes(SnmpBuildRequest(std::vector<SharedBuffer>())), RequestBytes(10, {}));
}

// Elements beyond 65535 content bytes cannot be encoded and come out empty,
// each at its own level: here the bindings list is left out.
TEST(SnmpBuildRequest, OversizedPartsComeOutEmpty) {
    std::string text = "1.3.";
    // Content is 0x2B and 1001 ones, 1002 bytes, and the header makes 1006. With the null that is
    // 1008, and the binding's own 4-byte header makes 1012.
    for (int i = 0; i < 1000; ++i) text += "1.";
    const SharedBuffer big = SnmpMakeOid(W(text + "1").c_str());  // 1006 bytes, binding 1012
    ASSERT_EQ(big.Length(), 1006u);
    SnmpRequestId.store(3);
    const V fits = Bytes(SnmpBuildRequest(std::vector<SharedBuffer>(63, big)));
    // 63 bindings of 1012 bytes are 63756. The list header makes 63760, the three integers and the
    // PDU header 63773, version and community 63784 = 0xF928, and the outer header 63788.
    ASSERT_EQ(fits.size(), 63788u);
    EXPECT_EQ(V(fits.begin(), fits.begin() + 4), (V{0x30, 0x82, 0xF9, 0x28}));
    SnmpRequestId.store(3);
    // 65 * 1012 = 65780 is over 65535, so the list comes out empty. The PDU around it is then
    // short again and is encoded with its three integers only.
    EXPECT_EQ(Bytes(SnmpBuildRequest(std::vector<SharedBuffer>(65, big))),
              Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x06, 'v', 'a', 'n', 't', 'o', 'r'},
                             Tlv(0xA1, {0x02, 0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}))));
}

// A child run of this program prints the id its first request would carry.
TEST(SnmpRequestId, PrintStartForParent) {
    // The variable is set only by the test below when it starts a child, so an ordinary run skips
    // this one.
    if (std::getenv("MARVANE_PRINT_REQUEST_ID") == nullptr) GTEST_SKIP() << "only in a child run";
    // Prints the saved value and not the live counter, which tests in this process may have
    // changed. The parent scans for exactly this wording, so both must change together.
    std::printf("request-id start %u\n", g_requestIdAtStart);
}

// Every load starts somewhere else below 2^31, and a forged answer cannot
// count on the first ids.
TEST(SnmpRequestId, StartsAtRandomPerLoadCountsUpAndWraps) {
    EXPECT_LT(g_requestIdAtStart, 0x80000000u);
    // Holds this process's start and those of two children. Equal values collapse in a set, so a
    // size of 3 means that all of them differ.
    std::set<uint32_t> starts = {g_requestIdAtStart};
    // The program's own path as it was started. If it is relative, the child is found only while
    // the working directory is unchanged.
    const std::string self = ::testing::internal::GetArgvs().at(0);
#ifdef _WIN32
    // No space stands before the &&, because cmd would make it part of the variable's value.
    const std::string set = "set MARVANE_PRINT_REQUEST_ID=1&& ";
#else
    const std::string set = "MARVANE_PRINT_REQUEST_ID=1 ";
#endif
    for (int run = 0; run < 2; ++run) {
        // The filter keeps the child to the printing test. Without it the child would run this
        // test too and start children of its own.
        FILE* child = popen((set + "\"" + self + "\" --gtest_filter=SnmpRequestId.PrintStartForParent").c_str(), "r");
        ASSERT_NE(child, nullptr);
        char line[256];
        unsigned start = 0;
        bool found = false;
        // Reads to the end even after a match, so the child can finish writing. The lines gtest
        // prints around the start do not match the pattern and are passed over.
        while (std::fgets(line, sizeof line, child) != nullptr) {
            if (std::sscanf(line, "request-id start %u", &start) == 1) found = true;
        }
        pclose(child);
        // Checked only after pclose, as a failing ASSERT leaves the function and would otherwise
        // leave the pipe open.
        ASSERT_TRUE(found) << "the child run printed no start";
        starts.insert(start);
    }
    EXPECT_EQ(starts.size(), 3u);

    SnmpRequestId.store(0xFFFFFFFF);
    // Both begin at 1, which neither request carries, so an output that was not written shows up
    // in the comparisons. The first id reads back as -1, hence the cast to unsigned below.
    int32_t first = 1, second = 1;
    ASSERT_TRUE(SnmpReadRequestId(SnmpBuildRequest(Oid("1.3.6.1")), &first));
    ASSERT_TRUE(SnmpReadRequestId(SnmpBuildRequest(Oid("1.3.6.1")), &second));
    EXPECT_EQ(static_cast<uint32_t>(first), 0xFFFFFFFFu);
    EXPECT_EQ(second, 0);
}

TEST(SnmpRequestId, ConcurrentRequestsNeverShareAnId) {
    SnmpRequestId.store(100);
    constexpr int kThreads = 8, kEach = 500;
    // One list per thread, created beforehand, so the threads share nothing but the codec's own
    // state.
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            const SharedBuffer oid = Oid("1.3.6.1.2.1.1.1");
            for (int i = 0; i < kEach; ++i) {
                int32_t id = 0;
                // An id that cannot be read is simply not recorded; the count of distinct ids
                // below then falls short and the test fails.
                if (SnmpReadRequestId(SnmpBuildRequest(oid), &id)) ids[t].push_back(static_cast<uint32_t>(id));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint32_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    // 4000 distinct ids with lowest 100 and highest 4099 fill that range completely, so the three
    // checks together prove no id was repeated and none was skipped.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 100u);
    EXPECT_EQ(*all.rbegin(), 100u + kThreads * kEach - 1);
}

// --- The walker -------------------------------------------------------------

struct TlvCase {
    const char* what;
    V input;
    uint8_t tag;
    // The content bytes, except for an OBJECT IDENTIFIER, where it is the whole element with its
    // header, ready to be used as a name.
    V value;
    // Where the walk goes on. For 02, 04, 06, 41 and 43 that is behind the content; for the other
    // tags in the table it is right behind the header, so the next read enters the content. It is
    // empty when the element does not fit the input.
    V rest;
};

// Among the cases are lengths meant to catch narrow arithmetic. 2^32 cut to 32 bits would be 0 and
// turn a refused element into an empty one with a rest. With 127 length bytes, leading zeros are
// harmless and a value of 1 is read as 1, while a 01 in the highest place must not be shifted out
// and lost.
class BerReadTlvTest : public ::testing::TestWithParam<TlvCase> {};

TEST_P(BerReadTlvTest, ReadsOneElement) {
    const TlvCase& c = GetParam();
    // Neither 0xEE is an expected result, so the checks also show that both outputs are written on
    // failure: unreadable input gives tag 0 and an empty value, and content cut short still
    // reports its tag.
    uint8_t tag = 0xEE;
    BerRange value = Buf({0xEE});
    const BerRange rest = BerReadTlv(Buf(c.input), &tag, &value);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(Bytes(value), c.value);
    EXPECT_EQ(Bytes(rest), c.rest);
}

// Builds an OCTET STRING header with count length bytes, highest first: count 5 and length 2^32
// give 04 85 01 00 00 00 00. count must be at most 127 to fit the low seven bits.
V LongLengthField(size_t count, uint64_t length) {
    V v = {0x04, static_cast<uint8_t>(0x80 | count)};
    // Places from 8 up are written as 0, because shifting a 64-bit value by 64 or more is
    // undefined.
    for (size_t i = count; i-- > 0;) v.push_back(i < 8 ? static_cast<uint8_t>(length >> (8 * i)) : 0);
    return v;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Elements, BerReadTlvTest,
    ::testing::ValuesIn(std::vector<TlvCase>{
        {"empty", {}, 0, {}, {}},
        {"one byte", {0x02}, 0, {}, {}},
        {"integer, nothing after", {0x02, 0x01, 0x05}, 0x02, {0x05}, {}},
        {"integer then more", {0x02, 0x01, 0x05, 0xAA}, 0x02, {0x05}, {0xAA}},
        {"sequence is entered", {0x30, 0x03, 0x02, 0x01, 0x05}, 0x30, {0x02, 0x01, 0x05}, {0x02, 0x01, 0x05}},
        {"pdu is entered", {0xA2, 0x02, 0x05, 0x00}, 0xA2, {0x05, 0x00}, {0x05, 0x00}},
        {"unknown tag is entered", {0x99, 0x01, 0x07}, 0x99, {0x07}, {0x07}},
        {"counter is stepped over", {0x41, 0x01, 0x07, 0x09}, 0x41, {0x07}, {0x09}},
        {"timeticks is stepped over", {0x43, 0x01, 0x07, 0x09}, 0x43, {0x07}, {0x09}},
        {"oid value is the whole element", {0x06, 0x03, 0x2B, 0x06, 0x01, 0xFF}, 0x06, {0x06, 0x03, 0x2B, 0x06, 0x01},
         {0xFF}},
        {"0x80 is length 0", {0x04, 0x80, 0xAA}, 0x04, {}, {0xAA}},
        {"long form with one length byte", With({0x04, 0x81, 0x02, 'h', 'i'}, {0x00}), 0x04, {'h', 'i'}, {0x00}},
        {"content cut short", {0x04, 0x03, 0x41, 0x42}, 0x04, {}, {}},
        {"long field longer than the buffer", {0x04, 0x81}, 0x04, {}, {}},
        {"two length bytes, one there", {0x04, 0x82, 0x00}, 0x04, {}, {}},
        {"length 2^32 - 1", With(LongLengthField(4, 0xFFFFFFFFull), {1, 2, 3}), 0x04, {}, {}},
        {"length 2^32", With(LongLengthField(5, 0x100000000ull), {1, 2, 3}), 0x04, {}, {}},
        {"length 2^64 - 1", With(LongLengthField(8, ~0ull), {1, 2, 3}), 0x04, {}, {}},
        {"127 length bytes, all ones", With(V{0x04, 0xFF}, V(127, 0xFF)), 0x04, {}, {}},
        {"127 length bytes, value 1", With(With(V{0x04, 0xFF}, V(126, 0x00)), {0x01, 'A', 'B'}), 0x04, {'A'}, {'B'}},
        {"127 length bytes, high byte set", With(With(V{0x04, 0xFF, 0x01}, V(126, 0x00)), {'A'}), 0x04, {}, {}},
    }),
    testsupport::NameFromWhat());
// clang-format on

TEST(BerReadTlv, OutputsMayBeAbsent) {
    EXPECT_EQ(Bytes(BerReadTlv(Buf({0x02, 0x01, 0x05, 0xAA}), nullptr, nullptr)), (V{0xAA}));
    BerRange value;
    // The sequence declares no content, yet the rest is the byte behind it: the rest of an entered
    // element runs to the end of the input, not to the end of the sequence.
    EXPECT_EQ(Bytes(BerReadValue(Buf({0x30, 0x00, 0x01}), &value)), (V{0x01}));
    EXPECT_TRUE(value.Empty());
}

// A walk over a whole message steps through the message's own bytes: every
// rest and value lies inside the one block, none is a copy.
TEST(BerReadTlv, WalksAMessageInPlace) {
    const V name = Bytes(Oid("1.3.6.1.2.1.1.1.0"));
    const SharedBuffer message =
        Buf(Response(0xA2, 0, With(Binding(name, {0x04, 0x02, 'h', 'i'}), Binding(name, {0x41, 0x01, 0x07}))));
    const uint8_t* const begin = message.Data();
    const uint8_t* const end = begin + message.Length();
    // An empty range passes without a look at its pointer, since it has no bytes that could lie
    // outside.
    auto inside = [&](const BerRange& r) { return r.Empty() || (r.Data() >= begin && r.Data() + r.Length() <= end); };
    BerRange rest = message;
    int steps = 0;
    uint8_t tag = 0;
    while (!rest.Empty()) {
        BerRange value;
        const BerRange next = BerReadTlv(rest, &tag, &value);
        ASSERT_TRUE(inside(value) && inside(next)) << "step " << steps;
        // Each step must move forward, which is what makes the walk end. An empty rest is left out
        // because it ends the loop anyway.
        if (!next.Empty()) EXPECT_GT(next.Data(), rest.Data());
        rest = next;
        ++steps;
    }
    // 30, 02, 04, A2, 02, 02, 02, 30, (30, 06, 04) twice; the last value is
    // the end of the message.
    EXPECT_EQ(steps, 14);
    EXPECT_EQ(tag, 0x41);
    // The whole range gives back the buffer itself, a part a copy of its bytes.
    EXPECT_EQ(BerRange(message).Buffer().Data(), begin);
    EXPECT_EQ(Bytes(BerRange(message).Sub(1, 2).Buffer()), (V{begin[1], begin[2]}));
    // A part that starts at the very end is empty, however many bytes are asked for.
    EXPECT_TRUE(BerRange(message).Sub(message.Length(), 5).Empty());
}

TEST(BerReadInteger, BigEndianLastFourBytesNoSignExtension) {
    struct Case {
        V input;
        bool isInteger;
        uint32_t value;
        V rest;
    };
    // Five content bytes keep the last four, so 01 02 03 04 05 gives 0x02030405. A single FF is
    // 255 here, whereas SnmpReadRequestId reads it as -1. No content, or content cut short, gives
    // 0. Another tag leaves the output as it was and ends the walk with an empty rest, even if
    // bytes follow.
    const Case cases[] = {
        {{0x02, 0x01, 0x7F}, true, 0x7F, {}},
        {{0x02, 0x02, 0x00, 0x80, 0x30}, true, 0x80, {0x30}},
        {{0x02, 0x01, 0xFF}, true, 0xFF, {}},
        {{0x02, 0x04, 0x80, 0x00, 0x00, 0x00}, true, 0x80000000u, {}},
        {{0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, true, 0x02030405u, {}},
        {{0x02, 0x00, 0x05, 0x00}, true, 0, {0x05, 0x00}},
        {{0x02, 0x03, 0x01}, true, 0, {}},  // cut short: no content, empty rest
        {{0x04, 0x01, 0x00, 0x02}, false, 0xEE, {}},
        {{}, false, 0xEE, {}},
    };
    for (const Case& c : cases) {
        uint32_t value = 0xEE;
        const BerRange rest = BerReadInteger(Buf(c.input), &value);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(Bytes(rest), c.rest);
    }
}

// --- Names ------------------------------------------------------------------

TEST(SnmpOidStartsWith, ByteWisePrefixOfWellFormedElements) {
    struct Case {
        V oid;
        V prefix;
        bool expected;
    };
    const V sysDescr = Bytes(Oid("1.3.6.1.2.1.1.1"));
    // Contents are compared, not headers: the first name has length byte 08 and the prefix 07, and
    // it still matches. A long-form length makes no difference either. Comparing bytes respects
    // components, since the last byte of a complete one has its high bit clear: a prefix ending in
    // 1 (01) does not match 128 (81 00).
    const Case cases[] = {
        {Bytes(Oid("1.3.6.1.2.1.1.1.0")), sysDescr, true},
        {sysDescr, sysDescr, true},
        {Bytes(Oid("1.3.6.1.2.1.1.2.0")), sysDescr, false},
        {Bytes(Oid("1.3.6.1.2.1.1")), sysDescr, false},  // shorter than the prefix
        {sysDescr, {0x06, 0x00}, true},                  // empty prefix content
        {sysDescr, {}, false},                           // no prefix element
        {{}, sysDescr, false},
        {{0x04, 0x07, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01}, sysDescr, false},       // not an OID
        {{0x06, 0x09, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01}, sysDescr, false},       // cut short
        {{0x06, 0x81, 0x07, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01}, sysDescr, true},  // long form
        {{0x06}, {0x06}, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(SnmpOidStartsWith(Buf(cases[i].oid), Buf(cases[i].prefix)), cases[i].expected) << "case " << i;
    }
}

TEST(SnmpOidContent, ContentOfWellFormedElement) {
    SharedBuffer content;
    EXPECT_TRUE(SnmpOidContent(Buf({0x06, 0x02, 0x2B, 0x06, 0xFF}), &content));
    EXPECT_EQ(Bytes(content), (V{0x2B, 0x06}));
    // Empty content is a success, so callers must go by the return value and not by whether the
    // buffer is empty.
    EXPECT_TRUE(SnmpOidContent(Buf({0x06, 0x80}), &content));
    EXPECT_TRUE(content.Empty());
    EXPECT_FALSE(SnmpOidContent(Buf({0x06}), &content));
    // 0x83 announces three length bytes and only one is there.
    EXPECT_FALSE(SnmpOidContent(Buf({0x06, 0x83, 0x00}), &content));
}

// --- Responses ---------------------------------------------------------------

const V kSysDescr0 = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00};
// Differs from kSysDescr0 in a single component, 2 instead of 1 before the final 0, so the name
// searched for is a prefix of the other one only.
const V kSysObject0 = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00};
const V kHello = {0x04, 0x05, 'h', 'e', 'l', 'l', 'o'};

struct FindCase {
    const char* what;
    V message;
    bool found;
    // Compared only when found is true, like name; the failing cases leave both empty.
    V value;
    V name;
};

class SnmpFindValueTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(SnmpFindValueTest, FindsTheBindingOfTheRequestedName) {
    const FindCase& c = GetParam();
    // Preset to a byte that no case expects, to show that a failed search writes to neither
    // output.
    SharedBuffer value = Buf({0xEE});
    SharedBuffer name = Buf({0xEE});
    // The requested name lacks the final .0, so a hit is a prefix match, and the name output gives
    // the full name from the message.
    EXPECT_EQ(SnmpFindValue(Buf(c.message), Oid("1.3.6.1.2.1.1.1"), &value, &name), c.found);
    if (c.found) {
        EXPECT_EQ(Bytes(value), c.value);
        EXPECT_EQ(Bytes(name), c.name);
    } else {
        EXPECT_EQ(Bytes(value), (V{0xEE}));  // outputs untouched
        EXPECT_EQ(Bytes(name), (V{0xEE}));
    }
}

// Only the tail goes; the length fields further up still claim the full size. count must not
// exceed the size of v, or the subtraction wraps round. kHello has 7 bytes, so cutting 6 from a
// message that ends in it leaves just the tag 04.
V Chop(V v, size_t count) {
    v.resize(v.size() - count);
    return v;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Messages, SnmpFindValueTest,
    ::testing::ValuesIn(std::vector<FindCase>{
        {"value is the last element", Response(0xA2, 0, Binding(kSysDescr0, kHello)), true, {'h', 'e', 'l', 'l', 'o'},
         kSysDescr0},
        {"value one byte short", Chop(Response(0xA2, 0, Binding(kSysDescr0, kHello)), 1), false, {}, {}},
        {"name is the last element", Chop(Response(0xA2, 0, Binding(kSysDescr0, kHello)), kHello.size()), false,
         {}, {}},
        {"only a one-byte value tag after the name", Chop(Response(0xA2, 0, Binding(kSysDescr0, kHello)), 6),
         false, {}, {}},
        {"empty value", Response(0xA2, 0, Binding(kSysDescr0, {0x04, 0x00})), true, {}, kSysDescr0},
        {"oid value is the whole element", Response(0xA2, 0, Binding(kSysDescr0, kSysObject0)), true, kSysObject0,
         kSysDescr0},
        {"constructed value gives its content",
         Response(0xA2, 0, Binding(kSysDescr0, {0x30, 0x03, 0x02, 0x01, 0x07})), true, {0x02, 0x01, 0x07},
         kSysDescr0},
        {"counter value", Response(0xA2, 0, Binding(kSysDescr0, {0x41, 0x02, 0x01, 0x00})), true, {0x01, 0x00},
         kSysDescr0},
        {"only another name", Response(0xA2, 0, Binding(kSysObject0, kHello)), false, {}, {}},
        {"second binding matches",
         Response(0xA2, 0, With(Binding(kSysObject0, kHello), Binding(kSysDescr0, {0x02, 0x01, 0x2A}))), true,
         {0x2A}, kSysDescr0},
        {"empty message", {}, false, {}, {}},
        {"declared lengths of sequences are not binding", With({0x30, 0x00}, Binding(kSysDescr0, kHello)), true,
         {'h', 'e', 'l', 'l', 'o'}, kSysDescr0},
        {"sequence longer than the message ends the walk", With({0x30, 0x7F}, Binding(kSysDescr0, kHello)), false,
         {}, {}},
    }),
    testsupport::NameFromWhat());
// clang-format on

TEST(SnmpFindValue, RequestedOidMustBeWellFormed) {
    const SharedBuffer message = Buf(Response(0xA2, 0, Binding(kSysDescr0, kHello)));
    SharedBuffer value;
    EXPECT_FALSE(SnmpFindValue(message, SharedBuffer(), &value, nullptr));
    // Sound as an element, but its tag is not that of an OBJECT IDENTIFIER, so it cannot serve as
    // a name.
    EXPECT_FALSE(SnmpFindValue(message, Buf({0x04, 0x01, 0x2B}), &value, nullptr));
    // Both outputs may be null when the caller only wants to know whether the name is there.
    EXPECT_TRUE(SnmpFindValue(message, Oid("1.3.6.1.2.1.1.1"), nullptr, nullptr));
}

// Every cut of a sound response either still holds the complete value or
// is refused; nothing reads beyond the cut.
TEST(SnmpFindValue, EveryTruncationIsSafe) {
    // The wanted binding comes last, so its value is complete only at full length, and the search
    // has to get past another binding first.
    const V full = Response(0xA2, 0, With(Binding(kSysObject0, {0x05, 0x00}), Binding(kSysDescr0, kHello)));
    // Runs up to and including the full size, so the one cut that must succeed is tested as well.
    for (size_t length = 0; length <= full.size(); ++length) {
        const V cut(full.begin(), full.begin() + length);
        SharedBuffer value;
        const bool found = SnmpFindValue(Buf(cut), Oid("1.3.6.1.2.1.1.1"), &value, nullptr);
        EXPECT_EQ(found, length == full.size()) << length;
        const int64_t check = SnmpCheckResponse(Buf(cut));
        // The response carries error-status 0, so any positive result would be a status made up
        // from missing bytes.
        EXPECT_TRUE(check == 0 || check == -1) << length;
    }
}

TEST(SnmpFindOid, ReportsTheNameAndReturnsTheRestAfterIt) {
    const V message = Response(0xA2, 0, Binding(kSysDescr0, kHello));
    SharedBuffer found;
    // The shorter prefix matches the first name under it. The result starts right behind that
    // name, here with the value element, header included.
    EXPECT_EQ(Bytes(SnmpFindOid(Buf(message), Oid("1.3.6.1.2.1.1"), &found)), kHello);
    EXPECT_EQ(Bytes(found), kSysDescr0);
    EXPECT_TRUE(SnmpFindOid(Buf(message), Oid("1.3.6.1.2.1.2"), &found).Empty());
    EXPECT_TRUE(SnmpFindOid(SharedBuffer(), Oid("1.3.6.1"), &found).Empty());
}

// A walk over a long run of nested and hostile elements ends, in linear time
// and without recursion.
TEST(SnmpFindValue, HostileMessagesEnd) {
    V nested;
    // The groups overlap as they are read: the first element takes FF 30 as its length, 65328,
    // which fits in the 90000 bytes, so it is entered. The next read starts at 82, and its length
    // byte FF announces 127 length bytes.
    for (int i = 0; i < 30000; ++i) {
        nested.push_back(0x30);
        nested.push_back(0x82);
        nested.push_back(0xFF);
    }
    EXPECT_FALSE(SnmpFindValue(Buf(nested), Oid("1.3.6.1"), nullptr, nullptr));
    V empties;
    // Each element is entered and has no content, but its header still uses up two bytes, so the
    // walk moves on and ends after 32000 steps.
    for (int i = 0; i < 32000; ++i) {
        empties.push_back(0xA2);
        empties.push_back(0x00);
    }
    EXPECT_FALSE(SnmpFindValue(Buf(empties), Oid("1.3.6.1"), nullptr, nullptr));
    // The first tag is not that of a sequence, so the header check fails at once.
    EXPECT_EQ(SnmpCheckResponse(Buf(empties)), -1);
    // A name whose length field claims 2^32 bytes ends the walk.
    V huge = {0x30, 0x0C, 0x06, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01};
    // The outer length 0x0C matches the 12 bytes behind it, so the walk does reach the name and is
    // stopped by the name's own length.
    EXPECT_FALSE(SnmpFindValue(Buf(huge), Oid("1.3.6.1"), nullptr, nullptr));
}

TEST(SnmpCheckResponse, HeaderAndErrorStatus) {
    const V bindings = Binding(kSysDescr0, kHello);
    const V good = Response(0xA2, 0, bindings);
    struct Case {
        const char* what;
        V message;
        // 0 for a sound header without error, -1 for a malformed one, otherwise the error-status.
        // It needs 64 bits because a status of 0xFFFFFFFF must stay apart from -1.
        int64_t expected;
    };
    // clang-format off
    const V noBindings = Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00},
                                        Tlv(0xA2, {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00})));
    // Header with nothing after error-status.
    const V statusLast = Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00},
                                        Tlv(0xA2, {0x02, 0x01, 0x01, 0x02, 0x01, 0x00})));
    const V status2Last = Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00},
                                         Tlv(0xA2, {0x02, 0x01, 0x01, 0x02, 0x01, 0x02})));
    // An error-status other than 0 is reported at once, even as the last element. A status of 0
    // counts only if something follows it; the error-index alone is enough. Of the PDU tags tried,
    // A0, A2 and A4 pass and A5 does not.
    const Case cases[] = {
        {"get response", Response(0xA2, 0, bindings), 0},
        {"get request pdu", Response(0xA0, 0, bindings), 0},
        {"trap pdu", Response(0xA4, 0, bindings), 0},
        {"pdu 0xA5", Response(0xA5, 0, bindings), -1},
        {"error-status 2", Response(0xA2, 2, bindings), 2},
        {"error-status 0 and nothing after it", statusLast, -1},
        {"error-status 2 and nothing after it", status2Last, 2},
        {"error-index only after it", noBindings, 0},
        {"not a sequence", With({0x31}, V(good.begin() + 1, good.end())), -1},
        {"version not an integer", Tlv(0x30, With({0x04, 0x01, 0x00, 0x04, 0x00}, Tlv(0xA2, {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}))), -1},
        {"community not a string", Tlv(0x30, With({0x02, 0x01, 0x00, 0x02, 0x00}, Tlv(0xA2, {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}))), -1},
        {"request-id not an integer", Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00}, Tlv(0xA2, {0x04, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}))), -1},
        {"error-status not an integer", Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00}, Tlv(0xA2, {0x02, 0x01, 0x01, 0x04, 0x01, 0x00, 0x02, 0x01, 0x00}))), -1},
        {"large error-status", Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00}, Tlv(0xA2, {0x02, 0x01, 0x01, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}))), 0xFFFFFFFFll},
        {"empty", {}, -1},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(SnmpCheckResponse(Buf(c.message)), c.expected) << c.what;
}

// The request-id is a signed INTEGER on the wire: an agent echoes ids from
// 0x80000000 up as negative numbers, in the shortest form or as sent.
struct EchoCase {
    V content;    // of the echoed request-id
    uint32_t id;  // the id it stands for
};

TEST(SnmpReadRequestId, ReadsTheEchoedIdAsSigned32Bits) {
    // Short content is extended with its sign bit: F0 becomes FFFFFFF0, while 00 80 stays 0x80. Of
    // five bytes the last four count, so 00 and FF in front lead to the same id. An id without
    // content reads as 0 and is still a success.
    const EchoCase cases[] = {
        {{0x00}, 0},
        {{0x12, 0x34}, 0x1234},
        {{0x00, 0x80}, 0x80},
        {{0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF},
        {{0x80, 0x00, 0x00, 0x00}, 0x80000000u},
        {{0xFF}, 0xFFFFFFFFu},
        {{0xF0}, 0xFFFFFFF0u},
        {{0x80}, 0xFFFFFF80u},
        {{0x80, 0x00}, 0xFFFF8000u},
        {{0x80, 0x00, 0x00}, 0xFF800000u},
        {{0xFF, 0x7F, 0xFF, 0xFF}, 0xFF7FFFFFu},
        {{0xFF, 0xFF, 0xFF, 0xF0}, 0xFFFFFFF0u},        // as sent, not the shortest form
        {{0x00, 0xFF, 0xFF, 0xFF, 0xF0}, 0xFFFFFFF0u},  // the id read as unsigned, in five bytes
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, 0xFFFFFFF0u},  // sign byte in front
        {{}, 0},
    };
    for (const EchoCase& c : cases) {
        // The smallest message around the id: error-status and error-index 0, an empty bindings
        // list and an empty community.
        const V pdu = With(With(Tlv(0x02, c.content), {0x02, 0x01, 0x00, 0x02, 0x01, 0x00}), Tlv(0x30, {}));
        const V message = Tlv(0x30, With({0x02, 0x01, 0x00, 0x04, 0x00}, Tlv(0xA2, pdu)));
        // Equal to none of the expected ids, so an output that was not written fails the
        // comparison.
        int32_t id = 0x5A5A5A5A;
        ASSERT_TRUE(SnmpReadRequestId(Buf(message), &id));
        EXPECT_EQ(static_cast<uint32_t>(id), c.id) << ::testing::PrintToString(c.content);
    }
    int32_t id = 0;
    // The message ends after the version, so there is no request-id to read.
    EXPECT_FALSE(SnmpReadRequestId(Buf({0x30, 0x03, 0x02, 0x01, 0x00}), &id));
}

// What the channel compares: the id a request carries, echoed by an agent in
// its shortest form, reads back as that id, across the whole range.
TEST(SnmpReadRequestId, RequestIdSurvivesTheShortestFormEcho) {
    // Each start lies just before a change in the echoed form. 7FFFFFFE runs into the negative
    // numbers, FF7FFFFF goes from four bytes to three at FF800000 (80 00 00), FFFF7FFF to two,
    // FFFFFF7F to one, and FFFFFFFD wraps to 0 on the fourth request.
    for (const uint32_t start : {0x7FFFFFFEu, 0xFF7FFFFFu, 0xFFFF7FFFu, 0xFFFFFF7Fu, 0xFFFFFFFDu}) {
        SnmpRequestId.store(start);
        for (int i = 0; i < 4; ++i) {
            // Unsigned addition wraps from 0xFFFFFFFF to 0 just as the counter does.
            const uint32_t expected = start + static_cast<uint32_t>(i);
            int32_t sent = 0, echoed = 0;
            ASSERT_TRUE(SnmpReadRequestId(SnmpBuildRequest(Oid("1.3.6.1")), &sent));
            ASSERT_TRUE(SnmpReadRequestId(Buf(Response(0xA2, 0, {}, expected)), &echoed));
            EXPECT_EQ(static_cast<uint32_t>(sent), expected);
            EXPECT_EQ(echoed, sent) << std::hex << expected;
        }
    }
}

// --- Community ----------------------------------------------------------------

V CommunityOfRequest() {
    // Builds a real request, so it shows the community that would be sent and also uses up one
    // request-id.
    const SharedBuffer request = SnmpBuildRequest(Oid("1.3.6.1"));
    const V bytes = Bytes(request);
    // 30 LL 02 01 00 04 LL community...
    if (bytes.size() < 7 || bytes[5] != 0x04) return {};
    // The fixed offsets hold only while the outer length and the community length take one byte
    // each. For the long communities below, the tests therefore measure SnmpMakeCommunity instead.
    return V(bytes.begin() + 7, bytes.begin() + 7 + bytes[6]);
}

TEST(SnmpCommunity, DefaultSetAndRestore) {
    EXPECT_EQ(Bytes(SnmpMakeCommunity()), (V{0x04, 0x06, 'v', 'a', 'n', 't', 'o', 'r'}));
    SnmpSetCommunity(PLAT_W("secret"));
    EXPECT_EQ(CommunityOfRequest(), (V{'s', 'e', 'c', 'r', 'e', 't'}));
    SnmpSetCommunity(PLAT_W("\u00e4b"));  // converted to UTF-8
    EXPECT_EQ(Bytes(SnmpMakeCommunity()), (V{0x04, 0x03, 0xC3, 0xA4, 'b'}));
    EXPECT_TRUE(SnmpSetCommunity(W(std::string(1023, 'c')).c_str()));  // fits with its terminator
    // 1023 content bytes need the 4-byte header, 04 82 and two length bytes.
    EXPECT_EQ(SnmpMakeCommunity().Length(), 4u + 1023u);
    // Too long: refused, and the community stays what it was rather than
    // going out empty. Counted in UTF-8 bytes, not in characters.
    EXPECT_FALSE(SnmpSetCommunity(W(std::string(1024, 'c')).c_str()));
    EXPECT_EQ(SnmpMakeCommunity().Length(), 4u + 1023u);
    // Two bytes each in UTF-8: 511 of them and one "c" make 1023, which fits, and a second "c"
    // makes 1024, which does not.
    const plat::wstring umlauts(511, static_cast<plat::wchar>(0x00E4));  // 1022 bytes in UTF-8
    EXPECT_TRUE(SnmpSetCommunity((umlauts + PLAT_W("c")).c_str()));
    EXPECT_FALSE(SnmpSetCommunity((umlauts + PLAT_W("cc")).c_str()));  // 513 characters, 1024 bytes
    EXPECT_EQ(SnmpMakeCommunity().Length(), 4u + 1023u);
    SnmpSetCommunity(PLAT_W(""));
    EXPECT_EQ(CommunityOfRequest(), (V{'v', 'a', 'n', 't', 'o', 'r'}));
}

std::string g_envValue;
bool g_envSet = false;
// Counts each call of FakeEnv, also those that find nothing, so that a test can see whether a load
// looked at the environment at all.
int g_envReads = 0;
// Stands in for the environment lookup. It is passed as a plain function, so what it answers is
// set through the globals above.
bool FakeEnv(const char* name, std::string* value) {
    ++g_envReads;
    // Any other variable name is reported as unset, so a load that asks for the wrong one cannot
    // pick up the value.
    if (std::string(name) != "MARVANE_SNMP_COMMUNITY" || !g_envSet) return false;
    *value = g_envValue;
    return true;
}

// The environment is consulted until a load accepts it, then never again. A
// value too long for a request is refused and changes nothing.
TEST(SnmpCommunity, EnvironmentAppliesAtTheFirstAcceptedLoadOnly) {
    g_envSet = true;
    // One byte over the limit, the shortest value that has to be refused.
    g_envValue = std::string(kSnmpCommunityMaxBytes + 1, 'x');
    EXPECT_FALSE(SnmpLoadCommunitySetting(&FakeEnv));
    // An exact count, so FakeEnv must not have been called before in this process. This test
    // therefore has to run ahead of the next one, which uses it too.
    EXPECT_EQ(g_envReads, 1);
    EXPECT_EQ(CommunityOfRequest(), (V{'v', 'a', 'n', 't', 'o', 'r'}));
    g_envValue = "fromenv";
    EXPECT_TRUE(SnmpLoadCommunitySetting(&FakeEnv));
    EXPECT_EQ(g_envReads, 2);
    EXPECT_EQ(CommunityOfRequest(), (V{'f', 'r', 'o', 'm', 'e', 'n', 'v'}));
    g_envValue = "later";
    // Returns true although nothing is read: the count stays at 2 and the new value is ignored.
    EXPECT_TRUE(SnmpLoadCommunitySetting(&FakeEnv));
    EXPECT_EQ(g_envReads, 2);
    EXPECT_EQ(CommunityOfRequest(), (V{'f', 'r', 'o', 'm', 'e', 'n', 'v'}));
    // A null pointer brings the default back for the tests that follow.
    SnmpSetCommunity(nullptr);
}

TEST(SnmpCommunity, EnvironmentReplacesTheDefaultOnlyWhenSetAndNotEmpty) {
    // The last value is already UTF-8, and its bytes C3 A4 must reach the request unchanged.
    const std::pair<bool, std::string> unset{false, ""}, empty{true, ""}, set{true, "pub\xC3\xA4"};
    const std::pair<std::pair<bool, std::string>, V> cases[] = {
        {unset, {'v', 'a', 'n', 't', 'o', 'r'}},
        {empty, {'v', 'a', 'n', 't', 'o', 'r'}},
        {set, {'p', 'u', 'b', 0xC3, 0xA4}},
    };
    for (const auto& c : cases) {
        // Starts each case from the default, so a community left by the case before cannot pass
        // for the result of this one.
        SnmpSetCommunity(nullptr);
        g_envSet = c.first.first;
        g_envValue = c.first.second;
        // Applies the environment on each call and is not held back by the load accepted in the
        // test before.
        SnmpApplyCommunityEnvironment(&FakeEnv);
        EXPECT_EQ(CommunityOfRequest(), c.second);
    }
    SnmpSetCommunity(nullptr);
}

}  // namespace
