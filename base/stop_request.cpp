// The interruption guard. The handler only records the signal: everything that puts the device
// back runs in the interrupted code itself, outside the handler, where it may print, write nodes
// and wait for processes.
#include "base/stop_request.h"

#include "base/signal_hold.h"

#include <poll.h>

#include <array>
#include <cstring>

namespace cohprobe {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_stop_requested = 0;
volatile sig_atomic_t g_first_signal = 0;
// Per stop signal: 1 once it has been received under the current guard.
std::array<volatile sig_atomic_t, kStopSignals.size()> g_received = {};

// The descriptor whose hang-up stops the run too, and whether it has hung up. Only the interrupted
// code reads and writes them, never the handler.
int g_watched_fd = -1;
bool g_watch_ended = false;

// Whether a guard is open, and what its install found in force.
bool g_open = false;
std::array<struct sigaction, kStopSignals.size()> g_saved = {};
std::array<bool, kStopSignals.size()> g_taken = {};

void on_stop_signal(int signal_number)
{
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
        if (kStopSignals[i] == signal_number) {
            g_received[i] = 1;
        }
    }
    if (g_first_signal == 0) {
        g_first_signal = signal_number;
    }
    g_stop_requested = 1;
}

// Nothing is ever sent on the watched descriptor: it turns readable only once it has hung up.
bool watched_fd_hung_up()
{
    if (g_watched_fd < 0) {
        return false;
    }
    struct pollfd hang_up = {g_watched_fd, POLLIN, 0};
    return poll(&hang_up, 1, 0) > 0 && (hang_up.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void clear_record()
{
    g_watch_ended = false;
    g_stop_requested = 0;
    g_first_signal = 0;
    for (auto &received : g_received) {
        received = 0;
    }
}

void put_back_saved()
{
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
        if (g_taken[i]) {
            (void)sigaction(kStopSignals[i], &g_saved[i], nullptr);
            g_taken[i] = false;
        }
    }
}

} // namespace

void stop_request_install()
{
    if (g_open) {
        return;
    }
    g_open = true;
    clear_record();
    struct sigaction ours;
    (void)memset(&ours, 0, sizeof(ours));
    ours.sa_handler = on_stop_signal;
    // Restarted calls keep node reads and writes whole; sleeps are cut short all the same, which
    // is what lets a sweep notice the request within one settle time.
    ours.sa_flags = SA_RESTART;
    ours.sa_mask = signal_set(kStopSignals);
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
        g_taken[i] = false;
        if (sigaction(kStopSignals[i], nullptr, &g_saved[i]) != 0) {
            continue;
        }
        // A signal the host ignores stays ignored: nobody asked for it to stop anything.
        if (disposition_ignores(g_saved[i])) {
            continue;
        }
        g_taken[i] = sigaction(kStopSignals[i], &ours, nullptr) == 0;
    }
}

bool stop_requested()
{
    if (g_stop_requested != 0 || g_watch_ended) {
        return true;
    }
    g_watch_ended = watched_fd_hung_up();
    return g_watch_ended;
}

void stop_request_watch(int fd)
{
    g_watched_fd = fd;
}

void stop_request_unwatch()
{
    g_watch_ended = g_watch_ended || watched_fd_hung_up();
    g_watched_fd = -1;
}

bool stop_request_watch_ended()
{
    return g_watch_ended;
}

int stop_request_signal()
{
    return g_first_signal;
}

void stop_request_finish()
{
    if (!g_open) {
        return;
    }
    g_open = false;
    // Held from the reading of the record to the end: a signal arriving in between would land in
    // a record about to be cleared, or in our handler after the host's is back, and be lost.
    // Held, it stays pending and reaches the host's disposition with the recorded ones.
    sigset_t previous;
    stop_request_hold(&previous);
    std::array<bool, kStopSignals.size()> deliver = {};
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
        deliver[i] = g_received[i] != 0;
    }
    put_back_saved();
    clear_record();
    // Raised after the host's dispositions are back: the default ends the process by that very
    // signal, a handler of the host's runs as if the signal had just arrived. They are pending
    // until the mask comes back, then delivered.
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
        if (deliver[i]) {
            (void)raise(kStopSignals[i]);
        }
    }
    // A signal the host itself had blocked before the run stays pending, as it would have.
    stop_request_release(&previous);
}

void stop_request_hold(sigset_t *previous)
{
    hold_signals(signal_set(kStopSignals), previous);
}

void stop_request_release(const sigset_t *previous)
{
    restore_signal_mask(previous);
}

void stop_request_reset_in_child()
{
    put_back_saved();
    g_watched_fd = -1;
    clear_record();
    g_open = false;
}

} // namespace cohprobe
