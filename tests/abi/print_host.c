/* A plain-C host that prints one job: it loads the module by full path like
 * any host (only the public header and the system loader), opens a port to
 * the printer at ADDRESS, locks it, sends the file's bytes, unlocks and
 * closes. print_host_job.sh runs it against a simulated printer and
 * compares the printer's hash of what it received with the file's, as the
 * demo does for portctl.
 *
 *   mv_print_host ADDRESS JOBFILE [rova|zaz [MODULE]]
 *
 * Exit status 0 when every step succeeded and every byte was sent. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_module.h"
#include "marvane/marvane.h"

/* Only prints what the module reports; the result of the job rests on the return codes in main.
   Events whose value is read through info are skipped when info is NULL, while a data event needs
   only size. */
static uint64_t OnEvent(IPortEventReceiver* self, uint32_t code, uint32_t category, void* info, uint32_t size,
                        void* data) {
    (void)self;
    (void)category;
    (void)data;
    if (code == MV_EVENT_STATUS && info != NULL) {
        uint32_t s = *(uint32_t*)info;
        printf("  event: printer status %u (%s)\n", (unsigned)s, s == 0 ? "online" : s == 1 ? "busy" : "offline");
    } else if (code == MV_EVENT_LOCK_STATE && info != NULL) {
        printf("  event: lock state %u\n", (unsigned)*(uint32_t*)info);
    } else if (code == MV_EVENT_DATA) {
        printf("  event: %u bytes from the printer\n", (unsigned)size);
    } else if (code == MV_EVENT_CHANNEL_ERROR && info != NULL) {
        /* The value printed is the second 32-bit word of info, not the first as in the events
           above. */
        printf("  event: channel error %u\n", (unsigned)((uint32_t*)info)[1]);
    }
    /* Output to a pipe or file is buffered in blocks; the flush makes each event appear when it
       happens, between the lines of Step. */
    fflush(stdout);
    return 0;
}

static const IPortEventReceiverVtbl g_receiverTable = {OnEvent};
static IPortEventReceiver g_receiver = {&g_receiverTable};

/* Prints a call's result code and turns it into 1 for MV_OK and 0 for any other code, so that main
   can chain the steps with &&. */
static int Step(const char* what, uint32_t got) {
    printf("%-24s 0x%08X%s\n", what, (unsigned)got, got == MV_OK ? "" : "  FAILED");
    fflush(stdout);
    return got == MV_OK;
}

/* Reads the whole file into a block that the caller frees. NULL means that it could not be opened,
   measured, held in memory or read in full. */
static unsigned char* ReadJobFile(const char* name, uint32_t* size) {
    FILE* f = fopen(name, "rb");
    unsigned char* bytes;
    long length;
    if (f == NULL) return NULL;
    /* The length comes from seeking to the end, so the file must be seekable. The limit of
       0x7FFFFFFF bytes keeps the cast to uint32_t exact, and the last seek goes back to the start
       for fread. */
    if (fseek(f, 0, SEEK_END) != 0 || (length = ftell(f)) < 0 || length > 0x7FFFFFFFL || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return NULL;
    }
    /* malloc(0) may return NULL, which would look like a failure; an empty file gets one byte
       instead and is a valid job of size 0. */
    bytes = (unsigned char*)malloc(length > 0 ? (size_t)length : 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)length, f) != (size_t)length) {
        free(bytes);
        bytes = NULL;
    }
    fclose(f);
    *size = (uint32_t)length;
    return bytes;
}

int main(int argc, char** argv) {
    char path[4096];
    MvChar address[64];
    EthernetOpenParams ethernet;
    PortOpenParams record;
    IPortControl* port = NULL;
    unsigned char* job;
    uint32_t size = 0, sent = 0;
    HostModule module;
    size_t i;
    int ok = 1;

    /* At most 63 characters fit, since the copy below needs the 64th element for its terminating
       zero. */
    if (argc < 3 || strlen(argv[1]) >= sizeof address / sizeof address[0]) {
        fprintf(stderr, "usage: %s ADDRESS JOBFILE [rova|zaz [MODULE]]\n", argv[0]);
        return 2;
    }
    job = ReadJobFile(argv[2], &size);
    if (job == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    if (!HostModulePath(argc > 4 ? argv[4] : NULL, path, sizeof path)) return 2;
    if (!HostModuleLoad(path, &module)) return 2;
    /* The other two exports are not called here, so a module without them still prints. */
    if (!module.initialize || !module.terminate || !module.createControl || !module.deleteControl) {
        fprintf(stderr, "an export is missing\n");
        return 2;
    }

    for (i = 0; argv[1][i] != 0; ++i) address[i] = (MvChar)argv[1][i];
    address[i] = 0;
    /* The records are linked by pointers: record to ethernet, ethernet to address. All three are
       locals of main and so outlive the port that is opened with them. */
    memset(&ethernet, 0, sizeof ethernet);
    ethernet.address = address;
    ethernet.statusInterval = 1000;
    ethernet.offlineStatusInterval = 1000;
    ethernet.requestTimeout = 500;
    ethernet.boardBusyFailures = 3;
    ethernet.boardOfflineFailures = 3;
    ethernet.busyFailures = 3;
    ethernet.offlineFailures = 3;
    ethernet.probeTimeout = 500;
    ethernet.probeCount = 1;
    memset(&record, 0, sizeof record);
    record.version = MV_OPEN_VERSION;
    record.portType = MV_PORT_ETHERNET;
    record.deviceFamily = (argc > 3 && strcmp(argv[3], "zaz") == 0) ? MV_FAMILY_ZAZ : MV_FAMILY_ROVA;
    record.ethernet = &ethernet;

    printf("module: %s\nprinter: %s (%s), job: %u bytes\n", path, argv[1],
           record.deviceFamily == MV_FAMILY_ZAZ ? "zaz" : "rova", (unsigned)size);
    ok = Step("Initialize", module.initialize(NULL));
    /* After a failed step, && skips the calls that follow it, so port is used only once
       CreateControl has succeeded. */
    ok = ok && Step("CreateControl", module.createControl(&g_receiver, &port));
    if (ok) {
        ok = Step("Open", port->vtbl->Open(port, &record, 1));
        ok = ok && Step("Lock", port->vtbl->Lock(port));
        if (ok) {
            ok = Step("Send", port->vtbl->Send(port, 1, 0xFFFFFFFFu, job, size, &sent));
            printf("sent %u of %u bytes\n", (unsigned)sent, (unsigned)size);
            ok = ok && sent == size;
            /* With the call on the left of &&, Unlock runs even after a failed Send, and the
               earlier failure is still kept in ok. Close, DeleteControl and Terminate below follow
               the same pattern. */
            ok = Step("Unlock", port->vtbl->Unlock(port)) && ok;
        }
        ok = Step("Close", port->vtbl->Close(port)) && ok;
        ok = Step("DeleteControl", module.deleteControl(port)) && ok;
    }
    ok = Step("Terminate", module.terminate()) && ok;
    free(job);
    /* 1 stands for a failed step or a short send; 2, returned above, for trouble before the first
       call into the module. */
    return ok ? 0 : 1;
}
