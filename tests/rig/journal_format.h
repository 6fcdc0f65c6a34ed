// The journal's line format, shared by the daemon that writes it and the client that reads it:
//     <monotonic_ns> <writer_pid> <path> <status> <bytes>
// status is "ok", "short:N" or "err:ERRNO" (a number); bytes are the bytes the program passed to
// write(), with every byte outside printable ASCII, and space and backslash, written as \xNN so
// that a field never holds a space.
#ifndef RIG_JOURNAL_FORMAT_H
#define RIG_JOURNAL_FORMAT_H

#include <string>
#include <string_view>

namespace rig {

inline std::string escape_bytes(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        }
    }
    return out;
}

// The inverse of escape_bytes; a malformed escape is kept as it stands.
inline std::string unescape_bytes(std::string_view text)
{
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
            hex(text[i + 3]) >= 0) {
            out += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace rig

#endif
