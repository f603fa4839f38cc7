// The device lines the backend writes for the printers it found.
#include "printer_list.h"

#include <gtest/gtest.h>

namespace cupsbackend {
namespace {

TEST(DeviceLineTest, QuotedFieldsCupsCanRead) {
    struct Case {
        discovery::Family family;
        const char* identification;
        const char* description;
        const char* line;
    };
    const Case cases[] = {
        {discovery::Family::Rova, "NV-K100", "Rova agent",
         "network marvane://10.77.0.2?family=rova \"NV-K100\" \"Rova printer 10.77.0.2\" \"\" \"\"\n"},
        // Rova without an identification text shows the description.
        {discovery::Family::Rova, "", "Rova agent",
         "network marvane://10.77.0.2?family=rova \"Rova agent\" \"Rova printer 10.77.0.2\" \"\" \"\"\n"},
        {discovery::Family::Zaz, "", "Label \"X\"\\ 4\r\n",
         "network marvane://10.77.0.2?family=zaz \"Label  X   4\" \"ZAZ printer 10.77.0.2\" \"\" \"\"\n"},
        {discovery::Family::Zaz, "", "",
         "network marvane://10.77.0.2?family=zaz \"ZAZ printer\" \"ZAZ printer 10.77.0.2\" \"\" \"\"\n"},
    };
    for (const Case& c : cases) {
        discovery::Printer p;
        p.address = 0x0A4D0002;
        p.family = c.family;
        p.identification = c.identification;
        p.description = c.description;
        EXPECT_EQ(DeviceLine(p), c.line);
    }
    discovery::Printer longOne;
    longOne.family = discovery::Family::Zaz;
    longOne.description = std::string(300, 'd');
    EXPECT_NE(DeviceLine(longOne).find("\"" + std::string(127, 'd') + "\""), std::string::npos);
}

}  // namespace
}  // namespace cupsbackend
