#include "open_record.h"

namespace hostcommon {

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
    address_.clear();
    for (char c : address) address_ += static_cast<MvChar>(static_cast<unsigned char>(c));
    ethernet_ = EthernetOpenParams{};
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
    if (t.statusInterval == 0)
        out.push_back("statusInterval 0: the port polls the printer without pause");
    if (t.offlineStatusInterval == 0)
        out.push_back("offlineStatusInterval 0: an offline printer is polled without pause");
    if (t.probeCount == 0) out.push_back("probeCount 0: a printer once offline stays offline");
    if (t.probeCount != 0 && t.probeTimeout == 0)
        out.push_back("probeTimeout 0: every probe of an offline printer fails, so it stays offline");
    return out;
}

}  // namespace hostcommon
