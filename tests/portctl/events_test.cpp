/*
 * Builds event records by hand from a type, a number, a value pointer, a data size and a data
 * pointer, and compares what EventText and EventJson make of them. Text output is pinned down to
 * the spacing and the final newline, while the JSON form is a single object without one. No port
 * or printer takes part, so each record is just local variables that outlive the call.
 */
#include "events.h"

#include <gtest/gtest.h>

#include "marvane/marvane.h"

namespace portctl {
namespace {

TEST(EventText, StatusLockAndChannelErrorReadTheirValues) {
    uint32_t busy = MV_STATUS_BUSY, lost = MV_LOCK_LOST;
    // The number reported is the second value, error[1]. The first is zero here and does not
    // appear in the output.
    uint32_t error[2] = {0, 10054};
    EXPECT_EQ(EventText({MV_EVENT_STATUS, 1, &busy, 0, nullptr}), "event status: busy (1)\n");
    EXPECT_EQ(EventText({MV_EVENT_LOCK_STATE, 1, &lost, 0, nullptr}), "event lock: lost (3)\n");
    EXPECT_EQ(EventText({MV_EVENT_CHANNEL_ERROR, 2, error, 0, nullptr}),
              "event channel-error: socket error 10054 (connection reset)\n");
    EXPECT_EQ(EventJson({MV_EVENT_LOCK_STATE, 1, &lost, 0, nullptr}),
              "{\"event\":\"lock\",\"value\":3,\"name\":\"lost\"}");
    EXPECT_EQ(EventJson({MV_EVENT_CHANNEL_ERROR, 2, error, 0, nullptr}),
              "{\"event\":\"channel-error\",\"socketError\":10054,\"socketErrorName\":\"connection reset\"}");
    // A socket error with no known name keeps its number and drops the parenthesis.
    uint32_t unknown[2] = {0, 4242};
    EXPECT_EQ(EventText({MV_EVENT_CHANNEL_ERROR, 2, unknown, 0, nullptr}), "event channel-error: socket error 4242\n");
}

TEST(EventText, MissingPointersDoNotCrash) {
    EXPECT_EQ(EventText({MV_EVENT_STATUS, 1, nullptr, 0, nullptr}), "event status: (no value)\n");
    // The size claims 5 bytes but the data pointer is null, so the size must count as 0 instead of
    // being used to read.
    EXPECT_EQ(EventText({MV_EVENT_DATA, 0, nullptr, 5, nullptr}), "event data: 0 bytes\n");
    EXPECT_EQ(EventJson({MV_EVENT_DATA, 0, nullptr, 5, nullptr}),
              "{\"event\":\"data\",\"size\":0,\"hex\":\"\",\"text\":\"\"}");
    EXPECT_EQ(EventText({0x12345678u, 7, nullptr, 0, nullptr}), "event 0x12345678 (category 7)\n");
}

TEST(EventText, DataIsShownAsHexAndTextSixteenBytesALine) {
    std::string bytes = "Hello, printer!\n\x01";
    std::string text = EventText({MV_EVENT_DATA, 0, nullptr, static_cast<uint32_t>(bytes.size()), &bytes[0]});
    EXPECT_EQ(text, "event data: 17 bytes\n"
                    "  0000  48 65 6c 6c 6f 2c 20 70 72 69 6e 74 65 72 21 0a  |Hello, printer!.|\n"
                    "  0010  01                                               |.|\n");
    // A size of 3 limits the output to the first three of the 17 bytes, and the JSON hex runs on
    // without spaces.
    std::string json = EventJson({MV_EVENT_DATA, 0, nullptr, 3, &bytes[0]});
    EXPECT_EQ(json, "{\"event\":\"data\",\"size\":3,\"hex\":\"48656c\",\"text\":\"Hel\"}");
}

// Text the printer sends is shown as text when it is readable UTF-8, also
// beyond ASCII; anything else only in the hex dump's column.
TEST(EventText, ReadableUtf8DataIsAlsoShownAsText) {
    struct Case {
        const char* bytes;
        bool shown;
    };
    // The second literal is split before the letter e because a hex escape takes as many hex
    // digits as follow, and \x9Fe would be read as one value.
    const Case cases[] = {
        {"READY\r\n", true},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC\tok",
         true},                      // two-, three-byte sequences and a tab
        {"\xF0\x9F\x96\xA8", true},  // four bytes
        {"ab\x01", false},           // a control character
        {"\xC3", false},             // cut short
        {"\xC0\xAF", false},         // overlong
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xFF\xFE", false},
    };
    for (const Case& c : cases) {
        std::string bytes = c.bytes;
        std::string text = EventText({MV_EVENT_DATA, 0, nullptr, static_cast<uint32_t>(bytes.size()), &bytes[0]});
        // CR, LF and tab pass through unescaped, so the bytes are searched for exactly as they
        // were sent.
        EXPECT_EQ(text.find("  text: " + bytes + "\n") != std::string::npos, c.shown) << text;
    }
}

}  // namespace
}  // namespace portctl
