/*
 * Turns a queue's device URI into a DeviceUri, or refuses it with one error message.
 * ParseDeviceUri strips the scheme, cuts the rest at the first '?' and checks the address before
 * it walks the options. Options are split while still encoded and decoded afterwards; family and
 * retry are stored here, the other accepted names through the hostcommon timing functions. Results
 * gather in a local DeviceUri that is copied out after the last check, so a refused URI leaves the
 * caller's *out unchanged.
 */
#include "device_uri.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace cupsbackend {
namespace {

const char kScheme[] = "marvane://";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; false on a broken escape or an encoded zero byte.
bool Decode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it.
        if (i + 2 >= in.size()) return false;
        const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        *out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits, and ++i then passes the '%'. "%2f" gives 2 * 16 + 15 = 47, a
        // slash.
        i += 2;
    }
    return true;
}

// Four decimal numbers 0..255 separated by points, nothing else.
bool IsDottedAddress(const std::string& text) {
    in_addr a;
    return !text.empty() && text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

bool ParseDeviceUri(const std::string& uri, DeviceUri* out, std::string* error) {
    DeviceUri r;
    if (uri.compare(0, sizeof kScheme - 1, kScheme) != 0) {
        *error = "the device URI must begin with marvane://";
        return false;
    }
    std::string rest = uri.substr(sizeof kScheme - 1);
    std::string query;
    const size_t q = rest.find('?');
    if (q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Tested before ':' so that "user:password@" gets the message about credentials.
    if (rest.find('@') != std::string::npos) {
        *error = "the device URI takes no user name or password";
        return false;
    }
    if (rest.find(':') != std::string::npos || rest.find('/') != std::string::npos) {
        *error = "the device URI names the printer by its address only (marvane://ADDRESS?family=...)";
        return false;
    }
    if (!IsDottedAddress(rest)) {
        *error = "'" + rest + "' is not a dotted IPv4 address";
        return false;
    }
    r.address = rest;

    bool haveFamily = false;
    std::vector<std::string> seen;
    size_t at = 0;
    // After the last pair, at is size + 1 and the loop ends: "a=1&b=2" has size 7 and at goes 0,
    // 4, 8.
    while (!query.empty() && at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        at = end + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name, value;
        // Splitting before decoding keeps an encoded '&' or '=' as data.
        if (eq == std::string::npos || !Decode(pair.substr(0, eq), &name) || !Decode(pair.substr(eq + 1), &value)) {
            *error = "option '" + pair + "' is not NAME=VALUE";
            return false;
        }
        // Names are compared decoded, so an escaped spelling counts as the same option.
        for (const auto& s : seen) {
            if (s == name) {
                *error = "option '" + name + "' is given twice";
                return false;
            }
        }
        seen.push_back(name);
        if (name == "family") {
            if (!hostcommon::FamilyByName(value, &r.family)) {
                *error = "family must be rova or zaz, not '" + value + "'";
                return false;
            }
            haveFamily = true;
            continue;
        }
        if (name == "community" || name == "snmpCommunity") {
            *error = "the SNMP community does not belong in the device URI (every user can read it); set "
                     "MARVANE_SNMP_COMMUNITY with SetEnv in cupsd.conf";
            return false;
        }
        const hostcommon::TimingSetting* setting = hostcommon::FindTimingSettingByName(name);
        // A null setting is accepted for retry alone, which is a field of DeviceUri and not a
        // timing setting.
        if (setting == nullptr && name != "retry") {
            *error = "unknown option '" + name + "'";
            return false;
        }
        bool number = false;
        if (setting != nullptr) {
            number = hostcommon::SetTiming(*setting, value, hostcommon::NumberText::Decimal, &r);
        } else {
            uint64_t retry = 0;
            // The limit is the largest uint32_t, which the narrowing cast below relies on.
            number = hostcommon::ParseNumber(value, hostcommon::NumberText::Decimal, 0xFFFFFFFFu, &retry);
            if (number) r.retryMs = static_cast<uint32_t>(retry);
        }
        if (!number) {
            *error = "option " + name + " takes a decimal number up to 4294967295, not '" + value + "'";
            return false;
        }
    }
    // r.family already has a default, so only this flag shows that the URI named one.
    if (!haveFamily) {
        *error = "the device URI needs family=rova or family=zaz";
        return false;
    }
    // Zero would stay zero however often the wait is doubled.
    if (r.retryMs == 0) {
        *error = "option retry must be at least 1 ms";
        return false;
    }
    *out = r;
    return true;
}

}  // namespace cupsbackend
