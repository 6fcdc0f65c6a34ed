/*
 * Takes datagrams from a Unix socket on a thread of its own and appends each to a log file as one
 * line. start() makes the socket, then an eventfd, then the thread; collect() waits on both
 * descriptors and calls take_one() for each datagram; stop() signals the eventfd, joins the thread
 * and closes both. The log descriptor lives from constructor to destructor, the other two from
 * start() to stop().
 */
#include "log_collector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace rig {
namespace {

// Larger than any record the library sends; a longer datagram is cut here and marked.
constexpr size_t kMaxDatagram = 256 * 1024;

std::string system_error(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// write() may take only part of the text, so the loop goes on from done. An error other than EINTR
// drops the rest of this record with a message on stderr, and the collector carries on.
void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            fprintf(stderr, "rig: cannot append to the log file: %s\n", strerror(errno));
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

} // namespace

LogCollector::LogCollector(const std::string &log_path)
{
    // O_APPEND puts each write at the current end of the file, so after a truncation the next
    // record lands at offset 0, not behind a hole.
    log_fd_ = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd_ < 0) {
        throw std::runtime_error(system_error("cannot open the log file " + log_path));
    }
}

LogCollector::~LogCollector()
{
    stop();
    if (log_fd_ >= 0) {
        (void)close(log_fd_);
    }
}

void LogCollector::start(const std::string &socket_path)
{
    socket_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_fd_ < 0) {
        throw std::runtime_error(system_error("cannot create the log socket"));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit as well: with the 108 bytes Linux gives sun_path, the longest
    // path taken is 107.
    if (socket_path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("log socket path too long: " + socket_path);
    }
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    (void)unlink(socket_path.c_str());
    // bind() refuses a path that already exists, hence the unlink before it.
    if (bind(socket_fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        throw std::runtime_error(system_error("cannot bind the log socket " + socket_path));
    }
    // Any process may log, whatever its user, as with a system log daemon.
    if (chmod(socket_path.c_str(), 0666) != 0) {
        throw std::runtime_error(system_error("cannot open up the log socket " + socket_path));
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        throw std::runtime_error(system_error("eventfd"));
    }
    // Started last, because the thread polls both descriptors. If an earlier step throws, the
    // destructor's stop() closes what was opened.
    thread_ = std::thread([this] { collect(); });
}

void LogCollector::stop()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)write(stop_fd_, &one, sizeof(one));
        // Joined before the descriptors are closed, or the thread could poll a number already
        // closed or reused.
        thread_.join();
    }
    for (int *fd : {&socket_fd_, &stop_fd_}) {
        if (*fd >= 0) {
            (void)close(*fd);
            *fd = -1;
        }
    }
}

bool LogCollector::take_one()
{
    static thread_local std::vector<char> buffer(kMaxDatagram);
    // MSG_TRUNC returns the datagram's full length even when the buffer is shorter: of 300000
    // bytes, got is 300000 and kept 262144.
    ssize_t got = recv(socket_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fprintf(stderr, "rig: cannot receive from the log socket: %s\n", strerror(errno));
        }
        return errno == EINTR;
    }
    size_t kept = std::min(static_cast<size_t>(got), buffer.size());
    std::string line;
    line.reserve(kept + 16);
    for (size_t i = 0; i < kept; ++i) {
        if (buffer[i] == '\n') {
            line += "\\n";
        } else {
            line += buffer[i];
        }
    }
    if (kept < static_cast<size_t>(got)) {
        line += " [rig: record cut at " + std::to_string(kept) + " of " + std::to_string(got) + " bytes]";
    }
    line += '\n';
    write_all(log_fd_, line);
    return true;
}

void LogCollector::collect()
{
    for (;;) {
        pollfd watched[2] = {{socket_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int ready = poll(watched, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "rig: log collector: poll: %s\n", strerror(errno));
            return;
        }
        // The socket comes before the stop signal, so a stop takes effect only once a poll finds
        // no datagram waiting.
        if (watched[0].revents & POLLIN) {
            (void)take_one();
            continue;
        }
        if (watched[1].revents & POLLIN) {
            break;
        }
    }
    // The senders are gone: whatever is queued now is all there will be.
    while (take_one()) {
    }
}

} // namespace rig
