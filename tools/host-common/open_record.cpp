/*
 * Turns the text forms of a printer's settings into the record a port is opened with. One table
 * ties a setting's URI name and option to its field in Timing, so the two lookups and SetTiming
 * need no code per setting. SetTiming checks its text through ParseNumber and writes only after
 * that succeeds. OpenRecord::Set then copies a finished Timing into the record, and TimingWarnings
 * inspects the same values for zeros.
 */
#include "open_record.h"

namespace hostcommon {

// Keep nine full entries: a missing one would leave null names, which the lookups must not compare
// a string with.
const TimingSetting kTimingSettings[9] = {
    {"statusInterval", "--status-interval", &Timing::statusInterval},
    {"requestTimeout", "--request-timeout", &Timing::requestTimeout},
    {"boardBusyFailures", "--board-busy-failures", &Timing::boardBusyFailures},
    {"boardOfflineFailures", "--board-offline-failures", &Timing::boardOfflineFailures},
    {"busyFailures", "--busy-failures", &Timing::busyFailures},
    {"offlineFailures", "--offline-failures", &Timing::offlineFailures},
    {"offlineStatusInterval", "--offline-status-interval", &Timing::offlineStatusInterval},
    {"probeTimeout", "--probe-timeout", &Timing::probeTimeout},
    {"probeCount", "--probe-count", &Timing::probeCount},
};

const TimingSetting* FindTimingSettingByName(const std::string& name) {
    for (const TimingSetting& s : kTimingSettings) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

const TimingSetting* FindTimingSettingByOption(const std::string& option) {
    for (const TimingSetting& s : kTimingSettings) {
        if (option == s.option) return &s;
    }
    return nullptr;
}

bool ParseNumber(const std::string& text, NumberText form, uint64_t max, uint64_t* value) {
    // Leading zeros count towards the length, so a decimal 1 padded to eleven characters is
    // refused.
    const size_t longest = form == NumberText::Decimal ? 10 : 20;
    if (text.empty() || text.size() > longest) return false;
    uint64_t result = 0;
    size_t i = 0;
    uint64_t base = 10;
    // A bare "0x" stays in base 10 and fails at the x.
    if (form == NumberText::DecimalOrHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // Tested before the multiplication, so result cannot wrap. With max 4294967295, 429496729
        // may be followed by 5 but not by 6, because (max - 6) / 10 is 429496728. Testing digit
        // first keeps max - digit from going below zero.
        if (digit > max || result > (max - digit) / base) return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

bool SetTiming(const TimingSetting& setting, const std::string& text, NumberText form, Timing* timing) {
    uint64_t v = 0;
    if (!ParseNumber(text, form, 0xFFFFFFFFu, &v)) return false;
    timing->*setting.field = static_cast<uint32_t>(v);
    return true;
}

bool FamilyByName(const std::string& name, uint32_t* family) {
    if (name == "rova") {
        *family = MV_FAMILY_ROVA;
    } else if (name == "zaz") {
        *family = MV_FAMILY_ZAZ;
    } else {
        return false;
    }
    return true;
}

const PortOpenParams* OpenRecord::Set(const std::string& address, uint32_t family, const Timing& timing) {
    // The record points into this object, so a second Set changes what an earlier returned pointer
    // shows.
    address_.clear();
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended in a wider
    // MvChar.
    for (char c : address) address_ += static_cast<MvChar>(static_cast<unsigned char>(c));
    ethernet_ = EthernetOpenParams{};
    // Taken once the string is complete, since appending may move its storage.
    ethernet_.address = address_.c_str();
    ethernet_.statusInterval = timing.statusInterval;
    ethernet_.requestTimeout = timing.requestTimeout;
    ethernet_.boardBusyFailures = timing.boardBusyFailures;
    ethernet_.boardOfflineFailures = timing.boardOfflineFailures;
    ethernet_.busyFailures = timing.busyFailures;
    ethernet_.offlineFailures = timing.offlineFailures;
    ethernet_.offlineStatusInterval = timing.offlineStatusInterval;
    ethernet_.probeTimeout = timing.probeTimeout;
    ethernet_.probeCount = timing.probeCount;
    record_ = PortOpenParams{};
    record_.version = MV_OPEN_VERSION;
    record_.portType = MV_PORT_ETHERNET;
    record_.deviceFamily = family;
    record_.ethernet = &ethernet_;
    return &record_;
}

std::vector<std::string> TimingWarnings(const Timing& t) {
    std::vector<std::string> out;
    if (t.requestTimeout == 0)
        out.push_back("requestTimeout 0: every status query fails at once, so the printer reads offline");
    if (t.statusInterval == 0) out.push_back("statusInterval 0: the port polls the printer without pause");
    if (t.offlineStatusInterval == 0)
        out.push_back("offlineStatusInterval 0: an offline printer is polled without pause");
    if (t.probeCount == 0) out.push_back("probeCount 0: a printer once offline stays offline");
    // With probeCount 0 the line above already explains the printer staying offline, so this one
    // is left out.
    if (t.probeCount != 0 && t.probeTimeout == 0)
        out.push_back("probeTimeout 0: every probe of an offline printer fails, so it stays offline");
    return out;
}

}  // namespace hostcommon
