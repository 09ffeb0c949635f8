// signal_storm_test.cpp: the Java layer's harvesters in an embedded VM, each
// interrupted by a signal far more often than its wait times out; a task and
// the shut-down must still get through.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/jvm.h"

namespace {

using qortest::env;
using qortest::findClass;

constexpr const char *kPrefix = "qstorm";
constexpr int kWaitMillis = 50;      // each wait's time-out: far longer than the gap between signals
constexpr auto kGap = std::chrono::microseconds(500);
constexpr auto kWatchdog = std::chrono::seconds(30);

std::atomic<long> received{0};

void onSignal(int) { received.fetch_add(1, std::memory_order_relaxed); }

// Without SA_RESTART, as a profiler's or a timer's handler often is; epoll_wait
// fails with EINTR after any handler anyway.
void installHandler() {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
}

// Threads of this process whose name starts with the harvesters' prefix.
std::vector<pid_t> harvesterThreads() {
    std::vector<pid_t> tids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return tids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(kPrefix, 0) == 0) tids.push_back((pid_t)atoi(e->d_name));
    }
    closedir(d);
    return tids;
}

// Sends SIGUSR1 to every harvester thread, one round per gap, until stopped.
class Storm {
public:
    explicit Storm(std::vector<pid_t> tids) : tids_(std::move(tids)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (pid_t t : tids_) syscall(SYS_tgkill, getpid(), t, SIGUSR1);
                std::this_thread::sleep_for(kGap);
            }
        });
    }
    ~Storm() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::vector<pid_t> tids_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The Java calls the test makes, looked up once.
struct Layer {
    jclass port = findClass("com/qor/io/async/CompletionPort");
    jclass builder = findClass("com/qor/io/async/CompletionPort$Builder");
    jmethodID newBuilder = env()->GetStaticMethodID(port, "builder", "()Lcom/qor/io/async/CompletionPort$Builder;");
    jmethodID harvesters = env()->GetMethodID(builder, "harvesters", "(I)Lcom/qor/io/async/CompletionPort$Builder;");
    jmethodID shared = env()->GetMethodID(builder, "sharedPort", "(Z)Lcom/qor/io/async/CompletionPort$Builder;");
    jmethodID poll = env()->GetMethodID(builder, "pollMillis", "(I)Lcom/qor/io/async/CompletionPort$Builder;");
    jmethodID name = env()->GetMethodID(builder, "threadName", "(Ljava/lang/String;)Lcom/qor/io/async/CompletionPort$Builder;");
    jmethodID build = env()->GetMethodID(builder, "build", "()Lcom/qor/io/async/CompletionPort;");
    jmethodID start = env()->GetMethodID(port, "start", "()Lcom/qor/io/async/CompletionPort;");
    jmethodID shutdown = env()->GetMethodID(port, "shutdown", "()V");
    jmethodID execute = env()->GetMethodID(port, "execute", "(Ljava/lang/Runnable;)V");
};

void useBuiltLibrary(JNIEnv *e) {
    jclass system = findClass("java/lang/System");
    jmethodID set = e->GetStaticMethodID(system, "setProperty",
                                         "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    e->CallStaticObjectMethod(system, set, e->NewStringUTF("qorasync.library"),
                              e->NewStringUTF(QOR_LIBRARY_FILE));
}

void expectNoException(const char *what) {
    qortest::Thrown t = qortest::takeException();
    EXPECT_FALSE(t.present) << what << " threw " << t.className << ": " << t.message;
}

// Runs a call into the VM on a thread of its own; a call that does not return
// within the watchdog ends the program, since a hung call cannot be undone.
void withinWatchdog(const char *what, void (*call)(jobject), jobject arg) {
    std::packaged_task<void()> task([call, arg] {
        qortest::env();
        call(arg);
        qortest::vm()->DetachCurrentThread();
    });
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(kWatchdog) != std::future_status::ready) {
        ADD_FAILURE() << what << " hung under the signal storm";
        fflush(stdout);
        _exit(1);
    }
    t.join();
}

struct Case {
    const char *name;
    bool sharedPort;
    bool task;  // also run a task through execute() while the storm lasts
};

class SignalStorm : public qortest::NativeTest, public ::testing::WithParamInterface<Case> {};

jobject gPort;

TEST_P(SignalStorm, HarvestersStillServeTasksAndShutDown) {
    const Case &c = GetParam();
    JNIEnv *e = env();
    useBuiltLibrary(e);
    installHandler();
    Layer l;
    jobject b = e->CallStaticObjectMethod(l.port, l.newBuilder);
    b = e->CallObjectMethod(b, l.harvesters, 2);
    b = e->CallObjectMethod(b, l.shared, (jboolean)c.sharedPort);
    b = e->CallObjectMethod(b, l.poll, kWaitMillis);
    b = e->CallObjectMethod(b, l.name, e->NewStringUTF(kPrefix));
    jobject port = e->CallObjectMethod(e->CallObjectMethod(b, l.build), l.start);
    expectNoException("building the port");
    ASSERT_NE(port, nullptr);
    gPort = e->NewGlobalRef(port);

    std::vector<pid_t> tids;
    for (int i = 0; i < 200 && tids.size() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tids = harvesterThreads();
    }
    ASSERT_EQ(tids.size(), 2u) << "harvester threads not found by name";

    Storm storm(tids);
    while (received.load() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (c.task) {
        withinWatchdog("a task given to execute()", [](jobject p) {
            JNIEnv *te = qortest::env();
            Layer tl;
            // A FutureTask over a Thread that has no target: a Runnable that does nothing.
            jclass ft = findClass("java/util/concurrent/FutureTask");
            jclass thread = findClass("java/lang/Thread");
            jobject nothing = te->NewObject(thread, te->GetMethodID(thread, "<init>", "()V"));
            jobject f = te->NewObject(ft, te->GetMethodID(ft, "<init>", "(Ljava/lang/Runnable;Ljava/lang/Object;)V"),
                                      nothing, nullptr);
            te->CallVoidMethod(p, tl.execute, f);
            jclass unit = findClass("java/util/concurrent/TimeUnit");
            jobject seconds = te->GetStaticObjectField(
                unit, te->GetStaticFieldID(unit, "SECONDS", "Ljava/util/concurrent/TimeUnit;"));
            te->CallObjectMethod(f, te->GetMethodID(ft, "get", "(JLjava/util/concurrent/TimeUnit;)Ljava/lang/Object;"),
                                 (jlong)20, seconds);
            expectNoException("the task");
        }, gPort);
    }
    withinWatchdog("shutdown()", [](jobject p) {
        Layer tl;
        qortest::env()->CallVoidMethod(p, tl.shutdown);
        expectNoException("shutdown()");
    }, gPort);
    e->DeleteGlobalRef(gPort);
}

INSTANTIATE_TEST_SUITE_P(Layer, SignalStorm,
                         ::testing::Values(Case{"PortPerHarvester", false, false},
                                           Case{"SharedPort", true, false},
                                           Case{"PortPerHarvesterTask", false, true},
                                           Case{"SharedPortTask", true, true}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
