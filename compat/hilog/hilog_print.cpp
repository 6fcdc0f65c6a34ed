// Stand-in for the platform log: every record becomes one RFC 5424 datagram on the system log
// socket. Reports are also made from signal handlers, so nothing here locks or allocates: the
// record is built in a stack buffer, and errno is kept. The formatting calls are not on the POSIX
// list of async-signal-safe functions; the C libraries this runs on format integers and strings
// into a caller's buffer without locking or allocating, and the reports format nothing else.
#include "hilog_print.h"
#include "hilog_record.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" int HiLogPrintDictNew(int type, int level, unsigned int domain, const char *tag, unsigned int module,
                                 unsigned int fmt_offset, const char *fmt, ...)
{
    using namespace cohprobe::hilog;
    int saved_errno = errno;

    char render_format[kMaxRecordBytes / 2];
    strip_privacy_flags(fmt != nullptr ? fmt : "", render_format, sizeof(render_format));
    char message[kMaxRecordBytes / 2];
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int rendered = vsnprintf(message, sizeof(message), render_format, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (rendered < 0) {
        message[0] = '\0';
    }

    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    record_fields fields{type,
                         level,
                         domain,
                         tag,
                         module,
                         fmt_offset,
                         fmt,
                         static_cast<int>(getpid()),
                         static_cast<int64_t>(now.tv_sec),
                         now.tv_nsec / 1000};
    char record[kMaxRecordBytes];
    int length = format_record(record, sizeof(record), fields, message);

    int sent = -1;
    int sock = length > 0 ? socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    if (sock >= 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, kLogSocketPath, sizeof(kLogSocketPath));
        // A missing log socket is normal off the device: the record is simply not kept.
        ssize_t result = sendto(sock, record, static_cast<size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&address), sizeof(address));
        sent = result < 0 ? -1 : static_cast<int>(result);
        (void)close(sock);
    }
    errno = saved_errno;
    return sent;
}
