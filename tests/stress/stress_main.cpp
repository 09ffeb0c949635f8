// stress_main.cpp: flags, threads and figures of the echo stress program.
//   qorasync_stress [-t threads] [-m connections] [-s seconds] [-r seed] [-S] [-R] [-T]
// -S sends SIGUSR1 (handler without SA_RESTART) to the harvesters about a
// thousand times a second. -R churns faster and puts each replacement socket
// at the number of the one just disposed of. -T turns tracing on (the trace
// goes to /dev/null). Exit status 0 only when every check held.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "stress.h"
#include "support/descriptors.h"

namespace stress {

Options options;
Figures figures;

static std::atomic<bool> anyFailure{false};
static std::mutex failMu;
static std::vector<std::string> failures;  // the first few, guarded by failMu

void fail(const char *format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    anyFailure.store(true);
    std::lock_guard<std::mutex> g(failMu);
    if (failures.size() < 20) failures.push_back(text);
}

bool failed() { return anyFailure.load(); }

// Room for both ends of every connection and the program's own descriptors.
static bool raiseDescriptorLimit() {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t need = (rlim_t)options.connections * 2 + 256;
    if (rl.rlim_cur >= need) return true;
    if (rl.rlim_max < need) {
        fprintf(stderr, "need %llu descriptors, the hard limit is %llu\n",
                (unsigned long long)need, (unsigned long long)rl.rlim_max);
        return false;
    }
    rl.rlim_cur = need;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

static void onSignal(int) { figures.signalsSeen.fetch_add(1, std::memory_order_relaxed); }

static void signaller(std::vector<std::thread> &targets, std::atomic<bool> &stop) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: every wait it hits returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    for (size_t i = 0; !stop.load(); i++) {
        pthread_kill(targets[i % targets.size()].native_handle(), SIGUSR1);
        figures.signalsSent.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

static bool parse(int argc, char **argv) {
    int opt;
    while ((opt = getopt(argc, argv, "t:m:s:r:SRT")) != -1) {
        switch (opt) {
        case 't': options.threads = atoi(optarg); break;
        case 'm': options.connections = atoi(optarg); break;
        case 's': options.seconds = atoi(optarg); break;
        case 'r': options.seed = strtoull(optarg, nullptr, 0); break;
        case 'S': options.signals = true; break;
        case 'R': options.reuse = true; break;
        case 'T': options.trace = true; break;
        default: return false;
        }
    }
    return options.threads > 0 && options.connections > 0 && options.seconds > 0;
}

// Waits until every peer has had all it sent echoed back: a lost completion
// or wake-up leaves bytes owed forever.
static void settle() {
    uint64_t owed = 0;
    std::vector<int> stalled;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!peerSettled(&owed, &stalled) && !failed()) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("%llu bytes sent never came back within 30 s", (unsigned long long)owed);
            for (int slot : stalled) fail("stalled %s", echoDescribe(slot).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

static void report(double seconds) {
    printf("qorasync stress (%s): %d threads x %d connections x %d s (seed %llu%s%s%s), "
           "%.1f s run\n",
           vmName(), options.threads, options.connections, options.seconds,
           (unsigned long long)options.seed, options.signals ? ", signals" : "",
           options.reuse ? ", reuse" : "", options.trace ? ", traced" : "", seconds);
    printf("  verified %llu bytes in %llu messages; %llu bytes echoed\n",
           (unsigned long long)figures.bytesVerified, (unsigned long long)figures.messagesVerified,
           (unsigned long long)figures.bytesEchoed);
    printf("  completions checked %llu; immediate %llu, parked %llu; JIT reads %llu, "
           ">1024-buffer requests %llu\n",
           (unsigned long long)figures.completions, (unsigned long long)figures.immediate,
           (unsigned long long)figures.parked, (unsigned long long)figures.jitReads,
           (unsigned long long)figures.wideVectors);
    printf("  cancellations: %llu withdrawn, %llu raced and completed, %llu unknown ids\n",
           (unsigned long long)figures.cancelWon, (unsigned long long)figures.cancelLost,
           (unsigned long long)figures.cancelMiss);
    printf("  disposals %llu, completions delivered just before disposal %llu\n",
           (unsigned long long)figures.disposals, (unsigned long long)figures.lateCompletions);
    if (options.reuse)
        printf("  descriptor numbers reused %llu, %llu of them with both directions parked\n",
               (unsigned long long)figures.reused, (unsigned long long)figures.reusedBothParked);
    if (options.signals)
        printf("  signals sent %llu, handled %llu\n", (unsigned long long)figures.signalsSent,
               (unsigned long long)figures.signalsSeen);
}

static int run() {
    // The VM and the library's start first: their descriptors stay open.
    threadEnv();
    if (!echoInit()) return 1;
    int before = openDescriptors();
    auto start = std::chrono::steady_clock::now();
    int listener = peerListen();
    if (listener < 0) return 1;
    peerStart(options.connections);
    std::vector<std::thread> harvesters;
    std::thread cancelThread, churnThread, signalThread;
    std::atomic<bool> signalStop{false};
    if (echoStart(listener)) {
        for (int i = 0; i < options.threads; i++) harvesters.emplace_back(harvester, i);
        cancelThread = std::thread(canceller);
        churnThread = std::thread(churner);
        if (options.signals)
            signalThread = std::thread(signaller, std::ref(harvesters), std::ref(signalStop));
        auto end = start + std::chrono::seconds(options.seconds);
        while (std::chrono::steady_clock::now() < end && !failed())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        echoStopChurn();
        cancelThread.join();
        churnThread.join();
        peerDrain();
        settle();
        if (options.signals) {
            signalStop.store(true);
            signalThread.join();
        }
        echoStop();
        for (auto &t : harvesters) t.join();
    }
    peerStop();
    echoFinish();
    close(listener);
    int after = openDescriptors();
    if (after != before) fail("%d descriptors open before the run, %d after", before, after);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    report(took.count());
    if (options.signals && figures.signalsSeen == 0) fail("no signal reached a harvester");
    if (figures.completions == 0 || figures.bytesVerified == 0) fail("no traffic checked");
    std::lock_guard<std::mutex> g(failMu);
    for (auto &f : failures) fprintf(stderr, "FAIL: %s\n", f.c_str());
    return failed() ? 1 : 0;
}

}  // namespace stress

int main(int argc, char **argv) {
    if (!stress::parse(argc, argv)) {
        fprintf(stderr,
                "usage: %s [-t threads] [-m connections] [-s seconds] [-r seed] [-S] [-R] [-T]\n",
                argv[0]);
        return 2;
    }
    if (!stress::raiseDescriptorLimit()) return 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Off, tracing stays off because the trace file cannot be opened (a
    // directory holds its name); on, every text is formatted and written,
    // to /dev/null, so the timing changes but no disk fills.
    char dir[] = "/tmp/qorstress-XXXXXX";
    bool traced = stress::options.trace;
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0 ||
        (traced ? symlink("/dev/null", "traceaio.txt") : mkdir("traceaio.txt", 0700)) != 0) {
        perror("working directory");
        return 1;
    }
    int rc = stress::run();
    if ((traced ? unlink("traceaio.txt") : rmdir("traceaio.txt")) != 0 || chdir("/") != 0 ||
        rmdir(dir) != 0)
        perror("cleanup");
    return rc;
}
