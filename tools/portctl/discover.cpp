/*
 * Searches the network for printers and prints one line or JSON object for each. The local
 * interfaces and the user's options become a plan, the plan and settings go to a single blocking
 * Discover call, and the result is printed afterwards. Errors that stop the search leave through
 * one helper, which writes both forms of the message.
 */
#include "discover.h"

#include "commands.h"
#include "discovery.h"
#include "format.h"
#include "host_os.h"
#include "output.h"

namespace portctl {

int RunDiscover(const Options& options, std::atomic<int>* interrupts) {
    Output output(options.json, StderrIsTerminal());
    // Does the work of Context::FailPlain, as this command has no Context.
    auto fail = [&](const std::string& message, int code) {
        output.Error(message);
        JsonObject json;
        json.Add("command", "discover").Add("error", message);
        output.JsonLine(json.Text());
        return code;
    };

    std::vector<discovery::LocalInterface> interfaces;
    std::string error;
    if (!discovery::ListInterfaces(&interfaces, &error)) return fail(error, kExitFailed);
    discovery::Plan plan;
    // A plan that cannot be made is put down to the options given, hence the usage status.
    if (!discovery::MakePlan(options.discoverNetwork, options.discoverInterface, interfaces, &plan, &error))
        return fail(error, kExitUsage);
    for (const std::string& note : plan.notes) output.Error(note);

    discovery::Settings settings;
    // Here --timeout is the search's own time; it ends with a result, not
    // with exit status 4.
    if (options.overallTimeoutMs != 0) settings.timeoutMs = options.overallTimeoutMs;
    // The Ctrl-C counter itself is passed on, as no watchdog is running to observe it.
    settings.stop = interrupts;
    discovery::Result result = discovery::Discover(plan, settings);
    if (!result.ok) return fail(result.error, kExitFailed);

    for (const discovery::Printer& p : result.printers) {
        const std::string address = discovery::FormatAddress(p.address);
        JsonObject json;
        json.Add("command", "discover").Add("address", address).Add("family", discovery::FamilyName(p.family));
        json.Add("text", p.Text());
        if (p.family == discovery::Family::Rova) json.Add("identification", p.identification);
        if (!p.description.empty()) json.Add("description", p.description);
        if (!p.objectId.empty()) json.Add("objectId", p.objectId);
        std::string line = address;
        // Pads to column 16: a 12-character address gets 4 spaces. A longer text still gets one,
        // so the columns never touch.
        line.append(address.size() < 16 ? 16 - address.size() : 1, ' ');
        const std::string family = discovery::FamilyName(p.family);
        line += family + std::string(family.size() < 6 ? 6 - family.size() : 1, ' ');
        // Stays one statement: should Text() return a temporary, its data lasts only until the
        // statement ends.
        line += PrintableText(reinterpret_cast<const uint8_t*>(p.Text().data()), p.Text().size()) + "\n";
        output.Text(line);
        output.JsonLine(json.Text());
    }
    // An incomplete sweep is still a result, so this does not change the exit status.
    if (result.addressesLeft > 0) {
        output.Error("the time-out ended the sweep with " + std::to_string(result.addressesLeft) +
                     " addresses not asked (a longer --timeout asks them)");
    }
    // The printers found so far are already printed; only the summary is withheld.
    if (result.stopped) {
        output.Error("interrupted");
        return kExitInterrupted;
    }
    // The summary comes last, so its presence tells a JSON reader that the search was not
    // interrupted.
    JsonObject summary;
    summary.Add("command", "discover").Add("result", 0u).Add("resultName", "ok");
    summary.Add("printers", static_cast<uint64_t>(result.printers.size()));
    summary.Add("addressesAsked", result.addressesAsked);
    output.JsonLine(summary.Text());
    // JSON readers see the same from a printers count of 0.
    if (!options.json && result.printers.empty()) output.Error("no printers found");
    return kExitOk;
}

}  // namespace portctl
