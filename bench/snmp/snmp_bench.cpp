// One SNMP query's codec work: build the GetNextRequest for sysDescr and
// find the value in the agent's response (and, in a second variant, decode
// every element of it). The same work is done with
// net-snmp's library (snmp_pdu_create + snmp_build, snmp_parse + a subtree
// match) in the same run, and the ratio of the two is printed at the end.
#include <benchmark/benchmark.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "snmp/snmp_codec.h"

namespace {

// A GetResponse for 1.3.6.1.2.1.1.1.0 captured from snmpd.
// clang-format off
const uint8_t kResponse[] = {
    0x30, 0x3b, 0x02, 0x01, 0x00, 0x04, 0x06, 0x76, 0x61, 0x6e, 0x74, 0x6f, 0x72, 0xa2, 0x2e, 0x02,
    0x04, 0x58, 0x3f, 0xbe, 0x94, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x20, 0x30, 0x1e, 0x06,
    0x08, 0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x04, 0x12, 0x4d, 0x61, 0x72, 0x76, 0x61,
    0x6e, 0x65, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x61, 0x67, 0x65, 0x6e, 0x74};
// clang-format on

void ModuleCodec(benchmark::State& state) {
    // The response arrives as a buffer of its own, as from the socket.
    const SharedBuffer response = SharedBuffer::Create(kResponse, sizeof kResponse);
    for (auto _ : state) {
        const SharedBuffer oid = SnmpMakeOid(u"1.3.6.1.2.1.1.1");
        SharedBuffer request = SnmpBuildRequest(oid);
        benchmark::DoNotOptimize(request.Data());
        SharedBuffer value, found;
        const bool ok = SnmpFindValue(response, oid, &value, &found) && SnmpCheckResponse(response) == 0;
        if (!ok || value.Length() != 18) state.SkipWithError("module codec did not find the value");
        benchmark::DoNotOptimize(value.Data());
    }
}
BENCHMARK(ModuleCodec);

// The same build, then every element of the response read once (version,
// community, PDU header, each binding's name and value), the integers taken
// and the value that follows a matching name kept: as much decoding as
// snmp_parse and the subtree match do, for a like-for-like comparison.
void ModuleFullDecode(benchmark::State& state) {
    const SharedBuffer response = SharedBuffer::Create(kResponse, sizeof kResponse);
    for (auto _ : state) {
        const SharedBuffer oid = SnmpMakeOid(u"1.3.6.1.2.1.1.1");
        SharedBuffer request = SnmpBuildRequest(oid);
        benchmark::DoNotOptimize(request.Data());
        uint32_t integers[4] = {};
        int integerCount = 0;
        bool nameMatched = false;
        BerRange found;
        for (BerRange rest = response; !rest.Empty();) {
            uint8_t tag = 0;
            BerRange value;
            rest = BerReadTlv(rest, &tag, &value);
            if (nameMatched) {
                found = value;
                nameMatched = false;
            }
            if (tag == ber::kInteger && integerCount < 4) {
                uint32_t v = 0;
                for (uint64_t i = 0; i < value.Length(); ++i) v = (v << 8) | value.Data()[i];
                integers[integerCount++] = v;
            } else if (tag == ber::kObjectId && SnmpOidStartsWith(value.Buffer(), oid)) {
                nameMatched = true;
            }
        }
        // version 0 and error-status 0
        if (integerCount != 4 || integers[0] != 0 || integers[2] != 0 || found.Length() != 18)
            state.SkipWithError("module decode failed");
        benchmark::DoNotOptimize(integers);
        benchmark::DoNotOptimize(found.Data());
    }
}
BENCHMARK(ModuleFullDecode);

netsnmp_session g_session;

void NetSnmpLibrary(benchmark::State& state) {
    // The identifier is given as numbers: net-snmp gets no text parsing to do.
    static const oid kSysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1};
    const size_t kSysDescrLength = sizeof kSysDescr / sizeof kSysDescr[0];
    u_char* packet = static_cast<u_char*>(malloc(1500));
    for (auto _ : state) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
        pdu->version = SNMP_VERSION_1;
        snmp_add_null_var(pdu, kSysDescr, kSysDescrLength);
        size_t packetLength = 1500, offset = 0;
        if (snmp_build(&packet, &packetLength, &offset, &g_session, pdu) != 0) {
            std::fprintf(stderr, "%s\n", snmp_api_errstring(g_session.s_snmp_errno));
            state.SkipWithError("snmp_build failed");
        }
        benchmark::DoNotOptimize(packet);
        snmp_free_pdu(pdu);

        netsnmp_pdu* reply = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
        u_char data[sizeof kResponse];
        std::memcpy(data, kResponse, sizeof kResponse);
        bool found = false;
        if (snmp_parse(nullptr, &g_session, reply, data, sizeof data) == 0 && reply->errstat == 0) {
            for (netsnmp_variable_list* v = reply->variables; v; v = v->next_variable) {
                if (netsnmp_oid_is_subtree(kSysDescr, kSysDescrLength, v->name, v->name_length) == 0) {
                    found = v->val_len == 18;
                    benchmark::DoNotOptimize(v->val.string);
                    break;
                }
            }
        }
        if (!found) state.SkipWithError("net-snmp did not find the value");
        snmp_free_pdu(reply);
    }
    free(packet);
}
BENCHMARK(NetSnmpLibrary);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto theirs = times_.find("NetSnmpLibrary");
        for (const char* name : {"ModuleCodec", "ModuleFullDecode"}) {
            const auto ours = times_.find(name);
            if (ours != times_.end() && theirs != times_.end() && theirs->second > 0) {
                std::printf("ratio %s / net-snmp: %.3f (target: at most 1)\n", name, ours->second / theirs->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // No configuration files and no MIBs: only the codec is measured.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    setenv("MIBS", "", 1);
    init_snmp("marvane-bench");
    snmp_sess_init(&g_session);
    g_session.version = SNMP_VERSION_1;
    static u_char community[] = "vantor";
    g_session.community = community;
    g_session.community_len = 6;

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
