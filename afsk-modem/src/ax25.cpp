#include "afsk/ax25.hpp"

#include <array>
#include <cctype>
#include <cstring>

namespace afsk {

namespace {

// Bytes of the address field of a frame whose addresses ax25_address_ok
// accepted.
size_t address_length(const uint8_t* bytes) {
    size_t end = 7;
    while ((bytes[end - 1] & 1) == 0)
        end += 7;
    return end;
}

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : r >> 1;
        t[i] = r;
    }
    return t;
}

constexpr auto kCrcTable = make_crc_table();

bool callsign_byte_ok(uint8_t b) {
    if (b & 1) return false;
    return (b >= 0x82 && b <= 0xB4) || (b >= 0x60 && b <= 0x72) || b == 0x40;
}

}  // namespace

uint16_t ax25_fcs(const uint8_t* bytes, size_t n) {
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i)
        r = (r >> 8) ^ kCrcTable[(r ^ bytes[i]) & 0xFF];
    return static_cast<uint16_t>(~r);
}

bool ax25_fcs_ok(const uint8_t* bytes, size_t n) {
    if (n < 2) return false;
    uint16_t fcs = ax25_fcs(bytes, n - 2);
    return bytes[n - 2] == (fcs & 0xFF) && bytes[n - 1] == (fcs >> 8);
}

bool ax25_address_ok(const uint8_t* bytes, size_t n) {
    if (n <= 14) return false;
    for (size_t i = 0; i < 10; ++i) {
        if (7 * i + 7 > n) return false;
        const uint8_t* a = bytes + 7 * i;
        bool all_space = true;
        for (int c = 0; c < 6; ++c) {
            if (!callsign_byte_ok(a[c])) return false;
            if (a[c] != 0x40) all_space = false;
        }
        if (all_space) return false;
        if (a[6] & 1) return i >= 1 && 7 * i + 7 < n;
    }
    return false;
}

bool ax25_plausible(const uint8_t* bytes, size_t n) {
    if (!ax25_address_ok(bytes, n)) return false;
    size_t end = 0;  // bytes of the address field
    for (;;) {
        const uint8_t* a = bytes + end;
        bool padding = false;
        for (int c = 0; c < 6; ++c) {
            if (a[c] == 0x40) {
                padding = true;
            } else if (padding) {
                return false;
            }
        }
        if (a[0] == 0x40) return false;
        end += 7;
        if (a[6] & 1) break;
    }
    const uint8_t control = bytes[end];
    const size_t rest = n - end - 1;                 // bytes after the control field
    if ((control & 0x01) == 0) return rest >= 1;     // I frame: protocol byte and data
    if ((control & 0x03) == 0x01) return rest == 0;  // supervisory frames carry nothing
    switch (control & ~0x10) {
        case 0x03:  // UI: a protocol byte
            return rest >= 1;
        case 0x87:  // FRMR, XID and TEST carry an information field
        case 0xAF:
        case 0xE3:
            return true;
        case 0x2F:  // SABM, SABME, DISC, DM and UA carry nothing
        case 0x6F:
        case 0x43:
        case 0x0F:
        case 0x63:
            return rest == 0;
        default:
            return false;
    }
}

bool ax25_repair_ok(const uint8_t* bytes, size_t n) {
    if (!ax25_sendable(bytes, n)) return false;
    bool repeated = true;
    for (size_t i = 0, end = 0;; ++i, end += 7) {
        const uint8_t ssid = bytes[end + 6];
        if ((ssid & 0x60) != 0x60) return false;
        // Digipeaters mark their own address as they repeat, in path order.
        if (i >= 2) {
            const bool h = (ssid & 0x80) != 0;
            if (h && !repeated) return false;
            repeated = h;
        }
        if (ssid & 1) return true;
    }
}

bool ax25_pid_assigned(uint8_t pid) {
    // Layer 3 protocols AX.25 reserves by their two top bits, then the
    // assigned values.
    if ((pid & 0x30) == 0x10 || (pid & 0x30) == 0x20) return true;
    switch (pid) {
        case 0x01:
        case 0x06:
        case 0x07:
        case 0x08:
        case 0xC3:
        case 0xC4:
        case 0xCA:
        case 0xCB:
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
        case 0xF0:
        case 0xFF:
            return true;
        default:
            return false;
    }
}

bool ax25_sendable(const uint8_t* bytes, size_t n) {
    if (!ax25_plausible(bytes, n)) return false;
    const size_t end = address_length(bytes);
    const uint8_t control = bytes[end];
    const bool has_pid = (control & 0x01) == 0 || (control & ~0x10) == 0x03;
    return !has_pid || ax25_pid_assigned(bytes[end + 1]);
}

namespace {

// A UI frame with APRS's protocol byte: one whose information is not "other".
bool aprs_ui(const uint8_t* bytes, size_t n) {
    if (!ax25_address_ok(bytes, n)) return false;
    const size_t end = address_length(bytes);
    return end + 2 <= n && (bytes[end] & ~0x10) == 0x03 && bytes[end + 1] == 0xF0;
}

}  // namespace

InfoKind ax25_info_kind(const uint8_t* bytes, size_t n) {
    if (!aprs_ui(bytes, n)) return InfoKind::other;
    const size_t end = address_length(bytes);
    for (size_t i = end + 2; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (c < 0x1C ? c != '\r' && c != '\n' : c > 0x7F) return InfoKind::binary;
    }
    return InfoKind::text;
}

bool ax25_stray_bytes(const uint8_t* bytes, size_t n) {
    if (ax25_info_kind(bytes, n) != InfoKind::binary) return false;
    size_t i = address_length(bytes);
    const size_t info = i + 2;
    size_t stray = 0;
    for (i = info; i < n;) {
        const uint8_t c = bytes[i];
        if ((c >= 0x1C && c <= 0x7F) || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        // A well-formed UTF-8 character of two to four bytes.
        const size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4 ? 4
                                                    : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k)
            ok = (bytes[i + k] & 0xC0) == 0x80;
        if (ok) {
            i += len;
            continue;
        }
        ++stray;
        ++i;
    }
    return stray > 0 && stray * 8 <= n - info;
}

bool ax25_position_ok(const uint8_t* bytes, size_t n) {
    // Repair asks this of every set it tries: the information's kind
    // beyond "other" is not needed.
    if (!aprs_ui(bytes, n)) return true;
    size_t i = address_length(bytes);
    i += 2;
    if (i >= n) return true;
    const uint8_t type = bytes[i];
    if (type == '/' || type == '@') {
        i += 8;
    } else if (type == '!' || type == '=') {
        i += 1;
    } else {
        return true;
    }
    if (i >= n) return true;
    // No position opens with a control or binary byte: a lucky FCS left it.
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
    // Compressed positions open with their symbol table, no digit or space.
    if (!(bytes[i] == ' ' || std::isdigit(bytes[i]))) return true;
    //                 DDMM.mmN/DDDMM.mmW>
    const char* form = "dddd.ddN_ddddd.ddE_";
    if (n - i < std::strlen(form)) return false;
    for (size_t k = 0; form[k] != 0; ++k) {
        const uint8_t c = bytes[i + k];
        bool ok = true;
        switch (form[k]) {
            case 'd':
                ok = c == ' ' || std::isdigit(c);
                break;
            case 'N':
                ok = c == 'N' || c == 'S';
                break;
            case 'E':
                ok = c == 'E' || c == 'W';
                break;
            case '.':
                ok = c == '.';
                break;
            default:
                break;
        }
        if (!ok) return false;
    }
    return true;
}

bool ax25_aprs_protocol_ok(const uint8_t* bytes, size_t n) {
    if (!ax25_address_ok(bytes, n) || bytes[0] != 'A' << 1 || bytes[1] != 'P' << 1) return true;
    const size_t end = address_length(bytes);
    if (end + 2 > n || (bytes[end] & ~0x10) != 0x03) return true;
    return bytes[end + 1] == 0xF0;
}

}  // namespace afsk
