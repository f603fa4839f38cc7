/*
 * Turns a network search into device lines: the interfaces give a plan, the search runs it within
 * a time limit, and each printer found becomes one line on the given stream. Failures go to
 * standard error instead, so that stream carries device lines only.
 */
#include "printer_list.h"

#include <cstdlib>
#include <vector>

namespace cupsbackend {

namespace {

// Text inside a quoted field of a device line: no quotes, backslashes or
// control characters, at most 127 bytes.
std::string Quotable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 127) break;
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        const unsigned char u = static_cast<unsigned char>(c);
        // One byte replaces one byte: Laser "A4" keeps two spaces before A4, and the space left by
        // its closing quote is trimmed below.
        out.push_back(u < 0x20 || u == 0x7F || c == '"' || c == '\\' ? ' ' : c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

unsigned TimeoutMs() {
    const char* text = std::getenv("MARVANE_DISCOVERY_TIMEOUT");
    if (text == nullptr || *text == '\0') return kListTimeoutMs;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // "250" is taken; "5s" stops at the s, "50" is too small and "-1" wraps to a huge value, so
    // these give the default.
    if (*end != '\0' || v < 100 || v > 10000) return kListTimeoutMs;
    return static_cast<unsigned>(v);
}

}  // namespace

std::string DeviceLine(const discovery::Printer& p) {
    const std::string address = discovery::FormatAddress(p.address);
    const std::string family = p.family == discovery::Family::Rova ? "Rova" : "ZAZ";
    std::string model = Quotable(p.Text());
    // A text of nothing but quotes or spaces also ends up here.
    if (model.empty()) model = family + " printer";
    return std::string("network marvane://") + address + "?family=" + discovery::FamilyName(p.family) + " \"" + model +
           "\" \"" + family + " printer " + address + "\" \"\" \"\"\n";
}

void ListPrinters(std::FILE* out) {
    std::vector<discovery::LocalInterface> interfaces;
    std::string error;
    discovery::Plan plan;
    if (!discovery::ListInterfaces(&interfaces, &error) || !discovery::MakePlan("", "", interfaces, &plan, &error)) {
        std::fprintf(stderr, "DEBUG: no search for printers: %s\n", error.c_str());
        return;
    }
    discovery::Settings settings;
    settings.timeoutMs = TimeoutMs();
    const discovery::Result result = discovery::Discover(plan, settings);
    if (!result.ok) {
        std::fprintf(stderr, "DEBUG: the search for printers failed: %s\n", result.error.c_str());
        return;
    }
    for (const discovery::Printer& p : result.printers) std::fputs(DeviceLine(p).c_str(), out);
    std::fflush(out);
}

}  // namespace cupsbackend
