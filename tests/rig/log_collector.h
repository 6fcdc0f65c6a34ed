// The system log socket of the private /dev: a datagram socket bound at /dev/log whose records a
// thread of the runner appends to the log file, one record a line (a raw line end inside a record
// is written as the two characters "\n"), each written out before the next is taken.
#ifndef RIG_LOG_COLLECTOR_H
#define RIG_LOG_COLLECTOR_H

#include <string>
#include <thread>

namespace rig {

class LogCollector {
public:
    // Opens the log file for appending (a client may truncate it while the run goes on).
    explicit LogCollector(const std::string &log_path);
    ~LogCollector();
    LogCollector(const LogCollector &) = delete;
    LogCollector &operator=(const LogCollector &) = delete;

    // Binds the socket (mode 0666) and starts collecting; throws std::runtime_error.
    void start(const std::string &socket_path);

    // Writes out every record still queued on the socket, then stops. Call it once nothing can
    // send any more, so that no record is lost.
    void stop();

private:
    void collect();
    // Writes out one queued record; false when none is queued.
    bool take_one();

    int log_fd_ = -1;
    int socket_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

} // namespace rig

#endif
